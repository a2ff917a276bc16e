/*
 * Drives the group list as a user does, with synthesized clicks and keys on a navigator window,
 * then checks the route's result, the dialogs, the group tree, the tracked events and the files on
 * disk. Each test makes a Fixture, opens databases in it and only then pushes a ListScreen over
 * them. Clicks are aimed at rectangles that the list reports for a group's current row. Dialogs,
 * snack bars, saves and list updates can come after the click that causes them, so the tests wait
 * for each with waitUntil before reading it.
 */
#include <gtest/gtest.h>

#include <QListView>
#include <QToolButton>
#include <QLineEdit>

#include "../../support/keepassxc_cli.h"
#include "app/ui/screens/group_edit/group_edit_screen.h"
#include "app/ui/screens/group_list/group_actions.h"
#include "app/ui/screens/group_list/group_list_flat.h"
#include "app/ui/screens/group_list/group_list_view.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/entry_meta_info.h"
#include "base/async.h"
#include "groups_fixture.h"

namespace zentrel::groupstest {
namespace {

using namespace group_list;

// A group list pushed on a window; the route's result once it completes.
struct ListScreen {
  // Must outlive this struct, as the window's scope is filled with objects that the fixture holds.
  Fixture& f;
  std::unique_ptr<NavigatorWindow> w;
  RoutePtr route;
  // Borrowed from the route, and null until the constructor has pushed it.
  GroupListFlat* screen = nullptr;
  // Kept apart from result because closing the list without a choice completes the route too, and
  // the result then holds no group set.
  bool completed = false;
  QVariant result;

  ListScreen(Fixture& fixture, GroupListFlat::Args args) : f(fixture), w(fixture.window()) {
    route = GroupListFlat::route(std::move(args));
    // Connected before the push so that no completion is missed. The lambda keeps this pointer, so
    // a ListScreen has to stay where it was built.
    QObject::connect(route.get(), &Route::completed, [this](QVariant r) {
      completed = true;
      result = std::move(r);
    });
    w->navigator->push(route);
    // Lets the pushed page be built and laid out before its widget is read and its row rectangles
    // are used for clicks.
    frame_test::processEvents();
    screen = qobject_cast<GroupListFlat*>(route->widget());
  }
  GroupListFlatList* list() const { return screen->list(); }
  QWidget* viewport() const { return list()->listView()->viewport(); }
  // Looked up again for each click, because a row number goes stale once groups are created,
  // deleted or put back.
  int row(const GroupPtr& g) const { return list()->rowOf(*g); }
  // The point is in the viewport's coordinates, the same ones in which the row, box and button
  // rectangles are used here.
  void clickAt(QPoint p) { QTest::mouseClick(viewport(), Qt::LeftButton, {}, p); }
  void tick(const GroupPtr& g) { clickAt(list()->selectRect(row(g)).center()); }
  // Aims at the middle of the whole row, whereas tick and more aim at the smaller rectangles of
  // its box and its button.
  void tapRow(const GroupPtr& g) {
    const QRect r = list()->rowRect(row(g));
    clickAt(QPoint(r.center().x(), r.center().y()));
  }
  void more(const GroupPtr& g) { clickAt(list()->moreRect(row(g)).center()); }
  // Finds an app bar button by its Qt object name, such as "save" or "close"; null if there is
  // none, which click() turns into a test failure.
  QToolButton* button(const char* name) const { return screen->appBar()->findChild<QToolButton*>(QString::fromLatin1(name)); }
  QString currentRoute() const { return w->navigator->currentRoute()->name(); }
  // Gives the button texts in the order findChildren meets them, and an empty list with no dialog
  // open. Tests compare the whole list, so an extra or a missing action fails as well.
  QStringList actionButtons() const {
    QStringList out;
    if (QDialog* d = w->topDialog()) {
      for (auto* b : d->findChildren<QPushButton*>()) out << b->text();
    }
    return out;
  }
  // Presses the button whose object name is the prefix plus the action, so "delete" looks for
  // "groupAction_delete". A failed ASSERT leaves only this helper, and the test itself goes on to
  // its next wait.
  void chooseAction(const QString& action) {
    ASSERT_TRUE(waitUntil([&]() { return w->topDialog() != nullptr; }));
    click(w->topDialog()->findChild<QPushButton*>(QStringLiteral("groupAction_") + action));
  }
};

// The confirmed set holds ticked groups only. Bank starts ticked and is taken off by a tap on its
// row, Email is ticked, and Work is merely covered by Email, so the result is Email alone.
TEST(GroupListScreenTest, FilterModeConfirmReturnsTheTickedGroupsAndCoveredRowsDoNotReact) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto file = a.kdbxFile();
  const auto email = findGroup(*file, QStringLiteral("Email"));
  const auto work = findGroup(*file, QStringLiteral("Work"));
  const auto bank = findGroup(*file, QStringLiteral("Bank"));
  ListScreen s(f, {{bank}, GroupListMode::multiSelectForFilter, nullptr, nullptr});
  EXPECT_EQ(s.screen->appBar()->title(), QStringLiteral("Filter by groups"));
  EXPECT_TRUE(s.screen->filter()->isSelected(*bank));  // the initial selection
  EXPECT_EQ(s.list()->selectAllButton()->text(), QStringLiteral("Select all"));

