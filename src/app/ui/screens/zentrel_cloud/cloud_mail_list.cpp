#include "app/ui/screens/zentrel_cloud/cloud_mail_list.h"

#include <algorithm>

#include <QApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/theme.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/zentrel_cloud/cloud_mail_actions.h"
#include "app/ui/screens/zentrel_cloud/email_read_screen.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/progress_overlay.h"
#include "app/utils/bidi_text.h"
#include "app/utils/format_utils.h"
#include "app/ui/widgets/text_direction.h"

namespace zentrel {

namespace {

constexpr IconGlyph kOpenEnvelope{IconGlyph::Style::regular, 0xF2B6};
constexpr IconGlyph kClosedEnvelope{IconGlyph::Style::solid, 0xF0E0};

bool sameStart(const QList<zentrel_cloud::EmailMessage>& shown, const QList<zentrel_cloud::EmailMessage>& next) {
  if (next.size() < shown.size()) return false;
  for (qsizetype i = 0; i < shown.size(); ++i) {
    if (shown[i].id != next[i].id) return false;
  }
  return true;
}

}  // namespace

// --- model -----------------------------------------------------------------------------

MailListModel::MailListModel(std::function<QString(const kdbx::IsoDateTime&)> formatDate, QObject* parent)
    : QAbstractListModel(parent), _formatDate(std::move(formatDate)) {}

void MailListModel::setList(const EmailMessageList& list) {
  const auto& shown = _list.messages;
  if (!shown.isEmpty() && sameStart(shown, list.messages)) {
    const qsizetype first = shown.size();
    // Rows that stay may have changed (read state).
    const bool more = list.messages.size() > first;
    if (more) beginInsertRows({}, static_cast<int>(first), static_cast<int>(list.messages.size() - 1));
    _list = list;
    if (more) endInsertRows();
    if (first > 0) emit dataChanged(index(0), index(static_cast<int>(first - 1)));
  } else {
    beginResetModel();
    _list = list;
    endResetModel();
  }
}

int MailListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_list.messages.size());
}

QVariant MailListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= _list.messages.size()) return {};
  const zentrel_cloud::EmailMessage& m = _list.messages.at(index.row());
  // A mail's subject and sender are anyone's words: marks in them that turn
  // the reading direction (or break the line) show as marks; of a long one
  // the row takes its start.
  switch (role) {
    case Qt::DisplayRole: return bounded_text::name(m.subject);
    case senderRole: return bounded_text::name(m.sender);
    case dateRole: return _formatDate(m.createdAt);
    case isReadRole: return m.isRead;
    case Qt::ToolTipRole: return bounded_text::name(m.subject, bounded_text::kToolTipChars);
    default: return {};
  }
}

bool MailListModel::canFetchMore(const QModelIndex& parent) const {
  return !parent.isValid() && _bloc && _list.hasMore && !_fetching;
}

void MailListModel::fetchMore(const QModelIndex& parent) {
  if (!canFetchMore(parent)) return;
  _fetching = true;
  QPointer<MailListModel> self(this);
  auto bloc = _bloc;
  // Reached by scrolling to the end: a failure is told over the tab, which
  // keeps its rows; the next scroll to the end asks again.
  cloud_mail::runAction(qobject_cast<QWidget*>(QObject::parent()), QStringLiteral("Error while loading mails"),
                        [self, bloc]() { return fetchPage(self, bloc); }, cloud_mail::Tell::whenVisible);
}

QCoro::Task<void> MailListModel::fetchPage(QPointer<MailListModel> self, std::shared_ptr<ZentrelCloudBloc> bloc) {
  try {
    // The new page arrives through the bloc's list.
    auto loading = bloc->loadMessageListMore();
    co_await loading;
  } catch (...) {
    if (self) self->_fetching = false;
    throw;
  }
  if (self) self->_fetching = false;
}

// --- row ---------------------------------------------------------------------------------

QSize MailListTile::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const QFontMetrics m(option.font);
  return {option.rect.width(), std::max(kMinHeight, m.height() * 3 + 16)};
}

