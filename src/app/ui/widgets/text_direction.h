#pragma once

// Where texts start in the window's reading direction. A label aligns its
// text by the text's own direction, so a Latin name or a number in an Arabic
// window would start at the left; these give the edges of the widget's
// direction instead.

#include <QString>
#include <QWidget>

#include "app/gen_l10n/reading_direction.h"
#include "app/utils/bidi_text.h"

class QLabel;
class QPainter;

namespace zentrel {

// The start of the reading direction: left, right in right-to-left languages.
inline Qt::Alignment leadingEdge(const QWidget* widget) {
  return Qt::AlignAbsolute | (widget && widget->isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft);
}
// The end of the reading direction.
inline Qt::Alignment trailingEdge(const QWidget* widget) {
  return Qt::AlignAbsolute | (widget && widget->isRightToLeft() ? Qt::AlignLeft : Qt::AlignRight);
}
// Lays the widget out against the reading direction of its parent, and keeps
// it so when that direction changes: a check box whose box stands at the end
// of its row in either direction, its text read in its own direction.
void keepAgainstReadingDirection(QWidget* widget);

// Draws a text the way a label does: in the direction of its own letters
// (a Latin name keeps its "." at its end right to left), placed by `flags`
// read in the painter's direction. Item delegates and painted widgets use it
// for every text they draw.
void drawOwnDirectionText(QPainter* painter, const QRect& rect, int flags, const QString& text);

// Shows a path or an address in the label: always left to right, whatever
// letters its parts have ("/Work/דוד.kdbx" keeps its slashes in place).
void setPathText(QLabel* label, const QString& path);

}  // namespace zentrel
