#include "app/ui/widgets/bounded_text.h"

namespace zentrel::bounded_text {

qsizetype cutBefore(QStringView text, qsizetype at) {
  if (at <= 0) return 0;
  if (at >= text.size()) return text.size();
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
  QString out = text.left(cutBefore(text, chars)).toString();
  out += QChar(kEllipsis);
  return out;
}

QString middle(QStringView text, qsizetype chars) {
  if (text.size() <= chars) return text.toString();
  const qsizetype half = chars / 2;
  QString out = text.left(cutBefore(text, half)).toString();
  out += QChar(kEllipsis);
  out += text.mid(cutAfter(text, text.size() - half));
  return out;
}

QString elided(const QFontMetrics& metrics, QStringView text, Qt::TextElideMode mode, int width) {
  if (text.size() <= kLineChars) return metrics.elidedText(text.toString(), mode, width);
  switch (mode) {
    case Qt::ElideNone: return prefix(text);
    case Qt::ElideLeft: {
      QString part = QString(QChar(kEllipsis));
      part += text.mid(cutAfter(text, text.size() - kLineChars));
      return metrics.elidedText(part, mode, width);
    }
    case Qt::ElideMiddle: return metrics.elidedText(middle(text), mode, width);
    case Qt::ElideRight: break;
  }
  return metrics.elidedText(prefix(text), Qt::ElideRight, width);
}

int lineWidth(const QFontMetrics& metrics, QStringView text) { return metrics.horizontalAdvance(prefix(text)); }

QString toolTip(QStringView text) { return prefix(text, kToolTipChars); }

}  // namespace zentrel::bounded_text
