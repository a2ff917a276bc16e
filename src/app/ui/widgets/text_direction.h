#pragma once

// Where texts start in the window's reading direction. A label aligns its
// text by the text's own direction, so a Latin name or a number in an Arabic
// window would start at the left; these give the edges of the widget's
// direction instead.

#include <QChar>
#include <QString>
#include <QWidget>

class QAction;
class QApplication;
class QLabel;
class QMenu;

namespace zentrel {

// The start of the reading direction: left, right in right-to-left languages.
inline Qt::Alignment leadingEdge(const QWidget* widget) {
  return Qt::AlignAbsolute | (widget && widget->isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft);
}
// The end of the reading direction.
inline Qt::Alignment trailingEdge(const QWidget* widget) {
  return Qt::AlignAbsolute | (widget && widget->isRightToLeft() ? Qt::AlignLeft : Qt::AlignRight);
}
// Gives every label of the application the meaning a left or right
// alignment has in the toolkit (the start or the end of the reading
// direction), whatever the language of its text: right to left an English
// text in a label aligned left starts at the right. Labels aligned with
// Qt::AlignAbsolute keep their sides. Installed once; later calls do nothing.
void alignLabelsByReadingDirection(QApplication* application);

// Lays the widget out against the reading direction of its parent, and keeps
// it so when that direction changes: a check box whose box stands at the end
// of its row in either direction, its text read in its own direction.
void keepAgainstReadingDirection(QWidget* widget);

// Opens the menu `below` px under the top of the anchor, lined up with the
// anchor's leading edge: its left edge left to right, its right edge right
// to left.
void popupBelow(QMenu* menu, const QWidget* anchor, int below, QAction* active = nullptr);

// A path or an address kept left to right inside text of either direction
// ("/tmp/a/b.kdbx" never turns into "tmp/a/b.kdbx/").
inline QString leftToRightText(const QString& text) {
  if (text.isEmpty()) return text;
  return QChar(0x2066) + text + QChar(0x2069);
}

// A text that reads in its own direction inside text of either direction:
// an English question keeps its "?" at its end in a right-to-left window.
inline QString ownDirectionText(const QString& text) {
  if (text.isEmpty()) return text;
  return QChar(0x2068) + text + QChar(0x2069);
}

}  // namespace zentrel
