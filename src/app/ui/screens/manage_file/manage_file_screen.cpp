/*
 * Shows one open database with its name, path, colour and file version, and lets the user change,
 * reload or close it. The screen listens to the bloc's open files and passes the current file
 * source to its body, which looks up the matching record and redraws from it in refresh(). Saving,
 * upgrading and reloading run as coroutines in the task runner, whose busy signal leads back to
 * refresh(); the prompts for name, colour and closing run outside it. The page can be destroyed
 * during any wait, so the coroutines hold it by QPointer and check that again before they touch
 * it.
 */
#include "app/ui/screens/manage_file/manage_file_screen.h"

#include <chrono>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <qcoro/qcorotimer.h>

#include "app/bloc/app_data.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/screens/manage_file/circle_color.h"
#include "app/ui/screens/manage_file/color_picker_dialog.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/log_viewer_dialog.h"
#include "app/ui/widgets/progress_overlay.h"
#include "app/ui/flows/savefile/save_file_diag_button.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/flows/unsaved_changes.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/utils/logging_utils.h"
#include "base/async.h"
#include "base/logging.h"
#include "kdbx/crypto/key_encrypter_kdf.h"
#include "kdbx/kdbx.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("manage_file");
  return l;
}

constexpr IconGlyph kEditGlyph{IconGlyph::Style::solid, 0xF044};
constexpr IconGlyph kUpgradeGlyph{IconGlyph::Style::solid, 0xF35B};  // an arrow up in a circle
const kdbx::KdbxVersion kUpgradeTarget{4, 0};
// The lines of the database's name, and the characters of its path, the
// screen shows.
constexpr int kNameLines = 3;
constexpr qsizetype kPathChars = 500;

QString cipherName(const std::optional<kdbx::Cipher>& cipher) {
  if (!cipher) return QStringLiteral("null");
  switch (*cipher) {
    case kdbx::Cipher::aes:
      return QStringLiteral("aes");
    case kdbx::Cipher::chaCha20:
      return QStringLiteral("chaCha20");
  }
  return QStringLiteral("null");
}

QString innerStreamName(kdbx::ProtectedValueEncryption encryption) {
  switch (encryption) {
    case kdbx::ProtectedValueEncryption::plainText:
      return QStringLiteral("plainText");
    case kdbx::ProtectedValueEncryption::arc4variant:
      return QStringLiteral("arc4variant");
    case kdbx::ProtectedValueEncryption::salsa20:
      return QStringLiteral("salsa20");
    case kdbx::ProtectedValueEncryption::chaCha20:
      return QStringLiteral("chaCha20");
  }
  // A value outside the four named ones shows as its number.
  return QString::number(static_cast<int>(encryption));
}

template <typename T>
QString numberText(const std::optional<T>& value) {
  // An optional field that the parameters do not hold shows as "null" rather than as 0, which
  // would look like a real setting.
  return value ? QString::number(*value) : QStringLiteral("null");
}

}  // namespace

// --- ManageFileRow --------------------------------------------------------------------

ManageFileRow::ManageFileRow(const QString& name, QWidget* parent, int titleLines)
    : QWidget(parent),
      _title(titleLines > 0 ? new ElidedLinesLabel(titleLines, QString(), this) : new QLabel(this)),
      _subtitle(new QLabel(this)) {
  setObjectName(name);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 8, 16, 8);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  _title->setObjectName(QStringLiteral("title"));
  _title->setWordWrap(true);
  // A row may show a name or a path: as it is written, never read as markup.
  _title->setTextFormat(Qt::PlainText);
  _subtitle->setObjectName(QStringLiteral("subtitle"));
  _subtitle->setTextFormat(Qt::PlainText);
  _subtitle->setWordWrap(true);
  _subtitle->setForegroundRole(QPalette::PlaceholderText);
  _subtitle->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Hidden so that a row without a second line takes no height for it; whoever fills the subtitle
  // must also show it.
  _subtitle->hide();
  texts->addWidget(_title);
  texts->addWidget(_subtitle);
  layout->addLayout(texts, 1);
}

