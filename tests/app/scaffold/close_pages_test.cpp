// Closing a database closes every page of it. In both layouts, with one and
// two open databases, clean and after "Discard Changes", by each way a user
// closes or locks (the list's menu → the database → Close/Lock, the entry
// page's menu → the database → Close/Lock, Lock Files by mouse and by keys,
// Preferences → "Lock all open files"; in one pane the page covers the list,
// so the list's menu is used with the list in front and the page's own menu
// with the page in front): afterwards the window shows the file
// selection after a lock, and after a close the scaffold with what is still
// open (two panes: the empty state, with "Open File" in the list when
// nothing is; one pane: the list, or the file selection when nothing is
// open any more); nothing of the closed database is on screen, none of its values is in any text the window
// shows, and the copy keys put none of them on the clipboard. What a page
// opened (the presentation of a value, the generator, the group chooser, a
// field's menu) goes with it, and a path that still reaches the closed
// database answers in words.

#include <deque>

#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/bloc/kdbx_file_pages.h"
#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/screens/manage_file/manage_file_screen.h"
#include "app/ui/widgets/entry_meta_info.h"
#include "app/ui/screens/preferences/preferences_screen.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/screen_task.h"
#include "page_life_support.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using namespace pagelife;

struct CloseCase {
  const char* name;
  bool twoPane;
  bool twoDatabases;
  bool discard;  // text typed on the page, then "Discard Changes"
  Path path;
};

class ClosePagesTest : public ::testing::TestWithParam<CloseCase> {};

// In one pane a page covers the list and its menu: the list's paths run with
// the list in front and no page open.
bool opensPage(const CloseCase& c) { return c.twoPane || !fromList(c.path); }

void startClosing(Harness& s, const CloseCase& c, EntryDetailsScreen* page, int databaseIndex) {
  closeBy(s, c.path, c.twoPane, page, databaseIndex);
}

