#pragma once

// What a mail body may ask of the text layout. Anyone who knows a mailbox
// address can send a mail, so a body is shaped before it is shown so that
// laying it out takes time in proportion to its size:
// - a run of text without a place to break the line (one long "word") gets
//   a zero-width break opportunity every few characters once it is longer
//   than any ordinary word or address; the layout of an unbreakable run
//   costs time in the square of its length;
// - elements nested deeper than a fixed depth lose their tags (their text
//   stays, flat, at that depth); reading nested markup costs time in the
//   square of its depth;
// - images beyond a fixed count are left out; reading images costs time
//   in the square of their count;
// - tables are laid out as a whole, each level of nesting about doubling
//   the work for what is in it: once the tables of a body have asked for
//   a fixed amount of that work, the open tables end there and the rest of
//   the body shows its tables' cells as lines;
// - a paragraph of more characters than a fixed count is cut into
//   paragraphs of that size that follow on without a gap; a paragraph is
//   laid out in one piece, the document paragraph by paragraph.
// Ordinary mails look exactly as they did. Copying from the view gives
// the text without the added breaks and cuts (copiedText).
//
//   const QString html = cloud_mail::boundHtml(body);
//   document.setHtml(html);
//   cloud_mail::splitLongBlocks(document);

#include <atomic>

#include <QString>
#include <QStringView>

class QTextBlock;
class QTextCursor;
class QTextDocument;

namespace zentrel::cloud_mail {

// Longer runs of text without a break get one...
inline constexpr qsizetype kLongRunChars = 1024;
// ...every this many characters.
inline constexpr qsizetype kRunBreakEvery = 8;
// Elements nested deeper than this are flattened.
inline constexpr int kMaxNesting = 100;
// Images beyond this many are left out.
inline constexpr int kMaxImages = 500;
// The work the tables of a body may ask for, in characters laid out once
// (a character other than white space in a table nested n deep counts
// 2^(n-1), a table or a cell a little more than a line); about half a
// second of layout.
inline constexpr qint64 kMaxTableWork = 1'000'000;
// Paragraphs of more characters than this are cut.
inline constexpr qsizetype kMaxBlockChars = 64 * 1024;

// The break added to long runs.
inline constexpr char16_t kAddedBreak = 0x200B;  // ZERO WIDTH SPACE

// The HTML with long runs of text broken, deep nesting flattened, images
// beyond the count left out and tables beyond their work shown as lines,
// written anew in a plain form that reads the same way everywhere: an
// element that a later start tag ends by the reader's rules (a paragraph
// by the next, a cell by the next) is ended by its own end tag first,
// attributes are quoted, void elements are closed ("<br />");
// comments, scripts and tags without an element name are left out (what
// is left out shows nothing in the view either). A prefix of the HTML
// gives a prefix of the whole result. Returns early (with what was done)
// once `cancelled` is set.
QString boundHtml(QStringView html, const std::atomic_bool* cancelled = nullptr);

// Cuts the paragraphs of more than kMaxBlockChars characters, at white
// space or an added break where there is one near the cut. Returns early
// once `cancelled` is set.
void splitLongBlocks(QTextDocument& document, const std::atomic_bool* cancelled = nullptr);

// True for a paragraph that continues the one before it (made by a cut).
bool continuesPreviousBlock(const QTextBlock& block);

// The selected text as the user copies it: without the added breaks, and
// cut paragraphs joined again.
QString copiedText(const QTextCursor& selection);

}  // namespace zentrel::cloud_mail
