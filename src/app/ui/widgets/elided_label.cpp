/*
 * Cuts text to the room a label has, in two ways. The one-line label keeps the whole text apart
 * and hands QLabel a cut copy, renewed by refresh() whenever text, mode, width or font changes, so
 * text() there is only what shows. The label of several lines leaves the whole text in QLabel and
 * stores no layout: painting, height and tool tip each lay it out afresh through linesFor(), which
 * keeps them in agreement at a given width.
 */
#include "app/ui/widgets/elided_label.h"

#include "app/ui/widgets/bounded_text.h"
#include "app/ui/widgets/text_direction.h"

#include <algorithm>

#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QTextLayout>
#include <QToolTip>

namespace zentrel {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), _full(text) {
  setTextFormat(Qt::PlainText);
  // Ignored makes a layout disregard the width in sizeHint(), so a long text can't push its
  // neighbours aside.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setAlignment(leadingEdge(this) | Qt::AlignVCenter);
  refresh();
}

void ElidedLabel::setFullText(const QString& text) {
  _full = text;
  refresh();
  // The hint is measured on the full text, so layouts must hear of a change even when the cut text
  // comes out the same.
  updateGeometry();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
  _mode = mode;
  refresh();
}

void ElidedLabel::setToolTipAlways(bool always) {
  _toolTipAlways = always;
  refresh();
}

QSize ElidedLabel::minimumSizeHint() const { return QSize(0, QLabel::minimumSizeHint().height()); }

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics fm = fontMetrics();
  const QMargins m = contentsMargins();
  // Measures the full text, not the cut copy in QLabel; otherwise a label once cut would go on
  // asking for its narrow width.
  return QSize(bounded_text::lineWidth(fm, _full) + m.left() + m.right() + 2 * margin(), QLabel::sizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  refresh();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) refresh();
  if (event->type() == QEvent::LayoutDirectionChange) setAlignment(leadingEdge(this) | Qt::AlignVCenter);
}

void ElidedLabel::refresh() {
  // Setting the text or tool tip can send events back into this label, and the flag stops such a
  // nested call.
  if (_refreshing) return;
  _refreshing = true;
  const int available = std::max(0, contentsRect().width() - 2 * margin());
  const QString shown = bounded_text::elided(fontMetrics(), _full, _mode, available);
  setText(shown);
  setToolTip(shown == _full && !_toolTipAlways ? QString() : bounded_text::toolTip(_full));
  _refreshing = false;
}

// --- a few lines ---------------------------------------------------------------------

ElidedLinesLabel::ElidedLinesLabel(int maxLines, const QString& text, QWidget* parent)
    : QLabel(text, parent), _maxLines(std::max(1, maxLines)) {
  setTextFormat(Qt::PlainText);
  // Word wrap keeps the label's height following its width.
  setWordWrap(true);
  // This replaces the whole policy, including what word wrap set, so height-for-width has to be
  // switched on again or layouts won't ask heightForWidth().
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The horizontal space around the text, not the width of the text itself: widget width less this
// is what linesFor() expects.
int ElidedLinesLabel::textWidth() const {
  const QMargins m = contentsMargins();
  return m.left() + m.right() + 2 * margin();
}

ElidedLinesLabel::Lines ElidedLinesLabel::linesFor(int width) const {
  Lines out;
  const QString& full = text();
  if (full.isEmpty()) return out;
  const QFontMetrics fm = fontMetrics();
  width = std::max(1, width);
  // More than the lines can show, and no more.
  const qsizetype most = _maxLines * bounded_text::kLineChars;
  QString part = full.size() > most ? full.left(bounded_text::cutBefore(full, most)) : full;
  out.cut = part.size() < full.size();
  // QTextLayout breaks at line separators, not at "\n". The swap is one character for one, so line
  // positions still index into part.
  part.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(part, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  qsizetype lastStart = 0;
  for (int n = 0; n < _maxLines; ++n) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    lastStart = line.textStart();
    QString shown = part.mid(line.textStart(), line.textLength());
    while (shown.endsWith(QChar::LineSeparator)) shown.chop(1);
    out.lines << shown;
  }
  // One line beyond the limit is tried only to learn whether text is left over. With two lines,
  // "a\nb\nc" gives "a" and "b", a third line is valid, and the last becomes "b…".
  const QTextLine more = layout.createLine();
  layout.endLayout();
  if (more.isValid() || out.cut) {
    // The last line shows what is left of the part, cut with "…".
    QString rest = part.mid(lastStart);
    // Text after the next break belongs to a line that isn't shown, so it must not be pulled up
    // into this one.
    if (const qsizetype br = rest.indexOf(QChar::LineSeparator); br >= 0) rest.truncate(br);
    rest += QChar(bounded_text::kEllipsis);
    out.lines.back() = fm.elidedText(rest, Qt::ElideRight, width);
    out.cut = true;
  }
  return out;
}

QStringList ElidedLinesLabel::shownLines() const { return linesFor(contentsRect().width() - 2 * margin()).lines; }

int ElidedLinesLabel::heightForWidth(int width) const {
  // An empty text has no lines but still takes the height of one.
  const int lines = std::max<int>(1, static_cast<int>(linesFor(width - textWidth()).lines.size()));
  const QMargins m = contentsMargins();
  return lines * fontMetrics().lineSpacing() + m.top() + m.bottom() + 2 * margin();
}

QSize ElidedLinesLabel::sizeHint() const {
  const QFontMetrics fm = fontMetrics();
  // The wish is capped at 60 average characters: at 7 px each, a long text asks for 420 px plus
  // margins, and the height is worked out for that width.
  const int width = std::min(bounded_text::lineWidth(fm, text()), fm.averageCharWidth() * 60) + textWidth();
  return {width, heightForWidth(width)};
}

QSize ElidedLinesLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  return {textWidth(), fontMetrics().lineSpacing() + m.top() + m.bottom() + 2 * margin()};
}

void ElidedLinesLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  const Lines laid = linesFor(area.width());
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
  painter.setFont(font());
  const int spacing = fontMetrics().lineSpacing();
  // The lines start at the leading edge, each in its own direction.
  const Qt::Alignment edge = QStyle::visualAlignment(layoutDirection(), alignment() & Qt::AlignHorizontal_Mask);
  int y = area.top();
  for (const QString& line : laid.lines) {
    // The edge is already resolved to left or right; AlignAbsolute keeps it from being mirrored a
    // second time in right-to-left layouts.
    drawOwnDirectionText(&painter, QRect(area.left(), y, area.width(), spacing),
                         static_cast<int>(Qt::AlignAbsolute | edge | Qt::AlignVCenter), line);
    y += spacing;
  }
}

bool ElidedLinesLabel::event(QEvent* event) {
  // A tool tip set on the label explicitly wins and is left to QLabel.
  if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
    auto* help = static_cast<QHelpEvent*>(event);
    if (linesFor(contentsRect().width() - 2 * margin()).cut) {
      QToolTip::showText(help->globalPos(), bounded_text::toolTip(text()), this);
    } else {
      QToolTip::hideText();
      // Ignored, the event goes on to the parent, which may have a tool tip of its own.
      event->ignore();
    }
    return true;
  }
  return QLabel::event(event);
}

}  // namespace zentrel
