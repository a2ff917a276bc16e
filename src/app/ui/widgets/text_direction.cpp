/*
 * Turns a widget against its parent's direction through an event filter object, and passes label
 * and painter texts through the bidi_text helpers before they are shown.
 */
#include "app/ui/widgets/text_direction.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPainter>

namespace zentrel {
namespace {

// Sets its widget's direction against the one of the widget's parent.
class AgainstParentDirection : public QObject {
 public:
  explicit AgainstParentDirection(QWidget* widget) : QObject(widget), _widget(widget) {
    apply();
    // The filter goes on the parent the widget has now, so the widget needs its parent before this
    // runs. Without one, the direction is set once, from the application's.
    if (widget->parentWidget()) widget->parentWidget()->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _widget->parentWidget() && event->type() == QEvent::LayoutDirectionChange) apply();
    // False lets the parent still handle the change itself.
    return false;
  }

 private:
  void apply() {
    const QWidget* parent = _widget->parentWidget();
    const bool rightToLeft = parent ? parent->isRightToLeft() : QApplication::isRightToLeft();
    _widget->setLayoutDirection(rightToLeft ? Qt::LeftToRight : Qt::RightToLeft);
  }

  QWidget* _widget;
};

}  // namespace

void keepAgainstReadingDirection(QWidget* widget) {
  // The widget owns the object as its QObject parent, which deletes it.
  if (widget) new AgainstParentDirection(widget);
}

void drawOwnDirectionText(QPainter* painter, const QRect& rect, int flags, const QString& text) {
  if (!painter || text.isEmpty()) return;
  painter->drawText(rect, ownDirectionTextFlags(flags, painter->layoutDirection(), text), text);
}

void setPathText(QLabel* label, const QString& path) {
  if (label) label->setText(leftToRightText(path));
}

}  // namespace zentrel