TEST_P(ClosePagesTest, NothingOfTheClosedDatabaseStaysOnScreen) {
  const CloseCase& c = GetParam();
  Harness s;
  test::UnhandledErrors unhandled;
  std::optional<MarkedDb> other;
  if (c.twoDatabases) {
    other = markedDatabase(s, QStringLiteral("Other"), QStringLiteral("betaKQ4"));
    s.open(other->path);
  }
  const MarkedDb db = markedDatabase(s, QStringLiteral("Closing"), QStringLiteral("alphaZX9"));
  const KdbxOpenedFile file = s.open(db.path);
  const int index = c.twoDatabases ? 1 : 0;
  s.show(MainAppScaffold::route(), c.twoPane ? QSize(1000, 700) : QSize(600, 800));
  ASSERT_EQ(s.scaffold()->isTwoPane(), c.twoPane);
  const auto entry = s.entry(file, db.title);
  ASSERT_NE(entry, nullptr);
  EntryDetailsScreen* page = nullptr;
  if (opensPage(c)) {
    page = openByClick(s, entry);
    ASSERT_NE(page, nullptr);
    ASSERT_FALSE(shownSecrets({db.title, db.user}).isEmpty()) << "the page shows the entry";
  } else {
    ASSERT_TRUE(waitUntil([&]() { return !shownSecrets({db.title}).isEmpty(); })) << "the list shows the entry";
  }
  if (c.discard) {
    QPlainTextEdit* user = page->rowFor(QStringLiteral("UserName"))->editor();
    user->setFocus(Qt::MouseFocusReason);
    user->moveCursor(QTextCursor::End);
    QTest::keyClicks(user, QStringLiteral(" typed"));
    processEvents();
    ASSERT_TRUE(page->hasUnsavedChanges());
  }

  startClosing(s, c, page, index);
  if (HasFatalFailure()) return;
  if (c.discard) {
    QDialog* asked = waitForDialogWith(s, "positive");
    ASSERT_NE(asked, nullptr) << "the question about the typed text";
    EXPECT_TRUE(textOf(asked).contains(QLatin1Char('"') + file.fileSource()->displayName() + QLatin1Char('"')))
        << "the question names the database that closes: " << textOf(asked).toStdString();
    click(asked->findChild<QAbstractButton*>(QStringLiteral("positive")));
  }

  const bool locks = c.path != Path::listManage && c.path != Path::pageManage;
  // One pane has nothing to show once the last database has closed.
  const bool toFileSelection = locks || (!c.twoPane && !c.twoDatabases);
  ASSERT_TRUE(waitUntil([&]() { return !s.h.bloc().fileForFileSource(*file.fileSource()); }, 10000))
      << "the database closes";
  if (toFileSelection) {
    ASSERT_TRUE(s.waitRoutes({"/selectFile"})) << s.routes().join(",").toStdString();
    processEvents();
    EXPECT_EQ(s.routes(), QStringList{"/selectFile"}) << "and stays there";
    EXPECT_TRUE(s.h.bloc().openedFiles().isEmpty());
  } else {
    ASSERT_TRUE(s.waitRoutes({"/main"})) << s.routes().join(",").toStdString();
    processEvents();
    EXPECT_EQ(s.routes(), QStringList{"/main"}) << "the scaffold stays";
    if (c.twoPane) {
      EXPECT_EQ(s.detail()->routeNames(), QStringList{"/"}) << "the detail pane shows the empty state";
      auto* openFile = s.list()->findChild<QPushButton*>(QStringLiteral("openFile"));
      EXPECT_EQ(openFile && openFile->isVisible(), !c.twoDatabases) << "the list offers \"Open File\" when none is open";
    } else {
      EXPECT_EQ(s.scaffold()->phoneNavigator()->routeNames(), QStringList{"/passwordList"}) << "back to the list";
    }
    EXPECT_EQ(s.h.bloc().openedFiles().length(), c.twoDatabases ? 1u : 0u);
  }
  processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  processEvents();
  EXPECT_EQ(pagesOf(s, file.kdbxFile()), 0) << "no page of the closed database is left";
  EXPECT_EQ(shownSecrets(db.secrets()), QStringList()) << "nothing of the closed database is shown";
  if (other && !locks) {
    EXPECT_FALSE(shownSecrets({other->title}).isEmpty()) << "the other database's entry is still listed";
  }

  // The copy keys, wherever the keyboard is now.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : s.window->window.get();
  QTest::keyClick(focus, Qt::Key_C, Qt::ControlModifier);
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : focus, Qt::Key_B, Qt::ControlModifier);
  processEvents();
  for (const QString& secret : db.secrets()) {
    EXPECT_FALSE(QGuiApplication::clipboard()->text().contains(secret)) << secret.toStdString();
  }
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