void ManageFileRow::setTrailing(QWidget* trailing) {
  // Deletion waits for the event loop, so a handler of the old widget that is still on the stack
  // can finish.
  if (_trailing) _trailing->deleteLater();
  _trailing = trailing;
  if (trailing) {
    trailing->setParent(this);
    // The cast relies on the constructor having installed a QHBoxLayout; the layout of this row
    // must stay of that type.
    static_cast<QHBoxLayout*>(layout())->addWidget(trailing, 0, Qt::AlignVCenter);
    // setParent() hides a widget, and one added to a row already on screen stays hidden until it
    // is shown.
    trailing->show();
  }
}

void ManageFileRow::setActivatable(bool activatable) {
  _activatable = activatable;
  setCursor(activatable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setFocusPolicy(activatable ? Qt::StrongFocus : Qt::NoFocus);
}

void ManageFileRow::mouseReleaseEvent(QMouseEvent* event) {
  // Only a release inside the row counts, so dragging off it before letting go cancels the click.
  // A left click on an enabled trailing button is taken by that button and does not activate the
  // row as well.
  if (_activatable && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit activated();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void ManageFileRow::keyPressEvent(QKeyEvent* event) {
  if (_activatable && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
    emit activated();
    return;
  }
  QWidget::keyPressEvent(event);
}

// --- ManageFile -----------------------------------------------------------------------

QString ManageFile::debugKdfType(const kdbx::KdbxHeader& header) {
  QString text = QStringLiteral("Cipher: ") + cipherName(header.cipher()) + QStringLiteral(", Inner: ") +
                 innerStreamName(header.innerRandomStreamEncryption());
  // Before version 4 the rounds are a header field of their own and AES is the only derivation;
  // later headers carry a dictionary that names the derivation and its settings.
  if (header.version() < kdbx::KdbxVersion::V4) {
    return text + QStringLiteral(", Kdf: AES, rounds: ") + QString::number(header.v3KdfTransformRounds());
  }
  const kdbx::VarDictionary parameters = header.readKdfParameters();
  // Stays empty when the derivation is not recognised, and then neither branch below adds
  // anything: the text ends after the inner stream.
  std::optional<kdbx::KdfType> type;
  try {
    type = kdbx::KeyEncrypterKdf::kdfTypeFor(parameters);
  } catch (const std::exception&) {
    // Another key derivation (or none named): nothing more to tell.
  }
  if (type == kdbx::KdfType::Aes) {
    text += QStringLiteral(", Kdf: AES, rounds: ") + numberText(kdbx::KdfFields::rounds().read(parameters));
  } else if (type == kdbx::KdfType::Argon2) {
    text += QStringLiteral(", Kdf: Argon2, parallelism: ") + numberText(kdbx::KdfFields::parallelism().read(parameters)) +
            QStringLiteral(", memory: ") + numberText(kdbx::KdfFields::memory().read(parameters)) +
            QStringLiteral(", iterations: ") + numberText(kdbx::KdfFields::iterations().read(parameters));
  }
  return text;
}

QString ManageFile::versionText(const kdbx::KdbxHeader& header) {
  // A 3.1 file with AES, Salsa20 and 6000 rounds gives "3.1 (Cipher: aes, Inner: salsa20, Kdf:
  // AES, rounds: 6000)".
  return QStringLiteral("%1.%2 (%3)").arg(header.version().major).arg(header.version().minor).arg(debugKdfType(header));
}

ManageFile::ManageFile(std::shared_ptr<KdbxBloc> kdbxBloc, FileSourcePtr fileSource,
                       OnFileSourceChanged onFileSourceChanged, QWidget* parent)
    : QWidget(parent),
      _kdbxBloc(std::move(kdbxBloc)),
      _onFileSourceChanged(std::move(onFileSourceChanged)),
      _tasks(new ScreenTaskRunner(this)) {
  setObjectName(QStringLiteral("manageFile"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);

  auto* scroll = new QScrollArea();
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  scroll->setWidget(content);
  auto* centre = new QHBoxLayout(content);
  auto* column = new QWidget(content);
  column->setMaximumWidth(600);
  centre->addStretch();
  // The column has the only stretch factor above zero, so it takes the width first, up to its 600
  // px; the two spacers share what is left. In a page 1000 px wide that is about 200 px on each
  // side.
  centre->addWidget(column, 1);
  centre->addStretch();
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 16, 0, 16);
  layout->addStretch();

  _nameRow = new ManageFileRow(QStringLiteral("nameRow"), column, kNameLines);
  QFont nameFont = _nameRow->title()->font();
  nameFont.setPointSizeF(nameFont.pointSizeF() * 1.4);
  _nameRow->title()->setFont(nameFont);
  _nameRow->setActivatable(true);
  _renameButton = new QToolButton();
  _renameButton->setObjectName(QStringLiteral("renameButton"));
  _renameButton->setAutoRaise(true);
  _renameButton->setIcon(IconFont::icon(kEditGlyph));
  _renameButton->setToolTip(QStringLiteral("Enter database name"));
  _nameRow->setTrailing(_renameButton);
  layout->addWidget(_nameRow);

  _pathRow = new ManageFileRow(QStringLiteral("pathRow"), column);
  _pathRow->title()->setText(QStringLiteral("Path"));
  _pathRow->subtitle()->show();
  layout->addWidget(_pathRow);

  _colorRow = new ManageFileRow(QStringLiteral("colorRow"), column);
  _colorRow->title()->setText(QStringLiteral("Color"));
  _colorRow->subtitle()->setText(QStringLiteral("Select a color to distinguish between files."));
  _colorRow->subtitle()->show();
  _colorRow->setActivatable(true);
  _colorDot = new CircleColor();
  _colorDot->setToolTip(QStringLiteral("Color"));
  _colorRow->setTrailing(_colorDot);
  layout->addWidget(_colorRow);

  _versionRow = new ManageFileRow(QStringLiteral("versionRow"), column);
  _versionRow->title()->setText(QStringLiteral("Kdbx File Version"));
  _versionRow->subtitle()->show();
  _upgradeButton = new QToolButton();
  _upgradeButton->setObjectName(QStringLiteral("upgradeButton"));
  _upgradeButton->setAutoRaise(true);
  _upgradeButton->setIcon(IconFont::icon(kUpgradeGlyph));
  _upgradeButton->setToolTip(QStringLiteral("Upgrade to ") + kUpgradeTarget.toString());
  _versionRow->setTrailing(_upgradeButton);
  layout->addWidget(_versionRow);

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(16, 8, 16, 8);
  _reloadButton = new QPushButton(IconFont::icon(AppIcon::refresh), QStringLiteral("Reload"), column);
  _reloadButton->setObjectName(QStringLiteral("reloadButton"));
  _reloadButton->setFlat(true);
  _closeButton = new QPushButton(QStringLiteral("Close/Lock"), column);
  _closeButton->setObjectName(QStringLiteral("closeButton"));
  _closeButton->setFlat(true);
  buttons->addStretch();
  buttons->addWidget(_reloadButton);
  buttons->addWidget(_closeButton);
  buttons->addStretch();
  layout->addLayout(buttons);
  layout->addStretch();

  outer->addWidget(new ProgressOverlay(_tasks, scroll, this), 1);

  connect(_nameRow, &ManageFileRow::activated, this, [this]() { rename(); });
  connect(_renameButton, &QToolButton::clicked, this, [this]() { rename(); });
  connect(_colorRow, &ManageFileRow::activated, this, [this]() { chooseColor(); });
  connect(_colorDot, &QToolButton::clicked, this, [this]() { chooseColor(); });
  connect(_upgradeButton, &QToolButton::clicked, this, [this]() { upgrade(); });
  connect(_reloadButton, &QPushButton::clicked, this, [this]() { reload(); });
  connect(_closeButton, &QPushButton::clicked, this, [this]() { closeFile(); });
  // Enables the upgrade and reload buttons again once a task ends, and picks up what the task
  // changed.
  connect(_tasks, &ScreenTaskRunner::busyChanged, this, [this]() { refresh(); });

  // Must stay last: it ends in refresh(), which uses the rows, the buttons and _tasks.
  setFileSource(std::move(fileSource));
}

void ManageFile::setFileSource(FileSourcePtr fileSource) {
  const bool other = !_fileSource || !fileSource || !(*_fileSource == *fileSource);
  _fileSource = std::move(fileSource);
  if (other) logger().fine(QStringLiteral("Setting up for ") + (_fileSource ? _fileSource->toString() : QString()));
  // When the bloc finds no file for the source, _file keeps the previous record, so the page goes
  // on showing the database it had.
  if (_kdbxBloc && _fileSource) {
    if (auto found = _kdbxBloc->fileForFileSource(*_fileSource)) _file = std::move(found);
  }
  refresh();
}

void ManageFile::updateSaveAsButton() {
  if (!_file) return;
  const QString uuid = _file->fileSource()->uuid();
  // refresh() comes here often, and the button belongs to one file record. It is rebuilt only when
  // the uuid of the source changes, so an ordinary redraw does not replace a button in use.
  if (uuid == _saveAsButtonFor && _pathRow->trailing()) return;
  _saveAsButtonFor = uuid;
  QPointer<ManageFile> self(this);
  auto* button = new SaveFileAsDialogButton(
      *_file, std::nullopt,
      [self](QCoro::Task<KdbxOpenedFile> pendingSave) {
        if (!self) return;
        // A QCoro::Task can be moved but not copied; the shared pointer keeps the lambda that
        // captures it copyable.
        auto pending = std::make_shared<QCoro::Task<KdbxOpenedFile>>(std::move(pendingSave));
        self->_tasks->start(AppLocalizations::of(self).saving(), [self, pending]() -> QCoro::Task<void> {
          KdbxOpenedFile saved = co_await std::move(*pending);
          // The callback leads to the screen, which sets its title and hands the new source back
          // to setFileSource(); that refreshes this page.
          if (self && self->_onFileSourceChanged) self->_onFileSourceChanged(saved.fileSource());
        });
      },
      true);
  _pathRow->setTrailing(button);
}

void ManageFile::refresh() {
  const std::optional<QColor> color = _file && _file->openedFile() ? _file->openedFile()->color() : std::nullopt;
  logger().finest(QStringLiteral("Is rebuilding with color ") + colorDebugText(color));
  const bool usable = _file && _file->kdbxFile() && !_file->kdbxFile()->isDisposed();
  const bool busy = _tasks->isBusy();
  // After a close the record can still point to a disposed database. Its header and metadata are
  // not read then: the rows keep their last text, and only the upgrade and reload buttons are
  // taken away from the user.
  if (!usable) {
    _upgradeButton->setVisible(false);
    _reloadButton->setEnabled(false);
    return;
  }
  kdbx::KdbxFile& kdbxFile = *_file->kdbxFile();
  // A database without a name shows its file's name, as everywhere else;
  // renaming still starts from the name the database holds.
  // Both show as the characters they are made of: marks that turn the
  // reading direction (a name from a server, a database made elsewhere)
  // show as marks.
  // Of a long name the row lays out (and keeps) no more than its lines
  // show.
  QString name = kdbxFile.meta()->databaseName().get().value_or(QString());
  // A name of spaces alone counts as no name here, so the row is never blank just because of it.
  if (name.trimmed().isEmpty()) name = _file->fileSource()->displayName();
  name = bounded_text::name(name, kNameLines * bounded_text::kLineChars);
  _nameRow->title()->setText(name);
  _nameRow->title()->setToolTip(bounded_text::toolTip(name));
  _pathRow->subtitle()->setText(bounded_text::path(_file->fileSource()->displayPath(), kPathChars));
  _colorDot->setColor(color);
  _versionRow->subtitle()->setText(versionText(kdbxFile.header()));
  // Compares major and minor: a 3.1 file is offered the upgrade, while 4.0 and 4.1 are not.
  _upgradeButton->setVisible(kdbxFile.header().version() < kUpgradeTarget);
  _upgradeButton->setEnabled(!busy);
  _reloadButton->setEnabled(!busy);
  updateSaveAsButton();
}

void ManageFile::rename() {
  if (_file) fireAndForget(runRename(QPointer<ManageFile>(this)));
}

// Takes the page as a QPointer parameter, which the coroutine keeps in its own frame, because the
// prompt can outlast the page. The database is held by a shared pointer for the same reason.
QCoro::Task<void> ManageFile::runRename(QPointer<ManageFile> self) {
  if (!self || !self->_file) co_return;
  const std::shared_ptr<kdbx::KdbxFile> kdbxFile = self->_file->kdbxFile();
  SimplePromptDialog prompt;
  prompt.title = QStringLiteral("Enter database name");
  prompt.initialValue = kdbxFile->meta()->databaseName().get().value_or(QString());
  auto asking = prompt.show(self);
  const std::optional<QString> newName = co_await asking;
  // No text is a cancel, as the prompt's Cancel is (spaces alone are no text).
  if (!newName || newName->trimmed().isEmpty()) {
    logger().fine(QStringLiteral("changing database name was canceled."));
    co_return;
  }
  // While the prompt was open the page may have gone or the database may have been closed; a
  // disposed database must not be written to.
  if (!self || !self->_file || kdbxFile->isDisposed()) co_return;
  // Only the check above trims: " Work " is stored with its spaces.
  kdbxFile->meta()->databaseName().set(*newName);
  self->refresh();
  const QString name = *newName;
  self->_tasks->start(AppLocalizations::of(self).saving(), [self, kdbxFile, name]() -> QCoro::Task<void> {
    // Control returns to the event loop for 100 ms, so waiting repaints can run before the save
    // starts. The page may disappear in that time, hence the check that follows.
    co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    if (!self || !self->_kdbxBloc) co_return;
    // Looked up after the wait rather than captured before it, so the save starts from the record
    // the bloc holds now.
    const KdbxOpenedFile record = self->_kdbxBloc->fileForKdbxFile(*kdbxFile);
    // Saves to the same source with the new name in it, so that the name kept with the source
    // follows the one in the database.
    auto saving = self->_kdbxBloc->saveAs(record, record.fileSource()->copyWithDatabaseName(name));
    co_await saving;
  });
}

void ManageFile::chooseColor() {
  if (_file) fireAndForget(runChooseColor(QPointer<ManageFile>(this)));
}

QCoro::Task<void> ManageFile::runChooseColor(QPointer<ManageFile> self) {
  if (!self || !self->_file) co_return;
  const std::optional<QColor> current = self->_file->openedFile() ? self->_file->openedFile()->color() : std::nullopt;
  auto choosing = ColorPickerDialog::show(self, current);
  const std::optional<ColorChoice> choice = co_await choosing;
  if (!choice) {
    // Left without "Ok": the colour stays as it is.
    logger().fine(QStringLiteral("Color dialog closed without a choice."));
    co_return;
  }
  logger().fine(QStringLiteral("Selected color ") + colorDebugText(choice->color));
  if (!self || !self->_file || !self->_kdbxBloc) co_return;
  const std::optional<QColor> color = choice->color;
  auto updating = self->_kdbxBloc->updateOpenedFile(*self->_file, [color](OpenedFileBuilder& b) {
    if (color) {
      // Stored as ARGB in 64 bits, which keeps it positive: 0xFF2196F3 becomes 4280391411, too
      // large for a signed 32-bit number.
      b.colorCode() = static_cast<std::int64_t>(color->rgba());
    } else {
      b.colorCode().reset();
    }
  });
  KdbxOpenedFile updated = co_await updating;
  if (!self) co_return;
  // The bloc answers with a new record. It has to replace the old one here, or refresh() would
  // paint the former colour again. The colour belongs to this record and not to the database, so
  // no save task is started.
  self->_file = std::move(updated);
  self->refresh();
}

void ManageFile::upgrade() {
  // A second click, or one during another task, is dropped, so an upgrade does not start while a
  // reload is running.
  if (!_file || _tasks->isBusy()) return;
  QPointer<ManageFile> self(this);
  const std::shared_ptr<kdbx::KdbxFile> kdbxFile = _file->kdbxFile();
  _tasks->start(std::nullopt, [self, kdbxFile]() -> QCoro::Task<void> {
    if (!self || !self->_kdbxBloc || kdbxFile->isDisposed()) co_return;
    kdbxFile->upgrade(kUpgradeTarget.major);
    // Refreshed before the save as well as after it, so the row shows the new version and the
    // upgrade button goes while the file is still being written.
    self->refresh();
    auto saving = self->_kdbxBloc->saveFile(kdbxFile);
    co_await saving;
    if (!self) co_return;
    self->refresh();
    // Reached only when the save has completed; a save that throws leaves the coroutine before
    // this message.
    DialogUtils::showSnackBar(self, QStringLiteral("Successfully upgraded file and saved."), 4000);
  });
}

void ManageFile::reload() {
  if (!_file || _tasks->isBusy()) return;
  QPointer<ManageFile> self(this);
  // A copy, so the reload keeps working on this record even if _file is replaced meanwhile.
  const KdbxOpenedFile file = *_file;
  _tasks->start(std::nullopt, [self, file]() -> QCoro::Task<void> {
    if (!self || !self->_kdbxBloc) co_return;
    // From here on the reload no longer needs the page: with its own reference to the bloc it runs
    // to its end even if the page is closed.
    const std::shared_ptr<KdbxBloc> bloc = self->_kdbxBloc;
    // Attached before the reload starts, so that the log shown at the end holds its messages from
    // the first one on.
    const std::shared_ptr<MemoryAppender> appender = MemoryAppender::attach();
    ReloadStatus status = ReloadStatus::error;
    std::exception_ptr failure;
    try {
      auto statuses = bloc->reload(file);
      // Each status overwrites the one before, so after the loop the variable holds the last one
      // reported, which is the outcome named in the viewer's title.
      for (auto it = co_await statuses.begin(); it != statuses.end(); co_await ++it) {
        status = *it;
        if (self) self->_tasks->setProgressLabel(QStringLiteral("Status: ") + reloadStatusText(status));
      }
    } catch (...) {
      // co_await is not allowed inside a catch block, so the exception is kept and dealt with
      // further down, where the coroutine can wait again.
      failure = std::current_exception();
    }
    if (failure) {
      // The loop may have stopped at a status that only told of progress; without this the title
      // would name that step as the result.
      status = ReloadStatus::error;
      // The words of the failure (a disk that does not answer) in the log shown.
      logger().severe(QStringLiteral("Error during merge. ") + ScreenTaskRunner::errorText(failure), failure);
    }
    // The appender is still attached during this wait, so messages logged late also reach the
    // viewer. It is disposed of before the page is checked, so it is detached even when the page
    // has gone.
    co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    appender->dispose();
    if (!self) co_return;
    self->refresh();
    auto viewing = LogViewerDialog::open(self, QStringLiteral("Finished Merge ") + reloadStatusText(status),
                                         appender->buffer(), appender);
    // The task lasts until the viewer is closed, because it waits for it here.
    co_await viewing;
  });
}

void ManageFile::closeFile() {
  // Closing does not go through the task runner, so this flag is what stops a second click from
  // asking the same question again while the first is open.
  if (!_file || _closing) return;
  _closing = true;
  fireAndForget(runClose(QPointer<ManageFile>(this), _file->kdbxFile()));
}

QCoro::Task<void> ManageFile::runClose(QPointer<ManageFile> self, std::shared_ptr<kdbx::KdbxFile> kdbxFile) {
  // The failure is held back so that _closing is reset on every way out; rethrown at once, it
  // would leave the close button without effect from then on.
  std::exception_ptr failure;
  bool closed = false;
  try {
    // Unsaved changes are saved, discarded or keep the database open first.
    auto asking = UnsavedChanges::confirmClose(self, {kdbxFile});
    const bool mayClose = co_await asking;
    if (mayClose && self && self->_kdbxBloc) {
      auto closing = self->_kdbxBloc->close(kdbxFile);
      co_await closing;
      closed = true;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) self->_closing = false;
  if (failure) std::rethrow_exception(failure);
  // The user chose to keep the database open, or the page went away during the close: there is no
  // page to leave.
  if (!closed || !self) co_return;
  // Names this widget instead of popping whatever is on top, since another route may have been
  // opened over the page during the wait.
  if (Navigator* nav = Navigator::maybeOf(self)) nav->popRouteOf(self);
}

// --- ManageFileScreen -----------------------------------------------------------------

ManageFileScreen::ManageFileScreen(const Scope& scope, FileSourcePtr fileSource, QWidget* parent)
    : QWidget(parent), _openedFor(fileSource), _fileSource(fileSource), _kdbxBloc(scope.tryGet<KdbxBloc>()) {
  setObjectName(QStringLiteral("manageFileScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _appBar = new AppBar(_fileSource ? bounded_text::name(_fileSource->displayName()) : QString(), this);
  layout->addWidget(_appBar);
  QPointer<ManageFileScreen> self(this);
  // Called after a finished "save as", with the source the database now has.
  _body = new ManageFile(_kdbxBloc, _fileSource, [self](FileSourcePtr changed) {
    if (self) self->setShownFileSource(std::move(changed));
  }, this);
  layout->addWidget(_body, 1);
  // Without a bloc, or without a source to look up, there is nothing to follow, and the page shows
  // just what it was given.
  if (_kdbxBloc && _openedFor) {
    _subscription = _kdbxBloc->openedFilesChanged().listen([self](const OpenedKdbxFiles& files) {
      if (!self) return;
      // The lookup uses the source the screen was opened with, while _fileSource moves on to the
      // one shown now.
      if (auto found = files[*self->_openedFor]) {
        self->setShownFileSource(found->fileSource());
      } else {
        // The database is no longer among the open ones. Setting the last source again keeps the
        // title and makes the body refresh, which disables Reload if the database is disposed.
        self->setShownFileSource(self->_fileSource);
      }
    });
  }
}

// Ends the deliveries before the members that the listener uses are destroyed.
ManageFileScreen::~ManageFileScreen() { _subscription.cancel(); }

void ManageFileScreen::setShownFileSource(FileSourcePtr fileSource) {
  _fileSource = std::move(fileSource);
  _appBar->setTitle(_fileSource ? bounded_text::name(_fileSource->displayName()) : QString());
  // Also called when the source is unchanged, because the record behind it may have a new colour
  // or name that only a refresh brings up.
  _body->setFileSource(_fileSource);
}

RoutePtr ManageFileScreen::route(FileSourcePtr fileSource) {
  // The builder keeps its own copy of the source pointer, as it can run after this function has
  // returned.
  return Route::page(QString::fromLatin1(kRouteName), [fileSource](const Scope& scope, QWidget* parent) {
    return new ManageFileScreen(scope, fileSource, parent);
  });
}

}  // namespace zentrel
