#include "app/ui/widgets/elided_label.h"

#include "app/ui/widgets/text_direction.h"

#include <algorithm>

#include <QEvent>
#include <QFontMetrics>
#include <QResizeEvent>

namespace zentrel {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), _full(text) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setAlignment(leadingEdge(this) | Qt::AlignVCenter);
  refresh();
}

void ElidedLabel::setFullText(const QString& text) {
  _full = text;
  refresh();
}

QSize ElidedLabel::minimumSizeHint() const { return QSize(0, QLabel::minimumSizeHint().height()); }

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics fm = fontMetrics();
  const QMargins m = contentsMargins();
  return QSize(fm.horizontalAdvance(_full) + m.left() + m.right() + 2 * margin(),
               QLabel::sizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  refresh();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) refresh();
  if (event->type() == QEvent::LayoutDirectionChange) setAlignment(leadingEdge(this) | Qt::AlignVCenter);
}

void ElidedLabel::refresh() {
  if (_refreshing) return;
  _refreshing = true;
  const int available = std::max(0, contentsRect().width() - 2 * margin());
  const QString shown = fontMetrics().elidedText(_full, Qt::ElideRight, available);
  setText(shown);
  setToolTip(shown == _full ? QString() : _full);
  _refreshing = false;
}

}  // namespace zentrel
