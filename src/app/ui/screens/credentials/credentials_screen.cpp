#include "app/ui/screens/credentials/credentials_screen.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <chrono>
#include <stdexcept>
#include <tuple>

#include <qcoro/qcorotimer.h>

#include "app/bloc/analytics.h"
#include "app/bloc/analytics_events.h"
#include "app/bloc/deps.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/storage/file_source_local.h"
#include "app/storage/local_key_file.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/storage/file_source_local.h"
#include "app/ui/screens/placeholder_screens.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/error_label.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/text_direction.h"
#include "app/ui/flows/unsaved_changes.h"
#include "app/ui/widgets/link_button.h"
#include "app/ui/widgets/password_input_field.h"
#include "app/ui/widgets/progress_overlay.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/utils/file_dialogs.h"
#include "app/ui/dialogs/platform_clients.h"
#include "app/utils/bidi_text.h"
#include "app/ui/widgets/retranslate.h"
#include "base/async.h"
#include "base/logging.h"
#include "base/off_thread.h"
#include "base/secret_wipe.h"
#include "base/zentrel_platform.h"
#include "kdbx/crypto/credentials.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_meta.h"
#include "kdbx/kdbx_xml.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_format.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("zentrel.select_file_screen");
  return l;
}

constexpr IconGlyph kEditGlyph{IconGlyph::Style::regular, 0xf044};

// For a local file beside which a save that was cut short left the database
// it saved: the words that name that copy, or none. Looked up off the
// window's thread (its disk may not answer: then none).
QCoro::Task<std::optional<QString>> keptCopyWords(FileSourcePtr source) {
  const auto* local = dynamic_cast<const FileSourceLocal*>(source.get());
  if (!local) co_return std::nullopt;
  auto job = [path = local->file()]() { return FileSourceLocal::keptCopyWords(path); };
  try {
    QCoro::Task<std::optional<QString>> looking =
        runBlocking(std::move(job), BlockingWait{nullptr, nullptr, std::chrono::seconds(3)});
    std::optional<QString> words = co_await std::move(looking);
    co_return words;
  } catch (const std::exception& e) {
    logger().warning(QStringLiteral("Cannot look for a copy a cut save kept."), e);
  }
  co_return std::nullopt;
}

// The words of a failure to open the file, with the copy a save that was
// cut short kept beside it, whatever the failure.
QCoro::Task<QString> withKeptCopy(QString words, FileSourcePtr source) {
  QCoro::Task<std::optional<QString>> looking = keptCopyWords(std::move(source));
  const std::optional<QString> kept = co_await std::move(looking);
  if (kept) words += QStringLiteral("\n\n") + *kept;
  co_return words;
}

}  // namespace

QCoro::Task<kdbx::KeyFileCredentials> KeyFileFile::readKey(CancellationPtr cancellation) const {
  auto reading = LocalKeyFile::readInBackground(_path, std::move(cancellation));
  kdbx::KeyFileCredentials key = co_await reading;
  co_return key;
}

QCoro::Task<kdbx::KeyFileCredentials> KeyFileInfo::readKey(CancellationPtr cancellation) const {
  throwIfCancelled(cancellation);
  kdbx::KeyFileCredentials key = _key;
  co_return key;
}

