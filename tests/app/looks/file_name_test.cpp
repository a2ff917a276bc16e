// A database without a name (keepassxc-cli writes an empty one) shows its
// file's name wherever a database name is shown: the recent-file row, the
// unlock screen's title, the entry's "File:" line and the name row of the
// page that manages the database.

#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/manage_file/manage_file_screen.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/entry_meta_info.h"
#include "app/ui/widgets/password_input_field.h"
#include "looks_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;

// Both tests make a database file through the harness and first assert that its stored name is
// empty, so the "Family Vault" they expect cannot come from the database's own data. The first
// walks one navigator from the start screen over the unlock screen to an open entry, and each step
// needs the page the step before it led to. The second opens the page for a file that is still
// open and needs no unlocking.
TEST(FileNameTest, ADatabaseWithoutANameShowsItsFileName) {
  Harness h;
  const QString path = h.database(QStringLiteral("Family Vault"), {QStringLiteral("Alpha")});
  {
    const KdbxOpenedFile file = h.open(path);
    // A name that is absent and one that is an empty string both count as no name here.
    ASSERT_EQ(file.kdbxFile()->meta()->databaseName().get().value_or(QString()), QString())
        << "keepassxc-cli writes no name";
    // The file is closed again so that the walk below meets it locked and has to pass the unlock
    // screen.
    test::wait(h.h.bloc().closeAllFiles(true));
    processEvents();
  }

  // The recent-file row.
  h.show(SelectFileScreen::route(), QSize(1000, 700));
  auto* start = qobject_cast<SelectFileScreen*>(h.nav().currentRoute()->widget());
  ASSERT_NE(start, nullptr);
  // One database was opened, so one tile is expected; front() would be undefined on an empty list.
  ASSERT_TRUE(waitUntil([&]() { return start->recentTiles().size() == 1; }));
  OpenedFileTile* tile = start->recentTiles().front();
  EXPECT_EQ(tile->nameText(), QStringLiteral("Family Vault"));
  EXPECT_EQ(tile->accessibleName(), QStringLiteral("Family Vault"));

  // The unlock screen's title.
  click(tile);
  // The current route is read after this wait, since a cast of the start screen's widget to
  // CredentialsScreen would give null.
  ASSERT_TRUE(waitUntil([&]() { return h.routes().endsWith(QStringLiteral("/credentials")); }));
  auto* unlock = qobject_cast<CredentialsScreen*>(h.nav().currentRoute()->widget());
  ASSERT_NE(unlock, nullptr);
  auto* title = unlock->findChild<QLabel*>(QStringLiteral("fileName"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->toolTip(), QStringLiteral("Family Vault"));
  EXPECT_EQ(title->text(), QStringLiteral("Family Vault"));

  // The entry's "File:" line.
  auto* password = unlock->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
  ASSERT_NE(password, nullptr);
  password->setFocus();
  QTest::keyClicks(password, QStringLiteral("pw"));
  click(unlock->findChild<QPushButton*>(QStringLiteral("continue")));
  ASSERT_TRUE(h.waitRoutes({QStringLiteral("/main")}));
  processEvents();
  auto* view = h.nav().currentRoute()->widget()->findChild<password_list::PasswordListView*>();
  ASSERT_NE(view, nullptr);
  // One entry makes two rows: row 0 is not the entry, so the click goes to row 1.
  ASSERT_TRUE(waitUntil([&]() { return view->model() && view->model()->rowCount() == 2; }));
  // visualRect answers in the viewport's coordinates, so the viewport gets the click and not the
  // view.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(view->model()->index(1, 0)).center());
  processEvents();
  EntryMetaInfo* fileLine = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    // The lookup starts from the current route at each try and keeps what it found for the check
    // after the wait.
    return (fileLine = h.nav().currentRoute()->widget()->findChild<EntryMetaInfo*>(QStringLiteral("entryInfoFile"))) !=
           nullptr;
  }));
  processEvents();
  EXPECT_EQ(fileLine->valueWidget()->text(), QStringLiteral("Family Vault"));
}

// The opened file stays in scope for the whole test, and its source is what the route is made
// from.
TEST(FileNameTest, TheManagePageNamesADatabaseWithoutANameByItsFile) {
  Harness h;
  const QString path = h.database(QStringLiteral("Family Vault"), {QStringLiteral("Alpha")});
  const KdbxOpenedFile file = h.open(path);
  ASSERT_EQ(file.kdbxFile()->meta()->databaseName().get().value_or(QString()), QString());
  h.show(ManageFileScreen::route(file.fileSource()), QSize(1000, 700));
  QWidget* page = h.nav().currentRoute()->widget();
  ASSERT_TRUE(waitUntil([&]() { return page->isVisible(); }));
  processEvents();
  auto* row = page->findChild<QWidget*>(QStringLiteral("nameRow"));
  ASSERT_NE(row, nullptr);
  // The label is searched inside the row, which ties the generic name "title" to this row and not
  // to the page's first match.
  auto* name = row->findChild<QLabel*>(QStringLiteral("title"));
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(name->isVisible());
  EXPECT_EQ(name->text(), QStringLiteral("Family Vault"));
  EXPECT_EQ(name->toolTip(), QStringLiteral("Family Vault"));
  // A widget squeezed to no height still counts as visible in Qt, so the height is checked as
  // well.
  EXPECT_GT(name->height(), 0);
}

}  // namespace
}  // namespace zentrel
