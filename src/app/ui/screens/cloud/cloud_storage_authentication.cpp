/*
 * Signs the user in to a cloud provider and puts the provider's questions on screen. A press on
 * the panel starts a detached coroutine that hands the provider a prompt callback. Each prompt the
 * callback knows opens a dialog route, and what that route closes with goes back through the
 * prompt's result function. Panels and dialogs can be destroyed while a coroutine waits, so the
 * coroutines are static, hold a QPointer and check it again after a wait before touching the
 * widget. Closing a dialog with an empty QVariant means "no answer"; a filled one carries the code
 * or the three WebDAV texts.
 */
#include "app/ui/screens/cloud/cloud_storage_authentication.h"

#include <typeinfo>

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "app/cloud_storage/oauth/oauth_loopback_listener.h"
#include "app/cloud_storage/webdav/webdav_models.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/widgets/error_label.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/link_button.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "base/async.h"
#include "base/secret_wipe.h"
#include "base/logging.h"
#include "base/value_stream.h"
#include "kdbx/kdbx_exceptions.h"
#include "plugins/document_picker/document_picker_state.h"
#include "plugins/method_channel.h"

namespace zentrel {

namespace {

// Built on first use, so no logger has to exist during the program's static initialisation.
const Logger& logger() {
  static const Logger l("zentrel.google_drive_ui");
  return l;
}

constexpr IconGlyph kSignInGlyph{IconGlyph::Style::solid, 0xF2F6};  // sign-in-alt

// Closes a dialog route with the result (or the bare dialog).
void closeDialogView(QWidget* view, QVariant result) {
  // The route is tried first because only popping it hands the result to the coroutine waiting in
  // pushAndWait. A view that no navigator closes is rejected as a plain dialog, and the result is
  // dropped.
  if (Navigator* nav = Navigator::maybeOf(view)) {
    if (nav->popRouteOf(view, std::move(result))) return;
  }
  if (auto* d = qobject_cast<QDialog*>(view)) d->reject();
}

// Keeps a stream subscription as long as the object it is parented to.
class SubscriptionHolder : public QObject {
 public:
  SubscriptionHolder(Subscription subscription, QObject* parent)
      : QObject(parent), _subscription(std::move(subscription)) {}

