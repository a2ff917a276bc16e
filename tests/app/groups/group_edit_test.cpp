#include <gtest/gtest.h>

#include <QBuffer>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "../../support/keepassxc_cli.h"
#include "app/ui/screens/group_edit/group_edit_screen.h"
#include "app/ui/screens/group_list/group_list_flat.h"
#include "app/ui/screens/group_list/group_list_view.h"
#include "app/ui/screens/group_list/password_list_drawer.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/flows/app_bar_menu.h"
#include "base/zentrel_platform.h"
#include "app/ui/widgets/entry_meta_info.h"
#include "app/ui/widgets/icons/icon_selector.h"
#include "app/ui/widgets/icons/selected_icon.h"
#include "app/ui/widgets/parted_line_edit.h"
#include "app/ui/widgets/savable_object_state.h"
#include "base/async.h"
#include "groups_fixture.h"

namespace zentrel::groupstest {
namespace {

using namespace group_list;
using group_edit::GroupEditScreen;

struct EditScreen {
  Fixture& f;
  std::unique_ptr<NavigatorWindow> w;
  GroupEditScreen* screen = nullptr;

  EditScreen(Fixture& fixture, const GroupPtr& group, bool withListBehind = false) : f(fixture), w(fixture.window()) {
    if (withListBehind) w->navigator->push(GroupListFlat::route({{}, GroupListMode::manage, nullptr, nullptr}));
    w->navigator->push(GroupEditScreen::route(group));
    frame_test::processEvents();
    screen = qobject_cast<GroupEditScreen*>(w->navigator->currentRoute()->widget());
  }
  QToolButton* saveButton() const { return screen->appBar()->findChild<QToolButton*>(QStringLiteral("save")); }
  QString route() const { return w->navigator->currentRoute()->name(); }
  GroupListFlat* moveList() const { return qobject_cast<GroupListFlat*>(w->navigator->currentRoute()->widget()); }
  void openMoveList() {
    setUnhandledErrorHandler([](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << ex.what();
      }
    });
    QTest::mouseClick(screen->groupRow(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&]() { return route() == QLatin1String(GroupListFlat::kRouteName); }));
  }
};

TEST(GroupEditScreenTest, TypingRenamesAtOnceAndTheSaveButtonAppearsAfterTheFirstChange) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto bank = findGroup(*a.kdbxFile(), QStringLiteral("Bank"));
  EditScreen e(f, bank, true);
  auto* list = qobject_cast<GroupListFlat*>(e.w->navigator->routes()[1]->widget());
  ASSERT_TRUE(list);
  EXPECT_EQ(e.screen->appBar()->title(), QStringLiteral("Edit Group"));
  EXPECT_EQ(e.screen->nameField()->text(), QStringLiteral("Bank"));
  EXPECT_EQ(e.screen->nameField()->selectedText(), QStringLiteral("Bank"));
  EXPECT_FALSE(e.saveButton()->isVisible());
  EXPECT_EQ(e.screen->groupRow()->valueWidget()->text(), QStringLiteral("A » Bank"));

  QTest::keyClicks(e.screen->nameField(), QStringLiteral("Savings"));
  EXPECT_EQ(bank->name().get(), QStringLiteral("Savings"));
  ASSERT_TRUE(waitUntil([&]() { return list->filter()->vmByGroup(*bank)->name() == QLatin1String("Savings"); }));
  ASSERT_TRUE(waitUntil([&]() { return e.saveButton()->isVisible(); }));

  // Saved: the other program reads the new name.
  click(e.saveButton());
  ASSERT_TRUE(waitUntil([&]() { return !a.kdbxFile()->isDirty() && !e.saveButton()->isVisible(); }));
  if (!test::KeepassxcCli::available()) GTEST_SKIP() << "keepassxc-cli is not installed";
  test::KeepassxcCli cli;
  cli.write("a.kdbx", f.fx.readFile(f.fx.path("A")));
  const QString listing = QString::fromUtf8(cli.run({"ls", "-R", "-q", cli.path("a.kdbx")}, "pw\n"));
  EXPECT_TRUE(listing.contains(QStringLiteral("Savings/"))) << listing.toStdString();
  EXPECT_FALSE(listing.contains(QStringLiteral("Bank/"))) << listing.toStdString();
}

