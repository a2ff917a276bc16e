#include "app/ui/flows/unsaved_changes.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/bloc/kdbx_bloc.h"
#include "app/bloc/kdbx_file_pages.h"
#include "app/storage/file_source_local.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/locked_screen.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/widgets/screen_task.h"
#include "app/utils/bidi_text.h"
#include "base/async.h"
#include "base/logging.h"
#include "kdbx/kdbx.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("unsaved_changes");
  return l;
}

// The navigators of the window, outermost first.
std::vector<QPointer<Navigator>> navigatorsOf(QWidget* context) {
  std::vector<QPointer<Navigator>> out;
  if (!context) return out;
  QWidget* window = context->window();
  if (auto* n = qobject_cast<Navigator*>(window)) out.emplace_back(n);
  for (Navigator* n : window->findChildren<Navigator*>()) out.emplace_back(n);
  return out;
}

// The root navigator of the window (the context may lie above it: the window).
Navigator* rootNavigator(QWidget* context) {
  if (Navigator* n = Navigator::rootOf(context)) return n;
  if (!context) return nullptr;
  if (auto* n = qobject_cast<Navigator*>(context->window())) return n;
  return context->window()->findChild<Navigator*>();
}

std::shared_ptr<KdbxBloc> blocOf(QWidget* context) {
  Navigator* nav = rootNavigator(context);
  return nav ? nav->scope().tryGet<KdbxBloc>() : nullptr;
}

bool among(const std::vector<std::shared_ptr<kdbx::KdbxFile>>& files, const std::shared_ptr<kdbx::KdbxFile>& file) {
  return files.empty() || std::find(files.begin(), files.end(), file) != files.end();
}

// The guarded page routes now open in the window, topmost first per
// navigator; with `files`, only the entry pages of those databases (a page
// of another database loses nothing when these close).
std::vector<std::weak_ptr<Route>> guardedRoutes(QWidget* context,
                                                const std::vector<std::shared_ptr<kdbx::KdbxFile>>& files = {}) {
  std::vector<std::weak_ptr<Route>> out;
  for (const auto& nav : navigatorsOf(context)) {
    if (!nav) continue;
    const auto& routes = nav->routes();
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if ((*it)->isDialog() || !(*it)->hasLeaveGuard()) continue;
      if (!files.empty()) {
        auto* page = qobject_cast<EntryDetailsScreen*>((*it)->widget());
        if (!page || !among(files, page->entry()->file())) continue;
      }
      out.push_back(*it);
    }
  }
  return out;
}

// The owners of the pages of `files` (all open databases when empty) whose
// save has not ended.
std::vector<std::shared_ptr<KdbxFilePages>> savingFiles(const KdbxBloc& bloc,
                                                        const std::vector<std::shared_ptr<kdbx::KdbxFile>>& files) {
  std::vector<std::shared_ptr<KdbxFilePages>> out;
  for (const auto& [source, file] : bloc.openedFilesWithSources()) {
    if (!file || !among(files, file)) continue;
    auto pages = bloc.pagesOf(*file);
    if (pages->isSaving()) out.push_back(pages);
  }
  return out;
}

// The databases' names as they are shown in a question: as the characters
// they are made of, each read as one piece (a name from a server may turn the
// reading direction, or read right to left).
QString quotedNames(const std::vector<std::shared_ptr<KdbxFilePages>>& pages) {
  QStringList quoted;
  for (const auto& p : pages) quoted << QLatin1Char('"') + isolatedName(p->displayName()) + QLatin1Char('"');
  return quoted.join(QStringLiteral(", "));
}

// The dialogs now open on the navigators of the window.
std::vector<QPointer<QWidget>> openDialogs(QWidget* context) {
  std::vector<QPointer<QWidget>> out;
  for (const auto& nav : navigatorsOf(context)) {
    if (!nav) continue;
    for (const auto& route : nav->routes()) {
      if (route->isDialog() && route->widget()) out.emplace_back(route->widget());
    }
  }
  return out;
}

struct DirtyFile {
  std::shared_ptr<kdbx::KdbxFile> file;
  // As the question shows it.
  QString name;
  bool writable = false;
  // Its last save met a change made elsewhere: saving again would too.
  bool conflicted = false;
};