 private:
  Subscription _subscription;
};

// The text from typeid is chosen by the compiler and differs between platforms, so it suits an
// error message but must not be compared or stored.
QString promptName(const UserAuthenticationPromptData* data) {
  return data ? QString::fromLatin1(typeid(*data).name()) : QStringLiteral("null");
}

}  // namespace

// --- sign-in panel -----------------------------------------------------------

CloudStorageAuthentication::CloudStorageAuthentication(CloudStorageProviderPtr provider,
                                                       std::function<void()> onSuccess, QWidget* parent)
    : QWidget(parent), _provider(std::move(provider)), _onSuccess(std::move(onSuccess)) {
  setObjectName(QStringLiteral("cloudStorageAuthentication"));
  auto* outer = new QVBoxLayout(this);
  // This stretch and the equal one after the last control keep the group vertically centred.
  outer->addStretch(1);
  const QString name = _provider ? _provider->displayName() : QString();
  _login = new PrimaryButton(QStringLiteral("Login to ") + name, this, kSignInGlyph, true);
  _login->setObjectName(QStringLiteral("loginButton"));
  outer->addWidget(_login, 0, Qt::AlignHCenter);
  outer->addSpacing(8);
  _caption = new QLabel(QString::fromLatin1(kCaption), this);
  _caption->setObjectName(QStringLiteral("loginCaption"));
  _caption->setAlignment(Qt::AlignCenter);
  _caption->setWordWrap(true);
  outer->addWidget(_caption);
  // A provider this build cannot sign in to says so at once instead of
  // after a press that can only fail.
  _unavailable = createErrorLabel(this, QStringLiteral("loginUnavailable"));
  _unavailable->setAlignment(Qt::AlignCenter);
  outer->addWidget(_unavailable);
  _enterCode = new LinkButton(QStringLiteral("Enter code"), this);
  _enterCode->setObjectName(QStringLiteral("enterCode"));
  outer->addWidget(_enterCode, 0, Qt::AlignHCenter);
  outer->addStretch(1);
  // Sets fonts on both the caption and the link, so it can run only once the two exist.
  applyEnterCodeFont();
  connect(_login, &QPushButton::clicked, this, [this]() { startLoginFlow(false); });
  connect(_enterCode, &QPushButton::clicked, this, [this]() { startLoginFlow(true); });
  if (const auto reason = _provider->unavailableReason()) {
    _unavailable->setText(*reason);
    _unavailable->show();
    // Disabling this button also stops calls to startLoginFlow made from code, since that method
    // checks the button's state before it starts anything.
    _login->setEnabled(false);
    _enterCode->setEnabled(false);
    // The page keeps the keyboard (for its back action) and reads the reason.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleDescription(*reason);
  } else {
    // Focus given to the panel lands on the login button, so whoever shows the panel need not know
    // its controls.
    setFocusProxy(_login);
  }
}

// Both sizes are worked out from the panel's own font, not from the children's current ones, so
// repeated calls do not shrink the text further. With a 12 pt panel font the link gets 12 * 0.75 =
// 9 pt and the caption 12 * 0.85 = 10.2 pt.
void CloudStorageAuthentication::applyEnterCodeFont() {
  QFont f = font();
  // A font sized in pixels reports a point size of -1. Its pixel size is scaled instead: 16 px
  // gives 12 px.
  if (f.pointSizeF() > 0) {
    f.setPointSizeF(f.pointSizeF() * kEnterCodeFontFactor);
  } else {
    f.setPixelSize(qRound(f.pixelSize() * kEnterCodeFontFactor));
  }
  // Thin strokes this small never reach the link colour: a heavier weight
  // keeps the small link readable.
  f.setWeight(QFont::DemiBold);
  _enterCode->setFont(f);
  QFont c = font();
  if (c.pointSizeF() > 0) c.setPointSizeF(c.pointSizeF() * 0.85);
  _caption->setFont(c);
}

// The fonts set here belong to the children, so the change events they cause go to the children
// and do not bring the panel back into this method.
void CloudStorageAuthentication::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) applyEnterCodeFont();
}

void CloudStorageAuthentication::startLoginFlow(bool forceNoOpenUrl) {
  if (!_login->isEnabled()) return;
  // Nobody awaits the flow, so it gets a guarded pointer to the panel and its own copy of the
  // provider pointer instead of relying on `this`.
  fireAndForget(runLoginFlow(QPointer<CloudStorageAuthentication>(this), _provider, forceNoOpenUrl));
}

QCoro::Task<void> CloudStorageAuthentication::runLoginFlow(QPointer<CloudStorageAuthentication> self,
                                                           CloudStorageProviderPtr provider, bool forceNoOpenUrl) {
  if (!provider) co_return;
  const QString name = provider->displayName();
  // C++ does not allow co_await inside a catch block. The exception is kept here so that the error
  // dialog can be awaited after the block has ended.
  std::exception_ptr failure;
  bool result = false;
  try {
    // The lambda is not a coroutine itself: it passes its captures by value to answerPrompt, whose
    // frame then owns them. A prompt still being answered therefore does not depend on this
    // callback object staying alive.
    PromptUserCallback prompt = [self, provider, forceNoOpenUrl](UserAuthenticationPrompt p) {
      return answerPrompt(self, provider, forceNoOpenUrl, std::move(p));
    };
    QCoro::Task<bool> signingIn = provider->startAuth(std::move(prompt));
    result = co_await std::move(signingIn);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger().severe(QStringLiteral("Error while authenticating."), failure);
    // Without a panel there is nothing to show a dialog on, so the failure ends in the log.
    if (!self) co_return;
    const QString title = QStringLiteral("Error while authenticating");
    const QString message = QStringLiteral("Error while trying to authenticate to ") + name + QStringLiteral(". ") +
                            ScreenTaskRunner::errorText(failure);
    // A refused sign-in (a wrong password), a server that cannot be reached:
    // expected, told with OK alone. Only a fault of the program is offered
    // for reporting.
    auto showing = ScreenTaskRunner::isExpectedFailure(failure)
                       ? DialogUtils::showFailureDialog(self, title, message)
                       : DialogUtils::showErrorDialog(self, title, message);
    co_await std::move(showing);
    co_return;
  }
  // The result is only logged. The success callback below runs for false as well, so being called
  // does not prove that the user is signed in.
  logger().fine(QStringLiteral("finished launching. ") + (result ? QStringLiteral("true") : QStringLiteral("false")));
  // An answer for a panel that has gone is dropped.
  if (self && self->_onSuccess) self->_onSuccess();
}

