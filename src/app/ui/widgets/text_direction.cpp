#include "app/ui/widgets/text_direction.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>

namespace zentrel {
namespace {

// Turns a label's logical left or right alignment into the side of its
// reading direction, when it is first polished and whenever the direction
// changes. What it set is remembered, so an alignment the label's owner sets
// later is read as the new logical one.
class LabelDirection : public QObject {
 public:
  static constexpr const char* kName = "labelDirection";
  explicit LabelDirection(QObject* parent) : QObject(parent) { setObjectName(QString::fromLatin1(kName)); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if ((type == QEvent::Polish || type == QEvent::LayoutDirectionChange) && watched->isWidgetType()) {
      if (auto* label = qobject_cast<QLabel*>(watched)) apply(label);
    }
    return false;
  }

 private:
  static constexpr const char* kLogical = "zentrelLogicalAlignment";
  static constexpr const char* kApplied = "zentrelAppliedAlignment";

  static void apply(QLabel* label) {
    const Qt::Alignment current = label->alignment();
    const QVariant applied = label->property(kApplied);
    const Qt::Alignment logical = applied.isValid() && Qt::Alignment(applied.toInt()) == current
                                      ? Qt::Alignment(label->property(kLogical).toInt())
                                      : current;
    const Qt::Alignment horizontal = logical & Qt::AlignHorizontal_Mask;
    const bool start = horizontal.testFlag(Qt::AlignLeft);
    const bool end = horizontal.testFlag(Qt::AlignRight);
    if (logical.testFlag(Qt::AlignAbsolute) || start == end) return;
    const bool rightToLeft = label->isRightToLeft();
    const Qt::Alignment side = start != rightToLeft ? Qt::AlignLeft : Qt::AlignRight;
    const Qt::Alignment result = (logical & ~Qt::AlignHorizontal_Mask) | Qt::AlignAbsolute | side;
    label->setProperty(kLogical, static_cast<int>(logical));
    label->setProperty(kApplied, static_cast<int>(result));
    if (result != current) label->setAlignment(result);
  }
};

// Sets its widget's direction against the one of the widget's parent.
class AgainstParentDirection : public QObject {
 public:
  explicit AgainstParentDirection(QWidget* widget) : QObject(widget), _widget(widget) {
    apply();
    if (widget->parentWidget()) widget->parentWidget()->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _widget->parentWidget() && event->type() == QEvent::LayoutDirectionChange) apply();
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
  if (widget) new AgainstParentDirection(widget);
}

void alignLabelsByReadingDirection(QApplication* application) {
  if (!application || application->findChild<QObject*>(QString::fromLatin1(LabelDirection::kName),
                                                       Qt::FindDirectChildrenOnly)) {
    return;
  }
  application->installEventFilter(new LabelDirection(application));
}

void popupBelow(QMenu* menu, const QWidget* anchor, int below, QAction* active) {
  if (!menu || !anchor) return;
  QPoint at = anchor->mapToGlobal(QPoint(0, below));
  if (anchor->isRightToLeft()) at.setX(anchor->mapToGlobal(QPoint(anchor->width(), 0)).x() - menu->sizeHint().width());
  menu->popup(at, active);
}

}  // namespace zentrel