// The dirty databases among `files` (all when empty), in the registry's order.
std::vector<DirtyFile> dirtyFiles(const KdbxBloc& bloc, const std::vector<std::shared_ptr<kdbx::KdbxFile>>& files) {
  std::vector<DirtyFile> out;
  for (const auto& [source, file] : bloc.openedFilesWithSources()) {
    if (!file || !file->isDirty()) continue;
    if (!among(files, file)) continue;
    out.push_back(DirtyFile{file, isolatedName(bloc.pagesOf(*file)->displayName()), source->supportsWrite(),
                            bloc.lastSaveMetConflict(*file)});
  }
  return out;
}

QPushButton* dialogButton(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setAutoDefault(false);
  b->setDefault(false);
  return b;
}

void closeWith(QDialog* dialog, QVariant result) {
  if (Navigator* nav = Navigator::maybeOf(dialog)) {
    if (nav->popRouteOf(dialog, std::move(result))) return;
  }
  dialog->reject();
}

}  // namespace

QString UnsavedChanges::message(const QStringList& names) {
  QStringList quoted;
  for (const QString& n : names) quoted << QLatin1Char('"') + n + QLatin1Char('"');
  return QStringLiteral("There are unsaved changes in ") + quoted.join(QStringLiteral(", ")) + QLatin1Char('.');
}

UnsavedChangesDialog::UnsavedChangesDialog(const QStringList& names, bool canSave, QWidget* parent,
                                           const QString& note)
    : QDialog(parent) {
  auto* layout = new QVBoxLayout(this);
  DialogUtils::addTitle(this, layout, QStringLiteral("Unsaved Changes"));
  auto* content = new QLabel(note.isEmpty() ? UnsavedChanges::message(names)
                                            : UnsavedChanges::message(names) + QLatin1Char(' ') + note,
                             this);
  content->setObjectName(QStringLiteral("content"));
  // Names are shown as they are written, never read as markup.
  content->setTextFormat(Qt::PlainText);
  content->setWordWrap(true);
  layout->addWidget(content);
  auto* row = new QHBoxLayout();
  row->addStretch();
  QPushButton* cancel = dialogButton(QStringLiteral("Cancel"), "cancel", this);
  QPushButton* discard = dialogButton(QStringLiteral("Discard Changes"), "discardChanges", this);
  row->addWidget(cancel);
  row->addWidget(discard);
  connect(cancel, &QPushButton::clicked, this, [this]() { closeWith(this, QVariant()); });
  connect(discard, &QPushButton::clicked, this, [this]() { closeWith(this, QStringLiteral("discard")); });
  // Saving keeps what was done; without it the default is Cancel (the
  // other answer discards).
  QPushButton* preferred = cancel;
  if (canSave) {
    QPushButton* save = dialogButton(QStringLiteral("Save"), "save", this);
    preferred = save;
    row->addWidget(save);
    connect(save, &QPushButton::clicked, this, [this]() { closeWith(this, QStringLiteral("save")); });
  }
  preferred->setDefault(true);
  layout->addLayout(row);
}

SaveRunningDialog::SaveRunningDialog(std::vector<std::shared_ptr<KdbxFilePages>> pages, QWidget* parent)
    : QDialog(parent), _pages(std::move(pages)), _dialogsBefore(openDialogs(parent)) {
  auto* layout = new QVBoxLayout(this);
  DialogUtils::addTitle(this, layout, QStringLiteral("Save in Progress"));
  _title = findChild<QLabel*>(QStringLiteral("title"));
  _content = new QLabel(this);
  _content->setObjectName(QStringLiteral("content"));
  _content->setTextFormat(Qt::PlainText);
  _content->setWordWrap(true);
  _content->setText(QStringLiteral("The save of ") + quotedNames(_pages) +
                    QStringLiteral(" is still running. Waiting for it to end before closing."));
  layout->addWidget(_content);
  auto* running = new QProgressBar(this);
  running->setObjectName(QStringLiteral("waiting"));
  running->setRange(0, 0);
  running->setTextVisible(false);
  running->setMaximumHeight(6);
  _running = running;
  layout->addWidget(running);
  auto* row = new QHBoxLayout();
  row->addStretch();
  _stop = dialogButton(QStringLiteral("Stop Waiting"), "stopWaiting", this);
  _ok = dialogButton(QStringLiteral("OK"), "ok", this);
  _ok->hide();
  row->addWidget(_stop);
  row->addWidget(_ok);
  layout->addLayout(row);
  _stop->setDefault(true);
  connect(_stop, &QPushButton::clicked, this, [this]() { closeWith(this, QVariant()); });
  connect(_ok, &QPushButton::clicked, this, [this]() { closeWith(this, QStringLiteral("failed")); });
  for (const auto& p : _pages) {
    connect(p.get(), &KdbxFilePages::saveEnded, this, [this](bool succeeded) {
      if (!succeeded) _failed = true;
      check();
    });
    connect(p.get(), &KdbxFilePages::closed, this, &SaveRunningDialog::check);
  }
}

