#pragma once

// Values and names come from files and mails that others made: a title, a
// group name or a subject may be megabytes long. Laying text out costs time
// in proportion to its length (and in the square of the length of a run
// without a place to break the line), so whatever shows a value on a line
// takes a part of it that is longer than any line can show, and no more,
// before it measures or elides it. What is copied or saved is always the
// whole value; these only shape what is shown.
//
//   label->setText(bounded_text::elided(fontMetrics(), name, Qt::ElideRight, width()));
//   setToolTip(bounded_text::toolTip(name));

#include <QFontMetrics>
#include <QString>
#include <QStringView>

namespace zentrel::bounded_text {

// The characters a line looks at: more than the widest window shows on one
// line in the smallest font.
inline constexpr qsizetype kLineChars = 2000;
// The characters a tool tip shows.
inline constexpr qsizetype kToolTipChars = 1000;

inline constexpr char16_t kEllipsis = 0x2026;

// A place at or before `at` that does not split a character in two (a
// surrogate pair stays whole).
qsizetype cutBefore(QStringView text, qsizetype at);
// A place at or after `at` that does not split a character in two.
qsizetype cutAfter(QStringView text, qsizetype at);

// The start of the text, at most `chars` characters; a text that was cut
// ends in "…".
QString prefix(QStringView text, qsizetype chars = kLineChars);
// The text with its middle left out when it is longer than `chars`: its
// start and its end, joined by "…".
QString middle(QStringView text, qsizetype chars = kLineChars);

// The text as it shows on a line `width` pixels wide, cut by `mode` with
// "…" (QFontMetrics::elidedText on a bounded part of it: a text that was
// cut shows "…" also where the part fits the line).
QString elided(const QFontMetrics& metrics, QStringView text, Qt::TextElideMode mode, int width);
// The width the text would take on one line, measured on a bounded part
// (at least the widest a line can be).
int lineWidth(const QFontMetrics& metrics, QStringView text);

// A tool tip for the text: itself, or its start with "…".
QString toolTip(QStringView text);

}  // namespace zentrel::bounded_text
