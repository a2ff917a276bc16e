// What meets the window's edges: the drawer button's focus ring is drawn
// whole inside the window, and popup menus open inside it (upward or toward
// the leading edge where there is no room below or toward the end), in both
// reading directions.

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/theme.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "looks_test_support.h"
#include "qt_printers.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;

std::string text(const QRect& r) {
  return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

// The main scaffold in a window placed inside the screen with room to its
// right and below it (so a menu that runs past the window still fits the
// screen), the entry "Alpha" open in the detail pane.
struct EdgesHarness : Harness {
  KdbxOpenedFile file;
  EntryDetailsScreen* page = nullptr;

  explicit EdgesHarness(QSize size, bool openEntry = true)
      : file(open(database(QStringLiteral("Vault"), {QStringLiteral("Alpha")}))) {
    auto alpha = entry(file, QStringLiteral("Alpha"));
    alpha->setString(kdbx::KdbxKeyCommon::password(), kdbx::ProtectedValue::create(QStringLiteral("secret")));
    show(MainAppScaffold::route(), size);
    QWidget* win = window->window.get();
    win->move(10, 10);
    processEvents();
    EXPECT_TRUE(QTest::qWaitForWindowActive(win));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_TRUE(screen.contains(win->geometry().adjusted(0, 0, 40, 40)))
        << "screen " << text(screen) << ", window " << text(win->geometry());
    if (!openEntry) return;
    QWidget* main = nav().currentRoute()->widget();
    auto* view = main->findChild<password_list::PasswordListView*>();
    EXPECT_NE(view, nullptr);
    if (!view) return;
    EXPECT_TRUE(waitUntil([&]() { return view->model() && view->model()->rowCount() == 2; }));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                      view->visualRect(view->model()->index(1, 0)).center());
    EXPECT_TRUE(waitUntil([&]() { return (page = main->findChild<EntryDetailsScreen*>()) != nullptr; }));
    processEvents();
  }
  QRect windowArea() const { return window->window->geometry(); }
};

QRect globalRect(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

// The bounding box (window coordinates) of the pixels in the theme's primary
// colour within `area`.
QRect primaryInk(QWidget* window, const QRect& area) {
  const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QColor primary = themeColor(ThemeColor::primary);
  QRect box;
  const QRect clipped = area & image.rect();
  for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
    for (int x = clipped.left(); x <= clipped.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - primary.red()) + std::abs(c.green() - primary.green()) +
              std::abs(c.blue() - primary.blue()) < 60) {
        box |= QRect(x, y, 1, 1);
      }
    }
  }
  return box;
}

class DrawerRingTest : public ::testing::TestWithParam<Look> {};

// Tab to the drawer's ≡ button: its ring surrounds the button on all four
// sides, the same distance away, and lies inside the window.
TEST_P(DrawerRingTest, TheDrawerButtonsRingIsWholeInsideTheWindow) {
  LookScope look(GetParam());
  EdgesHarness h(QSize(730, 540), false);
  QWidget* win = h.window->window.get();
  auto* drawer = win->findChild<QToolButton*>(QStringLiteral("openDrawer"));
  ASSERT_NE(drawer, nullptr);
  auto* view = win->findChild<password_list::PasswordListView*>();
  ASSERT_NE(view, nullptr);
  view->setFocus(Qt::MouseFocusReason);
  for (int i = 0; i < 30 && QApplication::focusWidget() != drawer; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    processEvents();
  }
  ASSERT_EQ(QApplication::focusWidget(), drawer) << "no Tab stop on the drawer button";
  processEvents();
  const QRect button(drawer->mapTo(win, QPoint(0, 0)), drawer->size());
  const QRect ring = primaryInk(win, button.adjusted(-8, -8, 8, 8));
  ASSERT_FALSE(ring.isEmpty()) << "no ring around " << text(button);
  EXPECT_TRUE(win->rect().adjusted(1, 1, -1, -1).contains(ring)) << "ring " << text(ring) << " in " << text(win->rect());
  // Around the button, as far from it on the leading side as on the trailing one.
  EXPECT_LT(ring.left(), button.left()) << text(ring) << " around " << text(button);
  EXPECT_GT(ring.right(), button.right()) << text(ring) << " around " << text(button);
  EXPECT_EQ(button.left() - ring.left(), ring.right() - button.right()) << text(ring) << " around " << text(button);
}

INSTANTIATE_TEST_SUITE_P(Looks, DrawerRingTest, ::testing::Values(Look::light, Look::rightToLeft),
                         [](const ::testing::TestParamInfo<Look>& info) {
                           return test::lookName(info.param).toStdString();
                         });

