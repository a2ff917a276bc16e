#pragma once

// The mailbox service's part of the password list's overflow menu: with a
// confirmed token "Zentrel Mailboxes" (its icon carries the unread count),
// otherwise "Authenticate with Zentrel Cloud"; nothing while the service is
// switched off. It follows the bloc the scope provides and that bloc's
// status stream, and reports the unread count for the menu button's badge.

#include <memory>
#include <vector>

#include <QObject>

#include "app/ui/flows/app_bar_menu.h"
#include "base/value_stream.h"

class QWidget;

namespace zentrel {

class Scope;
class ZentrelCloudBloc;

class ZentrelCloudMenu : public QObject {
  Q_OBJECT
 public:
  ZentrelCloudMenu(const Scope& scope, QObject* parent = nullptr);

  // The items; each pushes its screen on the root navigator of the context.
  std::vector<AppBarMenuEntry> buildMenuItems(QWidget* context) const;
  int unread() const { return _unread; }

 signals:
  void unreadChanged(int count);

 private:
  void setBloc(std::shared_ptr<ZentrelCloudBloc> bloc);
  void setUnread(int count);
  bool serviceOn() const;

  std::shared_ptr<ZentrelCloudBloc> _bloc;
  Subscription _blocSubscription;
  Subscription _statusSubscription;
  QMetaObject::Connection _changed;
  int _unread = 0;
};

}  // namespace zentrel