  s.tick(email);
  EXPECT_TRUE(s.screen->filter()->isCovered(*work));
  s.tapRow(work);  // covered by Email: neither the row nor its box reacts
  s.tick(work);
  EXPECT_FALSE(s.screen->filter()->isSelected(*work));
  s.tapRow(bank);  // the row toggles too
  EXPECT_FALSE(s.screen->filter()->isSelected(*bank));

  click(s.button("selectItem"));
  ASSERT_TRUE(waitUntil([&]() { return s.completed; }));
  EXPECT_EQ(GroupListFlat::resultOf(s.result), (GroupSet{email}));
}

// With everything deselected, closing still yields no value rather than an empty set, so a caller
// can tell a closed list from a confirmed one.
TEST(GroupListScreenTest, SelectAllAndCloseGiveNoResult) {
  Fixture f;
  f.open(QStringLiteral("A"));
  ListScreen s(f, {{}, GroupListMode::multiSelectForFilter, nullptr, nullptr});
  click(s.list()->selectAllButton());
  EXPECT_TRUE(s.screen->filter()->allSelected());
  EXPECT_EQ(s.list()->selectAllButton()->text(), QStringLiteral("Deselect all"));
  click(s.list()->selectAllButton());
  EXPECT_EQ(s.screen->filter()->selectedCount(), 0u);
  EXPECT_EQ(s.screen->filter()->coveredCount(), 0u);
  click(s.button("close"));
  ASSERT_TRUE(waitUntil([&]() { return s.completed; }));
  EXPECT_FALSE(GroupListFlat::resultOf(s.result).has_value());
}

// The choice replaces the initial Email instead of joining it, and the click on Work completes the
// route by itself, with no confirm button pressed.
TEST(GroupListScreenTest, SingleSelectClosesWithExactlyTheChosenGroup) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto file = a.kdbxFile();
  const auto email = findGroup(*file, QStringLiteral("Email"));
  const auto work = findGroup(*file, QStringLiteral("Work"));
  ListScreen s(f, {{email}, GroupListMode::singleSelect, file->rootGroup(), nullptr});
  EXPECT_EQ(s.screen->appBar()->title(), QStringLiteral("Groups"));
  s.tick(work);  // the radio button answers although Email covers Work
  ASSERT_TRUE(waitUntil([&]() { return s.completed; }));
  EXPECT_EQ(GroupListFlat::resultOf(s.result), (GroupSet{work}));
}