CredentialsScreen::CredentialsScreen(const Scope& scope, FileSourcePtr fileSource, QWidget* parent)
    : QWidget(parent), _fileSource(std::move(fileSource)) {
  setObjectName(QStringLiteral("credentialsScreen"));
  _kdbxBloc = scope.tryGet<KdbxBloc>();
  if (!_kdbxBloc) {
    if (auto deps = scope.tryGet<Deps>()) _kdbxBloc = deps->kdbxBloc();
  }
  _analytics = scope.tryGet<Analytics>();
  if (!_analytics) {
    if (auto deps = scope.tryGet<Deps>()) _analytics = deps->analytics();
  }
  _fileDialogs = scope.tryGet<FileDialogs>();
  if (!_fileDialogs) _fileDialogs = std::make_shared<NativeFileDialogs>();
  _documentPicker = documentPickerFrom(scope);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  _appBar = new AppBar(QString(), this);
  outer->addWidget(_appBar);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(32, 32, 32, 32);
  column->setSpacing(0);
  column->addStretch(1);

  auto* intro = new QLabel(body);
  _intro = intro;
  intro->setObjectName(QStringLiteral("credentialLabel"));
  // The header starts at the reading direction's edge whatever language the
  // file's name is in.
  intro->setAlignment(leadingEdge(body) | Qt::AlignVCenter);
  column->addWidget(intro);
  // A name from a server may hold marks that turn the reading direction:
  // they show as marks.
  // Of a long name or path (a database name of megabytes) no more than the
  // line shows is laid out.
  auto* name = new ElidedLabel(_fileSource ? bounded_text::name(_fileSource->displayName()) : QString(), body);
  name->setObjectName(QStringLiteral("fileName"));
  name->setToolTipAlways(true);
  name->setAlignment(leadingEdge(body) | Qt::AlignVCenter);
  QFont nf = name->font();
  nf.setPointSizeF(nf.pointSizeF() * 1.8);
  name->setFont(nf);
  column->addWidget(name);
  auto* path = new ElidedLabel(_fileSource ? bounded_text::path(_fileSource->displayPath()) : QString(), body);
  path->setObjectName(QStringLiteral("filePath"));
  path->setToolTipAlways(true);
  path->setAlignment(leadingEdge(body) | Qt::AlignVCenter);
  QFont pf = path->font();
  pf.setPointSizeF(pf.pointSizeF() * 0.85);
  path->setFont(pf);
  column->addWidget(path);
  column->addSpacing(32);

  _passwordLabel = new QLabel(body);
  _passwordLabel->setObjectName(QStringLiteral("masterPasswordLabel"));
  column->addWidget(_passwordLabel);
  _password = new PasswordInputField(QString(), body);
  _password->setObjectName(QStringLiteral("masterPassword"));
  column->addWidget(_password);
  _passwordError = createErrorLabel(body, QStringLiteral("masterPasswordError"));
  column->addWidget(_passwordError);
  column->addSpacing(8);

  auto* keyRow = new QHBoxLayout();
  _keyFileButton = new QPushButton(body);
  _keyFileButton->setObjectName(QStringLiteral("keyFileButton"));
  _keyFileButton->setFlat(true);
  keyRow->addWidget(_keyFileButton);
  keyRow->addStretch(1);
  column->addLayout(keyRow);

  _biometric = new QCheckBox(body);
  _biometric->setObjectName(QStringLiteral("saveMasterPasswordBiometric"));
  // The box at the end of the row, the question read as it is written.
  keepAgainstReadingDirection(_biometric);
  column->addWidget(_biometric);

  auto* continueRow = new QHBoxLayout();
  continueRow->addStretch(1);
  _continue = new LinkButton(QString(), body);
  _continue->setObjectName(QStringLiteral("continue"));
  continueRow->addWidget(_continue);
  _progress = new BusyIndicator(body);
  _progress->setObjectName(QStringLiteral("unlockProgress"));
  continueRow->addWidget(_progress);
  _cancel = new QPushButton(QStringLiteral("Cancel"), body);
  _cancel->setObjectName(QStringLiteral("cancelUnlock"));
  continueRow->addWidget(_cancel);
  column->addLayout(continueRow);
  column->addStretch(1);

  connect(_password, &QLineEdit::textEdited, this, [this]() {
    _interacted = true;
    showValidation();
  });
  connect(_password, &QLineEdit::textChanged, this, [this]() {
    // The field has let go of the refused text's buffer: this holds it
    // alone now and overwrites it.
    if (!_rejectedText.isNull() && _rejectedText.isDetached()) wipeText(_rejectedText);
    if (_interacted || _rejectedPassword) showValidation();
  });
  connect(_password, &QLineEdit::returnPressed, this, [this]() {
    _password->clearFocus();
    tryUnlock();
  });
  connect(_keyFileButton, &QPushButton::clicked, this, [this]() { chooseKeyFile(); });
  connect(_continue, &QPushButton::clicked, this, [this]() { tryUnlock(); });
  connect(_cancel, &QPushButton::clicked, this, [this]() { cancelUnlock(); });
  connect(_biometric, &QCheckBox::toggled, this, [this](bool checked) {
    _saveWithBiometric = checked;
    refresh();
  });
  Navigator::setInitialFocus(_password);
  followLanguage(this, [this]() { retranslate(); });

  // Fill the source's memory copy while the user types; what its bytes alone
  // show to be wrong is told before any password is asked for.
  if (_fileSource) {
    logger().finest(QStringLiteral("Precaching..."));
    fireAndForget(precache(QPointer<CredentialsScreen>(this), _fileSource));
  }
  fireAndForget(askBiometric());
}

