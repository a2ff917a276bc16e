#pragma once

// One icon glyph centred in a square of its size, drawn in its own icon font
// so that the surrounding text style never changes its size.

#include <QColor>
#include <QWidget>

#include "app/ui/widgets/icon_font.h"

namespace zentrel {

class CenteredIcon : public QWidget {
  Q_OBJECT
 public:
  CenteredIcon(IconGlyph icon, QColor color, int size, QWidget* parent = nullptr);

  IconGlyph icon() const { return _icon; }
  void setIcon(IconGlyph icon, QColor color);
  const QColor& color() const { return _color; }
  int iconSize() const { return _size; }
  // The font the glyph is drawn with (never the widget's own font).
  QFont glyphFont() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  IconGlyph _icon;
  QColor _color;
  int _size;
};

}  // namespace zentrel
