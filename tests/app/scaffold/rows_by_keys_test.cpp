// The password list by the keys alone, in the real window: an arrow key
// from a button of the notice above the entries moves the highlight (and
// the program lives on, the button keeps the keyboard); Return, Enter and
// Space on the row with the focus do what a click on it does, in one pane
// and in two; and the app bar's menu chooses the item a press slid onto.

#include <gtest/gtest.h>

#include <QMenu>
#include <QTimer>
#include <QToolButton>

#include "app/ui/screens/password_list/entry_list_state.h"
#include "app/ui/screens/password_list/password_list_notices.h"
#include "scaffold_test_support.h"
#include "widget_names.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;

struct Keys : Harness {
  KdbxOpenedFile file;
  explicit Keys(int width)
      : file(open(database(QStringLiteral("Vault"), {QStringLiteral("Alpha"), QStringLiteral("Beta"),
                                                     QStringLiteral("Gamma"), QStringLiteral("Delta")}))) {
    show(MainAppScaffold::route(), QSize(width, 700));
    EXPECT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
    processEvents();
  }
  QWidget* focus() { return QApplication::focusWidget(); }
  // One key to the focus widget; then the event loop runs (and deletes
  // what was let go of) as it does between two keys of the user.
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* to = focus();
    ASSERT_NE(to, nullptr) << "no keyboard focus for the key";
    QTest::keyClick(to, key, modifiers);
    QTest::qWait(20);
    processEvents();
  }
  // The button is one of the notices shown above the entries now.
  bool shownInNotices(QWidget* button) {
    QWidget* prefix = list()->content()->prefixRows();
    return button && prefix && prefix->isAncestorOf(button) && button->isVisible();
  }
  // Tab (or Shift+Tab) until the focus is on `wanted`.
  bool tabTo(QWidget* wanted, bool back = false) {
    for (int i = 0; i < 40 && focus() != wanted; ++i) {
      QTest::keyClick(focus() ? focus() : window->window.get(), back ? Qt::Key_Backtab : Qt::Key_Tab);
      processEvents();
    }
    return focus() == wanted;
  }
  std::shared_ptr<kdbx::KdbxEntry> highlighted() { return list()->content()->state()->selectedEntry(); }
  EntryDetailsScreen* page(Navigator* on) {
    Route* r = on->currentRoute();
    return r ? qobject_cast<EntryDetailsScreen*>(r->widget()) : nullptr;
  }
  std::shared_ptr<kdbx::KdbxEntry> rowEntry(int row) {
    const auto vm = view()->entryModel()->viewModel(row);
    return vm ? vm->entry() : nullptr;
  }
};

TEST(RowsByKeys, AnArrowOnEachButtonOfTheBackupNoticeMovesTheHighlightAndTheButtonKeepsTheKeyboard) {
  Keys k(1000);
  ASSERT_TRUE(k.scaffold()->isTwoPane());
  password_list::BackupBanner* banner = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    QWidget* prefix = k.list() && k.list()->content() ? k.list()->content()->prefixRows() : nullptr;
    banner = prefix ? prefix->findChild<password_list::BackupBanner*>() : nullptr;
    return banner && banner->isVisible();
  })) << "no backup notice above the entries";
  QPointer<QWidget> dismiss = banner->dismissButton();
  QPointer<QWidget> save;
  for (auto* b : banner->findChildren<QAbstractButton*>()) {
    if (b != dismiss && b->isVisible()) save = b;
  }
  ASSERT_TRUE(dismiss && save);
  EXPECT_EQ(qobject_cast<QAbstractButton*>(save.data())->text(), QStringLiteral("SAVE TO CLOUD"));

  // A row first (the highlight starts there), then back to the notice.
  const auto first = k.rowEntry(1);
  k.list()->content()->setSelectedEntry(first);
  k.view()->setFocus(Qt::TabFocusReason);
  processEvents();
  for (QPointer<QWidget> button : {dismiss, save}) {
    SCOPED_TRACE(button ? button->objectName().toStdString() + " " +
                              qobject_cast<QAbstractButton*>(button.data())->text().toStdString()
                        : std::string("gone"));
    ASSERT_TRUE(k.tabTo(button, true)) << describeWidget(k.focus()).toStdString();
    const auto before = k.highlighted();
    k.press(Qt::Key_Down);
    ASSERT_TRUE(k.shownInNotices(button)) << "the notice was made anew under the key";
    EXPECT_EQ(k.focus(), button.data()) << describeWidget(k.focus()).toStdString();
    const auto after = k.highlighted();
    EXPECT_NE(after, before) << "Down did not move the highlight";
    EXPECT_TRUE(waitUntil([&]() { return k.page(k.detail()) && k.page(k.detail())->entry() == after; }));
    k.press(Qt::Key_Up);
    ASSERT_TRUE(k.shownInNotices(button));
    EXPECT_EQ(k.focus(), button.data()) << describeWidget(k.focus()).toStdString();
    EXPECT_EQ(k.highlighted(), before) << "Up did not move the highlight back";
    // A relayout of the rows (a new width) with the keyboard on the button.
    k.window->window->resize(1010, 700);
    processEvents();
    k.press(Qt::Key_Down);
    k.press(Qt::Key_Up);
    ASSERT_TRUE(k.shownInNotices(button));
    EXPECT_EQ(k.focus(), button.data()) << describeWidget(k.focus()).toStdString();
    // The button stands over row 0, inside the list.
    const QRect row0 = k.view()->visualRect(k.view()->model()->index(0, 0));
    EXPECT_TRUE(row0.contains(k.view()->viewport()->mapFrom(button->window(), button->mapTo(button->window(), QPoint(1, 1)))));
    k.window->window->resize(1000, 700);
    processEvents();
  }
}

