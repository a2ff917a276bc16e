// After the last database closed, nothing offers work on a database. Two
// panes: the detail pane's empty state no longer offers "Select a
// password." nor "Add new Password" (which could only fail), the list pane
// offers "Open File" alone, and keys on the control the user had reached
// do nothing; should a path still reach "Add new Password" then, it answers
// in words with OK only, never with the error dialog. A database opened
// again brings the offers back. One pane: the file selection, with nothing
// of the list left.

#include <QAbstractButton>

#include <gtest/gtest.h>

#include "page_life_support.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using namespace pagelife;

// The object names of the buttons the window shows (its menus aside).
QStringList shownButtons(Harness& s) {
  QStringList out;
  for (auto* b : s.window->window->findChildren<QAbstractButton*>()) {
    if (b->isVisible() && b->isEnabled() && !b->objectName().isEmpty()) out << b->objectName();
  }
  out.sort();
  out.removeDuplicates();
  return out;
}

EmptyStateInitialRoute* emptyState(Harness& s) {
  Route* first = s.detail()->routes().empty() ? nullptr : s.detail()->routes().front().get();
  return first ? qobject_cast<EmptyStateInitialRoute*>(first->widget()) : nullptr;
}

bool shown(QWidget* root, const char* name) {
  auto* w = root ? root->findChild<QWidget*>(QString::fromLatin1(name)) : nullptr;
  return w && w->isVisible();
}

TEST(EmptyStateTest, TwoPanesOfferNothingOnceTheLastDatabaseClosed) {
  Harness s;
  test::UnhandledErrors unhandled;
  const MarkedDb db = markedDatabase(s, QStringLiteral("Last"), QStringLiteral("xiFG7"));
  const KdbxOpenedFile file = s.open(db.path);
  s.show(MainAppScaffold::route());
  ASSERT_TRUE(s.scaffold()->isTwoPane());
  EmptyStateInitialRoute* empty = emptyState(s);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(shown(empty, "selectPassword"));
  EXPECT_TRUE(shown(empty, "addNewPassword"));
  // The keyboard on "Add new Password" when the database goes.
  auto* add = empty->findChild<QAbstractButton*>(QStringLiteral("addNewPassword"));
  add->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(add->hasFocus());

  closeBy(s, Path::listManage, true, nullptr, 0);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitUntil([&]() { return s.h.bloc().openedFiles().isEmpty(); }, 10000));
  ASSERT_TRUE(s.waitRoutes({"/main"}));
  processEvents();
  EXPECT_EQ(s.detail()->routeNames(), QStringList{"/"});
  EXPECT_EQ(emptyState(s), empty);
  EXPECT_FALSE(shown(empty, "selectPassword")) << "nothing to select";
  EXPECT_FALSE(shown(empty, "addNewPassword")) << "nothing to add a password to";
  EXPECT_EQ(shownButtons(s), QStringList{"openFile"}) << "the window offers \"Open File\" alone";
  // The keyboard left it for what is shown; keys still sent to it (on
  // their way when it went) do nothing.
  EXPECT_FALSE(add->hasFocus());
  EXPECT_TRUE(QApplication::focusWidget() && QApplication::focusWidget()->isVisible());
  QTest::keyClick(add, Qt::Key_Space);
  QTest::keyClick(add, Qt::Key_Return);
  processEvents();
  EXPECT_EQ(s.detail()->routeNames(), QStringList{"/"});
  EXPECT_EQ(dialogWith(s, "ok"), nullptr) << "no dialog";
  EXPECT_TRUE(s.h.bloc().openedFiles().isEmpty());

  // A path that still reaches it: words, OK only; nothing is made.
  empty->addNewPassword();
  QDialog* told = waitForDialogWith(s, "ok");
  ASSERT_NE(told, nullptr);
  EXPECT_EQ(Harness::labelText(told, "title"), KdbxFilePages::closedTitle());
  EXPECT_EQ(textOf(told), EmptyStateInitialRoute::noDatabaseMessage());
  EXPECT_EQ(told->findChildren<QAbstractButton*>().size(), 1) << "OK only";
  click(told->findChild<QAbstractButton*>(QStringLiteral("ok")));
  processEvents();
  EXPECT_EQ(dialogWith(s, "ok"), nullptr);
  EXPECT_EQ(s.detail()->routeNames(), QStringList{"/"});
  EXPECT_TRUE(unhandled.isEmpty()) << "no \"Unexpected Error\": " << unhandled.text();

  // A database open again: the offers are back, and work.
  const KdbxOpenedFile again = s.open(db.path);
  processEvents();
  ASSERT_TRUE(waitUntil([&]() { return shown(empty, "addNewPassword"); }));
  EXPECT_TRUE(shown(empty, "selectPassword"));
  const std::size_t before = again.kdbxFile()->rootGroup()->getAllEntries().size();
  click(empty->findChild<QAbstractButton*>(QStringLiteral("addNewPassword")));
  ASSERT_TRUE(waitUntil([&]() { return s.detail()->routeNames() == QStringList({"/", "/entry"}); }));
  EXPECT_EQ(again.kdbxFile()->rootGroup()->getAllEntries().size(), before + 1);
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

TEST(EmptyStateTest, OnePaneGoesToTheFileSelectionWithNothingOfTheListLeft) {
  for (const Path path : {Path::listManage, Path::pageManage}) {
    SCOPED_TRACE(path == Path::listManage ? "the list's menu" : "the page's menu");
    Harness s;
    test::UnhandledErrors unhandled;
    const MarkedDb db = markedDatabase(s, QStringLiteral("Last"), QStringLiteral("omicronJK2"));
    const KdbxOpenedFile file = s.open(db.path);
    s.show(MainAppScaffold::route(), QSize(600, 800));
    ASSERT_FALSE(s.scaffold()->isTwoPane());
    EntryDetailsScreen* page = nullptr;
    if (path == Path::pageManage) {
      page = openByClick(s, s.entry(file, db.title));
      ASSERT_NE(page, nullptr);
    }
    closeBy(s, path, false, page, 0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.waitRoutes({"/selectFile"})) << s.routes().join(",").toStdString();
    processEvents();
    const QStringList buttons = shownButtons(s);
    for (const char* offer : {"addNewPassword", "addButton", "openFile"}) {
      EXPECT_FALSE(buttons.contains(QString::fromLatin1(offer))) << offer;
    }
    EXPECT_EQ(s.window->window->findChildren<PasswordList*>().size(), 0u) << "the list is gone";
    EXPECT_EQ(dialogWith(s, "ok"), nullptr);
    EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
  }
}

}  // namespace
}  // namespace zentrel
