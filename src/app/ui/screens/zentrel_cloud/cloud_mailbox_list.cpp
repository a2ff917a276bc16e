/*
 * Shows the account's mailboxes as rows and turns input on a row into actions on the service.
 * setBloc() puts a stream view over the bloc's mailbox list, and buildList() turns a list from
 * that stream into one MailboxRow per mailbox, titled by labelFor(). Rows do not touch the bloc:
 * they report a wish by signal, with the mailbox it concerns, and the list carries it out. Changes
 * of the open databases or the language reach the current view through rebuild(), while refresh()
 * asks the bloc to load again.
 */
#include "app/ui/screens/zentrel_cloud/cloud_mailbox_list.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "app/bloc/kdbx_bloc.h"
#include "app/ui/widgets/retranslate.h"
#include "app/theme.h"
#include "app/ui/navigation/scope.h"
#include "app/ui/screens/zentrel_cloud/cloud_mail_actions.h"
#include "app/ui/screens/zentrel_cloud/cloud_stream.h"
#include "app/ui/widgets/icons/predefined_icons.h"
#include "app/ui/widgets/popup_menu.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/utils/bidi_text.h"
#include "app/utils/bounded_text.h"
#include "app/utils/format_utils.h"
#include "base/logging.h"
#include "kdbx/kdbx.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("cloud_mailbox");
  return l;
}

constexpr IconGlyph kOpenBoxGlyph{IconGlyph::Style::solid, 0xF49E};
constexpr IconGlyph kTrashGlyph{IconGlyph::Style::solid, 0xF2ED};
constexpr IconGlyph kMuteGlyph{IconGlyph::Style::solid, 0xF6A9};
constexpr IconGlyph kSpeakerGlyph{IconGlyph::Style::solid, 0xF028};

// A two-line item of the mailbox menu: title and an optional subtitle.
class MenuItemView : public MenuItemWidget {
 public:
  MenuItemView(QAction* action, IconGlyph glyph, const QString& title, const QString& subtitle, QWidget* parent)
      : MenuItemWidget(action, parent) {
    setObjectName(action->objectName() + QStringLiteral("View"));
    // Without mouse tracking Qt sends move events only while a button is held, so plain hovering
    // over the item would go unnoticed.
    setMouseTracking(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 16, 6);
    auto* icon = new QLabel(this);
    icon->setPixmap(IconFont::pixmap(glyph, 18, themeOf(parent).iconColor(), devicePixelRatioF()));
    row->addWidget(icon);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto* t = new QLabel(title, this);
    texts->addWidget(t);
    // An item without a subtitle gets no second label, so "Delete" takes the height of one line.
    if (!subtitle.isEmpty()) {
      auto* s = new QLabel(subtitle, this);
      QFont f = s->font();
      f.setPointSizeF(f.pointSizeF() * 0.85);
      s->setFont(f);
      s->setForegroundRole(QPalette::PlaceholderText);
      texts->addWidget(s);
    }
    row->addLayout(texts, 1);
  }
};

// Appends an item drawn by MenuItemView. The action is a child of the menu and owns its default
// widget, so both are freed together with the menu.
QWidgetAction* menuItem(QMenu* menu, const QString& name, IconGlyph glyph, const QString& title,
                        const QString& subtitle) {
  auto* action = new QWidgetAction(menu);
  action->setObjectName(name);
  action->setText(title);
  action->setDefaultWidget(new MenuItemView(action, glyph, title, subtitle, menu));
  menu->addAction(action);
  return action;
}

}  // namespace

// --- one row ---------------------------------------------------------------------