void MailListTile::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  const QWidget* widget = option.widget;
  const ZentrelTheme& theme = themeOf(widget);
  painter->save();
  // Background (selection, hover) as the style draws it.
  opt.text.clear();
  opt.icon = QIcon();
  (widget ? widget->style() : QApplication::style())->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

  const QRect r = option.rect.adjusted(16, 8, -16, -8);
  const bool read = index.data(MailListModel::isReadRole).toBool();
  const QRect iconBox(r.left(), r.top() + (r.height() - 40) / 2, 40, 40);
  const QColor iconColor = read ? theme.iconColor() : theme.colorScheme.primary;
  const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
  const QPixmap icon = IconFont::pixmap(read ? kOpenEnvelope : kClosedEnvelope, 24, iconColor, dpr);
  painter->drawPixmap(iconBox.center() - QPoint(12, 12), icon);

  const QRect textRect(iconBox.right() + 16, r.top(), r.right() - iconBox.right() - 16, r.height());
  const bool selected = option.state & QStyle::State_Selected;
  const QColor text = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  QColor caption = selected ? text : option.palette.color(QPalette::PlaceholderText);
  QFont titleFont = option.font;
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.05);
  QFont captionFont = option.font;
  captionFont.setPointSizeF(captionFont.pointSizeF() * 0.85);
  QFont dateFont = captionFont;
  dateFont.setBold(true);
  const QFontMetrics tm(titleFont), cm(captionFont), dm(dateFont);
  int y = textRect.top();
  painter->setFont(titleFont);
  painter->setPen(text);
  drawOwnDirectionText(painter, QRect(textRect.left(), y, textRect.width(), tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    bounded_text::elided(tm, index.data(Qt::DisplayRole).toString(), Qt::ElideRight, textRect.width()));
  y += tm.height() + 2;
  painter->setFont(captionFont);
  painter->setPen(caption);
  drawOwnDirectionText(painter, QRect(textRect.left(), y, textRect.width(), cm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    bounded_text::elided(cm, index.data(MailListModel::senderRole).toString(), Qt::ElideRight, textRect.width()));
  y += cm.height() + 2;
  painter->setFont(dateFont);
  drawOwnDirectionText(painter, QRect(textRect.left(), y, textRect.width(), dm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    bounded_text::elided(dm, index.data(MailListModel::dateRole).toString(), Qt::ElideRight, textRect.width()));
  painter->restore();
  drawRowFocus(painter, option);
}

// --- the tab --------------------------------------------------------------------------

CloudMailList::CloudMailList(const Scope& scope, QWidget* parent) : QWidget(parent), _scope(scope) {
  setObjectName(QStringLiteral("cloudMailList"));
  _format = scope.tryGet<FormatUtils>();
  if (!_format) _format = std::make_shared<FormatUtils>(QLocale().name());
  std::weak_ptr<FormatUtils> format = _format;
  _model = new MailListModel(
      [format](const kdbx::IsoDateTime& t) {
        auto f = format.lock();
        return f ? f->formatDateFull(t.toQDateTime()) : t.toIsoString();
      },
      this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

void CloudMailList::setBloc(std::shared_ptr<ZentrelCloudBloc> bloc) {
  if (bloc == _bloc) return;
  _bloc = std::move(bloc);
  _model->setBloc(_bloc);
  _model->setList(EmailMessageList::empty());
  _place.reset();
  _scrollTarget.reset();
  if (_builder) delete _builder.data();
  if (!_bloc) return;
  RetryStreamBuilder<EmailMessageList>::Options options;
  std::weak_ptr<ZentrelCloudBloc> weak = _bloc;
  options.retry = [this, weak]() {
    auto b = weak.lock();
    if (!b) return;
    cloud_mail::runAction(this, QStringLiteral("Error while loading mails"), [b]() -> QCoro::Task<void> {
      auto loading = b->loadMessageListMore();
      co_await std::move(loading);
    });
  };
  _builder = new RetryStreamBuilder<EmailMessageList>(
      [weak](QWidget*) -> std::shared_ptr<StreamSource<EmailMessageList>> {
        auto b = weak.lock();
        if (!b) return nullptr;
        return std::shared_ptr<StreamSource<EmailMessageList>>(b, &b->messageList());
      },
      [this](QWidget* parent, const EmailMessageList& list) { return build(parent, list); }, std::move(options), this);
  _builder->setObjectName(QStringLiteral("mailListBuilder"));
  layout()->addWidget(_builder);
}

QCoro::Task<void> CloudMailList::refresh() {
  if (!_bloc) co_return;
  auto bloc = _bloc;
  auto loading = bloc->loadMessageListMore(true);
  co_await loading;
}

QWidget* CloudMailList::build(QWidget* parent, const EmailMessageList& list) {
  if (list.messages.isEmpty()) {
    // Started again (a change reloaded it): the place to come back to.
    if (list.hasMore) rememberPlace();
    else _place.reset();
    _scrollTarget.reset();
    _model->setList(list);
    if (!list.hasMore) {
      auto* empty = new QLabel(QStringLiteral("You do not have any mails yet."), parent);
      empty->setObjectName(QStringLiteral("noMails"));
      empty->setAlignment(Qt::AlignCenter);
      return empty;
    }
    // The first page (or, after an empty page, the next); its list replaces the spinner.
    askForMore();
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("mailsLoading"));
    auto* l = new QVBoxLayout(box);
    l->addWidget(new BusyIndicator(box), 0, Qt::AlignCenter);
    return box;
  }
  // A view the stream view has already let go of is not shown again.
  if (_view && !_view->parentWidget()) _view = nullptr;
  if (!_view) {
    _view = new QListView(parent);
    _view->setObjectName(QStringLiteral("mailList"));
    _view->setUniformItemSizes(true);
    _view->setItemDelegate(new MailListTile(_view));
    _view->setModel(_model);
    _view->setSelectionMode(QAbstractItemView::SingleSelection);
    _view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    connect(_view, &QListView::clicked, this, &CloudMailList::open);
    connect(_view, &QListView::activated, this, &CloudMailList::open);
    QScrollBar* bar = _view->verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, &CloudMailList::applyScrollTarget);
    // The reader scrolls on his own: his place wins over the one kept.
    connect(bar, &QScrollBar::actionTriggered, this, [this]() {
      _place.reset();
      _scrollTarget.reset();
    });
  }
  _model->setList(list);
  if (_place) returnToPlace(list);
  return _view;
}

void CloudMailList::askForMore() {
  // From the event loop: a list is published by the page run that is just
  // ending, and a call made now would join that run instead of asking for
  // the next page.
  QMetaObject::invokeMethod(
      this,
      [this]() {
        if (!_bloc) return;
        auto bloc = _bloc;
        // Asked for on the user's behalf: a failure is told while the tab
        // shows (the spinner stays; Refresh, or showing the tab again, asks
        // once more), and only logged while it is hidden or covered.
        cloud_mail::runAction(this, QStringLiteral("Error while loading mails"),
                              [bloc]() -> QCoro::Task<void> {
                                auto loading = bloc->loadMessageListMore();
                                co_await std::move(loading);
                              },
                              cloud_mail::Tell::whenVisible);
      },
      Qt::QueuedConnection);
}

void CloudMailList::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The first page failed while the tab was hidden: it shows its spinner
  // now and asks again.
  const EmailMessageList& shown = _model->list();
  if (_bloc && shown.messages.isEmpty() && shown.hasMore) askForMore();
}

void CloudMailList::rememberPlace() {
  if (_place || !_view || !_view->parentWidget() || _model->rowCount() == 0) return;
  if (_view->verticalScrollBar()->value() <= 0) return;
  const QModelIndex top = _view->indexAt(QPoint(0, 0));
  if (!top.isValid()) return;
  _place = Place{_model->message(top.row()).id, -_view->visualRect(top).top(), top.row(), _model->rowCount()};
}

void CloudMailList::returnToPlace(const EmailMessageList& list) {
  const Place place = *_place;
  qsizetype row = -1;
  for (qsizetype i = 0; i < list.messages.size() && row < 0; ++i) {
    if (list.messages[i].id == place.mailId) row = i;
  }
  if (row < 0 && list.hasMore && list.messages.size() < place.loadedRows) {
    // Further down than the pages loaded so far.
    askForMore();
    return;
  }
  _place.reset();
  int offset = place.offset;
  if (row < 0) {
    // That mail is gone: the row it had, or the last one.
    row = std::min<qsizetype>(place.row, list.messages.size() - 1);
    offset = 0;
  }
  const int rowTop = _view->visualRect(_model->index(static_cast<int>(row))).top() + _view->verticalScrollBar()->value();
  _scrollTarget = rowTop + offset;
  applyScrollTarget();
}

void CloudMailList::applyScrollTarget() {
  if (!_scrollTarget || !_view) return;
  QScrollBar* bar = _view->verticalScrollBar();
  bar->setValue(std::min(*_scrollTarget, bar->maximum()));
  // Until the view is laid out its range may still be too short.
  if (bar->maximum() >= *_scrollTarget) _scrollTarget.reset();
}

void CloudMailList::open(const QModelIndex& index) {
  if (!index.isValid() || !_bloc) return;
  const zentrel_cloud::EmailMessage message = _model->message(index.row());
  Navigator* nav = Navigator::maybeOf(this);
  if (!nav) return;
  // A double click both clicks and activates: one reader.
  if (Route* top = nav->currentRoute(); top && top->name() == QLatin1String(EmailReadScreen::kRouteName)) return;
  nav->push(EmailReadScreen::route(_bloc, message));
}

}  // namespace zentrel