CredentialsScreen::~CredentialsScreen() { *_alive = false; }

QCoro::Task<void> CredentialsScreen::precache(QPointer<CredentialsScreen> self, FileSourcePtr source) {
  std::exception_ptr failure;
  try {
    auto precaching = source->contentPreCache();
    co_await precaching;
  } catch (const OperationCancelledException&) {
    // A cancelled attempt aborted this load too; the next attempt loads again.
    co_return;
  } catch (...) {
    failure = std::current_exception();
    logger().warning(QStringLiteral("Precaching failed."), failure);
  }
  if (failure) {
    // An attempt that started meanwhile shares this read and reports its
    // error as the attempt's; a copy at hand (a cloud file's cached one)
    // still opens.
    if (!self || self->_attempted) co_return;
    const std::optional<FileContent>& copy = source->lastContent();
    if (copy && copy->hasBytes()) co_return;
    // Told now, while the password is typed; the next attempt asks before
    // the file is read again.
    self->_prefetchFailure = failure;
    QCoro::Task<QString> naming = withKeptCopy(ScreenTaskRunner::errorText(failure), source);
    const QString text = co_await std::move(naming);
    // A failure at once completes the fetch inside the constructor: the
    // report waits until the screen is shown.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // (Not over a screen the user has left.)
    if (!self || self->_attempted) co_return;
    Navigator* navigator = Navigator::maybeOf(self);
    if (!navigator || !navigator->routeOf(self)) co_return;
    const AppLocalizations& l10n = AppLocalizations::of(self);
    const bool expected = ScreenTaskRunner::isExpectedFailure(failure);
    const QString message = self->namedError(expected ? text : l10n.errorUnlockFileBody(text));
    auto showing = expected ? DialogUtils::showFailureDialog(self, l10n.errorUnlockFileTitle(), message,
                                                             QStringLiteral("errorOpenFile"))
                            : DialogUtils::showErrorDialog(self, l10n.errorUnlockFileTitle(), message,
                                                           QStringLiteral("errorOpenFile"));
    co_await showing;
    co_return;
  }
  if (!self || self->_attempted) co_return;
  const std::optional<FileContent>& content = source->lastContent();
  // (A copy whose bytes went to a read was looked at before.)
  if (!content || !content->hasBytes()) co_return;
  std::optional<QString> words;
  try {
    kdbx::KdbxFormat::checkFile(content->content());
  } catch (const kdbx::KdbxException& e) {
    logger().fine(QStringLiteral("The file cannot be opened."), e);
    words = kdbx::readErrorMessage(e);
  }
  if (!words) co_return;
  {
    QCoro::Task<QString> naming = withKeptCopy(*words, source);
    words = co_await std::move(naming);
  }
  if (!self || self->_attempted) co_return;
  // A copy at hand completes the fetch inside the constructor: the report
  // waits until the screen is shown.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  if (!self || self->_attempted) co_return;
  const AppLocalizations& l10n = AppLocalizations::of(self);
  auto showing = DialogUtils::showFailureDialog(self, l10n.errorUnlockFileTitle(), self->namedError(*words),
                                                QStringLiteral("errorOpenFile"));
  co_await showing;
}

QString CredentialsScreen::namedError(const QString& words) const {
  if (!_fileSource) return words;
  return words + QStringLiteral("\n\n") + _fileSource->userText();
}

RoutePtr CredentialsScreen::route(FileSourcePtr fileSource) {
  return Route::page(QString::fromLatin1(kRouteName), [fileSource](const Scope& scope, QWidget* parent) {
    return new CredentialsScreen(scope, fileSource, parent);
  });
}

