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

  // The page's answer "Discard Changes": what this page's saves put into its
  // entry and no save wrote to the file since (the values typed here, put in
  // by a save that failed) is taken back; the entry is as before them.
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
  // The form's values that went into the entry with a save that did not
  // reach the file: the entry before and after, and the database's write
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