TEST(GroupListActionsTest, MenusOfRootAndBinAndRefusedDeletes) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto file = a.kdbxFile();
  ListScreen s(f, {{}, GroupListMode::manage, nullptr, nullptr});

  s.more(file->rootGroup());
  ASSERT_TRUE(waitUntil([&]() { return s.w->topDialog() != nullptr; }));
  EXPECT_EQ(s.currentRoute(), QString::fromLatin1(kGroupActionsRoute));
  // The root offers no delete, and the bin below offers neither a delete nor a new subgroup.
  EXPECT_EQ(s.actionButtons(), (QStringList{"Create Subgroup", "Edit"}));
  QTest::keyClick(s.w->topDialog(), Qt::Key_Escape);
  // The old dialog has to be gone before the next click, or the following wait for a dialog would
  // be met by this one.
  ASSERT_TRUE(waitUntil([&]() { return s.w->topDialog() == nullptr; }));

  s.more(file->recycleBin());
  ASSERT_TRUE(waitUntil([&]() { return s.w->topDialog() != nullptr; }));
  EXPECT_EQ(s.actionButtons(), (QStringList{"Edit"}));
  QTest::keyClick(s.w->topDialog(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&]() { return s.w->topDialog() == nullptr; }));

  // One refused delete: the group's name, the alert's text, and the event in the "name:result"
  // form that the fixture's tracker records.
  struct Refused {
    const char* group;
    const char* text;
    const char* event;
  };
  // Email holds only the empty Work: still refused with the groups text.
  for (const Refused& r : {Refused{"Email", "This group still contains other groups. You can currently only delete empty groups.", "groupDelete:hasSubgroups"},
                           Refused{"Bank", "This group still contains password entries. You can currently only delete empty groups.", "groupDelete:hasEntries"}}) {
    const auto g = findGroup(*file, QString::fromLatin1(r.group));
    s.more(g);
    s.chooseAction(QStringLiteral("delete"));
    // Waits for the alert's route name and not just for a dialog, since the actions dialog may
    // still be the top one when the click returns.
    ASSERT_TRUE(waitUntil([&]() { return s.currentRoute() == QLatin1String("/dialog/alert/deleteGroupError"); }));
    EXPECT_EQ(labelText(s.w->topDialog(), "title"), QStringLiteral("Unable to delete group"));
    EXPECT_EQ(labelText(s.w->topDialog(), "content"), QString::fromUtf8(r.text));
    // A delete that goes through moves the group below the bin, as the next test shows for Work,
    // so an unchanged parent proves that nothing was moved.
    EXPECT_EQ(g->parent(), file->rootGroup());
    EXPECT_TRUE(f.tracked.contains(QString::fromLatin1(r.event))) << f.tracked.join(',').toStdString();
    QTest::keyClick(s.w->topDialog(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&]() { return s.w->topDialog() == nullptr; }));
  }
}

TEST(GroupListActionsTest, DeletingAnEmptyGroupAndUndoPutsItBack) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto file = a.kdbxFile();
  const auto work = findGroup(*file, QStringLiteral("Work"));
  // Remembered before the delete, because afterwards the parent of Work is the bin and the undo
  // has to be compared with the old place.
  const auto email = work->parent();
  ListScreen s(f, {{}, GroupListMode::manage, nullptr, nullptr});
  s.more(work);
  s.chooseAction(QStringLiteral("delete"));
  ASSERT_TRUE(waitUntil([&]() { return SnackBar::current(s.screen) != nullptr; }));
  EXPECT_EQ(SnackBar::current(s.screen)->text(), QStringLiteral("Deleted group."));
  EXPECT_EQ(work->parent(), file->recycleBin());
  // The list follows: Work is now listed below the bin.
  ASSERT_TRUE(waitUntil([&]() { return s.screen->filter()->vmByGroup(*work)->inRecycleBin(); }));
  QPushButton* undo = SnackBar::current(s.screen)->actionButton();
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->text(), QStringLiteral("Undo"));
  click(undo);
  // The group is back under Email as soon as the click returns, while the list's view models catch
  // up later and are waited for.
  EXPECT_EQ(work->parent(), email);
  ASSERT_TRUE(waitUntil([&]() { return !s.screen->filter()->vmByGroup(*work)->inRecycleBin(); }));
  EXPECT_TRUE(f.tracked.contains(QStringLiteral("groupDelete:deleted")));
  EXPECT_TRUE(f.tracked.contains(QStringLiteral("groupDelete:undo")));
}

