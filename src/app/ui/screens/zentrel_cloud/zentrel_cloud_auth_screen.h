#pragma once

// Registration with the mailbox service: the user enters an e-mail address
// (to register or to sign in to an existing account), then waits on the
// confirmation page, which asks the service at a fixed interval whether the
// address was confirmed through the mailed link. The screen holds nothing of
// the account: it shows the page of the bloc's token status and closes once
// that status is confirmed. It follows the bloc the scope provides (a new
// one replaces the old when the feature flags change).

#include <memory>

#include <QPointer>
#include <QStackedWidget>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/bloc/analytics_events.h"
#include "app/ui/navigation/navigator.h"
#include "base/value_stream.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace zentrel {

class Analytics;
class AppBar;
class LinkButton;
class ScreenTaskRunner;
class ZentrelCloudBloc;

namespace cloud_auth {

class EnterEmailAddressPage : public QWidget {
  Q_OBJECT
 public:
  EnterEmailAddressPage(const Scope& scope, std::shared_ptr<ZentrelCloudBloc> bloc, QWidget* parent = nullptr);

  QLineEdit* field() const { return _field; }
  QPushButton* confirmButton() const { return _confirm; }
  QLabel* errorLabel() const { return _error; }
  LinkButton* docsLink() const { return _docs; }
  ScreenTaskRunner* tasks() const { return _tasks; }
  // The address of the service's documentation page.
  static QString docsUrl(const Scope& scope);

 private:
  void submit();

  const Scope& _scope;
  std::shared_ptr<ZentrelCloudBloc> _bloc;
  LinkButton* _docs;
  QLineEdit* _field;
  QLabel* _error;
  QPushButton* _confirm;
  ScreenTaskRunner* _tasks;
};

class ConfirmEmailAddressPage : public QWidget {
  Q_OBJECT
 public:
  ConfirmEmailAddressPage(const Scope& scope, std::shared_ptr<ZentrelCloudBloc> bloc, int pollIntervalMs,
                          QWidget* parent = nullptr);
  // Going away while the address is not confirmed cancels the registration.
  ~ConfirmEmailAddressPage() override;

  bool firstCheckDone() const { return _firstCheckDone; }
  QPushButton* resendButton() const { return _resend; }
  // A check waits for its timer or its answer.
  bool isCheckPending() const;

 private:
  void scheduleCheck();
  static QCoro::Task<void> check(QPointer<ConfirmEmailAddressPage> self, std::shared_ptr<ZentrelCloudBloc> bloc,
                                 std::shared_ptr<Analytics> analytics);
  void track(CloudAuthAction action) const;

  const Scope& _scope;
  std::shared_ptr<ZentrelCloudBloc> _bloc;
  int _pollIntervalMs;
  QTimer* _pollTimer;
  bool _checkRunning = false;
  bool _stopped = false;  // a check failed: no more checks on this page
  bool _firstCheckDone = false;
  QWidget* _hintBox;
  QPushButton* _resend;
};

}  // namespace cloud_auth

// The body: one page per token status.
class ZentrelCloudAuth : public QStackedWidget {
  Q_OBJECT
 public:
  ZentrelCloudAuth(const Scope& scope, int pollIntervalMs, QWidget* parent = nullptr);

  void setBloc(std::shared_ptr<ZentrelCloudBloc> bloc);
  const std::shared_ptr<ZentrelCloudBloc>& bloc() const { return _bloc; }
  // The page shown now (e-mail, confirmation or the empty box).
  QWidget* page() const { return _page; }

 signals:
  // The token is confirmed: the screen closes after this frame.
  void confirmed();

 private:
  void rebuild();

  const Scope& _scope;
  int _pollIntervalMs;
  std::shared_ptr<ZentrelCloudBloc> _bloc;
  QMetaObject::Connection _changed;
  QPointer<QWidget> _page;
  int _pageKind = -1;
};

class ZentrelCloudAuthScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/zentrel_cloud_auth/";
  static constexpr int kPollIntervalMs = 3000;
  static constexpr int kMaxWidth = 500;

  ZentrelCloudAuthScreen(const Scope& scope, int pollIntervalMs = kPollIntervalMs, QWidget* parent = nullptr);
  static RoutePtr route(int pollIntervalMs = kPollIntervalMs);

  ZentrelCloudAuth* body() const { return _body; }
  AppBar* appBar() const { return _appBar; }

 private:
  AppBar* _appBar;
  ZentrelCloudAuth* _body;
  Subscription _blocSubscription;
};

}  // namespace zentrel
