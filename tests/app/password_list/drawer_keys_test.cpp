// The drawer by the keys alone, in the real window: Return (and Enter) on a
// group row ticks it as a click does and the list shows that group's
// entries; the Menu key and Shift+F10 open the row's actions, and Right
// reaches its ⋮, which Return presses. The list's own rows open their menu
// by the same keys.

#include <QMenu>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/ui/screens/group_list/group_actions.h"
#include "app/ui/screens/group_list/group_list_view.h"
#include "app/ui/screens/group_list/password_list_drawer.h"
#include "password_list_support.h"

namespace zentrel {
namespace {

using namespace pltest;

// Gives an empty name when there is no navigator or no current route, so it can be polled while
// routes come and go.
QString routeOf(Navigator* nav) {
  Route* r = nav ? nav->currentRoute() : nullptr;
  return r ? r->name() : QString();
}

TEST(DrawerKeys, ReturnTicksAGroupRowAndTheMenuKeysOpenItsActions) {
  Harness h;
  // One entry lies in Mail and one in the root group, so the filter is visible in the list: one
  // row with Mail ticked, two without.
  const auto db = h.openDb("Vault", [&](kdbx::KdbxFile& f) {
    auto g = f.createGroup(f.rootGroup(), QStringLiteral("Mail"));
    addEntry(f, g, QStringLiteral("inside"));
    addEntry(f, f.rootGroup(), QStringLiteral("outside"));
  });
  h.show();
  GroupPtr mail;
  // The group is looked up in the opened database, since the handle in the callback above ends
  // with it.
  for (const auto& g : db.kdbxFile()->rootGroup()->getAllGroups()) {
    if (g->name().get() == QStringLiteral("Mail")) mail = g;
  }
  ASSERT_NE(mail, nullptr);
  // ≡ by the keyboard.
  auto* open = h.content()->findChild<QToolButton*>(QStringLiteral("openDrawer"));
  ASSERT_NE(open, nullptr);
  open->setFocus(Qt::TabFocusReason);
  QTest::keyClick(open, Qt::Key_Return);
  processEvents();
  auto* drawer = h.content()->drawer();
  ASSERT_NE(drawer, nullptr);
  ASSERT_TRUE(drawer->isVisible());
  group_list::GroupListFlatList* groups = drawer->filterList()->list();
  QListView* view = groups->listView();
  // The row is asked for by group, so the test does not depend on what else the list holds. The
  // same row is used again in each pass below.
  const int row = groups->rowOf(*mail);
  ASSERT_GE(row, 0);
  view->setFocus(Qt::TabFocusReason);
  view->setCurrentIndex(view->model()->index(row, 0));
  processEvents();
  // The ways below send their keys to whatever has the focus, so it must be the view itself.
  ASSERT_EQ(QApplication::focusWidget(), view);

  QTest::keyClick(view, Qt::Key_Return);
  processEvents();
  EXPECT_TRUE(drawer->filterList()->filter()->isSelected(*mail));
  EXPECT_EQ(h.rowTitles(), QStringList{"inside"});
  // The keypad's Enter is a key of its own in Qt. It toggles like Return, so this second press
  // removes the tick, and the loop below relies on Mail being unticked.
  QTest::keyClick(view, Qt::Key_Enter, Qt::KeypadModifier);
  processEvents();
  EXPECT_FALSE(drawer->filterList()->filter()->isSelected(*mail));
  EXPECT_EQ(h.rowTitles().size(), 2) << "untick: every entry again";

  Navigator* nav = h.window->navigator;
  struct Way {
    const char* name;
    std::function<void()> press;
  };
  // Each press looks up the focus widget when it runs, not when the table is built. The third way
  // needs this: Right moves to the ⋮, and Return must then press it instead of ticking the row.
  const std::vector<Way> ways = {
      {"Menu", [&]() { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Menu); }},
      {"Shift+F10", [&]() { QTest::keyClick(QApplication::focusWidget(), Qt::Key_F10, Qt::ShiftModifier); }},
      {"Right, then Return on ⋮",
       [&]() {
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
         processEvents();
         EXPECT_TRUE(groups->isMoreFocused()) << "Right reaches the row's ⋮";
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // Set again in each pass, because the dialog and the ⋮ may have moved the focus.
    view->setFocus(Qt::TabFocusReason);
    view->setCurrentIndex(view->model()->index(row, 0));
    processEvents();
    way.press();
    processEvents();
    ASSERT_TRUE(waitUntil([&]() { return routeOf(nav) == QString::fromLatin1(group_list::kGroupActionsRoute); }))
        << nav->routeNames().join(u',').toStdString();
    auto* actions = qobject_cast<QDialog*>(nav->currentRoute()->widget());
    ASSERT_NE(actions, nullptr);
    EXPECT_FALSE(drawer->filterList()->filter()->isSelected(*mail)) << "the menu keys tick nothing";
    // With no focus widget, Escape goes to the dialog itself.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : actions, Qt::Key_Escape);
    // The old dialog must be gone before the next pass; otherwise that pass would find its route
    // at once and succeed without a key having worked.
    ASSERT_TRUE(waitUntil([&]() { return routeOf(nav) != QString::fromLatin1(group_list::kGroupActionsRoute); }));
  }
}

TEST(DrawerKeys, AnEntryRowsMenuOpensByTheMenuKeyAndShiftF10) {
  Harness h;
  h.openDb("Vault", [&](kdbx::KdbxFile& f) {
    addEntry(f, f.rootGroup(), QStringLiteral("first"));
    addEntry(f, f.rootGroup(), QStringLiteral("second"));
  });
  h.show();
  auto* view = h.content()->listView();
  ASSERT_NE(view, nullptr);
  for (const bool shiftF10 : {false, true}) {
    SCOPED_TRACE(shiftF10 ? "Shift+F10" : "Menu");
    view->setFocus(Qt::TabFocusReason);
    view->setCurrentIndex(view->model()->index(view->model()->rowCount() - 1, 0));
    processEvents();
    QString shown;
    // Started before the key, because a menu that runs its own event loop would hold keyClick
    // until it closes. The timer then fires inside that loop, notes the menu's name and closes it.
    QTimer::singleShot(200, view, [&]() {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        shown = menu->objectName();
        menu->close();
      }
    });
    if (shiftF10) {
      QTest::keyClick(view, Qt::Key_F10, Qt::ShiftModifier);
    } else {
      QTest::keyClick(view, Qt::Key_Menu);
    }

    // If keyClick returned at once, this wait lets the 200 ms timer fire while shown still exists,
    // as the lambda holds it by reference.
    QTest::qWait(400);
    processEvents();
    // The name stays empty when no popup was open or it was not a QMenu.
    EXPECT_EQ(shown, QStringLiteral("entryContextMenu")) << "no menu of the row opened";
  }
}

}  // namespace
}  // namespace zentrel
