#include "app/ui/navigation/click_guard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QMouseEvent>
#include <QPointer>
#include <QStyleHints>
#include <QWidget>
#include <QWindow>

namespace zentrel {

namespace {

class ClickGuard : public QObject {
 public:
  explicit ClickGuard(QApplication* app) : QObject(app) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseButtonRelease) {
      return false;
    }
    // Events that code sends on purpose go where they are sent.
    if (!event->spontaneous()) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    if (watched->isWidgetType()) return widgetEvent(static_cast<QWidget*>(watched), mouse);
    if (auto* window = qobject_cast<QWindow*>(watched)) return windowEvent(window, mouse);
    return false;
  }

 private:
  // A press, before Qt hands it from the window to the control under it
  // (and moves the focus there): the second click of a double click whose
  // first click landed elsewhere acts on nothing, not even on the focus.
  bool windowEvent(QWindow* window, QMouseEvent* mouse) {
    if (mouse->type() == QEvent::MouseButtonRelease) return false;
    // (A press that only tells Qt a double click follows reaches no control.)
    if (mouse->type() == QEvent::MouseButtonPress && mouse->flags().testFlag(Qt::MouseEventCreatedDoubleClick)) {
      return false;
    }
    // An open menu and a control that holds the mouse take every press.
    if (QApplication::activePopupWidget() || QWidget::mouseGrabber()) return false;
    QWidget* top = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->windowHandle() == window) top = w;
    }
    if (!top) return false;
    QWidget* target = top->childAt(mouse->position().toPoint());
    if (!target) target = top;
    bool nothing = false;
    if (mouse->type() == QEvent::MouseButtonDblClick) {
      // The second press of a double click: on the control of the first
      // one it is that control's; anywhere else (the first click closed
      // what lay there) it and its release act on nothing.
      nothing = !_pressed || !belongsToPress(target) || target != _pressed;
    } else {
      // The second click of a double click whose first click closed its
      // window (a dialog, a sheet) or opened another: Qt may tell it as a
      // new click in the other window; it is the first click's all the same.
      const quint64 interval = quint64(QGuiApplication::styleHints()->mouseDoubleClickInterval());
      const int distance = QGuiApplication::styleHints()->mouseDoubleClickDistance();
      const QPoint at = mouse->globalPosition().toPoint();
      nothing = _pressedAt != 0 && _pressedWindow != top && mouse->timestamp() > _pressedAt &&
                mouse->timestamp() - _pressedAt <= interval && (at - _pressedPlace).manhattanLength() <= distance;
    }
    if (!nothing) return false;
    _pressed = nullptr;
    _pressedAt = 0;
    mouse->accept();
    return true;
  }

  bool widgetEvent(QWidget* widget, QMouseEvent* mouse) {
    switch (mouse->type()) {
      case QEvent::MouseButtonPress:
        // A press that no child took travels up to its parents: still the
        // press of the widget it began on.
        if (_pressed && mouse->timestamp() == _pressedAt && widget->isAncestorOf(_pressed)) return false;
        _pressed = widget;
        _pressedShown = widget->isVisible();
        _pressedAt = mouse->timestamp();
        _pressedPlace = mouse->globalPosition().toPoint();
        _pressedWindow = widget->window();
        return false;
      case QEvent::MouseButtonDblClick:
        if (belongsToPress(widget)) return false;
        _pressed = nullptr;
        mouse->accept();
        return true;
      default:
        if (belongsToPress(widget)) return false;
        // The press on a menu button that opened its menu, slid onto one of
        // its items and let go there: the menu chooses that item (and tells
        // a release without a slide from one).
        if (releasedInMenuOfPressedButton(widget)) return false;
        // A button that was pressed and has since been hidden stays down
        // otherwise, should it show again.
        if (auto* button = qobject_cast<QAbstractButton*>(widget); button && button->isDown()) button->setDown(false);
        mouse->accept();
        return true;
    }
  }

  // The release reaches the open menu (or an item of it) of the button the
  // press began on. A menu that a long press or a right click opened under
  // the pointer (a row's sheet) takes nothing from that press.
  bool releasedInMenuOfPressedButton(const QWidget* widget) const {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || !(widget == menu || menu->isAncestorOf(widget))) return false;
    auto* button = qobject_cast<QAbstractButton*>(_pressed.data());
    if (auto* tool = qobject_cast<QToolButton*>(button)) return tool->menu() == menu;
    if (auto* push = qobject_cast<QPushButton*>(button)) return push->menu() == menu;
    return false;
  }

  // The widget the press began on, or one its events travel up to, while
  // that widget is still shown (if it was).
  bool belongsToPress(const QWidget* widget) const {
    return _pressed && (_pressed->isVisible() || !_pressedShown) && (widget == _pressed || widget->isAncestorOf(_pressed));
  }

  QPointer<QWidget> _pressed;
  bool _pressedShown = false;
  // When, where and in which window the last press began.
  quint64 _pressedAt = 0;
  QPoint _pressedPlace;
  QPointer<QWidget> _pressedWindow;
};

}  // namespace

void installClickGuard() {
  static QPointer<ClickGuard> installed;
  if (installed || !qApp) return;
  installed = new ClickGuard(qApp);
  qApp->installEventFilter(installed);
}

}  // namespace zentrel
