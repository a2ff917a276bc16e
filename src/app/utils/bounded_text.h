#pragma once

// Values and names come from files and mails that others made: a title, a
// database or group name or a subject may be megabytes long. Laying text out
// costs time in proportion to its length (and in the square of the length
// of a run without a place to break the line), so whatever shows a value
// takes a part of it that is longer than it can show, and no more, before
// it measures, elides, stores or hands it on. What is copied or saved is
// always the whole value; these only shape what is shown.
//
// This is the part without fonts, for every layer (a recent-file record
// keeps the name it shows); ui/widgets/bounded_text.h adds what measures.
//
//   row->setText(bounded_text::name(source->displayName()));
//   QStringLiteral("Delete \"") + isolatedName(name) + ...   (bounded itself)

#include <QString>
#include <QStringView>

namespace zentrel::bounded_text {

// The characters a line looks at: more than the widest window shows on one
// line in the smallest font.
inline constexpr qsizetype kLineChars = 2000;
// The characters a tool tip shows.
inline constexpr qsizetype kToolTipChars = 1000;
// The characters of a name inside a sentence (a dialog, a banner): a few
// lines of it.
inline constexpr qsizetype kSentenceChars = 200;
// The characters of a name in a menu entry (a menu is as wide as its widest
// entry).
inline constexpr qsizetype kMenuChars = 64;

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

// Whether the character ends a line where it stands (a line feed, carriage
// return, vertical tab, form feed, next line, line or paragraph separator).
bool breaksLine(QChar c);
// The text on one line: each line break (a CR LF pair counts as one) stands
// as a blank, so that a name of two lines reads as one line that is cut
// where the line ends, never as two lines clipped to the height of one.
QString oneLine(QStringView text);

// A name or a one-line value from a file as a line shows it: its start (at
// most `chars` characters, "…" when cut) on one line, with the marks that
// turn the reading direction or break the line shown as marks
// (withVisibleControls).
QString name(QStringView text, qsizetype chars = kLineChars);
// A path or an address as a line shows it: its start and its end (the file
// name) when it is long, its marks shown as marks.
QString path(QStringView text, qsizetype chars = kLineChars);

// A name as the text of a menu's action: name() of at most kMenuChars
// characters, its "&" no shortcut mark.
QString menuText(QStringView text);

// A tool tip for the text: itself, or its start with "…".
QString toolTip(QStringView text);

}  // namespace zentrel::bounded_text