MailboxRow::MailboxRow(zentrel_cloud::Mailbox mailbox, MailboxViewModel model, QWidget* parent)
    : QFrame(parent), _mailbox(std::move(mailbox)) {
  setObjectName(QStringLiteral("mailboxRow"));
  // Rows must be able to take the focus by Tab or click, or keyPressEvent() would not be reached.
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::NoFrame);
  // The service's address and label as the characters they are made of.
  setToolTip(bounded_text::name(_mailbox.address, bounded_text::kToolTipChars));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 16, 8);
  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("mailboxIcon"));
  const ZentrelTheme& theme = themeOf(parent);
  QColor color = theme.iconColor();
  if (_mailbox.isDisabled) {
    // Faded while the mailbox receives nothing.
    color = theme.colorScheme.onSurface;
    color.setAlphaF(0.12f);
  }
  icon->setPixmap(IconFont::pixmap(model.icon, 24, color, devicePixelRatioF()));
  icon->setFixedSize(40, 40);
  icon->setAlignment(Qt::AlignCenter);
  row->addWidget(icon);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  _title = new QLabel(bounded_text::name(model.label, bounded_text::kSentenceChars), this);
  _title->setObjectName(QStringLiteral("mailboxTitle"));
  // A QLabel left to itself guesses whether its text is markup; plain text shows a label such as
  // "<b>x</b>" literally.
  _title->setTextFormat(Qt::PlainText);
  auto* address = new QLabel(this);
  address->setObjectName(QStringLiteral("mailboxAddress"));
  address->setTextFormat(Qt::PlainText);
  address->setText(bounded_text::name(_mailbox.address, bounded_text::kSentenceChars));
  address->setMinimumWidth(40);
  // The address's own length is ignored as a width hint, so a long one is clipped to the space the
  // row has left instead of widening the list.
  address->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  address->setForegroundRole(QPalette::PlaceholderText);
  texts->addWidget(_title);
  texts->addWidget(address);
  row->addLayout(texts, 1);
  _longPress = new QTimer(this);
  _longPress->setSingleShot(true);
  _longPress->setInterval(CloudMailboxList::kLongPressMs);
  // The flag is set before the menu opens, so the release that ends this press already finds it
  // and does not copy as well.
  connect(_longPress, &QTimer::timeout, this, [this]() {
    _longPressed = true;
    openMenu(_pressedAt);
  });
}

// Returns the text as shown, after bounding, which can differ from the label the model was built
// with.
QString MailboxRow::title() const { return _title->text(); }

// Starts the decision between click and long press. With the limit of 500 ms, a release after 300
// ms stops the timer and copies the address; a release after 700 ms comes after the menu opened
// and does nothing more.
void MailboxRow::mousePressEvent(QMouseEvent* event) {
  QFrame::mousePressEvent(event);
  if (event->button() == Qt::LeftButton) {
    _longPressed = false;
    // The menu of a long press opens under the pointer where it was pressed.
    _pressedAt = event->globalPosition().toPoint();
    _longPress->start();
  }
}

void MailboxRow::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  if (event->button() != Qt::LeftButton) return;
  _longPress->stop();
  if (_longPressed) return;  // the menu took this press
  // Dragging off the row before letting go cancels the click.
  if (rect().contains(event->position().toPoint())) emit copyRequested(_mailbox);
}

// Return, the keypad's Enter and Space do what a click does; other keys go on to the base class.
void MailboxRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    emit copyRequested(_mailbox);
    return;
  }
  QFrame::keyPressEvent(event);
}

void MailboxRow::contextMenuEvent(QContextMenuEvent* event) {
  event->accept();
  // A menu asked for by key has no useful pointer position, so it opens at the centre of the row.
  const QPoint at = event->reason() == QContextMenuEvent::Keyboard ? mapToGlobal(rect().center()) : event->globalPos();
  openMenu(at);
}

