/*
 * Clips a content widget to a box whose fixed height is animated between 0 and the content's
 * height. setContentHidden and layout changes seen by the event filter lead to animateTo, which
 * either jumps or starts the animation; its value signal then writes _height and resizes the box.
 * _height is the height shown now, so a new animation continues from wherever the last one stood.
 */
#include "app/ui/widgets/slide_hide_widget.h"

#include <QEvent>
#include <QResizeEvent>
#include <QVariantAnimation>

#include "app/ui/widgets/animation.h"

namespace zentrel {

SlideHideWidget::SlideHideWidget(QWidget* content, bool hidden, QWidget* parent)
    : QWidget(parent), _content(content), _hidden(hidden), _animation(new QVariantAnimation(this)) {
  _content->setParent(this);
  _content->installEventFilter(this);
  _content->move(0, 0);
  _height = targetHeight();
  _content->setVisible(_height > 0);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFixedHeight(_height);
  connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    _height = v.toInt();
    setFixedHeight(_height);
    // While collapsing, the content stays visible until the height reaches 0.
    _content->setVisible(_height > 0 || !_hidden);
  });
  connect(_animation, &QVariantAnimation::finished, this, [this]() {
    _content->setVisible(!_hidden);
  });
}

int SlideHideWidget::targetHeight() const {
  if (_hidden) return 0;
  // The larger of the two hints wins: a hint of 40 with a minimum of 50 gives 50.
  return _content->sizeHint().expandedTo(_content->minimumSizeHint()).height();
}

void SlideHideWidget::setContentHidden(bool hidden) {
  if (_hidden == hidden) return;
  _hidden = hidden;
  // Shown before the animation starts, so it can be seen while the box grows.
  if (!hidden) _content->setVisible(true);
  animateTo(targetHeight());
}

void SlideHideWidget::animateTo(int height) {
  _animation->stop();
  const int duration = Animations::duration(kDurationMs);
  // With animations off or nothing to travel, the end state is set directly, because no signal
  // would do it.
  if (duration <= 0 || height == _height) {
    _height = height;
    setFixedHeight(_height);
    _content->setVisible(!_hidden);
    return;
  }
  _animation->setDuration(duration);
  // Reopening a box of 100 that had shrunk to 60 runs from 60 to 100.
  _animation->setStartValue(_height);
  _animation->setEndValue(height);
  _animation->start();
}

QSize SlideHideWidget::sizeHint() const { return QSize(_content->sizeHint().width(), _height); }
QSize SlideHideWidget::minimumSizeHint() const { return QSize(_content->minimumSizeHint().width(), _height); }

bool SlideHideWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _content && event->type() == QEvent::LayoutRequest && !_hidden) {
    const int target = targetHeight();
    // Requests during a running animation are ignored, so the animation is not restarted by them.
    if (target != _height && _animation->state() != QAbstractAnimation::Running) animateTo(target);
  }
  return QWidget::eventFilter(watched, event);
}

void SlideHideWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The content keeps its full height and is cut by this box.
  _content->setGeometry(0, 0, width(), std::max(targetHeight(), _content->sizeHint().height()));
}

}  // namespace zentrel