void SaveRunningDialog::check() {
  for (const auto& p : _pages) {
    if (p->isOpen() && p->isSaving()) return;
  }
  // After the save's own end has run (it announces its end on its way out,
  // and whoever started it tells a failure there).
  QPointer<SaveRunningDialog> self(this);
  QTimer::singleShot(0, this, [self]() {
    if (!self || self->_told) return;
    self->_told = true;
    if (!self->_failed) {
      closeWith(self, QStringLiteral("ended"));
    } else {
      self->tellFailure();
    }
  });
}

void SaveRunningDialog::tellFailure() {
  // Nothing closes: the database keeps its changes. The screen that started
  // the save tells why it failed in a dialog of its own: that one is the
  // only one then (this wait has nothing to add).
  for (const QPointer<QWidget>& dialog : openDialogs(parentWidget())) {
    if (!dialog || dialog == this) continue;
    const bool before = std::find(_dialogsBefore.begin(), _dialogsBefore.end(), dialog) != _dialogsBefore.end();
    if (!before) {
      logger().fine(QStringLiteral("The failed save is told by its own dialog."));
      closeWith(this, QStringLiteral("failed"));
      return;
    }
  }
  // Nobody else tells it: this dialog does, and no longer reads as a wait.
  std::vector<std::shared_ptr<KdbxFilePages>> failed;
  for (const auto& p : _pages) {
    if (p->lastSaveFailed()) failed.push_back(p);
  }
  const QString names = quotedNames(failed.empty() ? _pages : failed);
  const QString title = QStringLiteral("Error while saving");
  setWindowTitle(title);
  if (_title) _title->setText(title);
  _content->setText(QStringLiteral("The save of ") + names + QStringLiteral(" failed. ") + names +
                    QStringLiteral(" stays open with its changes."));
  _running->hide();
  _stop->hide();
  _ok->show();
  _ok->setDefault(true);
  _ok->setFocus(Qt::OtherFocusReason);
}

bool UnsavedChanges::mayAsk(QWidget* context) {
  if (!guardedRoutes(context).empty()) return true;
  auto bloc = blocOf(context);
  return bloc && (!dirtyFiles(*bloc, {}).empty() || !savingFiles(*bloc, {}).empty());
}

