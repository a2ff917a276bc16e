#pragma once

// Where texts start in the window's reading direction. A label aligns its
// text by the text's own direction, so a Latin name or a number in an Arabic
// window would start at the left; these give the edges of the widget's
// direction instead.

#include <QChar>
#include <QString>
#include <QWidget>

namespace zentrel {

// The start of the reading direction: left, right in right-to-left languages.
inline Qt::Alignment leadingEdge(const QWidget* widget) {
  return Qt::AlignAbsolute | (widget && widget->isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft);
}
// The end of the reading direction.
inline Qt::Alignment trailingEdge(const QWidget* widget) {
  return Qt::AlignAbsolute | (widget && widget->isRightToLeft() ? Qt::AlignLeft : Qt::AlignRight);
}
// A path or an address kept left to right inside text of either direction
// ("/tmp/a/b.kdbx" never turns into "tmp/a/b.kdbx/").
inline QString leftToRightText(const QString& text) {
  if (text.isEmpty()) return text;
  return QChar(0x2066) + text + QChar(0x2069);
}

}  // namespace zentrel