// A name of 40,000 characters (no-break spaces, a line separator and an
// emoji across the end of the first part) is edited in parts: the group
// takes exactly the old name with the letter typed, and the other program
// reads that after the save.
TEST(GroupEditScreenTest, ALongNameIsEditedInPartsAndSavedWithOnlyTheLetterTyped) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto bank = findGroup(*a.kdbxFile(), QStringLiteral("Bank"));
  const QString emoji = QString::fromUcs4(U"\U0001F600");
  QString name;
  while (name.size() < PartedLineEdit::kPartChars - 1) name += QStringLiteral("Bank\u00A0Accounts\u2028");
  name.truncate(PartedLineEdit::kPartChars - 1);
  name += emoji;
  while (name.size() < 40000) name += QStringLiteral("old\u00A0");
  name.truncate(40000);
  bank->name().set(name);
  EditScreen e(f, bank);
  auto* parts = e.screen->findChild<PartedLineEdit*>();
  ASSERT_NE(parts, nullptr);
  ASSERT_TRUE(parts->showsPart());
  EXPECT_TRUE(parts->partBar()->isVisible());
  EXPECT_TRUE(e.screen->nameField()->text() == name.left(PartedLineEdit::kPartChars - 1));
  EXPECT_LE(e.screen->groupRow()->valueWidget()->text().size(), 10000);
  EXPECT_TRUE(bank->name().get() == name) << "looking changes nothing";

  click(e.screen->findChild<QPushButton*>(QStringLiteral("nextValuePart")));
  ASSERT_TRUE(e.screen->nameField()->text().startsWith(emoji));
  QTest::keyClick(e.screen->nameField(), Qt::Key_Home);
  QTest::keyClicks(e.screen->nameField(), QStringLiteral("Z"));
  const QString expected = name.left(PartedLineEdit::kPartChars - 1) + QStringLiteral("Z") +
                           name.mid(PartedLineEdit::kPartChars - 1);
  EXPECT_TRUE(bank->name().get() == expected);
  ASSERT_TRUE(waitUntil([&]() { return e.saveButton()->isVisible(); }));
  click(e.saveButton());
  ASSERT_TRUE(waitUntil([&]() { return !a.kdbxFile()->isDirty() && !e.saveButton()->isVisible(); }));
  EXPECT_TRUE(bank->name().get() == expected);
  ASSERT_TRUE(test::KeepassxcCli::available()) << "keepassxc-cli (Debian package keepassxc) is required";
  test::KeepassxcCli cli;
  cli.write("a.kdbx", f.fx.readFile(f.fx.path("A")));
  const QString listing = QString::fromUtf8(cli.run({"ls", "-q", cli.path("a.kdbx")}, "pw\n"));
  EXPECT_TRUE(listing.contains(expected + QStringLiteral("/\n")));
}

// Return in the name field submits the form, as in every other form: the
// database is written (read back by another program); with nothing to save
// it writes nothing.
TEST(GroupEditScreenTest, ReturnInTheNameFieldSaves) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto bank = findGroup(*a.kdbxFile(), QStringLiteral("Bank"));
  EditScreen e(f, bank);
  const QByteArray before = f.fx.readFile(f.fx.path("A"));
  QTest::keyClick(e.screen->nameField(), Qt::Key_Return);
  frame_test::processEvents();
  EXPECT_EQ(f.fx.readFile(f.fx.path("A")), before) << "nothing to save: nothing written";
  QTest::keyClicks(e.screen->nameField(), QStringLiteral("Savings"));
  ASSERT_TRUE(waitUntil([&]() { return e.saveButton()->isVisible(); }));
  QTest::keyClick(e.screen->nameField(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return !a.kdbxFile()->isDirty() && !e.saveButton()->isVisible(); }))
      << "Return saved";
  EXPECT_EQ(e.route(), QString::fromLatin1(GroupEditScreen::kRouteName)) << "the page stays";
  EXPECT_TRUE(e.screen->nameField()->hasFocus());
  test::KeepassxcCli cli;
  ASSERT_TRUE(test::KeepassxcCli::available()) << "keepassxc-cli (Debian package keepassxc) is required";
  cli.write("a.kdbx", f.fx.readFile(f.fx.path("A")));
  const QString listing = QString::fromUtf8(cli.run({"ls", "-R", "-q", cli.path("a.kdbx")}, "pw\n"));
  EXPECT_TRUE(listing.contains(QStringLiteral("Savings/"))) << listing.toStdString();
  EXPECT_FALSE(listing.contains(QStringLiteral("Bank/"))) << listing.toStdString();
}

