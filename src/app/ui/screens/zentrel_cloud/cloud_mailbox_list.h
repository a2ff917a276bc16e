#pragma once

// The mailbox tab: the account's receive-only addresses, each titled after
// the database entry it was made for (looked up in the databases open at
// the time of the build), its label or its creation time. A click copies
// the address; the context menu (right click, long press, Menu key)
// deletes, disables or enables it.

#include <memory>

#include <QFrame>
#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/bloc/zentrel_cloud_bloc.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/async/retry_future_builder.h"
#include "base/value_stream.h"

class QLabel;
class QTimer;

namespace zentrel {

class KdbxBloc;
class Scope;

// What one row shows.
struct MailboxViewModel {
  IconGlyph icon;
  QString label;
};

class MailboxRow : public QFrame {
  Q_OBJECT
 public:
  MailboxRow(zentrel_cloud::Mailbox mailbox, MailboxViewModel model, QWidget* parent = nullptr);
  const zentrel_cloud::Mailbox& mailbox() const { return _mailbox; }
  QString title() const;
  // The context menu while it is open.
  QMenu* menu() const { return _menu; }
  // Opens the context menu at the position (global) and completes when it closes.
  void openMenu(const QPoint& globalPos);

 signals:
  void copyRequested(const zentrel_cloud::Mailbox& mailbox);
  void deleteRequested(const zentrel_cloud::Mailbox& mailbox);
  void disabledRequested(const zentrel_cloud::Mailbox& mailbox, bool isDisabled);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  zentrel_cloud::Mailbox _mailbox;
  QLabel* _title;
  QTimer* _longPress;
  QPointer<QMenu> _menu;
  QPoint _pressedAt;
  bool _longPressed = false;
};

class CloudMailboxList : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kLongPressMs = 500;

  CloudMailboxList(const Scope& scope, QWidget* parent = nullptr);
  void setBloc(std::shared_ptr<ZentrelCloudBloc> bloc);

  // The icon and title of a mailbox.
  MailboxViewModel labelFor(const zentrel_cloud::Mailbox& mailbox) const;
  // Builds the tab anew from the latest list.
  void rebuild();
  // Loads the list again (the Refresh button and F5).
  QCoro::Task<void> refresh();

  RetryStreamBuilder<MailboxList>* builder() const { return _builder; }
  QList<MailboxRow*> rows() const;

 private:
  QWidget* buildList(QWidget* parent, const MailboxList& list);
  void copy(const zentrel_cloud::Mailbox& mailbox);

  const Scope& _scope;
  std::shared_ptr<ZentrelCloudBloc> _bloc;
  std::shared_ptr<KdbxBloc> _kdbx;
  QPointer<RetryStreamBuilder<MailboxList>> _builder;
  Subscription _source;
  Subscription _filesSubscription;
};

}  // namespace zentrel
