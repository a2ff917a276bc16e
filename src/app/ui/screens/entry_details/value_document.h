#pragma once

// A value in a text document, character for character. A QTextDocument keeps
// no kind of line break: LF, CR, CR LF, U+2029 and U+FDD0/U+FDD1 all become
// one paragraph separator; every other character is held as it is (its plain
// text form then maps no-break spaces to spaces and line separators to line
// feeds, which is why a value is never read back from it). These say where a
// value's characters lie in the document that shows it, so that an edit of
// the document can be applied to the value and nothing else of it changes.

#include <QString>
#include <QStringView>

namespace zentrel::value_document {

// What a document holds after it was given `value` as plain text (the
// characters of QTextDocument::toRawText).
QString documentForm(QStringView value);

// The offset in `value` of the character at `position` of its document form
// (a CR LF pair is one character there); the value's size at or past its end.
qsizetype valueOffset(QStringView value, qsizetype position);

// Text that the document got without the value's own characters for it (a
// key that breaks the line, an undo): each paragraph or line separator is a
// line feed.
QString typedForm(QStringView document);

}  // namespace zentrel::value_document