struct LayoutCase {
  const char* name;
  int width;
};
class RowsByKeysLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RowsByKeysLayout, ReturnEnterAndSpaceOnTheFocusedRowDoWhatAClickDoes) {
  Keys k(GetParam().width);
  const bool twoPane = k.scaffold()->isTwoPane();
  Navigator* pages = twoPane ? k.detail() : k.scaffold()->phoneNavigator();
  k.view()->setFocus(Qt::TabFocusReason);
  processEvents();
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    SCOPED_TRACE(QKeySequence(key).toString().toStdString());
    k.view()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(k.view()->currentIndex().isValid());
    // A row other than the one shown.
    const int row = key == Qt::Key_Return ? 2 : key == Qt::Key_Enter ? 3 : 1;
    k.view()->setCurrentIndex(k.view()->model()->index(row, 0));
    const auto wanted = k.rowEntry(row);
    QTest::keyClick(k.view(), key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    processEvents();
    ASSERT_TRUE(waitUntil([&]() { return k.page(pages) && k.page(pages)->entry() == wanted; }))
        << pages->routeNames().join(u',').toStdString();
    if (twoPane) {
      EXPECT_EQ(k.tablet()->selectedEntry(), wanted);
      EXPECT_EQ(pages->routeNames(), (QStringList{"/", "/entry"}));
    } else {
      EXPECT_EQ(pages->routeNames(), (QStringList{"/passwordList", "/entry"}));
      ASSERT_TRUE(pages->pop());
      processEvents();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RowsByKeysLayout,
                         ::testing::Values(LayoutCase{"onePane", 600}, LayoutCase{"twoPanes", 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RowsByKeys, APressOnTheMenuButtonSlidToAnItemChoosesIt) {
  for (const bool slide : {true, false}) {
    SCOPED_TRACE(slide ? "slid onto the item" : "let go on the button");
    Keys k(1000);
    QToolButton* more = k.list()->content()->overflowButton();
    ASSERT_TRUE(more && more->isVisible());
    QPointer<QMenu> shown;
    bool stayedOpen = false;
    QObject round;  // its timers end with this round
    // The menu runs its own loop from the press on: the slide happens in it.
    QTimer::singleShot(100, &round, [&]() {
      shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!shown) return;
      QAction* generate = nullptr;
      for (QAction* a : shown->actions()) {
        if (a->objectName() == QLatin1String("openPasswordGenerator")) generate = a;
      }
      if (!generate) {
        shown->close();
        return;
      }
      if (!slide) {
        QTest::mouseRelease(more, Qt::LeftButton, Qt::NoModifier, more->rect().center());
        QTimer::singleShot(100, &round, [&]() {
          stayedOpen = shown && shown->isVisible();
          if (shown) shown->close();
        });
        return;
      }
      const QPoint target = shown->actionGeometry(generate).center();
      const QPoint start = shown->mapFromGlobal(more->mapToGlobal(more->rect().center()));
      for (int i = 1; i <= 8; ++i) QTest::mouseMove(shown, start + (target - start) * i / 8, 5);
      QTest::mouseRelease(shown, Qt::LeftButton, Qt::NoModifier, target);
      // A menu that stayed open is closed, so that the press returns.
      QTimer::singleShot(300, &round, [&]() {
        if (shown && shown->isVisible()) shown->close();
      });
    });
    QTest::mousePress(more, Qt::LeftButton, Qt::NoModifier, more->rect().center());
    processEvents();
    Navigator* listNav = k.tablet()->listNavigator();
    if (slide) {
      EXPECT_TRUE(waitUntil([&]() {
        return k.routes().contains(QStringLiteral("/passwordGenerator")) ||
               listNav->routeNames().contains(QStringLiteral("/passwordGenerator"));
      })) << k.routes().join(u',').toStdString();
      EXPECT_TRUE(!shown || !shown->isVisible());
    } else {
      // Let go where it opened: the menu stays open, nothing chosen.
      EXPECT_TRUE(stayedOpen);
      processEvents();
      EXPECT_FALSE(k.routes().contains(QStringLiteral("/passwordGenerator")));
      EXPECT_FALSE(listNav->routeNames().contains(QStringLiteral("/passwordGenerator")));
    }
  }
}

}  // namespace
}  // namespace zentrel