QCoro::Task<void> CredentialsScreen::askBiometric() {
  if (!_kdbxBloc) co_return;
  std::shared_ptr<bool> alive = _alive;
  auto asking = _kdbxBloc->quickUnlockStorage().supportsBiometricKeyStore();
  const bool supported = co_await asking;
  if (!*alive) co_return;
  _supportsBiometricStore = supported;
  if (!_saveWithBiometric) _saveWithBiometric = true;
  refresh();
}

QString CredentialsScreen::fileExtension(const QString& displayPath) {
  QString last = displayPath;
  const int slash = std::max(last.lastIndexOf(u'/'), last.lastIndexOf(u'\\'));
  if (slash >= 0) last = last.mid(slash + 1);
  const int dot = last.lastIndexOf(u'.');
  return dot >= 0 ? last.mid(dot) : QString();
}

std::optional<QString> CredentialsScreen::validatePassword(const QString& text) const {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  // Only the empty text is no password: blanks are a password of their own.
  if (!(_keyFile && !_rejectedPassword) && text.isEmpty()) return l10n.masterPasswordEmptyValidator();
  // Compared as secrets: no clear copy of the refused password is made.
  if (!text.isEmpty() && _rejectedPassword && _rejectedPassword->equals(kdbx::ProtectedValue::fromString(text))) {
    return l10n.masterPasswordIncorrectValidator();
  }
  return std::nullopt;
}

void CredentialsScreen::showValidation() {
  const auto message = validatePassword(_password->text());
  _passwordError->setText(message.value_or(QString()));
  _passwordError->setVisible(message.has_value());
}

bool CredentialsScreen::validateForm() {
  showValidation();
  return !validatePassword(_password->text()).has_value();
}

void CredentialsScreen::retranslate() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  _appBar->setTitle(l10n.credentialsAppBarTitle());
  _intro->setText(l10n.credentialLabel());
  _passwordLabel->setText(l10n.masterPasswordInputLabel());
  _password->setLabelText(l10n.masterPasswordInputLabel());
  _biometric->setText(ownDirectionText(l10n.saveMasterPasswordBiometric()));
  _biometric->setAccessibleName(l10n.saveMasterPasswordBiometric());
  _continue->setText(l10n.dialogContinue());
  if (!_passwordError->isHidden()) showValidation();
  refresh();
}

void CredentialsScreen::refresh() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  if (_keyFile) {
    const QString display = _keyFile->displayName().value_or(QString());
    const QString base = display.mid(std::max(display.lastIndexOf(u'/'), display.lastIndexOf(u'\\')) + 1);
    _keyFileButton->setText(base.isEmpty() ? l10n.useKeyFile() : base);
    _keyFileButton->setIcon(IconFont::icon(kEditGlyph));
  } else {
    _keyFileButton->setText(l10n.useKeyFile());
    _keyFileButton->setIcon(IconFont::icon(AppIcon::folderOpen));
  }
  _biometric->setVisible(_supportsBiometricStore);
  {
    const QSignalBlocker block(_biometric);
    _biometric->setChecked(_saveWithBiometric.value_or(false));
  }
  _continue->setVisible(!_pendingUnlock);
  _progress->setVisible(_pendingUnlock);
  _cancel->setVisible(_pendingUnlock && _cancellation && !_cancellation->isCancelled());
  // A message shown for an earlier choice is checked again (a new key file
  // clears the rejection and its message).
  if (_rejectedPassword || _passwordError->isVisible()) showValidation();
}

void CredentialsScreen::focusPasswordField() {
  // The field that holds the message takes the keyboard, its text selected
  // so the next try replaces it.
  if (!isVisible()) return;
  _password->setFocus(Qt::OtherFocusReason);
  _password->selectAll();
}