std::vector<CloseCase> closeCases() {
  std::vector<CloseCase> out;
  struct P {
    Path path;
    const char* name;
  };
  for (const P& p : {P{Path::listManage, "ListManage"}, P{Path::pageManage, "PageManage"},
                     P{Path::lockByMouse, "LockByMouse"}, P{Path::lockByKeys, "LockByKeys"},
                     P{Path::preferencesLockAll, "PreferencesLockAll"}}) {
    for (const bool twoPane : {true, false}) {
      for (const bool two : {false, true}) {
        for (const bool discard : {false, true}) {
          // The lock paths close everything: one database each way is enough.
          if (p.path != Path::listManage && p.path != Path::pageManage && two) continue;
          // In one pane the list's paths have no page to type into.
          if (!twoPane && fromList(p.path) && discard) continue;
          static std::deque<std::string> names;
          names.push_back(std::string(p.name) + (twoPane ? "TwoPanes" : "OnePane") + (two ? "TwoDatabases" : "") +
                          (discard ? "Discarded" : "Clean"));
          out.push_back(CloseCase{names.back().c_str(), twoPane, two, discard, p.path});
        }
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Paths, ClosePagesTest, ::testing::ValuesIn(closeCases()),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// One pane, the last database registered for quick unlock: its Close/Lock
// leads to the file selection, whose quick unlock at start must not bring
// the closed database back (closing drops its registration).
TEST(ClosePagesOtherTest, OnePaneCloseOfAQuickUnlockDatabaseStaysClosed) {
  Harness s;
  test::UnhandledErrors unhandled;
  const MarkedDb db = markedDatabase(s, QStringLiteral("Quick"), QStringLiteral("etaMN6"));
  const KdbxOpenedFile file = s.open(db.path, /*quickUnlock=*/true);
  ASSERT_TRUE(s.h.bloc().hasQuickUnlockOpen());
  s.show(MainAppScaffold::route(), QSize(600, 800));
  EntryDetailsScreen* page = openByClick(s, s.entry(file, db.title));
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(chooseFromMenu(buttonOf(page, page->overflowMenu()), QStringLiteral("manageFile"), false));
  ASSERT_TRUE(waitUntil([&]() { return s.nav().currentRoute()->name() == QLatin1String("/manageFile"); }));
  click(s.nav().currentRoute()->widget()->findChild<QPushButton*>(QStringLiteral("closeButton")));
  ASSERT_TRUE(s.waitRoutes({"/selectFile"})) << s.routes().join(",").toStdString();
  // The file selection's quick unlock runs after its first frame.
  auto* select = qobject_cast<SelectFileScreen*>(s.nav().currentRoute()->widget());
  ASSERT_NE(select, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return select->quickUnlockAttempted() && !select->tasks()->isBusy(); }));
  processEvents();
  EXPECT_EQ(s.routes(), QStringList{"/selectFile"});
  EXPECT_TRUE(s.h.bloc().openedFiles().isEmpty()) << "the closed database is not reopened";
  EXPECT_FALSE(s.h.bloc().hasQuickUnlockOpen());
  EXPECT_EQ(shownSecrets(db.secrets()), QStringList());
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

// What the page opened goes with it, whatever closes the database.
enum class Opened { presentation, generator, groupChooser, fieldMenu };
struct OpenedCase {
  const char* name;
  Opened opened;
  bool twoPane;
};
class OpenedFromPageTest : public ::testing::TestWithParam<OpenedCase> {};

TEST_P(OpenedFromPageTest, GoesWithThePage) {
  const OpenedCase& c = GetParam();
  Harness s;
  test::UnhandledErrors unhandled;
  const MarkedDb db = markedDatabase(s, QStringLiteral("Closing"), QStringLiteral("gammaWV2"));
  const KdbxOpenedFile file = s.open(db.path);
  s.show(MainAppScaffold::route(), c.twoPane ? QSize(1000, 700) : QSize(600, 800));
  EntryDetailsScreen* page = openByClick(s, s.entry(file, db.title));
  ASSERT_NE(page, nullptr);
  Navigator* pageNav = Navigator::maybeOf(page);
  EntryField* password = page->rowFor(QStringLiteral("Password"));
  ASSERT_NE(password, nullptr);
  QPointer<QWidget> opened;
  switch (c.opened) {
    case Opened::presentation: {
      auto* eye = password->findChild<QToolButton*>(QStringLiteral("showProtectedButton"));
      ASSERT_NE(eye, nullptr);
      click(eye);
      ASSERT_TRUE(waitUntil([&]() { return pageNav->currentRoute()->isDialog(); }));
      opened = pageNav->currentRoute()->widget();
      ASSERT_FALSE(shownSecrets({db.password}).isEmpty()) << "the value is presented";
      break;
    }
    case Opened::generator:
      fireAndForget(password->handleMenuEntrySelected(EntryAction::passwordGenerator));
      ASSERT_TRUE(waitUntil([&]() { return pageNav->routes().back()->widget() != page; }));
      opened = pageNav->routes().back()->widget();
      break;
    case Opened::groupChooser:
      QTest::mouseClick(page->groupInfo(), Qt::LeftButton);
      ASSERT_TRUE(waitUntil([&]() { return pageNav->routes().back()->widget() != page; }));
      opened = pageNav->routes().back()->widget();
      break;
    case Opened::fieldMenu:
      click(password->menuButton());
      ASSERT_TRUE(waitUntil([&]() { return password->menu()->isVisible(); }));
      opened = password->menu();
      break;
  }
  ASSERT_TRUE(opened && opened->isVisible());
  // Closed by the registry itself (as by any close path).
  test::wait(s.h.bloc().close(file.kdbxFile()));
  processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  processEvents();
  EXPECT_TRUE(!opened || !opened->isVisible()) << "what the page opened is gone";
  EXPECT_EQ(pagesOf(s, file.kdbxFile()), 0);
  EXPECT_EQ(pageNav->routeNames(), c.twoPane ? QStringList{"/"} : QStringList{"/passwordList"});
  EXPECT_EQ(shownSecrets(db.secrets()), QStringList());
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

INSTANTIATE_TEST_SUITE_P(
    Opened, OpenedFromPageTest,
    ::testing::Values(OpenedCase{"PresentationTwoPanes", Opened::presentation, true},
                      OpenedCase{"PresentationOnePane", Opened::presentation, false},
                      OpenedCase{"GeneratorTwoPanes", Opened::generator, true},
                      OpenedCase{"GroupChooserOnePane", Opened::groupChooser, false},
                      OpenedCase{"FieldMenuTwoPanes", Opened::fieldMenu, true}),
    [](const ::testing::TestParamInfo<OpenedCase>& info) { return std::string(info.param.name); });

// Closing database B while a page of database A holds typed text asks
// nothing about A, and A's page and text stay.
TEST(ClosePagesOtherTest, ClosingAnotherDatabaseLeavesTheTypedPageAlone) {
  for (const bool twoPane : {true, false}) {
    SCOPED_TRACE(twoPane ? "two panes" : "one pane");
    Harness s;
    const MarkedDb a = markedDatabase(s, QStringLiteral("Kept"), QStringLiteral("deltaRT5"));
    const MarkedDb b = markedDatabase(s, QStringLiteral("Closed"), QStringLiteral("epsilonUY3"));
    const KdbxOpenedFile fa = s.open(a.path);
    const KdbxOpenedFile fb = s.open(b.path);
    s.show(MainAppScaffold::route(), twoPane ? QSize(1000, 700) : QSize(600, 800));
    EntryDetailsScreen* page = openByClick(s, s.entry(fa, a.title));
    ASSERT_NE(page, nullptr);
    QPlainTextEdit* user = page->rowFor(QStringLiteral("UserName"))->editor();
    user->setFocus(Qt::MouseFocusReason);
    user->moveCursor(QTextCursor::End);
    QTest::keyClicks(user, QStringLiteral(" typed"));
    processEvents();
    ASSERT_TRUE(chooseFromMenu(buttonOf(page, page->overflowMenu()), QStringLiteral("manageFile"), false, 1));
    ASSERT_TRUE(waitUntil([&]() { return s.nav().currentRoute()->name() == QLatin1String("/manageFile"); }));
    click(s.nav().currentRoute()->widget()->findChild<QPushButton*>(QStringLiteral("closeButton")));
    ASSERT_TRUE(waitUntil([&]() { return !s.h.bloc().fileForFileSource(*fb.fileSource()); }))
        << "B closes without a question";
    ASSERT_TRUE(s.waitRoutes({"/main"}));
    EXPECT_EQ(dialogWith(s, "positive"), nullptr) << "nothing asked about A";
    EXPECT_TRUE(page->isVisible());
    EXPECT_EQ(user->toPlainText(), a.user + QStringLiteral(" typed"));
    EXPECT_TRUE(page->holdsTypedChanges());
  }
}

// A page opened for an entry of a database that is closed already (a path
// that still knew it) goes at once and says why, OK only.
TEST(ClosePagesOtherTest, APageOfAClosedDatabaseAnswersInWords) {
  Harness s;
  test::UnhandledErrors unhandled;
  const MarkedDb db = markedDatabase(s, QStringLiteral("Gone"), QStringLiteral("zetaPL8"));
  const KdbxOpenedFile file = s.open(db.path);
  const auto entry = s.entry(file, db.title);
  s.show(MainAppScaffold::route());
  test::wait(s.h.bloc().close(file.kdbxFile()));
  processEvents();
  s.detail()->push(EntryDetailsScreen::route(entry));
  QDialog* told = waitForDialogWith(s, "ok");
  ASSERT_NE(told, nullptr);
  EXPECT_EQ(textOf(told), KdbxFilePages::closedMessage());
  EXPECT_EQ(told->findChildren<QPushButton*>().size(), 1) << "OK only";
  EXPECT_EQ(s.detail()->routeNames().first(), QStringLiteral("/"));
  EXPECT_FALSE(s.detail()->routeNames().contains(QStringLiteral("/entry")));
  click(told->findChild<QPushButton*>(QStringLiteral("ok")));
  processEvents();
  EXPECT_EQ(shownSecrets(db.secrets()), QStringList());
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

}  // namespace
}  // namespace zentrel
