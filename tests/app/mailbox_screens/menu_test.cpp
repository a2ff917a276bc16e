/*
 * Drives the overflow menu of the password list, and the mailbox action of an entry field, against
 * a fake cloud service. Whether a cloud token is confirmed, unconfirmed or absent decides which
 * cloud item the menu carries and where it leads. The rig puts the token in place before it shows
 * the page, because menu and badge are read from that state. The entry test has its own harness
 * and hands it the bloc through a stream.
 */
#include <QMenu>
#include <QToolButton>

#include <gtest/gtest.h>

#include "../entry/entry_test_support.h"
#include "app/ui/screens/password_list/password_list.h"
#include "app/ui/widgets/keyboard_handler.h"
#include "mailbox_screens_support.h"
#include "qt_printers.h"

namespace zentrel::mailtest {
namespace {

// Holds the password list that open() puts on screen. The other helpers dereference that pointer,
// so open() has to run first.
struct MenuRig : ScreenRig {
  PasswordList* list = nullptr;

  // Database and bloc come before show(), so the page finds both when it is built. The content
  // widget arrives later than the page itself, hence the wait at the end.
  void open(std::optional<std::pair<QString, bool>> token, bool on = true) {
    openDb(QStringLiteral("db"), nullptr);
    makeBloc(token, on);
    show(zentrel::Route::page(QStringLiteral("/list"), [](const Scope& scope, QWidget* parent) {
      return new PasswordList(scope, [](auto, auto) {}, parent);
    }));
    new KeyboardHandler(window->window.get(), nullptr);
    list = qobject_cast<PasswordList*>(page());
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(waitUntil([&]() { return list->content() != nullptr; }));
  }
  // Emits aboutToShow by hand, which fills the menu for the current token without popping it up.
  // Separators are dropped, so the result holds item texts alone.
  QStringList menuTitles() {
    QMenu* menu = list->content()->overflowMenu();
    emit menu->aboutToShow();
    QStringList out;
    for (QAction* a : menu->actions()) {
      if (!a->isSeparator()) out << a->text();
    }
    return out;
  }
  // The item of the menu as it is filled now.
  QAction* item(const char* name) const {
    // Does not refill the menu, so call menuTitles() first. Gives null when no action has that
    // object name.
    for (QAction* a : list->content()->overflowMenu()->actions()) {
      if (a->objectName() == QLatin1String(name)) return a;
    }
    return nullptr;
  }
  QWidget* badge() const { return list->content()->overflowButton()->findChild<QWidget*>("overflowBadge"); }
};

TEST(PasswordListCloudMenuTest, ConfirmedShowsMailboxesWithTheUnreadBadge) {
  MenuRig rig;
  for (int i = 0; i < 3; ++i) rig.cloud.service.addMail(test::fakeMail(QStringLiteral("u%1").arg(i)));
  rig.cloud.service.addMail(test::fakeMail(QStringLiteral("r"), true));
  rig.open(std::pair{QStringLiteral("T"), true});
  // Four mails are stored and "r" is already read, which leaves u0, u1 and u2 as the 3 unread.
  ASSERT_TRUE(waitUntil([&]() { return rig.list->content()->unreadMessages() == 3; }));
  EXPECT_TRUE(rig.badge()->isVisible());
  // The badge reads "x3": as wide as that text.
  QFont f = rig.badge()->font();
  // The 8 is the room the badge adds to the bare width of its text.
  EXPECT_EQ(rig.badge()->width(), QFontMetrics(f).horizontalAdvance(QStringLiteral("x3")) + 8);
  const QStringList titles = rig.menuTitles();
  EXPECT_TRUE(titles.contains(QStringLiteral("Zentrel Mailboxes")));
  EXPECT_FALSE(titles.contains(QStringLiteral("Authenticate with Zentrel Cloud")));
  QAction* item = rig.item("zentrelMailboxes");
  ASSERT_NE(item, nullptr);
  item->trigger();
  processEvents();
  EXPECT_EQ(rig.routeName(), QStringLiteral("/cloud_mailbox_tab/")) << rig.nav().routeNames().join(",").toStdString()
      << " root " << (Navigator::rootOf(rig.list->content()) == &rig.nav());
}

TEST(PasswordListCloudMenuTest, UnconfirmedOffersAuthenticationAndFlagOffNeither) {
  {
    MenuRig rig;
    rig.open(std::pair{QStringLiteral("U"), false});
    const QStringList titles = rig.menuTitles();
    EXPECT_TRUE(titles.contains(QStringLiteral("Authenticate with Zentrel Cloud")));
    EXPECT_FALSE(titles.contains(QStringLiteral("Zentrel Mailboxes")));
    EXPECT_FALSE(rig.badge()->isVisible());
    ASSERT_NE(rig.item("zentrelCloudAuth"), nullptr);
    rig.item("zentrelCloudAuth")->trigger();
    processEvents();
    EXPECT_EQ(rig.routeName(), QStringLiteral("/zentrel_cloud_auth/"));
  }
  {
    MenuRig rig;
    // No token and the feature flag off: neither cloud item may show, not even the offer to
    // authenticate.
    rig.open(std::nullopt, false);
    const QStringList titles = rig.menuTitles();
    EXPECT_FALSE(titles.contains(QStringLiteral("Authenticate with Zentrel Cloud")));
    EXPECT_FALSE(titles.contains(QStringLiteral("Zentrel Mailboxes")));
  }
}

TEST(GenerateEmailTest, CreatesAMailboxForTheEntryOrOpensRegistration) {
  test::BlocRig cloud;
  cloud.storeToken(QStringLiteral("T"), true);
  auto bloc = cloud.bloc();
  // The harness is built on this bloc afterwards, so the stored token must have been read by then;
  // otherwise the action could meet an unsettled status.
  ASSERT_TRUE(waitUntil([&]() { return bloc->tokenStatus() == TokenStatus::confirmed; }));
  auto stream = std::make_shared<ValueStream<std::shared_ptr<ZentrelCloudBloc>>>(bloc);
  entrytest::Harness h(nullptr, "entry", nullptr,
                       [&](Scope& s) { s.provideStream<std::shared_ptr<ZentrelCloudBloc>>(stream); });
  h.menu("UserName", "generateEmail");
  ASSERT_TRUE(waitUntil([&]() { return entrytest::text(*h.entry, "UserName") == QStringLiteral("box1@mail.example"); }));
  // The generated address goes in as plain text, so the user name must not turn into a protected
  // value.
  EXPECT_FALSE(h.entry->getString(kdbx::KdbxKey("UserName"))->isProtected());
  EXPECT_TRUE(waitUntil([&]() { return QGuiApplication::clipboard()->text() == QStringLiteral("box1@mail.example"); }));
  ASSERT_EQ(cloud.service.mailboxes().size(), 1);
  EXPECT_EQ(cloud.service.mailboxes().value(0).entryUuid, h.entry->uuid().toString());

  // The token is gone by the time the action runs: only the registration opens.
  EntryField* row = h.row("Password");
  QTest::mouseClick(row->menuButton(), Qt::LeftButton);
  processEvents();
  // The action is fetched while the menu is filled for a confirmed token. It is triggered further
  // down, after the token has been cleared.
  QAction* action = row->menu()->findChild<QAction*>("generateEmail");
  ASSERT_NE(action, nullptr);
  row->menu()->close();
  test::wait(bloc->clearToken());
  cloud.service.clearRequests();
  action->trigger();
  processEvents();
  EXPECT_EQ(h.routeName(), QStringLiteral("/zentrel_cloud_auth/"));
  // Still the one mailbox from the first half: without a token the action must not create a
  // second.
  EXPECT_EQ(cloud.service.mailboxes().size(), 1);
  h.window->navigator->maybePop();
  processEvents();
  bloc->dispose();
}

}  // namespace
}  // namespace zentrel::mailtest
