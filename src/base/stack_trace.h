#pragma once

// Call stacks for error records: the frames are taken (glibc backtrace) where
// an error is made and turned into text (demangled function names) only when
// a record prints them.

#include <array>
#include <cstddef>

#include <QString>

namespace zentrel {

class StackTrace {
 public:
  StackTrace() = default;
  // The stack of the caller, innermost first; `skip` more frames left out.
  [[gnu::noinline]] static StackTrace current(int skip = 0);

  bool isEmpty() const { return _count == 0; }
  // One line per frame, innermost first: "#<n> <function>+<offset> (<module>)",
  // or "#<n> <module> [<address>]" where no symbol is known.
  QString toString() const;

 private:
  static constexpr std::size_t kMaxFrames = 48;
  std::array<void*, kMaxFrames> _frames{};
  std::size_t _count = 0;
};

// Base of the project's exception classes: keeps the stack of the place where
// the exception was made, that is, where it is thrown. Log records of such an
// error print it after the error's "### " line.
class HasStackTrace {
 public:
  virtual ~HasStackTrace() = default;
  const StackTrace& stackTrace() const { return _stackTrace; }

 protected:
  HasStackTrace();  // out of line: its own frame is the one left out
  HasStackTrace(const HasStackTrace&) = default;
  HasStackTrace& operator=(const HasStackTrace&) = default;

 private:
  StackTrace _stackTrace;
};

}  // namespace zentrel
