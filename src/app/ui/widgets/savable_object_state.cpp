/*
 * Saves the object a page edits in two stages: the form's values go into the object in memory,
 * then the whole database goes to its file. saveCallback() hands out the action, which starts
 * save() on the page's task runner. What is unsaved is tracked by two flags, one fed by the
 * object's change events and one set by the form. Each recorded edit of an entry keeps the
 * revisions before and after it, so that discarding can undo those no save has written.
 */
#include "app/ui/widgets/savable_object_state.h"

#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/file_source_local.h"
#include "app/storage/storage_exception.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/bloc/kdbx_file_pages.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "base/logging.h"
#include "kdbx/kdbx.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("entry_details");
  return l;
}
QString flag(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
}  // namespace

SavableObjectState::SavableObjectState(QWidget* page, ScreenTaskRunner* tasks, KdbxBloc* bloc,
                                       std::shared_ptr<kdbx::KdbxFile> file, std::shared_ptr<kdbx::KdbxNode> object)
    : QObject(page), _page(page), _tasks(tasks), _bloc(bloc), _file(std::move(file)), _object(std::move(object)) {
  // saveCallback() depends on the runner being idle, so a change of that counts as a change here.
  if (tasks) connect(tasks, &ScreenTaskRunner::busyChanged, this, &SavableObjectState::changed);
  registerListener();
}

void SavableObjectState::setObject(std::shared_ptr<kdbx::KdbxFile> file, std::shared_ptr<kdbx::KdbxNode> object) {
  _file = std::move(file);
  _object = std::move(object);
  // The recorded revisions belong to the former object and could not be taken back from this one.
  _commits.clear();
  registerListener();
}

void SavableObjectState::registerListener() {
  _subscription = Subscription();
  if (!_object) return;
  QPointer<SavableObjectState> self = this;
  _subscription = _object->changes().listen([self](const kdbx::ChangeEvent& event) {
    if (!self) return;
    logger().finer(QStringLiteral("Got change event. isDirty: ") + flag(event.isDirty) +
                   QStringLiteral(" (object dirty: ") + flag(self->_isObjectDirty) + QStringLiteral(", form dirty: ") +
                   flag(self->_formDirty) + QStringLiteral(")"));
    self->_isObjectDirty = event.isDirty;
    emit self->changed();
  });
}

void SavableObjectState::setFormDirty(bool dirty) {
  if (_formDirty == dirty) return;
  _formDirty = dirty;
  emit changed();
}

std::optional<std::function<void()>> SavableObjectState::saveCallback() {
  if (!_tasks || _tasks->isBusy()) return std::nullopt;
  QPointer<SavableObjectState> self = this;
  return [self]() {
    if (!self || !self->_tasks) return;
    KdbxBloc* bloc = self->_bloc;
    auto file = self->_file;
    // Read when the save is started, not when the callback was made, and handed on as copies, so
    // the save keeps its file and form if the page goes meanwhile.
    Form form = self->_form;
    self->_tasks->tryStart([self, bloc, file, form]() { return save(self, bloc, file, form); });
  };
}

void SavableObjectState::applyUnsavedEdit(const std::function<void()>& write) {
  const auto entry = std::dynamic_pointer_cast<kdbx::KdbxEntry>(_object);
  const std::shared_ptr<kdbx::KdbxFile> file = _file;
  std::optional<kdbx::KdbxEntry::Revision> before;
  // Only an entry that still belongs to this open file gets a record; anything else is written
  // with no way back.
  if (entry && file && entry->file() == file && !file->isDisposed()) before = entry->revision();
  if (write) write();
  if (before) _commits.push_back(Commit{*before, entry->revision(), _bloc ? _bloc->writeCount(*file) : 0});
}

void SavableObjectState::takeBackUnsavedEdits() {
  // Moved out first, so a second call finds nothing to take back twice.
  std::vector<Commit> commits = std::move(_commits);
  _commits.clear();
  const auto entry = std::dynamic_pointer_cast<kdbx::KdbxEntry>(_object);
  if (!entry || !_file || _file->isDisposed() || entry->file() != _file) return;
  const std::uint64_t writes = _bloc ? _bloc->writeCount(*_file) : 0;
  // The latest first; a save that reached the file since holds what it wrote.
  for (auto it = commits.rbegin(); it != commits.rend(); ++it) {
    // With a count of 4 now, edits recorded at 3, 4 and 4 lose the last two, and the loop stops at
    // the first.
    if (it->writes != writes) break;
    entry->takeBack(it->before, it->after);
  }
}