void CredentialsScreen::chooseKeyFile() {
  _rejectedPassword.reset();
  refresh();
  QPointer<CredentialsScreen> self(this);
  if (ZentrelPlatform::isIOS() || ZentrelPlatform::isAndroid()) {
    std::shared_ptr<DocumentPicker> picker = _documentPicker;
    fireAndForget([](QPointer<CredentialsScreen> self, std::shared_ptr<DocumentPicker> picker) -> QCoro::Task<void> {
      std::function<QCoro::Task<FileInfo>(FileInfo, QString)> reader = [self](FileInfo info,
                                                                             QString copy) -> QCoro::Task<FileInfo> {
        auto reading = LocalKeyFile::readInBackground(copy);
        kdbx::KeyFileCredentials key = co_await reading;
        if (self) {
          self->_keyFile = std::make_shared<KeyFileInfo>(info, std::move(key));
          self->refresh();
        }
        co_return info;
      };
      auto picking = picker->openFile<FileInfo>(reader);
      const std::optional<FileInfo> picked = co_await picking;
      if (!self) co_return;
      if (!picked) {
        self->_keyFile.reset();
        self->refresh();
      }
      if (self->_interacted) self->showValidation();
    }(self, picker));
    return;
  }
  std::shared_ptr<FileDialogs> dialogs = _fileDialogs;
  fireAndForget([](auto self, auto dialogs) -> QCoro::Task<void> {
    auto picking = dialogs->openFile(self, OpenFileRequest{});
    const std::optional<QString> path = co_await picking;
    if (!self) co_return;
    if (path) {
      self->_keyFile = std::make_shared<KeyFileFile>(*path);
    } else {
      self->_keyFile.reset();
    }
    self->refresh();
    if (self->_interacted) self->showValidation();
  }(self, dialogs));
}

void CredentialsScreen::cancelUnlock() {
  if (!_pendingUnlock || !_cancellation) return;
  logger().fine(QStringLiteral("Unlock cancelled by the user."));
  _cancellation->cancel();
  refresh();
}

void CredentialsScreen::tryUnlock() {
  if (_pendingUnlock) return;
  fireAndForget(runUnlock());
}

