#pragma once

// The mail tab: the mails of every mailbox of the account, newest first as
// the service pages them. The list model asks the bloc for the next page
// when the view reaches its last row and appends the page's rows; a row
// opens the mail reader. When the bloc starts the list again after a change
// (a mail read, a mailbox made), the tab comes back to the mail it showed
// at its top, loading pages as far as the list was loaded before.

#include <memory>
#include <optional>

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/bloc/zentrel_cloud_bloc.h"
#include "app/ui/widgets/async/retry_future_builder.h"

namespace zentrel {

class FormatUtils;
class Scope;

class MailListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { senderRole = Qt::UserRole + 1, dateRole, isReadRole };

  MailListModel(std::function<QString(const kdbx::IsoDateTime&)> formatDate, QObject* parent = nullptr);
  void setBloc(std::shared_ptr<ZentrelCloudBloc> bloc) { _bloc = std::move(bloc); }
  // A new list from the bloc: a longer list that starts with the shown rows
  // appends rows; any other replaces them.
  void setList(const EmailMessageList& list);
  const EmailMessageList& list() const { return _list; }
  const zentrel_cloud::EmailMessage& message(int row) const { return _list.messages.at(row); }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

 private:
  static QCoro::Task<void> fetchPage(QPointer<MailListModel> self, std::shared_ptr<ZentrelCloudBloc> bloc);

  std::shared_ptr<ZentrelCloudBloc> _bloc;
  std::function<QString(const kdbx::IsoDateTime&)> _formatDate;
  EmailMessageList _list;
  bool _fetching = false;
};

// One mail row: the envelope (closed and in the primary colour while
// unread), subject, sender and date; at least 72 pixels high.
class MailListTile : public QStyledItemDelegate {
  Q_OBJECT
 public:
  static constexpr int kMinHeight = 72;
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class CloudMailList : public QWidget {
  Q_OBJECT
 public:
  CloudMailList(const Scope& scope, QWidget* parent = nullptr);
  void setBloc(std::shared_ptr<ZentrelCloudBloc> bloc);

  // Starts again from the first page (the Refresh button and F5).
  QCoro::Task<void> refresh();

  RetryStreamBuilder<EmailMessageList>* builder() const { return _builder; }
  // The list while mails are shown.
  QListView* listView() const { return _view; }
  MailListModel* model() const { return _model; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Where the reader was: the mail at the top of the view, how far it was
  // scrolled under the top edge, its row and how many rows were loaded.
  struct Place {
    QString mailId;
    int offset = 0;
    int row = 0;
    int loadedRows = 0;
  };

  QWidget* build(QWidget* parent, const EmailMessageList& list);
  void open(const QModelIndex& index);
  // Asks the bloc for the next page.
  void askForMore();
  void rememberPlace();
  // With the place's mail loaded (or the list loaded as far as before),
  // scrolls there; else asks for the next page.
  void returnToPlace(const EmailMessageList& list);
  // Scrolls to the pending target once the view's range reaches it.
  void applyScrollTarget();

  const Scope& _scope;
  std::shared_ptr<ZentrelCloudBloc> _bloc;
  std::shared_ptr<FormatUtils> _format;
  MailListModel* _model;
  QPointer<QListView> _view;
  QPointer<RetryStreamBuilder<EmailMessageList>> _builder;
  std::optional<Place> _place;
  // The place's pixel position, until the view has been laid out to show it.
  std::optional<int> _scrollTarget;
};

}  // namespace zentrel
