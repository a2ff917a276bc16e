/*
 * Paints a colour, or the palette's button fill when there is none, as a raised dot that gains a
 * ring while it has the keyboard focus, and turns such a colour into text for logs.
 */
#include "app/ui/screens/manage_file/circle_color.h"

#include <QPainter>
#include <QStyleOptionToolButton>

namespace zentrel {

QString colorDebugText(const std::optional<QColor>& color) {
  if (!color) return QStringLiteral("null");
  // Padding to eight digits keeps a low alpha readable: a fully transparent red gives 0x00FF0000,
  // not 0xFF0000.
  return QStringLiteral("0x") + QString::number(color->rgba(), 16).rightJustified(8, QLatin1Char('0')).toUpper();
}

CircleColor::CircleColor(std::optional<QColor> color, QWidget* parent) : QToolButton(parent), _color(std::move(color)) {
  setObjectName(QStringLiteral("circleColor"));
  setAutoRaise(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void CircleColor::setColor(std::optional<QColor> color) {
  if (_color == color) return;
  _color = std::move(color);
  update();
}

QColor CircleColor::fillColor() const { return _color ? *_color : palette().color(QPalette::Button); }

void CircleColor::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The 8 px held back leave 4 px on each side for the shadow and the focus ring: at 32 x 32 the
  // dot is 24 px wide and the ring ends 3.25 px outside it.
  const int d = std::min(width(), height()) - 8;
  QRectF circle((width() - d) / 2.0, (height() - d) / 2.0, d, d);
  // The raised look: a soft shadow just below the dot.
  QColor shadow = palette().color(QPalette::Shadow);
  shadow.setAlpha(70);
  p.setPen(Qt::NoPen);
  p.setBrush(shadow);
  p.drawEllipse(circle.translated(0, 1.5));
  p.setBrush(fillColor());
  p.setPen(QPen(palette().color(QPalette::Mid), 0.5));
  p.drawEllipse(circle);
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
    p.drawEllipse(circle.adjusted(-2.5, -2.5, 2.5, 2.5));
  }
}

}  // namespace zentrel