void MailboxRow::openMenu(const QPoint& globalPos) {
  // _menu is a guarded pointer that turns null once the closed menu is deleted, so a row has at
  // most one menu and can open a new one afterwards. A right click during a long press menu ends
  // here.
  if (_menu) return;
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("mailboxMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The handlers carry their own copy of the mailbox, so what they report is the mailbox the menu
  // was opened for.
  const zentrel_cloud::Mailbox mailbox = _mailbox;
  QPointer<MailboxRow> self(this);
  auto* remove = menuItem(menu, QStringLiteral("mailboxDelete"), kTrashGlyph, QStringLiteral("Delete"), QString());
  connect(remove, &QAction::triggered, this, [self, mailbox]() {
    if (self) emit self->deleteRequested(mailbox);
  });
  // One of the two entries is offered, by the current state. The signal carries the wanted state
  // rather than the present one: "Disable" sends true, "(re)enable" sends false.
  if (!mailbox.isDisabled) {
    auto* disable = menuItem(menu, QStringLiteral("mailboxDisable"), kMuteGlyph, QStringLiteral("Disable"),
                             QStringLiteral("Receive no more emails"));
    connect(disable, &QAction::triggered, this, [self, mailbox]() {
      if (self) emit self->disabledRequested(mailbox, true);
    });
  } else {
    auto* enable = menuItem(menu, QStringLiteral("mailboxEnable"), kSpeakerGlyph, QStringLiteral("(re)enable"),
                            QStringLiteral("Continue receiving emails"));
    connect(enable, &QAction::triggered, this, [self, mailbox]() {
      if (self) emit self->disabledRequested(mailbox, false);
    });
  }
  _menu = menu;
  popupMenuAt(menu, this, globalPos);
}

// --- the tab ----------------------------------------------------------------------

CloudMailboxList::CloudMailboxList(const Scope& scope, QWidget* parent)
    : QWidget(parent), _scope(scope), _kdbx(scope.tryGet<KdbxBloc>()) {
  // The scope is held by reference and has to outlive this widget. The database bloc is optional;
  // without it no entry can be found and titles come from the label or the creation time.
  setObjectName(QStringLiteral("cloudMailboxList"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Titles follow the databases that are open and the language.
  if (_kdbx) {
    _filesSubscription = _kdbx->openedFilesChanged().listen([this](const OpenedKdbxFiles&) { rebuild(); });
  }
  // The flag lives inside the lambda, hence mutable: the first call merely clears it, and the list
  // is rebuilt from the second call on.
  followLanguage(this, [this, first = true]() mutable {
    if (!first) rebuild();
    first = false;
  });
}

// Switches the tab to another bloc, or to none. Being given the same bloc again changes nothing,
// so the view and its state stay. Otherwise the old view and its subscription go before the new
// view is made, and a null bloc leaves the tab empty.
void CloudMailboxList::setBloc(std::shared_ptr<ZentrelCloudBloc> bloc) {
  if (bloc == _bloc) return;
  _bloc = std::move(bloc);
  // Deleting the view also clears the guarded pointer, so rebuild(), rows() and builder() see null
  // from here until a new view exists.
  if (_builder) delete _builder.data();
  _source.cancel();
  if (!_bloc) return;
  RetryStreamBuilder<MailboxList>::Options options;
  // The view's retry callback holds the bloc weakly, so it does not keep a bloc alive that
  // everyone else has let go; a retry after that does nothing.
  std::weak_ptr<ZentrelCloudBloc> weak = _bloc;
  // A failed retry shows on the stream again.
  options.retry = [weak]() {
    auto b = weak.lock();
    if (!b) return;
    cloud_mail::runQuietly(QStringLiteral("Loading the mailbox list failed."), [b]() -> QCoro::Task<void> {
      auto reloading = b->mailboxList().reload();
      co_await std::move(reloading);
    });
  };
  // The view reads from a stream made by forwardStream(). The subscription kept in _source feeds
  // that stream but refers to it weakly, so the view's share is what keeps it alive.
  _builder = new RetryStreamBuilder<MailboxList>(
      [this](QWidget*) { return cloud_mail::forwardStream(_bloc->mailboxList(), _source); },
      [this](QWidget* parent, const MailboxList& list) { return buildList(parent, list); }, std::move(options), this);
  _builder->setObjectName(QStringLiteral("mailboxListBuilder"));
  layout()->addWidget(_builder);
}

void CloudMailboxList::rebuild() {
  if (_builder) _builder->dependenciesChanged();
}

// Without a bloc this finishes at once. The local share keeps the bloc alive while the reload is
// awaited, even if setBloc() replaces it meanwhile. Unlike the view's own retry, a failure here is
// passed to the awaiting caller.
QCoro::Task<void> CloudMailboxList::refresh() {
  if (!_bloc) co_return;
  auto bloc = _bloc;
  auto reloading = bloc->mailboxList().reload();
  co_await reloading;
}

// The rows sit inside the content of a scroll area, so the search goes through the whole tree
// below the view. The result is empty without a bloc and when there are no mailboxes.
QList<MailboxRow*> CloudMailboxList::rows() const {
  return _builder ? _builder->findChildren<MailboxRow*>() : QList<MailboxRow*>();
}

// An entry uuid takes precedence over the label. A found entry labelled "Bank" gives "Entry:
// Bank", and one without a label gives "Unknown Entry: " and the uuid. If the entry is not found,
// the creation date is shown even when the mailbox has a label. Without a uuid the label is used,
// then the date.
MailboxViewModel CloudMailboxList::labelFor(const zentrel_cloud::Mailbox& mailbox) const {
  const auto createdAt = [&]() {
    std::shared_ptr<FormatUtils> format = _scope.tryGet<FormatUtils>();
    if (!format) format = std::make_shared<FormatUtils>(QLocale().name());
    return QStringLiteral("Created at ") + format->formatDateFull(mailbox.createdAt.toQDateTime());
  };
  if (!mailbox.entryUuid.isEmpty()) {
    if (auto entry = _kdbx ? _kdbx->findEntryByUuid(mailbox.entryUuid) : nullptr) {
      IconGlyph glyph = PredefinedIcons::fallback();
      // Reading the icon may throw. The fallback glyph chosen beforehand then stays, so one bad
      // icon does not keep the list from being built.
      try {
        if (auto icon = entry->icon().get()) glyph = PredefinedIcons::iconFor(*icon);
      } catch (const std::exception&) {
      }
      if (const auto label = entry->label()) return {glyph, QStringLiteral("Entry: ") + *label};
      return {glyph, QStringLiteral("Unknown Entry: ") + mailbox.entryUuid};
    }
    return {kOpenBoxGlyph, createdAt()};
  }
  if (!mailbox.label.isEmpty()) return {kOpenBoxGlyph, mailbox.label};
  return {kOpenBoxGlyph, createdAt()};
}

QWidget* CloudMailboxList::buildList(QWidget* parent, const MailboxList& list) {
  // Every build looks the entries up again in the databases open now.
  logger().fine(QStringLiteral("clearing entry lookup."));
  if (_kdbx) _kdbx->clearEntryByUuidLookup();
  // A list value that is absent is treated like an empty one: both show the text for no mailboxes.
  const QList<zentrel_cloud::Mailbox> mailboxes = list.mailboxes.value_or(QList<zentrel_cloud::Mailbox>());
  if (mailboxes.isEmpty()) {
    auto* empty = new QLabel(QStringLiteral("You do not have any mailboxes yet."), parent);
    empty->setObjectName(QStringLiteral("noMailboxes"));
    empty->setAlignment(Qt::AlignCenter);
    return empty;
  }
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(QStringLiteral("mailboxRows"));
  // The content takes the width of the viewport, which gives the address labels, having no width
  // of their own to ask for, their room.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  for (const zentrel_cloud::Mailbox& mailbox : mailboxes) {
    auto* row = new MailboxRow(mailbox, labelFor(mailbox), content);
    connect(row, &MailboxRow::copyRequested, this, &CloudMailboxList::copy);
    // Deleted at once, without a question, as the sheet's other entries act.
    // A failure is told in words; the list stays as it was.
    connect(row, &MailboxRow::deleteRequested, this, [this](const zentrel_cloud::Mailbox& m) {
      if (!_bloc) return;
      // The action owns a share of the bloc and a copy of the mailbox, so it can finish although
      // the bloc is switched or the row is replaced while it runs.
      auto bloc = _bloc;
      cloud_mail::runAction(this, QStringLiteral("Error while deleting mailbox"),
                            [bloc, m]() { return bloc->deleteMailbox(m); });
    });
    // The wanted state from the menu goes unchanged to the bloc and also picks the title of the
    // failure message.
    connect(row, &MailboxRow::disabledRequested, this, [this](const zentrel_cloud::Mailbox& m, bool disabled) {
      if (!_bloc) return;
      auto bloc = _bloc;
      cloud_mail::runAction(this,
                            disabled ? QStringLiteral("Error while disabling mailbox")
                                     : QStringLiteral("Error while enabling mailbox"),
                            [bloc, m, disabled]() { return bloc->updateMailbox(m, disabled); });
    });
    rows->addWidget(row);
  }
  // The stretch takes the spare height, so a few rows stay together at the top.
  rows->addStretch();
  scroll->setWidget(content);
  return scroll;
}

// The clipboard receives the address exactly as it is; only the message wraps it for display. A
// message still showing is dismissed first, so copying twice in a row shows the second address.
void CloudMailboxList::copy(const zentrel_cloud::Mailbox& mailbox) {
  QGuiApplication::clipboard()->setText(mailbox.address);
  if (SnackBar* shown = SnackBar::current(window())) shown->dismiss();
  DialogUtils::showSnackBar(this,
                            QStringLiteral("Copied mailbox address to clipboard: ") + isolatedPath(mailbox.address));
}

}  // namespace zentrel