TEST(GroupListActionsTest, CreateSubgroupOpensTheEditorAndTheNewGroupIsCoveredByItsParent) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto file = a.kdbxFile();
  const auto bank = findGroup(*file, QStringLiteral("Bank"));
  std::vector<QString> errors;
  // Collects errors that escape from event handlers, where no test code could catch them. The
  // message can only be read by rethrowing the exception_ptr. A row without a view model would
  // show up here, as vmByGroup throws for a group it does not know.
  setUnhandledErrorHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      errors.push_back(QString::fromUtf8(ex.what()));
    }
  });
  ListScreen s(f, {{}, GroupListMode::multiSelectForFilter, nullptr, nullptr});
  s.more(bank);
  s.chooseAction(QStringLiteral("create"));
  ASSERT_TRUE(waitUntil([&]() { return s.currentRoute() == QLatin1String("/group_edit/"); }));
  auto* editor = qobject_cast<group_edit::GroupEditScreen*>(s.w->navigator->currentRoute()->widget());
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->nameField()->text(), QStringLiteral("New Group"));
  // The group already exists below Bank when the editor opens, so leaving the page without typing
  // keeps it.
  const auto created = editor->group();
  EXPECT_EQ(created->parent(), bank);
  s.w->navigator->pop();
  ASSERT_TRUE(waitUntil([&]() { return s.currentRoute() == QLatin1String(GroupListFlat::kRouteName); }));
  // The list has to take in the new group first; until then rowOf gives a negative row for it.
  ASSERT_TRUE(waitUntil([&]() { return s.list()->rowOf(*created) >= 0; }));
  s.tick(bank);
  frame_test::processEvents();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
  EXPECT_TRUE(s.screen->filter()->isCovered(*created));
  EXPECT_TRUE(f.tracked.contains(QStringLiteral("groupCreate")));
  // The handler refers to the local errors vector and so must not stay installed after this body
  // ends.
  setUnhandledErrorHandler(nullptr);
}

// The page of a group made by "Create Subgroup" behaves as an existing
// group's: the first key shows the save icon and the "Group:" row shows the
// name as typed; its save writes the database (read back by keepassxc-cli).
TEST(GroupListActionsTest, ANewSubgroupsPageShowsItsTypedNameAndSavesFromThePage) {
  for (const bool created : {false, true}) {
    SCOPED_TRACE(created ? "new subgroup" : "existing group");
    Fixture f;
    const auto a = f.open(QStringLiteral("A"));
    const auto bank = findGroup(*a.kdbxFile(), QStringLiteral("Bank"));
    ListScreen s(f, {{}, GroupListMode::manage, nullptr, nullptr});
    s.more(bank);
    s.chooseAction(created ? QStringLiteral("create") : QStringLiteral("edit"));
    ASSERT_TRUE(waitUntil([&]() { return s.currentRoute() == QLatin1String("/group_edit/"); }));
    auto* editor = qobject_cast<group_edit::GroupEditScreen*>(s.w->navigator->currentRoute()->widget());
    ASSERT_TRUE(editor);
    auto* save = editor->appBar()->findChild<QToolButton*>(QStringLiteral("save"));
    ASSERT_NE(save, nullptr);
    // The row shows the path from the database down to the group, so the new subgroup has one step
    // more than Bank itself.
    const QString path = created ? QStringLiteral("A » Bank » New Group") : QStringLiteral("A » Bank");
    EXPECT_EQ(editor->groupRow()->valueWidget()->text(), path);
    EXPECT_FALSE(save->isVisible());

    // The name, selected as a whole, is typed over.
    QTest::keyClicks(editor->nameField(), QStringLiteral("S"));
    frame_test::processEvents();
    EXPECT_TRUE(save->isVisible());
    // Typed apart from the first key to show that the "S" is kept: a name selected as a whole
    // again would end up as "avings".
    QTest::keyClicks(editor->nameField(), QStringLiteral("avings"));
    frame_test::processEvents();
    EXPECT_EQ(editor->nameField()->text(), QStringLiteral("Savings"));
    // Only the last step of the path changes: Bank becomes Savings in one pass, and New Group
    // below Bank becomes Savings in the other.
    const QString typed = created ? QStringLiteral("A » Bank » Savings") : QStringLiteral("A » Savings");
    EXPECT_EQ(editor->groupRow()->valueWidget()->text(), typed);
    EXPECT_TRUE(save->isVisible());

    click(save);
    // The icon alone could vanish before the write is done, so the file's own dirty flag is
    // awaited too before the bytes are read.
    ASSERT_TRUE(waitUntil([&]() { return !a.kdbxFile()->isDirty() && !save->isVisible(); }));
    if (!test::KeepassxcCli::available()) GTEST_SKIP() << "keepassxc-cli is not installed";
    test::KeepassxcCli cli;
    // Works on a copy of the saved bytes; "pw" is the password that the fixture gives its
    // databases.
    cli.write("a.kdbx", f.fx.readFile(f.fx.path("A")));
    const QString listing = QString::fromUtf8(cli.run({"ls", "-R", "-q", cli.path("a.kdbx")}, "pw\n"));
    // The recursive listing ends group names with a slash, so this matches a group and not an
    // entry of that name.
    EXPECT_TRUE(listing.contains(QStringLiteral("Savings/"))) << listing.toStdString();
    EXPECT_FALSE(listing.contains(QStringLiteral("New Group/"))) << listing.toStdString();
  }
}

