#include "app/utils/bidi_text.h"

#include <algorithm>

namespace zentrel {

std::optional<Qt::LayoutDirection> strongDirection(const QString& text) {
  // Isolates (U+2066..U+2068 up to U+2069) and embeddings or overrides
  // (U+202A..U+202E up to U+202C) hide their content from the paragraph.
  int isolated = 0;
  int embedded = 0;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (u >= 0x2066 && u <= 0x2068) {
      ++isolated;
      continue;
    }
    if (u == 0x2069) {
      if (isolated > 0) --isolated;
      continue;
    }
    if (u == 0x202A || u == 0x202B || u == 0x202D || u == 0x202E) {
      ++embedded;
      continue;
    }
    if (u == 0x202C) {
      if (embedded > 0) --embedded;
      continue;
    }
    if (isolated > 0 || embedded > 0) continue;
    switch (c.direction()) {
      case QChar::DirL: return Qt::LeftToRight;
      case QChar::DirR:
      case QChar::DirAL: return Qt::RightToLeft;
      default: break;
    }
  }
  return std::nullopt;
}

int ownDirectionTextFlags(int flags, Qt::LayoutDirection painterDirection, const QString& text) {
  if (flags & (Qt::TextForceLeftToRight | Qt::TextForceRightToLeft)) return flags;
  const std::optional<Qt::LayoutDirection> own = strongDirection(text);
  if (!own || *own == painterDirection) return flags;
  // The side first, read in the painter's direction; then the text's own
  // direction, which would otherwise turn the side round as well.
  int horizontal = flags & Qt::AlignHorizontal_Mask;
  if (!(horizontal & (Qt::AlignRight | Qt::AlignHCenter | Qt::AlignJustify))) horizontal |= Qt::AlignLeft;
  if (!(flags & Qt::AlignAbsolute) && (horizontal & (Qt::AlignLeft | Qt::AlignRight)) &&
      painterDirection == Qt::RightToLeft) {
    horizontal ^= (Qt::AlignLeft | Qt::AlignRight);
  }
  const int rest = flags & ~(Qt::AlignHorizontal_Mask | Qt::AlignAbsolute);
  return rest | horizontal | Qt::AlignAbsolute |
         (*own == Qt::LeftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft);
}

namespace {

// The characters that act on the text around them without a glyph of their
// own: a name shows them as marks.
bool actsWithoutAGlyph(char16_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

QString withVisibleControls(const QString& name) {
  if (std::none_of(name.cbegin(), name.cend(), [](QChar c) { return actsWithoutAGlyph(c.unicode()); })) return name;
  QString out;
  out.reserve(name.size() + 16);
  for (const QChar c : name) {
    if (actsWithoutAGlyph(c.unicode())) {
      out += QStringLiteral("<U+") + QString::number(c.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0')) +
             QLatin1Char('>');
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zentrel
