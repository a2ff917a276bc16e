#pragma once

// The reading direction of single texts: which way a text reads by its own
// letters, and how to keep a path or a text of the other direction in order
// inside a line laid out in either direction.

#include <optional>

#include <QChar>
#include <QString>
#include <QtGlobal>

namespace zentrel {

// The direction of the text's first strong letter (the content of isolates
// and embeddings skipped, as the toolkit reads a paragraph); none for a text
// of digits, punctuation and blanks only.
std::optional<Qt::LayoutDirection> strongDirection(const QString& text);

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

// The flags for a painter's drawText (or a style's drawItemText) that lay
// the text out in its own direction while it keeps the place the flags give
// it for a painter of `painterDirection` (left and right read as the start
// and the end of that direction). A text without strong letters, or flags
// that already force a direction, stay as they are.
int ownDirectionTextFlags(int flags, Qt::LayoutDirection painterDirection, const QString& text);

// A name that came from elsewhere (a server's file or folder name) shown as
// the characters it is made of: the marks that turn or embed the reading
// direction (U+202A-U+202E, U+2066-U+2069, U+200E, U+200F, U+061C), the
// line and paragraph separators and the control characters are shown as
// visible marks ("<U+202E>") instead of acting on the text around them, so
// "\u202Eevil\u202C.kdbx.exe" does not read as "live.kdbx.exe".
QString withVisibleControls(const QString& name);

}  // namespace zentrel
