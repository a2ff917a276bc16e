/*
 * Shortens texts for display and replaces what would break the line or turn its direction. The
 * cutting functions work on UTF-16 units and keep surrogate pairs whole; name, path and menuText
 * build on them. They cut first and replace afterwards, so the work depends on the limit and not
 * on the length of the input.
 */
#include "app/utils/bounded_text.h"

#include "app/utils/bidi_text.h"

namespace zentrel::bounded_text {

qsizetype cutBefore(QStringView text, qsizetype at) {
  if (at <= 0) return 0;
  if (at >= text.size()) return text.size();
  // With "a" and an emoji of two units, a cut at 2 falls inside the pair: this gives 1, cutAfter
  // gives 3.
  if (text[at - 1].isHighSurrogate() && text[at].isLowSurrogate()) return at - 1;
  return at;
}

qsizetype cutAfter(QStringView text, qsizetype at) {
  if (at <= 0) return 0;
  if (at >= text.size()) return text.size();
  if (text[at - 1].isHighSurrogate() && text[at].isLowSurrogate()) return at + 1;
  return at;
}

QString prefix(QStringView text, qsizetype chars) {
  if (text.size() <= chars) return text.toString();
  // The ellipsis is added on top of `chars` units of text.
  QString out = text.left(cutBefore(text, chars)).toString();
  out += QChar(kEllipsis);
  return out;
}

QString middle(QStringView text, qsizetype chars) {
  if (text.size() <= chars) return text.toString();
  // An odd limit rounds down: "abcdefgh" with 5 becomes "ab…gh". A pair at either cut is left out
  // whole, so neither side exceeds its half.
  const qsizetype half = chars / 2;
  QString out = text.left(cutBefore(text, half)).toString();
  out += QChar(kEllipsis);
  out += text.mid(cutAfter(text, text.size() - half));
  return out;
}

bool breaksLine(QChar c) {
  switch (c.unicode()) {
    case u'\n':
    case u'\r':
    case 0x000B:
    case 0x000C:
    case 0x0085:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

QString oneLine(QStringView text) {
  qsizetype first = 0;
  while (first < text.size() && !breaksLine(text[first])) ++first;
  if (first == text.size()) return text.toString();
  QString out;
  out.reserve(text.size());
  out.append(text.left(first));
  for (qsizetype i = first; i < text.size(); ++i) {
    const QChar c = text[i];
    // A CR right before an LF adds nothing and the LF adds the blank, so "a\r\nb" becomes "a b".
    if (!breaksLine(c)) {
      out += c;
    } else if (!(c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')) {
      out += QLatin1Char(' ');
    }
  }
  return out;
}

// Marking after the cut keeps a mark like "<U+202E>" in one piece, though the result can then be
// longer than `chars`.
QString name(QStringView text, qsizetype chars) { return withVisibleControls(prefix(text, chars)); }

QString path(QStringView text, qsizetype chars) { return withVisibleControls(middle(text, chars)); }

QString menuText(QStringView text) {
  // Doubled last, so the cut cannot split an "&&" and leave a single one.
  return name(text, kMenuChars).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString toolTip(QStringView text) { return prefix(text, kToolTipChars); }

}  // namespace zentrel::bounded_text
