#pragma once

// What a view measures of a value from a file: the cuts of
// app/utils/bounded_text.h (a bounded part of every text, names on one
// line) and, here, the text as it shows on a line of a given width.
//
//   label->setText(bounded_text::elided(fontMetrics(), name, Qt::ElideRight, width()));
//   setToolTip(bounded_text::toolTip(name));

#include <QFontMetrics>
#include <QString>
#include <QStringView>

#include "app/utils/bounded_text.h"

namespace zentrel::bounded_text {

// The text as it shows on a line `width` pixels wide, on one line (oneLine)
// and cut by `mode` with "…" (QFontMetrics::elidedText on a bounded part of
// it: a text that was cut shows "…" also where the part fits the line).
QString elided(const QFontMetrics& metrics, QStringView text, Qt::TextElideMode mode, int width);
// The width the text would take on one line, measured on a bounded part
// (at least the widest a line can be).
int lineWidth(const QFontMetrics& metrics, QStringView text);

}  // namespace zentrel::bounded_text