class EntryMenuPlaceTest : public ::testing::TestWithParam<Look> {};

// The entry page's ⋮ sits at the end of its app bar, against the window's
// edge: its menu opens toward the leading edge, lined up with the button's
// trailing edge, below it and inside the window.
TEST_P(EntryMenuPlaceTest, TheEntryMenuOpensInsideTheWindow) {
  LookScope look(GetParam());
  EdgesHarness h(QSize(730, 540));
  ASSERT_NE(h.page, nullptr);
  auto* button = h.page->findChild<QToolButton*>(QStringLiteral("appBarOverflowMenu"));
  ASSERT_NE(button, nullptr);
  QMenu* menu = button->menu();
  ASSERT_NE(menu, nullptr);
  const bool rtl = GetParam() == Look::rightToLeft;
  const QRect anchor = globalRect(button);
  QRect shown;
  // The button opens its menu in a loop of its own: look at it from there.
  QTimer::singleShot(0, menu, [&]() {
    waitUntil([&]() { return menu->isVisible(); });
    processEvents();
    shown = menu->geometry();
    menu->close();
  });
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !menu->isVisible(); }));
  ASSERT_FALSE(shown.isEmpty()) << "the menu did not open";
  const QRect area = h.windowArea();
  // Opened toward the end from the button, the menu would not fit.
  if (rtl) {
    ASSERT_LT(anchor.right() - shown.width(), area.left()) << text(anchor) << " " << text(shown);
  } else {
    ASSERT_GT(anchor.left() + shown.width(), area.right()) << text(anchor) << " " << text(shown);
  }
  EXPECT_TRUE(area.contains(shown)) << "menu " << text(shown) << " window " << text(area);
  EXPECT_EQ(shown.top(), anchor.bottom() + 1) << text(shown) << " below " << text(anchor);
  if (rtl) {
    EXPECT_EQ(shown.left(), anchor.left()) << text(shown) << " at " << text(anchor);
  } else {
    EXPECT_EQ(shown.right(), anchor.right()) << text(shown) << " at " << text(anchor);
  }
}

INSTANTIATE_TEST_SUITE_P(Looks, EntryMenuPlaceTest, ::testing::Values(Look::light, Look::rightToLeft),
                         [](const ::testing::TestParamInfo<Look>& info) {
                           return test::lookName(info.param).toStdString();
                         });

// The password field's ⋮ near the window's bottom right corner: its menu
// opens upward, ending where the button begins, and toward the leading
// edge, lined up with the button's trailing edge, inside the window.
TEST(FieldMenuPlaceTest, AFieldMenuAtTheBottomOpensUpward) {
  LookScope look(Look::light);
  EdgesHarness h(QSize(700, 360));
  ASSERT_NE(h.page, nullptr);
  EntryField* row = h.page->rowFor(QStringLiteral("Password"));
  ASSERT_NE(row, nullptr);
  // The row scrolled to the bottom of the page.
  QScrollArea* scroll = nullptr;
  for (QWidget* up = row->parentWidget(); up && !scroll; up = up->parentWidget()) scroll = qobject_cast<QScrollArea*>(up);
  ASSERT_NE(scroll, nullptr);
  const int rowBottom = row->mapTo(scroll->widget(), QPoint(0, row->height())).y();
  scroll->verticalScrollBar()->setValue(rowBottom - scroll->viewport()->height());
  processEvents();
  QToolButton* button = row->menuButton();
  ASSERT_TRUE(button->isVisible());
  const QRect anchor = globalRect(button);
  const QRect area = h.windowArea();
  ASSERT_GT(anchor.bottom(), area.center().y()) << "the row is not near the bottom: " << text(anchor);

  QTest::mouseClick(button, Qt::LeftButton);
  QMenu* menu = row->menu();
  ASSERT_TRUE(waitUntil([&]() { return menu->isVisible(); }));
  processEvents();
  const QRect shown = menu->geometry();
  menu->close();
  // Below the button there is no room for it.
  ASSERT_GT(anchor.top() + 32 + shown.height(), area.bottom() + 1) << text(anchor) << " " << text(shown);
  EXPECT_TRUE(area.contains(shown)) << "menu " << text(shown) << " window " << text(area);
  EXPECT_EQ(shown.bottom(), anchor.top() - 1) << text(shown) << " above " << text(anchor);
  ASSERT_GT(anchor.left() + shown.width(), area.right()) << text(anchor) << " " << text(shown);
  EXPECT_EQ(shown.right(), anchor.right()) << text(shown) << " at " << text(anchor);
}

}  // namespace
}  // namespace zentrel
