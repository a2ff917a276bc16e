#include "app/ui/navigation/menu_key.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

#include <utility>

namespace zentrel {

namespace {

bool isMenuKey(const QKeyEvent& key) {
  const Qt::KeyboardModifiers modifiers = key.modifiers() & ~Qt::KeypadModifier;
  if (key.key() == Qt::Key_Menu) return modifiers == Qt::NoModifier;
  return key.key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier;
}

class MenuKeyRequests : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!watched->isWidgetType()) return false;
    auto* target = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::ContextMenu) {
      // The platform's own request for the Menu key: sent on here, and when
      // a control took it, the key that comes after it is spent.
      auto* request = static_cast<QContextMenuEvent*>(event);
      if (_sending || request->reason() != QContextMenuEvent::Keyboard || !request->spontaneous() ||
          target != QApplication::focusWidget()) {
        return false;
      }
      QContextMenuEvent copy(QContextMenuEvent::Keyboard, request->pos(), request->globalPos(), request->modifiers());
      _served = send(target, copy);
      return true;
    }
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Once per key: at the widget with the focus, not again as the key goes
    // up to its parents.
    if (target != QApplication::focusWidget()) return false;
    if (!isMenuKey(*key)) {
      _served = false;
      return false;
    }
    if (key->key() == Qt::Key_Menu && std::exchange(_served, false)) return true;
    if (key->isAutoRepeat()) return true;
    // The menu of the focused control, placed at its middle (a view places
    // a row's menu at its current row itself).
    const QPoint at = target->rect().center();
    QContextMenuEvent request(QContextMenuEvent::Keyboard, at, target->mapToGlobal(at), key->modifiers());
    // Taken by a control, the key is spent; else it goes on as any key
    // (a control that answers the key itself).
    return send(target, request);
  }

 private:
  // Sends the request to the control and up to its parents until one takes
  // it; whether one did.
  bool send(QWidget* target, QContextMenuEvent& request) {
    _sending = true;
    QApplication::sendEvent(target, &request);
    _sending = false;
    return request.isAccepted();
  }

  bool _sending = false;
  bool _served = false;
};

}  // namespace

void installMenuKeyRequests() {
  static QPointer<MenuKeyRequests> installed;
  if (installed || !qApp) return;
  installed = new MenuKeyRequests(qApp);
  qApp->installEventFilter(installed);
}

}  // namespace zentrel
