#include "app/ui/navigation/closed_window_keys.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

#include "base/logging.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("navigator");
  return l;
}

bool isKey(QEvent::Type type) {
  switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
      return true;
    default:
      return false;
  }
}

// A window that was shown and is hidden now (closed, or waiting for its
// deletion); one never shown yet is not closed.
bool isClosed(const QWidget* window) {
  return window->isHidden() && window->testAttribute(Qt::WA_WState_ExplicitShowHide);
}

class ClosedWindowKeyDrop : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!isKey(event->type()) || !watched->isWidgetType()) return false;
    const QWidget* window = static_cast<QWidget*>(watched)->window();
    if (!isClosed(window)) return false;
    if (event->type() == QEvent::KeyPress) {
      logger().fine(QStringLiteral("A key typed into the closed window ") + window->objectName() +
                    QStringLiteral(" goes nowhere."));
    }
    event->accept();
    return true;
  }
};

}  // namespace

void installClosedWindowKeyDrop() {
  static QPointer<ClosedWindowKeyDrop> installed;
  if (installed || !qApp) return;
  installed = new ClosedWindowKeyDrop(qApp);
  qApp->installEventFilter(installed);
}

}  // namespace zentrel
