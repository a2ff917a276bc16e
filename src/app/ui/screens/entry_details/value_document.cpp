/*
 * Converts between a value and the text of the document showing it; documentForm and valueOffset
 * must count CR LF alike, as one position.
 */
#include "app/ui/screens/entry_details/value_document.h"

namespace zentrel::value_document {

namespace {

constexpr char16_t kParagraph = 0x2029;
constexpr char16_t kLine = 0x2028;

// Characters that the document turns into a paragraph separator.
bool breaksBlock(char16_t c) { return c == u'\n' || c == u'\r' || c == kParagraph || c == 0xFDD0 || c == 0xFDD1; }

}  // namespace

QString documentForm(QStringView value) {
  QString out;
  out.reserve(value.size());
  for (qsizetype i = 0; i < value.size(); ++i) {
    const char16_t c = value[i].unicode();
    // Skips the LF of a pair; `c` still holds the CR, so one separator is written.
    if (c == u'\r' && i + 1 < value.size() && value[i + 1] == u'\n') ++i;
    out.append(breaksBlock(c) ? QChar(kParagraph) : QChar(c));
  }
  return out;
}

qsizetype valueOffset(QStringView value, qsizetype position) {
  qsizetype i = 0;
  for (qsizetype p = 0; p < position && i < value.size(); ++p) {
    // In "a\r\nb", position 2 gives offset 3: one for "a", two for the pair.
    i += value[i] == u'\r' && i + 1 < value.size() && value[i + 1] == u'\n' ? 2 : 1;
  }
  return i;
}

QString typedForm(QStringView document) {
  QString out = document.toString();
  for (QChar& c : out) {
    if (c == QChar(kParagraph) || c == QChar(kLine)) c = QLatin1Char('\n');
  }
  return out;
}

}  // namespace zentrel::value_document
