#pragma once

// Unsaved-change tracking and the save flow of an editor page that edits one
// object (an entry or a group) of an open database. The page owns it and an
// exclusive-mode ScreenTaskRunner; the save runs as the runner's task, so
// while it runs saveCallback() is none and the page disables its save
// actions (listen to `changed`).
//
//   _savable = new SavableObjectState(this, _tasks, bloc, file, entry);
//   _savable->setForm({[this] { return validate(); }, [this] { writeFields(); }});
//   if (auto save = _savable->saveCallback()) (*save)();

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "base/value_stream.h"
#include "kdbx/kdbx_entry.h"

namespace kdbx {
class KdbxFile;
class KdbxNode;
}  // namespace kdbx

namespace zentrel {

class KdbxBloc;
class ScreenTaskRunner;

class SavableObjectState : public QObject {
  Q_OBJECT
 public:
  struct Form {
    std::function<bool()> validate;  // false: stop (the field shows why)
    std::function<void()> save;      // every field writes into the object
  };

  SavableObjectState(QWidget* page, ScreenTaskRunner* tasks, KdbxBloc* bloc, std::shared_ptr<kdbx::KdbxFile> file,
                     std::shared_ptr<kdbx::KdbxNode> object);

  void setForm(Form form) { _form = std::move(form); }
  // Another object to edit: the old subscription ends, a new one starts.
  void setObject(std::shared_ptr<kdbx::KdbxFile> file, std::shared_ptr<kdbx::KdbxNode> object);

  bool isObjectDirty() const { return _isObjectDirty; }
  bool isFormDirty() const { return _formDirty; }
  // The page sets it when a form field reports a change.
  void setFormDirty(bool dirty);

  // The action that starts a save, or none while the page's task runs.
  std::optional<std::function<void()>> saveCallback();

  // Puts values typed into the page into its entry before a save of the
  // page has written them (a protected field that loses the keyboard, the
  // form written for a save of the whole database): `write` stores them,
  // and "Discard Changes" takes them back as long as no save has written
  // the database since.
  void applyUnsavedEdit(const std::function<void()>& write);

  // The page's answer "Discard Changes": the values typed here that went
  // into the entry (put in by a save that failed, or before any save) and
  // that no save wrote to the file since are taken back; the entry is as
  // before them. What the page changed in the entry by other actions (a
  // field added, removed, renamed or given a new protection, a generated
  // value, a move, an attachment, an icon) stays.
  void takeBackUnsavedEdits();

 signals:
  void changed();

 private:
  void registerListener();
  static QCoro::Task<void> save(QPointer<SavableObjectState> self, KdbxBloc* bloc,
                                std::shared_ptr<kdbx::KdbxFile> file, Form form);

  QPointer<QWidget> _page;
  QPointer<ScreenTaskRunner> _tasks;
  KdbxBloc* _bloc;
  std::shared_ptr<kdbx::KdbxFile> _file;
  std::shared_ptr<kdbx::KdbxNode> _object;
  Form _form;
  // The typed values that went into the entry and have not reached the
  // file: the entry before and after each write, and the database's write
  // count then.
  struct Commit {
    kdbx::KdbxEntry::Revision before;
    kdbx::KdbxEntry::Revision after;
    std::uint64_t writes = 0;
  };
  std::vector<Commit> _commits;
  bool _isObjectDirty = false;
  bool _formDirty = false;
  Subscription _subscription;
};

}  // namespace zentrel