TEST(GroupEditScreenTest, MoveThenUndoAndClosingTheListChangesNothing) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto file = a.kdbxFile();
  const auto email = findGroup(*file, QStringLiteral("Email"));
  const auto work = findGroup(*file, QStringLiteral("Work"));
  const auto bank = findGroup(*file, QStringLiteral("Bank"));
  EditScreen e(f, email);

  // The list offers the database without the group's own subtree.
  e.openMoveList();
  GroupListFlat* list = e.moveList();
  EXPECT_EQ(list->mode(), GroupListMode::singleSelect);
  EXPECT_TRUE(list->filter()->isSelected(*file->rootGroup()));  // the current parent
  EXPECT_LT(list->list()->rowOf(*email), 0);
  EXPECT_LT(list->list()->rowOf(*work), 0);
  EXPECT_GE(list->list()->rowOf(*bank), 0);
  click(list->appBar()->findChild<QToolButton*>(QStringLiteral("close")));
  ASSERT_TRUE(waitUntil([&]() { return e.route() == QLatin1String("/group_edit/"); }));
  frame_test::processEvents();
  EXPECT_EQ(email->parent(), file->rootGroup());
  EXPECT_EQ(SnackBar::current(e.screen), nullptr);

  e.openMoveList();
  list = e.moveList();
  const QRect radio = list->list()->selectRect(list->list()->rowOf(*bank));
  QTest::mouseClick(list->list()->listView()->viewport(), Qt::LeftButton, {}, radio.center());
  ASSERT_TRUE(waitUntil([&]() { return e.route() == QLatin1String("/group_edit/"); }));
  ASSERT_TRUE(waitUntil([&]() { return SnackBar::current(e.screen) != nullptr; }));
  EXPECT_EQ(email->parent(), bank);
  EXPECT_EQ(SnackBar::current(e.screen)->text(), QStringLiteral("Moved entry into Bank"));
  EXPECT_EQ(e.screen->groupRow()->valueWidget()->text(), QStringLiteral("A » Bank » Email"));
  click(SnackBar::current(e.screen)->actionButton());
  EXPECT_EQ(email->parent(), file->rootGroup());
  EXPECT_EQ(e.screen->groupRow()->valueWidget()->text(), QStringLiteral("A » Email"));
}

TEST(GroupEditScreenTest, TheRootRowShowsItsOwnNameAndDoesNothing) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  a.kdbxFile()->rootGroup()->name().set(QStringLiteral("Top"));
  EditScreen e(f, a.kdbxFile()->rootGroup());
  EXPECT_EQ(e.screen->groupRow()->valueWidget()->text(), QStringLiteral("Top"));
  EXPECT_FALSE(e.screen->groupRow()->hasTapAction());
  QTest::mouseClick(e.screen->groupRow(), Qt::LeftButton);
  frame_test::processEvents();
  EXPECT_EQ(e.route(), QStringLiteral("/group_edit/"));
}

TEST(GroupEditScreenTest, AGroupWithoutNameStartsEmptyAndAStandardIconRemovesTheCustomOne) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto bank = findGroup(*a.kdbxFile(), QStringLiteral("Bank"));
  QImage image(2, 2, QImage::Format_ARGB32);
  image.fill(Qt::blue);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  applySelectedIcon(*bank, SelectedIconCustom{{kdbx::KdbxUuid::random(), png, std::nullopt, std::nullopt}});
  bank->name().set(std::nullopt);
  EditScreen e(f, bank);
  EXPECT_EQ(e.screen->nameField()->text(), QString());
  QTest::mouseClick(e.screen->iconField(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return e.w->topDialog() != nullptr; }));
  auto* dialog = qobject_cast<IconSelectorDialog*>(e.w->topDialog());
  ASSERT_TRUE(dialog);
  click(dialog->selector()->predefinedTile(kdbx::KdbxIcon::Star));
  click(dialog->findChild<QPushButton*>(QStringLiteral("iconSelectorSelect")));
  ASSERT_TRUE(waitUntil([&]() { return !bank->customIcon().has_value(); }));
  EXPECT_EQ(bank->icon().get(), kdbx::KdbxIcon::Star);
}

