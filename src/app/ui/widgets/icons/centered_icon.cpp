#include "app/ui/widgets/icons/centered_icon.h"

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
  p.setFont(glyphFont());
  p.setPen(_color);
  p.drawText(rect(), Qt::AlignCenter, IconFont::text(_icon));
}

}  // namespace zentrel