TEST(GroupListSaveTest, SavesTheDirtyDatabasesInOrderAndStopsAtAFailure) {
  for (bool firstFails : {false, true}) {
    Fixture f;
    const auto a = f.open(QStringLiteral("a"));
    const auto b = f.open(QStringLiteral("b"));
    // The two new names make both databases dirty and differ from each other, so "Bank 3" in a
    // file read back can only come from saving b.
    findGroup(*a.kdbxFile(), QStringLiteral("Bank"))->name().set(QStringLiteral("Bank 2"));
    findGroup(*b.kdbxFile(), QStringLiteral("Bank"))->name().set(QStringLiteral("Bank 3"));
    std::vector<QString> errors;
    setUnhandledErrorHandler([&](std::exception_ptr) { errors.push_back(QStringLiteral("failed")); });
    if (firstFails) {
      // A directory where the file was: the write fails (even for root).
      ASSERT_TRUE(QFile::remove(f.fx.path("a")));
      // The directory takes over the path of a, the first database to be saved, so the failure
      // comes before b has its turn.
      ASSERT_TRUE(QDir().mkdir(f.fx.path("a")));
    }
    ListScreen s(f, {{}, GroupListMode::manage, nullptr, nullptr});
    QToolButton* save = s.button("save");
    ASSERT_TRUE(save);
    ASSERT_TRUE(waitUntil([&]() { return save->isVisible(); }));
    click(save);
    if (!firstFails) {
      ASSERT_TRUE(waitUntil([&]() { return SnackBar::current(s.screen) != nullptr; }));
      // The names stand in the order in which the databases were opened.
      EXPECT_EQ(SnackBar::current(s.screen)->text(), QStringLiteral("2 files saved: a, b"));
      EXPECT_FALSE(a.kdbxFile()->isDirty());
      EXPECT_FALSE(b.kdbxFile()->isDirty());
      const auto back = f.fx.readBack(f.fx.readFile(f.fx.path("b")));
      EXPECT_TRUE(findGroup(*back, QStringLiteral("Bank 3")));
      ASSERT_TRUE(waitUntil([&]() { return !save->isVisible(); }));
    } else {
      ASSERT_TRUE(waitUntil([&]() { return !errors.empty(); }));
      // Gives a late snack bar or a save of b the chance to happen, so that the checks for their
      // absence mean something.
      frame_test::processEvents();
      EXPECT_EQ(SnackBar::current(s.screen), nullptr);
      EXPECT_TRUE(b.kdbxFile()->isDirty());
      const auto back = f.fx.readBack(f.fx.readFile(f.fx.path("b")));
      EXPECT_FALSE(findGroup(*back, QStringLiteral("Bank 3")));  // never saved
    }
    // Removed in each pass, since the errors vector it refers to belongs to that pass.
    setUnhandledErrorHandler(nullptr);
  }
}

}  // namespace
}  // namespace zentrel::groupstest
