#pragma once

// "Zentrel Mail": the account's mailboxes on the first tab, the mails that
// arrived at them on the second. Refresh (F5) reloads the shown tab;
// "Create" (first tab only) makes a new mailbox with an optional label.
// The screen follows the bloc the scope provides. A failure of the service
// is told in words with OK alone (cloud_mail_actions.h).

#include <memory>

#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/ui/navigation/navigator.h"
#include "base/value_stream.h"

class QAction;
class QTabWidget;

namespace zentrel {

class AppBar;
class CloudMailList;
class CloudMailboxList;
class PrimaryButton;
class ZentrelCloudBloc;

class CloudMailboxTabScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/cloud_mailbox_tab/";

  explicit CloudMailboxTabScreen(const Scope& scope, QWidget* parent = nullptr);
  static RoutePtr route();

  AppBar* appBar() const { return _appBar; }
  QTabWidget* tabs() const { return _tabs; }
  CloudMailboxList* mailboxList() const { return _mailboxes; }
  CloudMailList* mailList() const { return _mails; }
  PrimaryButton* createButton() const { return _create; }
  QAction* refreshAction() const { return _refresh; }

  // The refresh of the shown tab.
  QCoro::Task<void> refresh();
  // Asks for a label and creates a mailbox with it.
  QCoro::Task<void> create();

 private:
  void setBloc(std::shared_ptr<ZentrelCloudBloc> bloc);

  std::shared_ptr<ZentrelCloudBloc> _bloc;
  AppBar* _appBar;
  QAction* _refresh;
  QTabWidget* _tabs;
  CloudMailboxList* _mailboxes;
  CloudMailList* _mails;
  PrimaryButton* _create;
  Subscription _blocSubscription;
};

}  // namespace zentrel
