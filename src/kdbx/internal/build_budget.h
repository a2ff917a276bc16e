#pragma once

// What an open may build in memory: the document's text, its tree and the
// model made from it, counted as they are made against one allowance tied to
// the machine. A small file may inflate to a document of a gigabyte, and a
// document of a gigabyte of tiny elements builds many times that: past the
// allowance the open stops with KdbxTooLargeException, and what it built goes.

#include <QtGlobal>

namespace kdbx {

// What the readers count for a model object beyond its own size (its
// control block, the heap's bookkeeping, its handles into the document), and
// for a field (a string, an attachment reference, a custom-data item, a
// protected value) besides the text of its name and value.
inline constexpr qsizetype kObjectOverhead = 256;
inline constexpr qsizetype kFieldBytes = 128;

// What one open may take of this machine's memory: the smaller of 2 GiB
// (twice the most a payload may inflate to: ordinary databases build a few
// times their attachments' size less than that) and a quarter of the
// physical memory (and of the address space, where that is limited). A read
// counts what it builds against kBuiltShare of it; the rest stands for the
// program's own memory and the heap's slack, so that the process stays
// within the whole.
qsizetype openBuildBudget();
inline constexpr double kBuiltShare = 0.875;

// The allowance of the read that runs on this thread while the scope lives
// (one must not live across a suspension point). The document tree's memory
// is counted as the XML library asks for it; model objects are counted by
// their readers through spend().
// Counts an object of about `bytes` that the read on this thread built (see
// BuildBudget::spend) and, every thousand objects or so, looks at the read's
// cancellation (ReadCancelScope::check): model building stops within
// milliseconds of Cancel.
void countBuilt(qsizetype bytes);

// Spends `bytes` of the budget of this thread (if any); false (and the budget
// marked exceeded) when they do not fit.
bool budgetAllows(qsizetype bytes) noexcept;

// Whether the read on this thread may log one more line about something it
// mends in the file (an object without UUID, a missing time): the first
// kLoggedRepairs of a read are logged, the rest only counted (a hostile file
// makes millions). Outside a read, always.
inline constexpr int kLoggedRepairs = 20;
bool mayLogRepair();

class BuildBudget {
 public:
  explicit BuildBudget(qsizetype total);
  ~BuildBudget();
  BuildBudget(const BuildBudget&) = delete;
  BuildBudget& operator=(const BuildBudget&) = delete;

  qsizetype spent() const { return _spent; }
  // How many repairs the read made beyond those logged.
  qsizetype unloggedRepairs() const { return _repairs > kLoggedRepairs ? _repairs - kLoggedRepairs : 0; }

  // Counts `bytes` against the budget of this thread, if there is one: past
  // it, KdbxTooLargeException.
  static void spend(qsizetype bytes);
  // What the read on this thread no longer holds (the text of an attachment
  // whose pages went back to the system) is counted no more.
  static void giveBack(qsizetype bytes) noexcept;
  // KdbxTooLargeException when an allocation of the document was refused for
  // the budget.
  static void throwIfExceeded();

 private:
  friend bool budgetAllows(qsizetype bytes) noexcept;
  friend bool mayLogRepair();
  qsizetype _total;
  qsizetype _spent = 0;
  bool _exceeded = false;
  qsizetype _repairs = 0;
  BuildBudget* _outer;
};

}  // namespace kdbx