QCoro::Task<bool> UnsavedChanges::confirmClose(QWidget* context, std::vector<std::shared_ptr<kdbx::KdbxFile>> files) {
  QPointer<QWidget> self(context);
  auto bloc = blocOf(self);
  // A save that has not ended has not saved anything yet: its end is
  // awaited (visibly, and the user may stop waiting) before anything else.
  if (bloc) {
    const auto saving = savingFiles(*bloc, files);
    if (!saving.empty()) {
      QPointer<Navigator> nav = rootNavigator(self);
      if (!nav) co_return false;
      auto route = Route::dialog(QString::fromLatin1(SaveRunningDialog::kRouteName),
                                 [saving](const Scope&, QWidget* parent) { return new SaveRunningDialog(saving, parent); });
      auto waiting = nav->pushAndWait(route);
      const QString answer = (co_await waiting).toString();
      logger().fine(QStringLiteral("Waiting for saves before closing: ") +
                    (answer.isEmpty() ? QStringLiteral("stopped") : answer));
      if (answer != QLatin1String("ended") || !self) co_return false;
    }
  }
  for (const auto& weak : guardedRoutes(self, files)) {
    auto route = weak.lock();
    if (!route || !route->isActive()) continue;
    // An entry page without typed text holds only changes of its entry:
    // those are its database's, which the question below covers (one
    // question, with "Save"). A question that is open already is joined.
    auto* page = qobject_cast<EntryDetailsScreen*>(route->widget());
    if (page && !page->holdsTypedChanges() && !route->isAskingToLeave()) continue;
    bool leave = false;
    if (page && !route->isAskingToLeave() && bloc) {
      // The question names the database that closes.
      auto asking = page->confirmLeave(bloc->pagesOf(*page->entry()->file())->displayName());
      leave = co_await asking;
    } else {
      auto asking = route->mayLeave();
      leave = co_await asking;
    }
    if (!leave) {
      logger().fine(QStringLiteral("Leaving ") + route->name() + QStringLiteral(" was cancelled."));
      co_return false;
    }
    if (!self) co_return false;
  }
  bloc = blocOf(self);
  if (!bloc) co_return true;
  const std::vector<DirtyFile> dirty = dirtyFiles(*bloc, files);
  if (dirty.empty()) co_return true;
  QStringList names;
  bool canSave = true;
  QString note;
  for (const auto& d : dirty) {
    names << d.name;
    canSave = canSave && d.writable && !d.conflicted;
    // No "Save" that would meet the same refusal: the user hears why.
    if (d.conflicted && note.isEmpty()) note = FileSourceLocal::conflictDetails();
  }
  QPointer<Navigator> nav = rootNavigator(self);
  if (!nav) co_return false;
  auto route =
      Route::dialog(QString::fromLatin1(kDialogRouteName), [names, canSave, note](const Scope&, QWidget* parent) {
        return new UnsavedChangesDialog(names, canSave, parent, note);
      });
  auto asking = nav->pushAndWait(route);
  const QString answer = (co_await asking).toString();
  logger().fine(QStringLiteral("Unsaved changes of ") + QString::number(dirty.size()) + QStringLiteral(" files: ") +
                (answer.isEmpty() ? QStringLiteral("cancel") : answer));
  if (answer == QLatin1String("discard")) co_return true;
  if (answer != QLatin1String("save") || !canSave) co_return false;
  for (const auto& d : dirty) {
    if (d.file->isDisposed() || !d.file->isDirty()) continue;
    QString failure;
    bool expected = true;
    try {
      auto saving = bloc->saveFile(d.file);
      co_await saving;
    } catch (const std::exception& e) {
      logger().warning(QStringLiteral("Error while saving database."), e);
      failure = ScreenTaskRunner::errorText(std::current_exception());
      expected = ScreenTaskRunner::isExpectedFailure(std::current_exception());
    }
    if (!failure.isNull()) {
      if (nav) {
        const QString title = QStringLiteral("Error while saving");
        const QString message = QStringLiteral("Unable to save file: ") + failure;
        auto showing = expected ? DialogUtils::showFailureDialog(nav, title, message)
                                : DialogUtils::showErrorDialog(nav, title, message);
        co_await showing;
      }
      co_return false;
    }
  }
  co_return true;
}

QCoro::Task<bool> UnsavedChanges::confirmDropPages(QWidget* context) {
  QPointer<QWidget> self(context);
  for (const auto& weak : guardedRoutes(context)) {
    auto route = weak.lock();
    if (!route || !route->isActive()) continue;
    // Only typed text goes with the page: what is in the entry stays in its
    // database, which stays open.
    auto* page = qobject_cast<EntryDetailsScreen*>(route->widget());
    if (page && !page->holdsTypedChanges() && !route->isAskingToLeave()) continue;
    auto asking = route->mayLeave();
    const bool leave = co_await asking;
    if (!leave) {
      logger().fine(QStringLiteral("Dropping ") + route->name() + QStringLiteral(" was cancelled."));
      co_return false;
    }
    if (!self) co_return false;
  }
  co_return true;
}

bool UnsavedChanges::holdsTypedText(QWidget* context) {
  for (const auto& weak : guardedRoutes(context)) {
    auto route = weak.lock();
    auto* page = route ? qobject_cast<EntryDetailsScreen*>(route->widget()) : nullptr;
    if (page && page->holdsTypedChanges()) return true;
  }
  return false;
}

QCoro::Task<bool> UnsavedChanges::confirmReplacingMain(Navigator* root) {
  QPointer<Navigator> nav(root);
  if (!nav || !holdsTypedText(nav)) co_return true;
  // The question is asked where the pages are: in front.
  nav->popUntil([](const Route& r) { return r.name() == QLatin1String("/main"); });
  auto asking = confirmDropPages(nav);
  const bool drop = co_await asking;
  co_return drop && nav;
}

QCoro::Task<bool> UnsavedChanges::lockAll(QWidget* context) {
  QPointer<QWidget> self(context);
  auto asking = confirmClose(context);
  const bool mayClose = co_await asking;
  if (!mayClose || !self) co_return false;
  Navigator* nav = rootNavigator(self);
  if (auto bloc = blocOf(self)) fireAndForget(bloc->closeAllFiles(false));
  if (nav) nav->pushAndRemoveUntil(LockedScreen::route(), [](const Route&) { return false; });
  co_return true;
}

}  // namespace zentrel
