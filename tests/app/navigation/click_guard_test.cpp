// One click, one action, on the control it lands on, with a pointer that
// hands each press and release to the window under it (Qt routes it on, as
// from the window system): a click and a double click on one control act as
// Qt has them, a list's double click and a slider's drag still work; a
// release whose control hid after the press, and the second click of a
// double click whose first click closed the control or the window that lay
// over another, act on nothing.

#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include "app/ui/navigation/click_guard.h"

namespace zentrel::clickguardtest {

void settle() {
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

// Presses, moves and releases the left button at a place of the screen, in
// the window given (the one shown there).
struct Pointer {
  void send(QWidget* top, QPoint global, QEvent::Type type) {
    QWindow* window = top->windowHandle();
    ASSERT_NE(window, nullptr);
    QTest::lastMouseTimestamp += 5;
    if (type != QEvent::MouseMove) {
      QTestPrivate::qtestMouseButtons.setFlag(Qt::LeftButton, type == QEvent::MouseButtonPress);
    }
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    qt_handleMouseEvent(window, window->mapFromGlobal(QPointF(global)), QPointF(global),
                        QTestPrivate::qtestMouseButtons, button, type, Qt::NoModifier, QTest::lastMouseTimestamp);
    settle();
  }
  void press(QWidget* top, QPoint at) { send(top, at, QEvent::MouseButtonPress); }
  void release(QWidget* top, QPoint at) { send(top, at, QEvent::MouseButtonRelease); }
  void click(QWidget* top, QPoint at) {
    press(top, at);
    release(top, at);
  }
  // Apart from the clicks before and after.
  void pause() { QTest::lastMouseTimestamp += 2 * QTest::mouseDoubleClickInterval; }
};

QPoint middle(const QWidget* w) { return w->mapToGlobal(w->rect().center()); }

// A window with the button "under" and, over it at the same place, the
// button "over"; a list and a slider beside them.
struct Scene {
  Scene() {
    installClickGuard();
    window.setObjectName(QStringLiteral("window"));
    window.setGeometry(100, 100, 400, 300);
    under = new QPushButton(QStringLiteral("under"), &window);
    over = new QPushButton(QStringLiteral("over"), &window);
    for (QPushButton* b : {under, over}) b->setGeometry(20, 20, 120, 40);
    over->raise();
    list = new QListWidget(&window);
    list->addItems({QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")});
    list->setGeometry(160, 20, 200, 120);
    slider = new QSlider(Qt::Horizontal, &window);
    slider->setRange(0, 100);
    slider->setGeometry(20, 200, 340, 30);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    pointer.pause();
  }
  ~Scene() { pointer.pause(); }

  QWidget window;
  QPushButton* under = nullptr;
  QPushButton* over = nullptr;
  QListWidget* list = nullptr;
  QSlider* slider = nullptr;
  Pointer pointer;
};

struct Case {
  const char* name;
  std::function<void(Scene&)> run;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all{
      {"a click on a button clicks it once",
       [](Scene& s) {
         QSignalSpy clicks(s.over, &QPushButton::clicked);
         s.pointer.click(&s.window, middle(s.over));
         EXPECT_EQ(clicks.count(), 1);
       }},
      {"a double click on a button that stays clicks it twice",
       [](Scene& s) {
         QSignalSpy clicks(s.over, &QPushButton::clicked);
         s.pointer.click(&s.window, middle(s.over));
         s.pointer.click(&s.window, middle(s.over));
         EXPECT_EQ(clicks.count(), 2);
       }},
      {"a double click on a button that its first click hides does nothing to the one beneath",
       [](Scene& s) {
         QObject::connect(s.over, &QPushButton::clicked, s.over, &QWidget::hide);
         QSignalSpy overClicks(s.over, &QPushButton::clicked);
         QSignalSpy underClicks(s.under, &QPushButton::clicked);
         QSignalSpy underPresses(s.under, &QPushButton::pressed);
         const QWidget* focusBefore = QApplication::focusWidget();
         s.pointer.click(&s.window, middle(s.over));
         const QWidget* focusAfterClick = QApplication::focusWidget();
         s.pointer.click(&s.window, middle(s.over));
         EXPECT_EQ(overClicks.count(), 1);
         EXPECT_EQ(underPresses.count(), 0);
         EXPECT_EQ(underClicks.count(), 0);
         EXPECT_FALSE(s.under->isDown());
         // Nor does the keyboard move to it.
         EXPECT_EQ(QApplication::focusWidget(), focusAfterClick) << "before: " << (focusBefore != nullptr);
         EXPECT_NE(QApplication::focusWidget(), s.under);
         // A click of its own later acts.
         s.pointer.pause();
         s.pointer.click(&s.window, middle(s.under));
         EXPECT_EQ(underClicks.count(), 1);
       }},
      {"a release after the pressed button hid acts on nothing, and the button is not left down",
       [](Scene& s) {
         QSignalSpy overClicks(s.over, &QPushButton::clicked);
         QSignalSpy underClicks(s.under, &QPushButton::clicked);
         s.pointer.press(&s.window, middle(s.over));
         ASSERT_TRUE(s.over->isDown());
         s.over->hide();
         s.pointer.release(&s.window, middle(s.over));
         EXPECT_EQ(overClicks.count(), 0);
         EXPECT_EQ(underClicks.count(), 0);
         s.over->show();
         EXPECT_FALSE(s.over->isDown());
       }},
      {"a double click on a list row selects it and activates it once",
       [](Scene& s) {
         QListWidgetItem* two = s.list->item(1);
         const QPoint at = s.list->viewport()->mapToGlobal(s.list->visualItemRect(two).center());
         QSignalSpy doubles(s.list, &QListWidget::itemDoubleClicked);
         QSignalSpy clicks(s.list, &QListWidget::itemClicked);
         s.pointer.click(&s.window, at);
         s.pointer.click(&s.window, at);
         EXPECT_EQ(s.list->currentItem(), two);
         EXPECT_EQ(doubles.count(), 1);
         EXPECT_EQ(clicks.count(), 1);
       }},
      {"a drag on the slider's handle moves it",
       [](Scene& s) {
         s.slider->setValue(0);
         const QPoint start = s.slider->mapToGlobal(QPoint(4, s.slider->height() / 2));
         s.pointer.press(&s.window, start);
         for (int x = 20; x <= 300; x += 40) {
           s.pointer.send(&s.window, s.slider->mapToGlobal(QPoint(x, s.slider->height() / 2)), QEvent::MouseMove);
         }
         s.pointer.release(&s.window, s.slider->mapToGlobal(QPoint(300, s.slider->height() / 2)));
         EXPECT_GT(s.slider->value(), 50);
       }},
      {"Space on a focused button still presses it",
       [](Scene& s) {
         QSignalSpy clicks(s.over, &QPushButton::clicked);
         s.window.activateWindow();
         s.over->setFocus(Qt::TabFocusReason);
         QTest::keyClick(s.over, Qt::Key_Space);
         EXPECT_EQ(clicks.count(), 1);
       }},
      {"a double click whose first click closed a window does nothing in the window beneath",
       [](Scene& s) {
         QDialog card(&s.window);
         card.setWindowFlag(Qt::FramelessWindowHint);
         auto* close = new QPushButton(QStringLiteral("close"), &card);
         close->setGeometry(0, 0, 120, 40);
         QObject::connect(close, &QPushButton::clicked, &card, &QDialog::reject);
         card.setGeometry(QRect(s.under->mapToGlobal(QPoint(0, 0)), s.under->size()));
         s.over->hide();
         card.show();
         ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
         QSignalSpy underClicks(s.under, &QPushButton::clicked);
         QSignalSpy underPresses(s.under, &QPushButton::pressed);
         const QPoint at = middle(close);
         ASSERT_EQ(at, middle(s.under));
         s.pointer.click(&card, at);
         EXPECT_FALSE(card.isVisible());
         s.pointer.click(&s.window, at);
         EXPECT_EQ(underPresses.count(), 0);
         EXPECT_EQ(underClicks.count(), 0);
       }},
  };
  return all;
}

TEST(ClickGuardTest, EachClickActsOnTheControlItBeganOn) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Scene scene;
    c.run(scene);
  }
}

}  // namespace zentrel::clickguardtest
