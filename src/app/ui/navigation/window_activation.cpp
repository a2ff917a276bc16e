#include "app/ui/navigation/window_activation.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace zentrel {

namespace {

bool canBeActive(const QWidget* w) {
  return w && w->isWindow() && w->isVisible() && w->windowType() != Qt::Popup && w->windowType() != Qt::ToolTip &&
         !w->testAttribute(Qt::WA_ShowWithoutActivating) && !(w->windowFlags() & Qt::WindowDoesNotAcceptFocus);
}

// What a window belongs to: its parent, or for a popup without one the
// control it completes (its focus proxy).
QWidget* ownerControl(const QWidget* w) { return w->parentWidget() ? w->parentWidget() : w->focusProxy(); }

// The first shown window up the chain of owners of `closed`.
QWidget* shownOwner(const QWidget* closed) {
  QWidget* up = ownerControl(closed);
  for (int guard = 0; up && guard < 64; ++guard) {
    QWidget* window = up->window();
    if (canBeActive(window)) return window;
    up = ownerControl(window);
  }
  return nullptr;
}

// Popups a closed window leaves open (the completions of a file name still
// shown as Return accepted the dialog) would keep the keyboard and the
// mouse: they close with it.
void closePopupsOf(const QWidget* closed) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top == closed || !top->isVisible() || top->windowType() != Qt::Popup) continue;
    const QWidget* control = ownerControl(top);
    if (control && (control->window() == closed || closed->isAncestorOf(control))) top->hide();
  }
}

// The window `closed` leaves the user with (`owner`: the first shown
// window it belonged to) is made active, when no shown window is.
void reactivateAfter(QWidget* closed, QWidget* owner) {
  if (QCoreApplication::closingDown() || QApplication::activePopupWidget()) return;
  QWidget* active = QApplication::activeWindow();
  if (active && active != closed && active->isVisible()) return;
  QWidget* target = QApplication::activeModalWidget();
  if (!canBeActive(target)) target = owner;
  if (!canBeActive(target) || target == closed || !target->isEnabled()) return;
  target->activateWindow();
}

class WindowReactivation : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
      activateWhenShown(static_cast<QWidget*>(watched));
      return false;
    }
    if (event->type() != QEvent::Hide || !watched->isWidgetType()) return false;
    auto* closed = static_cast<QWidget*>(watched);
    if (!closed->isWindow()) return false;
    const Qt::WindowType type = closed->windowType();
    if (type == Qt::ToolTip || type == Qt::SplashScreen || type == Qt::Desktop) return false;
    // Only a window that belongs to another, blocks others or pops up:
    // the main window going away leaves nothing to activate.
    if (!ownerControl(closed) && !closed->isModal() && type != Qt::Popup) return false;
    if (type != Qt::Popup) closePopupsOf(closed);
    QWidget* owner = shownOwner(closed);
    reactivateAfter(closed, owner);
    // Once the platform has told what it made of the hiding (a focus that
    // went to the root window, or to the owner), again.
    QTimer::singleShot(0, this, [closed = QPointer<QWidget>(closed), owner = QPointer<QWidget>(owner)]() {
      reactivateAfter(closed, owner);
    });
    return false;
  }

 private:
  // A main window that shows while no window of ours is active takes the
  // keyboard, as a window manager would give it: without one (a bare X
  // server) nothing else does, and the page that opens to be typed in
  // would never get the keys.
  void activateWhenShown(QWidget* shown) {
    if (!shown->isWindow() || shown->windowType() != Qt::Window || ownerControl(shown) || shown->isModal()) return;
    QTimer::singleShot(0, this, [shown = QPointer<QWidget>(shown)]() {
      if (QCoreApplication::closingDown() || !canBeActive(shown) || !shown->isEnabled()) return;
      if (QApplication::activeWindow() || QApplication::activePopupWidget()) return;
      shown->activateWindow();
    });
  }
};

}  // namespace

void installWindowReactivation() {
  static QPointer<WindowReactivation> installed;
  if (installed || !qApp) return;
  installed = new WindowReactivation(qApp);
  qApp->installEventFilter(installed);
}

}  // namespace zentrel
