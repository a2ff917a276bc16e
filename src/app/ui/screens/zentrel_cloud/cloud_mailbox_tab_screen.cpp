/*
 * Joins the mailbox list and the mail list as two tabs under one app bar and hands both the same
 * bloc. The bloc comes from a stream of the scope, and setBloc() passes each new one on to the two
 * lists. Refresh and "Create" run as coroutines through cloud_mail::runAction(), which is given
 * the title for a failure; refresh() goes to the list of the tab that is shown.
 */
#include "app/ui/screens/zentrel_cloud/cloud_mailbox_tab_screen.h"

#include <QAction>
#include <QHBoxLayout>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/bloc/zentrel_cloud_bloc.h"
#include "app/ui/screens/zentrel_cloud/cloud_mail_actions.h"
#include "app/ui/screens/zentrel_cloud/cloud_mail_list.h"
#include "app/ui/screens/zentrel_cloud/cloud_mailbox_list.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/dialogs/dialog_utils.h"

namespace zentrel {

namespace {
constexpr IconGlyph kOpenBoxGlyph{IconGlyph::Style::solid, 0xF49E};
constexpr IconGlyph kMailBulkGlyph{IconGlyph::Style::solid, 0xF674};
}  // namespace

CloudMailboxTabScreen::CloudMailboxTabScreen(const Scope& scope, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("cloudMailboxTabScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _appBar = new AppBar(QStringLiteral("Zentrel Mail"), this);
  _refresh = new QAction(IconFont::icon(AppIcon::refresh), QStringLiteral("Refresh"), this);
  _refresh->setObjectName(QStringLiteral("refresh"));
  _refresh->setToolTip(QStringLiteral("Refresh (F5)"));
  // The title is chosen when the action fires, so it fits the tab shown at that moment.
  connect(_refresh, &QAction::triggered, this, [this]() {
    const QString title = _tabs->currentIndex() == 0 ? QStringLiteral("Error while loading mailboxes")
                                                     : QStringLiteral("Error while loading mails");
    cloud_mail::runAction(this, title, [this]() { return refresh(); });
  });
  _appBar->addAction(_refresh);
  auto* f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
  // F5 counts only while the focus is in this screen or one of its children. It triggers the
  // action, so key and button take the same path.
  f5->setContext(Qt::WidgetWithChildrenShortcut);
  connect(f5, &QShortcut::activated, _refresh, &QAction::trigger);
  layout->addWidget(_appBar);

  _tabs = new QTabWidget(this);
  _tabs->setObjectName(QStringLiteral("mailTabs"));
  _tabs->setDocumentMode(true);
  _tabs->tabBar()->setExpanding(true);
  _mailboxes = new CloudMailboxList(scope, _tabs);
  _mails = new CloudMailList(scope, _tabs);
  // The order of the tabs matters: index 0 is taken to be the mailbox tab by refresh(), by the
  // failure title and by the visibility of "Create".
  _tabs->addTab(_mailboxes, IconFont::icon(kOpenBoxGlyph), QStringLiteral("Mailbox"));
  _tabs->addTab(_mails, IconFont::icon(kMailBulkGlyph), QStringLiteral("Mail"));
  layout->addWidget(_tabs, 1);

  auto* bottom = new QHBoxLayout();
  bottom->setContentsMargins(16, 8, 16, 16);
  bottom->addStretch();
  _create = new PrimaryButton(QStringLiteral("Create"), this, IconFont::glyph(AppIcon::plus));
  _create->setObjectName(QStringLiteral("createMailbox"));
  connect(_create, &QPushButton::clicked, this, [this]() {
    cloud_mail::runAction(this, QStringLiteral("Error while creating mailbox"), [this]() { return create(); });
  });
  bottom->addWidget(_create);
  layout->addLayout(bottom);
  // "Create" belongs to the mailbox tab.
  connect(_tabs, &QTabWidget::currentChanged, this, [this](int index) { _create->setVisible(index == 0); });

  // Subscribed last because the listener calls setBloc(), which uses both lists; a bloc delivered
  // during listen() finds them ready. If the scope has no such stream, the lists stay without a
  // bloc.
  if (auto stream = scope.tryStream<std::shared_ptr<ZentrelCloudBloc>>()) {
    _blocSubscription = stream->listen([this](const std::shared_ptr<ZentrelCloudBloc>& bloc) { setBloc(bloc); });
  }
}

RoutePtr CloudMailboxTabScreen::route() {
  return Route::page(QString::fromLatin1(kRouteName),
                     [](const Scope& scope, QWidget* parent) { return new CloudMailboxTabScreen(scope, parent); });
}

void CloudMailboxTabScreen::setBloc(std::shared_ptr<ZentrelCloudBloc> bloc) {
  _bloc = std::move(bloc);
  _mailboxes->setBloc(_bloc);
  _mails->setBloc(_bloc);
}

QCoro::Task<void> CloudMailboxTabScreen::refresh() {
  if (_tabs->currentIndex() == 0) {
    auto refreshing = _mailboxes->refresh();
    co_await refreshing;
  } else {
    auto refreshing = _mails->refresh();
    co_await refreshing;
  }
}

QCoro::Task<void> CloudMailboxTabScreen::create() {
  // The bloc is taken before the prompt opens, so a switch while the user types does not move the
  // new mailbox to another one.
  auto bloc = _bloc;
  if (!bloc) co_return;
  SimplePromptDialog prompt;
  prompt.title = QStringLiteral("Optionally label for new mailbox");
  prompt.labelText = QStringLiteral("(Internal) Label");
  auto asking = prompt.show(this);
  const std::optional<QString> label = co_await asking;
  // No value means the prompt was cancelled and nothing is created. An empty text is a value and
  // goes on, giving a mailbox without a label.
  if (!label) co_return;
  auto creating = bloc->createMailbox(*label);
  co_await creating;
}

}  // namespace zentrel