TEST(GroupEditScreenTest, TheOverflowMenuFollowsTheSaveButtonWithTheSharedEntries) {
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto bank = findGroup(*a.kdbxFile(), QStringLiteral("Bank"));
  EditScreen e(f, bank);
  auto* overflow = e.screen->appBar()->findChild<QToolButton*>(QStringLiteral("appBarOverflowMenu"));
  ASSERT_NE(overflow, nullptr);
  ASSERT_EQ(overflow, e.screen->appBar()->overflowButton());
  // After the save button, once that shows.
  QTest::keyClicks(e.screen->nameField(), QStringLiteral("x"));
  ASSERT_TRUE(waitUntil([&]() { return e.saveButton()->isVisible(); }));
  EXPECT_LT(e.saveButton()->mapTo(e.screen->appBar(), QPoint()).x(), overflow->mapTo(e.screen->appBar(), QPoint()).x());

  QMenu* menu = overflow->menu();
  ASSERT_NE(menu, nullptr);
  const auto keys = [menu]() {
    emit menu->aboutToShow();
    QStringList out;
    for (QAction* action : menu->actions()) out << (action->isSeparator() ? QStringLiteral("-") : action->objectName());
    return out;
  };
  EXPECT_EQ(keys(), (QStringList{"openPasswordGenerator", "preferences", "-", "manageFile", "openAnotherFile", "-",
                                 "forum", "help", "about"}));
  QAction* manage = nullptr;
  for (QAction* action : menu->actions())
    if (action->objectName() == QLatin1String("manageFile")) manage = action;
  ASSERT_NE(manage, nullptr);
  EXPECT_EQ(manage->text(), a.fileSource()->displayName());

  // Rebuilt on every opening: one entry per open database.
  const auto b = f.open(QStringLiteral("B"));
  frame_test::processEvents();
  EXPECT_EQ(keys(), (QStringList{"openPasswordGenerator", "preferences", "-", "manageFile", "manageFile",
                                 "openAnotherFile", "-", "forum", "help", "about"}));
  test::wait(f.fx.bloc->close(b.kdbxFile()));
  frame_test::processEvents();
  EXPECT_EQ(keys().count(QStringLiteral("manageFile")), 1);
}

TEST(PasswordListDrawerTest, EachOpeningReportsAndATickReportsTheDirectSelection) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto email = findGroup(*a.kdbxFile(), QStringLiteral("Email"));
  const auto bank = findGroup(*a.kdbxFile(), QStringLiteral("Bank"));
  auto w = f.window();
  std::vector<GroupSet> reports;
  for (int opening = 0; opening < 2; ++opening) {
    auto* drawer = new PasswordListDrawer(w->navigator->scope(), {bank}, w->navigator->currentRoute()->widget());
    QObject::connect(drawer, &PasswordListDrawer::selectionChanged, [&](const GroupSet& g) { reports.push_back(g); });
    drawer->resize(300, 600);
    drawer->show();
    frame_test::processEvents();
    if (opening == 1) {
      GroupListFlatList* list = drawer->filterList()->list();
      EXPECT_TRUE(drawer->filterList()->filter()->isSelected(*bank));
      QTest::mouseClick(list->listView()->viewport(), Qt::LeftButton, {}, list->selectRect(list->rowOf(*email)).center());
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports.back(), (GroupSet{email, bank}));
      // A change of the database rebuilds the tree and keeps the selection.
      a.kdbxFile()->createGroup(email, QStringLiteral("New"));
      ASSERT_TRUE(waitUntil([&]() { return list->rowOf(*findGroup(*a.kdbxFile(), QStringLiteral("New"))) >= 0; }));
      EXPECT_TRUE(drawer->filterList()->filter()->isCovered(*findGroup(*a.kdbxFile(), QStringLiteral("New"))));
      EXPECT_EQ(drawer->filterList()->filter()->selectedGroups(), (GroupSet{email, bank}));
    }
    delete drawer;
  }
  EXPECT_EQ(f.tracked.count(QStringLiteral("drawerOpen")), 2);
}

}  // namespace
}  // namespace zentrel::groupstest