QCoro::Task<void> CloudStorageAuthentication::answerPrompt(QPointer<CloudStorageAuthentication> self,
                                                           CloudStorageProviderPtr provider, bool forceNoOpenUrl,
                                                           UserAuthenticationPrompt prompt) {
  // Each ordinary return of this method calls prompt.result exactly once, with nullptr where there
  // is no panel to ask on or the browser did not open. A new branch has to keep this, because that
  // call is how the provider learns the outcome.
  if (auto oauth = prompt.dataAs<OAuthTokenFlowPromptData>()) {
    const QString url = oauth->authorizationUrl;
    logger().fine(QStringLiteral("Launching authentication url ") + url);
    if (!self) {
      prompt.result(nullptr);
      co_return;
    }
    if (!forceNoOpenUrl) {
      QCoro::Task<bool> opening = DialogUtils::openUrl(url);
      const bool opened = co_await std::move(opening);
      if (!opened) {
        // The alert needs the panel, but the provider is answered below whether or not the panel
        // survived the wait.
        if (self) {
          auto alerting = DialogUtils::showSimpleAlertDialog(
              self, std::nullopt, QStringLiteral("Unable to launch url. Please visit ") + url,
              QStringLiteral("cloudStorageAuthError"));
          co_await std::move(alerting);
        }
        prompt.result(nullptr);
        co_return;
      }
    }
    // Checked again because the panel may have been destroyed while the browser was being opened.
    if (!self) {
      prompt.result(nullptr);
      co_return;
    }
    CloudAuthCodeDialog dialog;
    dialog.title = provider->displayName() + QStringLiteral(" Authentication");
    dialog.authorizationUrl = url;
    dialog.codeSource = oauth->codeSource;
    QCoro::Task<std::optional<QString>> asking = dialog.show(self);
    const std::optional<QString> code = co_await std::move(asking);
    // A cancelled dialog still produces a result object, one that holds no code, unlike the
    // nullptr given when the question could not be asked.
    prompt.result(std::make_shared<OAuthTokenResult>(code));
    co_return;
  }
  if (prompt.dataAs<UrlUsernamePasswordPromptData>()) {
    if (!self) {
      prompt.result(nullptr);
      co_return;
    }
    // Both texts are empty for the panel's first question. After a refusal they hold the last
    // answer, so only the password has to be typed again.
    QCoro::Task<std::shared_ptr<UrlUsernamePasswordResult>> asking =
        UrlUsernamePasswordDialog::show(self, self->_typedUrl, self->_typedUsername);
    std::shared_ptr<UrlUsernamePasswordResult> answer = co_await std::move(asking);
    // Kept for the next question should the server refuse (the password
    // is not).
    if (answer && self) {
      self->_typedUrl = answer->url;
      self->_typedUsername = answer->username;
    }
    // The answer is a null pointer when the dialog was cancelled. It is moved away here, so the
    // fields above have to be copied first.
    prompt.result(std::move(answer));
    co_return;
  }
  // A prompt of another kind gets no call to prompt.result; the exception goes to whoever awaits
  // this task.
  throw kdbx::StateError(QStringLiteral("Unsupported prompt: ") + promptName(prompt.data.get()));
}

// --- code dialog -------------------------------------------------------------

