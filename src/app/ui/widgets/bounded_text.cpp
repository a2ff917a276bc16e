/*
 * Elides and measures text on a bounded part of it, so that very long values do not make the font
 * metrics work through their whole length.
 */
#include "app/ui/widgets/bounded_text.h"

namespace zentrel::bounded_text {

QString elided(const QFontMetrics& metrics, QStringView text, Qt::TextElideMode mode, int width) {
  if (text.size() <= kLineChars) return metrics.elidedText(oneLine(text), mode, width);
  switch (mode) {
    case Qt::ElideNone: return oneLine(prefix(text));
    case Qt::ElideLeft: {
      // The ellipsis is put in front by hand: the kept end may fit the width, and elidedText would
      // then show no sign of the cut.
      QString part = QString(QChar(kEllipsis));
      part += text.mid(cutAfter(text, text.size() - kLineChars));
      return metrics.elidedText(oneLine(part), mode, width);
    }
    case Qt::ElideMiddle: return metrics.elidedText(oneLine(middle(text)), mode, width);
    case Qt::ElideRight: break;
  }
  return metrics.elidedText(oneLine(prefix(text)), Qt::ElideRight, width);
}

int lineWidth(const QFontMetrics& metrics, QStringView text) {
  return metrics.horizontalAdvance(oneLine(prefix(text)));
}

}  // namespace zentrel::bounded_text
