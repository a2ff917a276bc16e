// The group lists by the keys alone (Manage Groups, the filter, the group
// chooser): Return and Enter on the row with the focus do what a click on
// it does, the Menu key and Shift+F10 open the row's actions, and Right
// (Left, right to left) takes the keyboard to the row's "more" button, where
// Return opens them too.

#include <gtest/gtest.h>

#include <QListView>

#include "app/ui/screens/group_edit/group_edit_screen.h"
#include "app/ui/screens/group_list/group_list_flat.h"
#include "app/ui/screens/group_list/group_list_view.h"
#include "groups_fixture.h"

namespace zentrel::groupstest {
namespace {

using namespace group_list;

struct KeyedList {
  Fixture& f;
  std::unique_ptr<NavigatorWindow> w;
  RoutePtr route;
  GroupListFlat* screen = nullptr;
  bool completed = false;
  QVariant result;

  KeyedList(Fixture& fixture, GroupListFlat::Args args, Qt::LayoutDirection direction = Qt::LeftToRight)
      : f(fixture), w(fixture.window()) {
    w->window->setLayoutDirection(direction);
    route = GroupListFlat::route(std::move(args));
    QObject::connect(route.get(), &Route::completed, [this](QVariant r) {
      completed = true;
      result = std::move(r);
    });
    w->navigator->push(route);
    w->window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(w->window.get()));
    frame_test::processEvents();
    screen = qobject_cast<GroupListFlat*>(route->widget());
  }
  QListView* view() const { return qobject_cast<QListView*>(screen->list()->listView()); }
  // The keyboard on the group's row, as Tab and the arrows put it there.
  void focusRow(const GroupPtr& g) {
    view()->setFocus(Qt::TabFocusReason);
    view()->setCurrentIndex(view()->model()->index(screen->list()->rowOf(*g), 0));
    frame_test::processEvents();
  }
  void key(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
    QWidget* to = QApplication::focusWidget();
    ASSERT_NE(to, nullptr);
    QTest::keyClick(to, k, m);
    frame_test::processEvents();
  }
  QString top() const { return w->navigator->currentRoute()->name(); }
  QString dialogTitle() const {
    QDialog* d = w->topDialog();
    return d ? labelText(d, "title") : QString();
  }
  void closeDialog() {
    if (QDialog* d = w->topDialog()) d->reject();
    ASSERT_TRUE(waitUntil([&]() { return w->topDialog() == nullptr; }));
    view()->setFocus(Qt::TabFocusReason);
    frame_test::processEvents();
  }
};

TEST(GroupListKeysTest, ManageGroupsRowsOpenByReturnAndTheirActionsByTheMenuKeysAndTheirMoreButton) {
  for (const auto direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    SCOPED_TRACE(direction == Qt::LeftToRight ? "left to right" : "right to left");
    Fixture f;
    const auto a = f.open(QStringLiteral("A"));
    const auto email = findGroup(*a.kdbxFile(), QStringLiteral("Email"));
    KeyedList s(f, {{}, GroupListMode::manage, nullptr, nullptr}, direction);

    // Return and Enter: the group's page, as a click on the row.
    for (const Qt::Key k : {Qt::Key_Return, Qt::Key_Enter}) {
      s.focusRow(email);
      s.key(k, k == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
      ASSERT_TRUE(waitUntil([&]() { return s.top() == QStringLiteral("/group_edit/"); })) << s.top().toStdString();
      auto* edit = qobject_cast<GroupEditScreen*>(s.w->navigator->currentRoute()->widget());
      ASSERT_NE(edit, nullptr);
      EXPECT_EQ(edit->group(), email);
      ASSERT_TRUE(s.w->navigator->pop());
      frame_test::processEvents();
    }

    // The Menu key and Shift+F10: the row's actions.
    for (const auto& [k, m] : {std::pair{Qt::Key_Menu, Qt::NoModifier}, std::pair{Qt::Key_F10, Qt::ShiftModifier}}) {
      s.focusRow(email);
      s.key(k, m);
      ASSERT_TRUE(waitUntil([&]() { return s.top() == QStringLiteral("/dialog/groupActions"); })) << s.top().toStdString();
      EXPECT_EQ(s.dialogTitle(), QStringLiteral("Email"));
      s.closeDialog();
    }

    // Towards the row's end: its "more" button has the keyboard; Return
    // opens the actions. Back towards the start: the row again.
    const Qt::Key towardsMore = direction == Qt::LeftToRight ? Qt::Key_Right : Qt::Key_Left;
    const Qt::Key towardsRow = direction == Qt::LeftToRight ? Qt::Key_Left : Qt::Key_Right;
    s.focusRow(email);
    s.key(towardsMore);
    EXPECT_TRUE(s.screen->list()->isMoreFocused());
    s.key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&]() { return s.top() == QStringLiteral("/dialog/groupActions"); })) << s.top().toStdString();
    EXPECT_EQ(s.dialogTitle(), QStringLiteral("Email"));
    s.closeDialog();
    EXPECT_FALSE(s.screen->list()->isMoreFocused()) << "the keyboard came back to the row";
    s.key(towardsMore);
    ASSERT_TRUE(s.screen->list()->isMoreFocused());
    s.key(towardsRow);
    EXPECT_FALSE(s.screen->list()->isMoreFocused());
    s.key(towardsMore);
    s.key(Qt::Key_Down);
    EXPECT_FALSE(s.screen->list()->isMoreFocused()) << "Down goes on to the next row";
    EXPECT_EQ(s.view()->currentIndex().row(), s.screen->list()->rowOf(*email) + 1);
  }
}

TEST(GroupListKeysTest, ReturnTicksAFilterRowAndChoosesInTheChooserAsItsRadioButton) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto file = a.kdbxFile();
  const auto email = findGroup(*file, QStringLiteral("Email"));
  const auto work = findGroup(*file, QStringLiteral("Work"));
  const auto bank = findGroup(*file, QStringLiteral("Bank"));
  {
    KeyedList s(f, {{email}, GroupListMode::multiSelectForFilter, nullptr, nullptr});
    s.focusRow(bank);
    s.key(Qt::Key_Return);
    EXPECT_TRUE(s.screen->filter()->isSelected(*bank));
    s.key(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_FALSE(s.screen->filter()->isSelected(*bank));
    // A row covered by its parent's tick does not react, as to a click.
    s.focusRow(work);
    s.key(Qt::Key_Return);
    EXPECT_FALSE(s.screen->filter()->isSelected(*work));
    EXPECT_TRUE(s.screen->filter()->isCovered(*work));
  }
  {
    // The chooser (a move's target) closes with the group under the keys,
    // also one below the group it started on.
    KeyedList s(f, {{email}, GroupListMode::singleSelect, file->rootGroup(), nullptr});
    s.focusRow(work);
    s.key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&]() { return s.completed; }));
    EXPECT_EQ(GroupListFlat::resultOf(s.result), (GroupSet{work}));
  }
}

}  // namespace
}  // namespace zentrel::groupstest