QCoro::Task<std::optional<QString>> CloudAuthCodeDialog::show(QWidget* context) const {
  Navigator& nav = Navigator::of(context);
  // The route's builder captures this copy, so it does not refer back to the object show was
  // called on.
  const CloudAuthCodeDialog copy = *this;
  auto route = Route::dialog(QStringLiteral("/dialog/authCode"), [copy](const Scope& scope, QWidget* parent) {
    auto* view = new PromptDialogView(copy.title, QStringLiteral("Authentication Code"), std::nullopt, QString(),
                                      parent);
    // The address above the field, selectable and with a copy button.
    auto* box = new QWidget(view);
    box->setObjectName(QStringLiteral("authAddressBox"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    auto* hint = new QLabel(QString::fromLatin1(kAddressHint), box);
    hint->setObjectName(QStringLiteral("authAddressHint"));
    hint->setWordWrap(true);
    column->addWidget(hint);
    auto* row = new QHBoxLayout();
    auto* address = new QLineEdit(copy.authorizationUrl, box);
    address->setObjectName(QStringLiteral("authAddress"));
    address->setReadOnly(true);
    // A long address then shows its beginning instead of its end.
    address->setCursorPosition(0);
    row->addWidget(address, 1);
    auto* copyButton = new QPushButton(QStringLiteral("Copy"), box);
    copyButton->setObjectName(QStringLiteral("copyAuthAddress"));
    // Push buttons in a dialog are auto-default unless told otherwise, and Return in a field could
    // then press Copy instead of accepting the code.
    copyButton->setAutoDefault(false);
    copyButton->setIcon(IconFont::icon(AppIcon::copy));
    row->addWidget(copyButton);
    column->addLayout(row);
    // With a title the box goes in after the layout's first item, without one to the very top.
    if (auto* layout = qobject_cast<QVBoxLayout*>(view->layout())) layout->insertWidget(copy.title.isEmpty() ? 0 : 1, box);
    QPointer<PromptDialogView> weak = view;
    QObject::connect(copyButton, &QPushButton::clicked, view, [weak, address]() {
      if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(address->text());
      // The address is not a code: coming back from the browser must not
      // paste it into the field.
      if (weak) weak->readClipboard(false);
    });
    // The redirect of the sign-in delivers the code (or the refusal) by itself.
    if (copy.codeSource) {
      // Closing waits for the next turn of the event loop. The view owns this subscription through
      // its holder, so closing at once could destroy the subscription while its own callback is
      // still running. The code is copied first because the outcome is only a reference for the
      // length of the call.
      Subscription sub = copy.codeSource->outcomes().listen([weak](const OAuthRedirectOutcome& outcome) {
        const std::optional<QString> code = outcome.code;
        QTimer::singleShot(0, weak.data(), [weak, code]() {
          if (!weak) return;
          if (code) {
            weak->submit(*code);
          } else {
            closeDialogView(weak, QVariant());
          }
        });
      });
      // As a child of the view the holder is deleted with it, so a redirect that arrives after the
      // dialog has gone finds no listener here.
      new SubscriptionHolder(std::move(sub), view);
    }
    // An incoming link carrying the code, where the platform delivers one.
    view->submitCodesFromIncomingLinks(scope.tryGet<DocumentPickerState>());
    return view;
  });
  const QVariant result = co_await nav.pushAndWait(route);
  // Cancelling and a refused redirect both arrive as an empty variant.
  if (!result.isValid() || result.isNull()) co_return std::nullopt;
  co_return result.toString();
}

// --- WebDAV settings ---------------------------------------------------------

UrlUsernamePasswordDialog::UrlUsernamePasswordDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("urlUsernamePasswordDialog"));
  setWindowTitle(QStringLiteral("WebDAV Settings"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(DialogUtils::createDialogTitle(QStringLiteral("WebDAV Settings"), this));
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("webDavSettingsScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The form asks for all the room it needs: the dialog grows to show the
  // three fields and scrolls only where the window has less room.
  scroll->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
  auto* form = new QWidget(scroll);
  auto* formLayout = new QFormLayout(form);
  // Labels stand above their fields, which leaves each field the full width of the form.
  formLayout->setRowWrapPolicy(QFormLayout::WrapAllRows);

  // Field, error message and helper text share one form row, so the message appears directly below
  // the address it is about.
  auto* urlColumn = new QWidget(form);
  auto* urlLayout = new QVBoxLayout(urlColumn);
  urlLayout->setContentsMargins(0, 0, 0, 0);
  _url = new QLineEdit(urlColumn);
  _url->setObjectName(QStringLiteral("url"));
  _url->setPlaceholderText(QString::fromLatin1(kUrlHint));
  _url->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  _url->setMinimumWidth(320);
  urlLayout->addWidget(_url);
  _urlMessage = createErrorLabel(urlColumn, QStringLiteral("urlMessage"));
  urlLayout->addWidget(_urlMessage);
  auto* urlHelper = new QLabel(QStringLiteral("Base Url to your WebDAV service."), urlColumn);
  urlHelper->setObjectName(QStringLiteral("urlHelper"));
  urlHelper->setWordWrap(true);
  urlLayout->addWidget(urlHelper);
  formLayout->addRow(QStringLiteral("Url"), urlColumn);

  _username = new QLineEdit(form);
  _username->setObjectName(QStringLiteral("username"));
  _username->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  formLayout->addRow(QStringLiteral("Username"), _username);
  _password = new QLineEdit(form);
  _password->setObjectName(QStringLiteral("password"));
  _password->setEchoMode(QLineEdit::Password);
  _password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  formLayout->addRow(QStringLiteral("Password"), _password);
  scroll->setWidget(form);
  layout->addWidget(scroll, 1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  _cancel = new QPushButton(QStringLiteral("Cancel"), this);
  _cancel->setObjectName(QStringLiteral("cancel"));
  _cancel->setAutoDefault(false);
  _ok = new QPushButton(QStringLiteral("Ok"), this);
  _ok->setObjectName(QStringLiteral("ok"));
  // With auto-default off on both buttons, moving the focus to Cancel does not make it the
  // default: Return keeps meaning "Ok".
  _ok->setAutoDefault(false);
  _ok->setDefault(true);
  buttons->addWidget(_cancel);
  buttons->addWidget(_ok);
  layout->addLayout(buttons);

  connect(_ok, &QPushButton::clicked, this, [this]() { submit(); });
  // The empty variant is what show reads as cancelled.
  connect(_cancel, &QPushButton::clicked, this, [this]() { closeWith(QVariant()); });
  // Return in a field reaches the dialog, which presses "Ok".
  setFocusProxy(_url);
  _url->setFocus();
  // expandedTo takes the larger value for each side, so a hint of 380 x 300 becomes 420 x 300; the
  // 0 leaves the height to the hint.
  resize(sizeHint().expandedTo(QSize(420, 0)));
}

UrlUsernamePasswordDialog::~UrlUsernamePasswordDialog() {
  // The typed password is overwritten when nobody who took it holds it any
  // more (the sign-in wipes its copy when it ends).
  _password->blockSignals(true);
  // QString shares its buffer, so this takes a second reference rather than a copy of the
  // characters. Clearing the field then drops the field's reference, and the wipe works on the
  // buffer that was typed into. The signals are blocked so that clearing does not call listeners
  // during destruction.
  QString typed = _password->text();
  _password->clear();
  wipeText(typed);
}

std::optional<QString> UrlUsernamePasswordDialog::validateUrl(const QString& url) {
  if (url.trimmed().isEmpty()) return QStringLiteral("Please enter a Url");
  if (!url.startsWith(QLatin1String("http://")) && !url.startsWith(QLatin1String("https://"))) {
    return QStringLiteral("Please enter a valid url with http:// or https://");
  }
  return std::nullopt;
}

bool UrlUsernamePasswordDialog::needsInsecureConfirmation(const QString& url) {
  if (!url.startsWith(QLatin1String("http://"))) return false;
  const QString host = QUrl(url).host();
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return false;
  const QHostAddress address(host);
  return address.isNull() || !address.isLoopback();
}

void UrlUsernamePasswordDialog::closeWith(QVariant result) { closeDialogView(this, std::move(result)); }

void UrlUsernamePasswordDialog::submit() {
  // The dialog stays submittable while the question about http is open; this keeps a second "Ok"
  // from opening another one.
  if (_asking) return;
  fireAndForget(submitChecked(QPointer<UrlUsernamePasswordDialog>(this)));
}

QCoro::Task<void> UrlUsernamePasswordDialog::submitChecked(QPointer<UrlUsernamePasswordDialog> self) {
  if (!self) co_return;
  if (const auto message = validateUrl(self->_url->text())) {
    self->_urlMessage->setText(*message);
    self->_urlMessage->show();
    self->_url->setFocus();
    co_return;
  }
  // Comes before the address is read, so that the insecure check and the closing result both use
  // the address as rewritten without its user name and password.
  self->takeCredentialsFromUrl();
  const QString url = self->_url->text();
  self->_urlMessage->clear();
  self->_urlMessage->hide();
  if (needsInsecureConfirmation(url)) {
    self->_asking = true;
    ConfirmDialogParams params;
    params.content = QString::fromLatin1(kInsecureQuestion);
    params.negativeButtonText = QStringLiteral("Cancel");
    // The button text is looked up when the callback runs, through a guarded pointer, since this
    // dialog may be gone by then.
    params.localize = [self](ConfirmDialogParams& texts) {
      if (self) texts.positiveButtonText = AppLocalizations::of(self).dialogContinue();
    };
    QCoro::Task<bool> asking = DialogUtils::showConfirmDialog(self, params);
    const bool go = co_await std::move(asking);
    // The members may be touched, and _asking released, only if the dialog outlived the question.
    if (!self) co_return;
    self->_asking = false;
    // Declining leaves the dialog open with its texts, ready for another address.
    if (!go) {
      self->_url->setFocus();
      co_return;
    }
  }
  // The order address, user name, password is a contract with show, which unpacks the list by
  // index.
  self->closeWith(QStringList{url, self->_username->text(), self->_password->text()});
}

void UrlUsernamePasswordDialog::takeCredentialsFromUrl() {
  QString typed = _url->text();
  std::optional<AddressCredentials> taken = takeCredentialsFromAddress(typed);
  // An address without credentials leaves all three fields as they are.
  if (!taken) return;
  // The field's old text has no other holder once it shows the new one.
  _url->setText(taken->address);
  wipeText(typed);
  _username->setText(taken->username);
  // An address that names a user but no password keeps the password already typed in its field.
  if (taken->password) {
    // Taken before the field is overwritten, so the replaced password can still be reached and
    // wiped.
    QString old = _password->text();
    _password->setText(*taken->password);
    wipeText(old);
    QString& given = *taken->password;
    wipeText(given);
  }
}

void UrlUsernamePasswordDialog::fillIn(const QString& url, const QString& username) {
  _url->setText(url);
  _username->setText(username);
  // With either text missing the focus stays on the address field, where the constructor put it.
  if (!url.isEmpty() && !username.isEmpty()) _password->setFocus();
}

QCoro::Task<std::shared_ptr<UrlUsernamePasswordResult>> UrlUsernamePasswordDialog::show(QWidget* context, QString url,
                                                                                         QString username) {
  Navigator& nav = Navigator::of(context);
  auto route = Route::dialog(QString::fromLatin1(kRouteName), [url, username](const Scope&, QWidget* parent) {
    auto* dialog = new UrlUsernamePasswordDialog(parent);
    dialog->fillIn(url, username);
    return dialog;
  });
  const QVariant result = co_await nav.pushAndWait(route);
  // The type is checked before converting because QVariant would also turn a single string into a
  // list of one.
  if (!result.isValid() || result.typeId() != QMetaType::QStringList) co_return std::shared_ptr<UrlUsernamePasswordResult>();
  const QStringList texts = result.toStringList();
  // Guards the three index reads below. The null pointer returned here and above is what
  // answerPrompt passes on as "no answer".
  if (texts.size() != 3) co_return std::shared_ptr<UrlUsernamePasswordResult>();
  co_return std::make_shared<UrlUsernamePasswordResult>(texts[0], texts[1], texts[2]);
}

}  // namespace zentrel
