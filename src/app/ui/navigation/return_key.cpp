/*
 * An application-wide event filter turns an unmodified Return or Enter press on a focused, enabled
 * button into a click and consumes the key; other events pass through.
 */
#include "app/ui/navigation/return_key.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

namespace zentrel {

namespace {

class ReturnKeyActivation : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    // Keypad Enter arrives with KeypadModifier set, so that bit is masked out before the test.
    // Auto-repeat is refused so that a held key clicks once.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || key->isAutoRepeat()) return false;
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button || !button->hasFocus() || !button->isEnabled() || !button->isVisible()) return false;
    if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button)) return false;
    // A dialog's push buttons press themselves (auto default).
    if (auto* push = qobject_cast<QPushButton*>(button); push && (push->autoDefault() || push->isDefault())) return false;
    if (auto* tool = qobject_cast<QToolButton*>(button);
        tool && tool->menu() && tool->popupMode() == QToolButton::InstantPopup) {
      // Returns only once the user has closed the menu.
      tool->showMenu();
      return true;
    }
    button->click();
    return true;
  }
};

}  // namespace

void installReturnKeyActivation() {
  // The application owns the filter; the QPointer turns null when it is deleted, so the guard
  // never sees a dangling pointer.
  static QPointer<ReturnKeyActivation> installed;
  if (installed || !qApp) return;
  installed = new ReturnKeyActivation(qApp);
  qApp->installEventFilter(installed);
}

}  // namespace zentrel