QCoro::Task<void> SavableObjectState::save(QPointer<SavableObjectState> self, KdbxBloc* bloc,
                                           std::shared_ptr<kdbx::KdbxFile> file, Form form) {
  if (form.validate && !form.validate()) co_return;
  // A database that was closed takes no change: said in words, nothing
  // written into it.
  if (!file || file->isDisposed() || !bloc || !bloc->pagesOf(*file)->isOpen()) {
    QPointer<QWidget> closedPage = self ? self->_page.data() : nullptr;
    logger().warning(QStringLiteral("Save of a database that is closed."));
    if (closedPage) {
      auto telling = DialogUtils::showFailureDialog(closedPage, KdbxFilePages::closedTitle(),
                                                    KdbxFilePages::closedMessage(),
                                                    QStringLiteral("databaseClosed"));
      co_await std::move(telling);
    }
    co_return;
  }
  // The form's values go into the entry; until a save writes them to the
  // file, "Discard Changes" takes them back.
  if (self) {
    self->applyUnsavedEdit(form.save);
  } else if (form.save) {
    // Without the state there is no list to record the edit in; the values are still saved.
    form.save();
  }
  const KdbxOpenedFile record = bloc->fileForKdbxFile(*file);
  const FileSourcePtr& source = record.fileSource();
  const bool writable = dynamic_cast<const FileSourceLocal*>(source.get()) ||
                        dynamic_cast<const FileSourceCloudStorage*>(source.get());
  QPointer<QWidget> page = self ? self->_page.data() : nullptr;
  // The form's values are in the entry by now, and this way out leaves them there unsaved.
  if (!writable) {
    if (!page) co_return;
    auto alert = DialogUtils::showSimpleAlertDialog(
        page, std::nullopt,
        QStringLiteral("Sorry this database does not support saving. Please open a local database file."),
        QStringLiteral("databaseNoSupportSaving"));
    co_await std::move(alert);
    co_return;
  }
  // Writing the database announces the object clean; a failed save keeps it
  // unsaved all the same.
  const bool objectDirtyBefore = self && self->_isObjectDirty;
  // Runs right after the failure and again after the dialog, since a clean announcement may also
  // arrive while the dialog is open. An object that was dirty once the form's values were in
  // becomes dirty again; one that was clean is left alone.
  const auto keepUnsaved = [&]() {
    if (self && objectDirtyBefore && !self->_isObjectDirty) {
      self->_isObjectDirty = true;
      emit self->changed();
    }
  };
  // A save the file, its folder, its disk or its storage refuses is told in
  // words; only a fault of the program gets the error dialog with its ways
  // to report it, and goes on to the handler of uncaught errors.
  std::exception_ptr other;
  QString otherText;
  try {
    auto saving = bloc->saveFile(file);
    co_await std::move(saving);
    // The page may have gone during the write, so self is tested again. The file now holds the
    // edits, and there is nothing left to take back.
    if (self) {
      self->_commits.clear();
      self->_formDirty = false;
      emit self->changed();
    }
    co_return;
  } catch (const std::exception& e) {
    const std::exception_ptr error = std::current_exception();
    otherText = ScreenTaskRunner::errorText(error);
    if (ScreenTaskRunner::isExpectedFailure(error)) {
      logger().warning(QStringLiteral("Error while saving database."), e);
    } else {
      logger().severe(QStringLiteral("Error while saving database."), e);
      other = error;
    }
  }
  keepUnsaved();
  page = self ? self->_page.data() : nullptr;
  if (page) {
    const QString title = QStringLiteral("Error while saving");
    const QString message = QStringLiteral("Unable to save file: ") + otherText;
    auto dialog = other ? DialogUtils::showErrorDialog(page, title, message)
                        : DialogUtils::showFailureDialog(page, title, message);
    co_await std::move(dialog);
  }
  keepUnsaved();
  // Thrown on only after the dialog has closed, so the user gets to read the message first.
  if (other) std::rethrow_exception(other);
}

}  // namespace zentrel
