/*
 * Runs a widget's text setter once, then leaves its later runs to an event filter that the widget
 * owns.
 */
#include "app/ui/widgets/retranslate.h"

#include <QEvent>
#include <QWidget>

namespace zentrel {
namespace {

class LanguageFollower : public QObject {
 public:
  LanguageFollower(QWidget* widget, std::function<void()> retranslate)
      : QObject(widget), _retranslate(std::move(retranslate)) {
    widget->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LanguageChange && watched == parent()) _retranslate();
    // The event goes on to the widget, whose own handling still runs.
    return false;
  }

 private:
  std::function<void()> _retranslate;
};

}  // namespace

void followLanguage(QWidget* widget, std::function<void()> retranslate) {
  if (!widget || !retranslate) return;
  retranslate();
  new LanguageFollower(widget, std::move(retranslate));
}

}  // namespace zentrel
