#pragma once

// The reading direction of single texts: which way a text reads by its own
// letters, and how to keep a path or a text of the other direction in order
// inside a line laid out in either direction.

#include <optional>

#include <QChar>
#include <QString>
#include <QtGlobal>

#include "app/utils/bounded_text.h"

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

// Whether the text holds a letter or a number that reads right to left.
bool holdsRightToLeft(const QString& text);

// A name from elsewhere (a file's, a database's, a server's) inside a
// sentence: its marks visible and, where it holds right-to-left letters,
// read in its own direction as one piece, so that it neither turns the
// quotes and words around it nor the order of the names beside it
// ("\"א 2\", \"ב\"" keeps its order). A name of left-to-right letters, digits
// and signs is left as it is. A long name shows its start (a sentence holds
// a few lines of it, never megabytes).
inline QString isolatedName(const QString& name) {
  const QString shown = bounded_text::name(name, bounded_text::kSentenceChars);
  return holdsRightToLeft(shown) ? ownDirectionText(shown) : shown;
}

// A path or an address from elsewhere inside a sentence: its marks visible
// and, where it holds right-to-left letters, kept left to right
// ("/Work/דוד.kdbx" keeps its slashes in place). A long path shows its start
// and its end.
inline QString isolatedPath(const QString& path) {
  const QString shown = bounded_text::path(path, bounded_text::kSentenceChars);
  return holdsRightToLeft(shown) ? leftToRightText(shown) : shown;
}

}  // namespace zentrel
