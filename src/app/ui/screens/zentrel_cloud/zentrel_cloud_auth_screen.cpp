#include "app/ui/screens/zentrel_cloud/zentrel_cloud_auth_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/bloc/analytics.h"
#include "app/bloc/zentrel_cloud_bloc.h"
#include "app/env/env.h"
#include "app/theme.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/link_button.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "base/async.h"
#include "base/logging.h"
#include "http/http_limits.h"
#include "kdbx/kdbx_exceptions.h"
#include "zentrel_cloud_shared/api/request_sender.h"
#include "zentrel_cloud_shared/api/zentrel_cloud_client.h"
#include "zentrel_cloud_shared/json_answer.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("zentrel_cloud_auth");
  return l;
}

enum PageKind { kEmail = 0, kConfirm = 1, kEmpty = 2 };

// The words for a registration that the service or the way to it made fail
// (a refusal, an answer that cannot be read, no answer at all); none for
// anything else, a fault of this program.
std::optional<QString> registrationFailureWords(std::exception_ptr error) {
  const QString unreadable = QStringLiteral("The Zentrel Cloud service sent an answer that cannot be read.");
  try {
    std::rethrow_exception(error);
  } catch (const zentrel_cloud::HttpClientException&) {
    return QStringLiteral("The Zentrel Cloud service cannot be reached. Check the connection and try again.");
  } catch (const HttpAnswerException&) {
    // Past a limit, damaged in its coding or framing.
    return unreadable;
  } catch (const zentrel_cloud::UnexpectedResponseException& e) {
    // Any status but 200.
    return QStringLiteral("The Zentrel Cloud service refused the sign-in (%1). Try again later.").arg(e.status());
  } catch (const JsonAnswerException&) {
    // No JSON, or none that can be read.
    return unreadable;
  } catch (const zentrel_cloud::ServiceAnswerError&) {
    // JSON that is no registration record (no object, no status, one it
    // cannot have).
    return unreadable;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

namespace cloud_auth {

// --- e-mail page -------------------------------------------------------------

QString EnterEmailAddressPage::docsUrl(const Scope& scope) {
  std::shared_ptr<Env> env = scope.tryGet<Env>();
  if (!env) env = Env::value();
  QString site = env ? env->websiteUrl() : QString::fromLatin1(Env::kWebsiteUrl);
  while (site.endsWith(QLatin1Char('/'))) site.chop(1);
  return site + QStringLiteral("/docs/zentrel-cloud/");
}

EnterEmailAddressPage::EnterEmailAddressPage(const Scope& scope, std::shared_ptr<ZentrelCloudBloc> bloc,
                                             QWidget* parent)
    : QWidget(parent), _scope(scope), _bloc(std::move(bloc)) {
  setObjectName(QStringLiteral("enterEmailAddress"));
  _tasks = new ScreenTaskRunner(this);
  auto* layout = new QVBoxLayout(this);
  const QString docs = docsUrl(scope);
  _docs = new LinkButton(QStringLiteral("Zentrel Cloud\nFor details visit ") + docs, this);
  _docs->setObjectName(QStringLiteral("docsLink"));
  connect(_docs, &QPushButton::clicked, this, [docs]() { fireAndForget(DialogUtils::openUrl(docs)); });
  layout->addWidget(_docs, 0, Qt::AlignRight);

  auto* label = new QLabel(QStringLiteral("Enter email address to register or sign in."), this);
  label->setObjectName(QStringLiteral("emailLabel"));
  label->setWordWrap(true);
  _field = new QLineEdit(this);
  _field->setObjectName(QStringLiteral("emailField"));
  _field->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  Navigator::setInitialFocus(_field);
  label->setBuddy(_field);
  _error = new QLabel(this);
  _error->setObjectName(QStringLiteral("emailError"));
  _error->setWordWrap(true);
  {
    QPalette pal = _error->palette();
    pal.setColor(QPalette::WindowText, themeOf(this).colorScheme.error);
    _error->setPalette(pal);
  }
  _error->hide();
  // Completing the field (Enter) submits, as the button does.
  connect(_field, &QLineEdit::returnPressed, this, &EnterEmailAddressPage::submit);
  layout->addWidget(label);
  layout->addWidget(_field);
  layout->addWidget(_error);

  _confirm = new QPushButton(QStringLiteral("Confirm Address"), this);
  _confirm->setObjectName(QStringLiteral("confirmAddress"));
  _confirm->setAutoDefault(false);
  connect(_confirm, &QPushButton::clicked, this, &EnterEmailAddressPage::submit);
  connect(_tasks, &ScreenTaskRunner::busyChanged, _confirm, [this](bool busy) { _confirm->setEnabled(!busy); });
  layout->addWidget(_confirm, 0, Qt::AlignRight);
  layout->addStretch();
  setFocusProxy(_field);
}

void EnterEmailAddressPage::submit() {
  if (_tasks->isBusy()) return;
  const QString text = _field->text();
  // Validated only here, never while typing.
  if (text.trimmed().isEmpty() || !text.contains(QLatin1Char('@'))) {
    _error->setText(QStringLiteral("Please enter a valid email address."));
    _error->show();
    _field->setFocus();
    return;
  }
  _error->clear();
  _error->hide();
  auto analytics = _scope.tryGet<Analytics>();
  auto bloc = _bloc;
  QPointer<EnterEmailAddressPage> self(this);
  _tasks->start(std::nullopt, [self, analytics, bloc, text]() -> QCoro::Task<void> {
    if (analytics) analytics->events().trackCloudAuth(CloudAuthAction::authSend);
    // Sent exactly as typed.
    std::exception_ptr failure;
    try {
      auto registering = bloc->authenticate(text);
      co_await registering;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    // A refusal, a broken answer and no connection are told in words the
    // user can act on, the error's own text below them, with OK alone.
    const std::optional<QString> words = registrationFailureWords(failure);
    if (!words) std::rethrow_exception(failure);
    logger().warning(QStringLiteral("Registration failed."), failure);
    if (!self) co_return;
    fireAndForget(DialogUtils::showFailureDialog(self, ScreenTaskRunner::failureTitle(std::nullopt),
                                                 *words + QStringLiteral("\n\n") + ScreenTaskRunner::errorText(failure)));
  });
}

// --- confirmation page --------------------------------------------------------

ConfirmEmailAddressPage::ConfirmEmailAddressPage(const Scope& scope, std::shared_ptr<ZentrelCloudBloc> bloc,
                                                 int pollIntervalMs, QWidget* parent)
    : QWidget(parent), _scope(scope), _bloc(std::move(bloc)), _pollIntervalMs(pollIntervalMs) {
  setObjectName(QStringLiteral("confirmEmailAddress"));
  _pollTimer = new QTimer(this);
  _pollTimer->setSingleShot(true);
  connect(_pollTimer, &QTimer::timeout, this, [this]() {
    _checkRunning = true;
    fireAndForget(check(this, _bloc, _scope.tryGet<Analytics>()));
  });
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(QStringLiteral("Please check your emails to confirm your email address."), this);
  text->setObjectName(QStringLiteral("confirmText"));
  text->setWordWrap(true);
  layout->addWidget(text);

  _hintBox = new QWidget(this);
  auto* hintLayout = new QVBoxLayout(_hintBox);
  hintLayout->setContentsMargins(0, 32, 0, 0);
  hintLayout->setSpacing(32);
  auto* hint = new QLabel(
      QStringLiteral("If you have not received an email,\nplease check your spam folder. Otherwise you can try \n"
                     "to request a new confirmation link."),
      _hintBox);
  hint->setObjectName(QStringLiteral("spamHint"));
  hint->setAlignment(Qt::AlignCenter);
  hint->setWordWrap(true);
  {
    QFont f = hint->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    hint->setFont(f);
  }
  _resend = new QPushButton(QStringLiteral("Request a new confirmation link"), _hintBox);
  _resend->setObjectName(QStringLiteral("resendLink"));
  _resend->setAutoDefault(false);
  connect(_resend, &QPushButton::clicked, this, [this]() {
    track(CloudAuthAction::authResend);
    fireAndForget(_bloc->clearToken());
  });
  hintLayout->addWidget(hint);
  hintLayout->addWidget(_resend, 0, Qt::AlignCenter);
  _hintBox->hide();
  layout->addWidget(_hintBox);
  layout->addStretch();
  scheduleCheck();
}

ConfirmEmailAddressPage::~ConfirmEmailAddressPage() {
  _pollTimer->stop();
  bool confirmed = false;
  try {
    confirmed = _bloc && _bloc->tokenStatus() == TokenStatus::confirmed;
  } catch (const std::exception&) {
  }
  if (!confirmed) track(CloudAuthAction::authCanceled);
}

bool ConfirmEmailAddressPage::isCheckPending() const { return _checkRunning || _pollTimer->isActive(); }

void ConfirmEmailAddressPage::track(CloudAuthAction action) const {
  if (auto analytics = _scope.tryGet<Analytics>()) analytics->events().trackCloudAuth(action);
}

void ConfirmEmailAddressPage::scheduleCheck() {
  // One check at a time: the next timer starts after the previous answer.
  if (_stopped || isCheckPending()) return;
  _pollTimer->start(_pollIntervalMs);
}

QCoro::Task<void> ConfirmEmailAddressPage::check(QPointer<ConfirmEmailAddressPage> self,
                                                 std::shared_ptr<ZentrelCloudBloc> bloc,
                                                 std::shared_ptr<Analytics> analytics) {
  bool confirmed = false;
  std::exception_ptr failure;
  try {
    auto checking = bloc->checkConfirmed();
    confirmed = co_await checking;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !zentrel_cloud::isServiceFailure(failure)) {
    // Not handled here: no further check on this page.
    if (self) self->_stopped = true;
    std::rethrow_exception(failure);
  }
  if (failure) {
    // The service refused or did not answer this once: the check runs in
    // the background, so this is only logged, and the next check follows.
    logger().warning(QStringLiteral("Checking the confirmation failed; checking again."), failure);
  }
  if (confirmed && analytics) analytics->events().trackCloudAuth(CloudAuthAction::authSuccess);
  if (!self) co_return;
  self->_checkRunning = false;
  self->scheduleCheck();
  if (!self->_firstCheckDone) {
    self->_firstCheckDone = true;
    self->_hintBox->show();
  }
}

}  // namespace cloud_auth

// --- body ------------------------------------------------------------------------

ZentrelCloudAuth::ZentrelCloudAuth(const Scope& scope, int pollIntervalMs, QWidget* parent)
    : QStackedWidget(parent), _scope(scope), _pollIntervalMs(pollIntervalMs) {
  setObjectName(QStringLiteral("zentrelCloudAuth"));
}

void ZentrelCloudAuth::setBloc(std::shared_ptr<ZentrelCloudBloc> bloc) {
  if (bloc == _bloc) return;
  disconnect(_changed);
  _bloc = std::move(bloc);
  _pageKind = -1;  // a new bloc gets new pages
  if (_bloc) {
    // Rebuilt from the event loop: the notification may come from inside a
    // page's own action.
    _changed = connect(_bloc.get(), &ZentrelCloudBloc::changed, this, &ZentrelCloudAuth::rebuild, Qt::QueuedConnection);
  }
  rebuild();
}

void ZentrelCloudAuth::rebuild() {
  if (!_bloc) return;
  TokenStatus status = TokenStatus::none;
  try {
    status = _bloc->tokenStatus();
  } catch (const std::exception& e) {
    logger().warning(QStringLiteral("No token status: ") + QString::fromUtf8(e.what()));
  }
  const int kind = status == TokenStatus::none ? kEmail : status == TokenStatus::created ? kConfirm : kEmpty;
  if (kind == _pageKind && _page) return;
  _pageKind = kind;
  QWidget* next = nullptr;
  switch (kind) {
    case kEmail: next = new cloud_auth::EnterEmailAddressPage(_scope, _bloc, this); break;
    case kConfirm: next = new cloud_auth::ConfirmEmailAddressPage(_scope, _bloc, _pollIntervalMs, this); break;
    default: next = new QWidget(this); next->setObjectName(QStringLiteral("confirmedEmpty")); break;
  }
  addWidget(next);
  setCurrentWidget(next);
  if (QWidget* old = _page.data()) {
    removeWidget(old);
    delete old;
  }
  _page = next;
  if (kind == kEmail) next->setFocus();
  if (kind == kEmpty) {
    // Closes the screen after this frame.
    QTimer::singleShot(0, this, [this]() { emit confirmed(); });
  }
}

// --- screen ------------------------------------------------------------------------

ZentrelCloudAuthScreen::ZentrelCloudAuthScreen(const Scope& scope, int pollIntervalMs, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("zentrelCloudAuthScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _appBar = new AppBar(QStringLiteral("Zentrel Cloud"), this);
  layout->addWidget(_appBar);
  auto* row = new QHBoxLayout();
  _body = new ZentrelCloudAuth(scope, pollIntervalMs, this);
  _body->setMaximumWidth(kMaxWidth);
  row->addStretch();
  row->addWidget(_body, 1);
  row->addStretch();
  layout->addLayout(row, 1);
  connect(_body, &ZentrelCloudAuth::confirmed, this, [this]() {
    if (Navigator* nav = Navigator::maybeOf(this)) nav->popRouteOf(this);
  });
  if (auto stream = scope.tryStream<std::shared_ptr<ZentrelCloudBloc>>()) {
    _blocSubscription = stream->listen([this](const std::shared_ptr<ZentrelCloudBloc>& bloc) { _body->setBloc(bloc); });
  }
}

RoutePtr ZentrelCloudAuthScreen::route(int pollIntervalMs) {
  return Route::page(QString::fromLatin1(kRouteName), [pollIntervalMs](const Scope& scope, QWidget* parent) {
    return new ZentrelCloudAuthScreen(scope, pollIntervalMs, parent);
  });
}

}  // namespace zentrel
