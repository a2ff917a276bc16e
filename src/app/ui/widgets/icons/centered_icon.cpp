#include "app/ui/widgets/icons/centered_icon.h"

#include <QFontMetricsF>
#include <QPainter>

namespace zentrel {

CenteredIcon::CenteredIcon(IconGlyph icon, QColor color, int size, QWidget* parent)
    : QWidget(parent), _icon(icon), _color(std::move(color)), _size(size) {
  IconFont::loadFonts();
  setFixedSize(size, size);
}

void CenteredIcon::setIcon(IconGlyph icon, QColor color) {
  _icon = icon;
  _color = std::move(color);
  update();
}

QFont CenteredIcon::glyphFont() const { return IconFont::font(_icon.style, _size); }

QSize CenteredIcon::sizeHint() const { return {_size, _size}; }

void CenteredIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QFont font = glyphFont();
  p.setFont(font);
  p.setPen(_color);
  // The glyph's own outline is centred, not its line box (whose ascent and
  // descent would push the glyph off the middle).
  const QString text = IconFont::text(_icon);
  const QRectF box = QFontMetricsF(font).tightBoundingRect(text);
  if (box.isEmpty()) {
    p.drawText(rect(), Qt::AlignCenter, text);
    return;
  }
  p.drawText(QRectF(rect()).center() - box.center(), text);
}

}  // namespace zentrel