QCoro::Task<void> CredentialsScreen::runUnlock() {
  if (!validateForm()) {
    focusPasswordField();
    co_return;
  }
  if (!_kdbxBloc) throw std::logic_error("No database registry to open the file with.");
  _attempted = true;
  QPointer<CredentialsScreen> self(this);
  std::shared_ptr<bool> alive = _alive;
  if (_prefetchFailure) {
    // The read failed while the password was typed: it goes again only when
    // the user asks for it.
    const AppLocalizations& l10n = AppLocalizations::of(this);
    ConfirmDialogParams params;
    params.title = l10n.errorUnlockFileTitle();
    params.content = namedError(ScreenTaskRunner::errorText(_prefetchFailure)) +
                     QStringLiteral("\n\nRead the file again?");
    params.positiveButtonText = QStringLiteral("Try again");
    auto asking = DialogUtils::showConfirmDialog(this, params);
    const bool again = co_await asking;
    if (!*alive) co_return;
    if (!again) {
      focusPasswordField();
      co_return;
    }
    _prefetchFailure = nullptr;
  }
  const FileSourcePtr source = _fileSource;
  const std::shared_ptr<KdbxBloc> bloc = _kdbxBloc;
  const std::shared_ptr<Analytics> analytics = _analytics;
  const QPointer<Navigator> navigator = Navigator::maybeOf(this);
  // The typed password goes into a protected value at once; the clear text
  // stays only in the field (which wipes it when it goes).
  std::optional<kdbx::ProtectedValue> typed;
  {
    QString passwordText = _password->text();
    if (!passwordText.isEmpty()) typed = kdbx::ProtectedValue::fromString(passwordText);
    wipeText(passwordText);
  }
  const std::shared_ptr<const KeyFile> keyFile = _keyFile;
  const QString ext = fileExtension(source->displayPath());
  const QString typeDebug = source->typeDebug();
  const bool addToQuickUnlock = _supportsBiometricStore && _saveWithBiometric.value_or(false);

  std::exception_ptr failure;
  bool invalidKey = false;
  bool cancelled = false;
  const auto cancellation = std::make_shared<Cancellation>();
  if (*alive) {
    // Cancel stops the read of the key file as well as the open.
    _cancellation = cancellation;
    _pendingUnlock = true;
    refresh();
  }
  // Name of the database, where it is open, where it was tried from.
  std::optional<std::tuple<QString, QString, QString>> alreadyOpen;
  // Why the chosen key file cannot be read, in words.
  std::optional<QString> keyFileRefused;
  bool succeeded = false;

  std::optional<kdbx::KeyFileCredentials> keyFilePart;
  if (keyFile) {
    try {
      auto reading = keyFile->readKey(cancellation);
      keyFilePart = co_await reading;
    } catch (const OperationCancelledException&) {
      logger().fine(QStringLiteral("Reading the key file cancelled."));
      cancelled = true;
    } catch (const FileSystemException& e) {
      logger().fine(QStringLiteral("Unable to read the key file."), e);
      keyFileRefused = e.userText();
    } catch (...) {
      failure = std::current_exception();
      logger().fine(QStringLiteral("Unable to read the key file."), failure);
    }
  }
  QElapsedTimer stopwatch;
  stopwatch.start();

  std::optional<kdbx::PasswordCredentials> passwordPart;
  if (typed) passwordPart.emplace(*typed);

  if (!cancelled && !keyFileRefused && !failure) {
    try {
      const kdbx::CredentialsPtr credentials =
          std::make_shared<const kdbx::KeyFileComposite>(std::move(passwordPart), std::move(keyFilePart));
      QCoro::AsyncGenerator<OpenFileResult> stream =
          bloc->openFile(source, credentials, addToQuickUnlock, cancellation);
      auto first = stream.begin();
      QCoro::AsyncGeneratorIterator<OpenFileResult> it = co_await first;
      if (it == stream.end()) throw std::runtime_error("No element");
      const OpenFileResult result = *it;
      if (analytics) {
        analytics->trackTiming(QStringLiteral("tryUnlockFile"), result.elapsedMs, QStringLiteral("unlock"),
                               QStringLiteral("successfully unlocked (") +
                                   fileContentSourceText(result.fileContent.source()) + QStringLiteral(")"));
        analytics->events().trackTryUnlock(TryUnlockResult::success, ext, typeDebug);
      }
      const FileSourcePtr openedSource = result.kdbxOpenedFile.fileSource();
      fireAndForget(bloc->continueLoadInBackground(
          std::move(stream), std::move(it),
          bounded_text::prefix(openedSource->displayName(), bounded_text::kSentenceChars), openedSource));
      succeeded = true;
    } catch (const OperationCancelledException&) {
      logger().fine(QStringLiteral("Opening cancelled."));
      cancelled = true;
    } catch (const kdbx::KdbxInvalidKeyException& e) {
      logger().fine(QStringLiteral("Invalid credentials."), e);
      invalidKey = true;
    } catch (const FileAlreadyOpenException& e) {
      logger().fine(QStringLiteral("File already open."), e);
      const std::optional<QString> name =
          e.kdbxFile() ? e.kdbxFile()->meta()->databaseName().get() : std::optional<QString>();
      alreadyOpen = std::make_tuple(
          isolatedName(name && !name->isEmpty() ? *name : e.newFileSource()->displayName()),
          isolatedPath(e.openFileSource()->displayPath()), isolatedPath(e.newFileSource()->displayPath()));
    } catch (...) {
      failure = std::current_exception();
      logger().fine(QStringLiteral("Unable to open kdbx file. "), failure);
    }
  }

  if (*alive && _cancellation == cancellation) _cancellation.reset();
  if (cancelled) {
    // Back to the form as it was: the password and key file stay.
  } else if (keyFileRefused) {
    // Nothing was opened: the words alone, with OK.
    if (*alive) {
      const AppLocalizations& l10n = AppLocalizations::of(this);
      auto reporting = DialogUtils::showFailureDialog(this, l10n.errorUnlockFileTitle(), *keyFileRefused,
                                                      QStringLiteral("errorOpenFile"));
      co_await reporting;
    }
  } else if (succeeded) {
    // A password refused before goes as the right one does.
    if (*alive) {
      _rejectedPassword.reset();
      if (_rejectedText.isDetached()) wipeText(_rejectedText);
    }
    // The open pages go with the stack: text typed on them is asked about
    // first. Who stays goes back to them, the new database beside the others.
    bool dropPages = true;
    if (navigator) {
      auto asking = UnsavedChanges::confirmReplacingMain(navigator);
      dropPages = co_await asking;
    }
    if (navigator && dropPages) {
      RoutePtr main = MainAppScaffold::route();
      navigator->pushAndRemoveUntil(main, [](const Route&) { return false; });
      auto ended = main->popped();
      co_await ended;
    }
  } else if (invalidKey) {
    if (analytics) {
      analytics->trackTiming(QStringLiteral("tryUnlockFile"), stopwatch.elapsed(), QStringLiteral("unlock"),
                             QStringLiteral("invalid credentials"));
      analytics->events().trackTryUnlock(TryUnlockResult::invalidCredential, ext, typeDebug);
    }
    if (*alive && navigator && navigator->routeOf(this)) {
      _rejectedPassword = typed ? *typed : kdbx::ProtectedValue::fromString(QString());
      // Held beside the field, the refused text's buffer is not handed back
      // to the heap as it is when the field changes: the field moves to a
      // buffer of its own, and this one is overwritten.
      wipeText(_rejectedText);
      _rejectedText = _password->text();
      validateForm();
      focusPasswordField();
    }
    // A save cut short inside the header reads as a wrong key too: the copy
    // it kept is named all the same.
    QCoro::Task<std::optional<QString>> looking = keptCopyWords(source);
    const std::optional<QString> kept = co_await std::move(looking);
    if (kept && *alive && navigator && navigator->routeOf(this)) {
      const AppLocalizations& l10n = AppLocalizations::of(this);
      auto reporting = DialogUtils::showFailureDialog(
          this, l10n.errorUnlockFileTitle(),
          namedError(QStringLiteral("The password or key file does not open this file, or a save cut short "
                                    "damaged it.\n\n") +
                     *kept),
          QStringLiteral("errorOpenFile"));
      co_await reporting;
    }
  } else if (alreadyOpen) {
    if (*alive) {
      const AppLocalizations& l10n = AppLocalizations::of(this);
      const auto& [name, openPath, newPath] = *alreadyOpen;
      auto reporting = handleOpenError(l10n.errorOpenFileAlreadyOpenTitle(),
                                       l10n.errorOpenFileAlreadyOpenBody(name, openPath, newPath),
                                       static_cast<int>(TryUnlockResult::alreadyOpen), stopwatch.elapsed());
      co_await reporting;
    }
  } else if (failure) {
    QCoro::Task<QString> naming = withKeptCopy(ScreenTaskRunner::errorText(failure), source);
    const QString text = co_await std::move(naming);
    if (*alive) {
      const AppLocalizations& l10n = AppLocalizations::of(this);
      // A failure the program expects (a damaged file, a file that is gone
      // or refused, a server's error status, a limit of the transfer) in its
      // own words; a fault of the program with its text, in the error dialog
      // with its ways to report it. Either names the file.
      const bool expected = ScreenTaskRunner::isExpectedFailure(failure);
      auto reporting = handleOpenError(l10n.errorUnlockFileTitle(),
                                       namedError(expected ? text : l10n.errorUnlockFileBody(text)),
                                       static_cast<int>(TryUnlockResult::failure), stopwatch.elapsed(), expected);
      co_await reporting;
    }
  }

  // Still shown: alive and still a route of its navigator.
  const bool mounted = *alive && self && navigator && navigator->routeOf(self) != nullptr;
  if (!mounted) {
    logger().warning(QStringLiteral("User navigated away from _CredentialsScreenState, not updating UI."));
    co_return;
  }
  _pendingUnlock = false;
  refresh();
  if (!succeeded) focusPasswordField();
}

QCoro::Task<void> CredentialsScreen::handleOpenError(QString title, QString message, int result, qint64 elapsedMs,
                                                     bool expected) {
  const auto tryResult = static_cast<TryUnlockResult>(result);
  if (_analytics) {
    _analytics->trackTiming(QStringLiteral("tryUnlockFile"), elapsedMs, QStringLiteral("unlock"),
                            QStringLiteral("error: ") + toString(tryResult));
    _analytics->events().trackTryUnlock(tryResult, fileExtension(_fileSource->displayPath()), _fileSource->typeDebug());
  }
  auto showing = expected ? DialogUtils::showFailureDialog(this, title, message, QStringLiteral("errorOpenFile"))
                          : DialogUtils::showErrorDialog(this, title, message, QStringLiteral("errorOpenFile"));
  co_await showing;
}

}  // namespace zentrel
