/*
 * Paints a filled push button by itself, while the style only supplies margins and sizes. The font
 * comes first: it is set at construction and again when the application's font changes, and the
 * size hint and the painting both measure with it. They share one content size, so what the layout
 * reserves is what paintEvent() centres in the button.
 */
#include "app/ui/widgets/primary_button.h"
#include "app/ui/widgets/text_direction.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace zentrel {

namespace {
constexpr int kIconGap = 8;
}

PrimaryButton::PrimaryButton(const QString& label, QWidget* parent, std::optional<IconGlyph> icon, bool large)
    : QPushButton(label, parent), _large(large), _glyph(icon) {
  if (_glyph) setIcon(IconFont::icon(*_glyph));
  setCursor(Qt::PointingHandCursor);
  applyFont();
}

void PrimaryButton::applyFont() {
  _applyingFont = true;
  // Scaling starts from the application's font, not from the button's own: a second run on 10
  // points gives 14 again, where font() would give 19.6.
  QFont f = QApplication::font(this);
  if (_large) {
    // A font sized in pixels reports a point size of -1, so its pixels are scaled and rounded
    // instead: 15 become 21.
    if (f.pointSizeF() > 0) {
      f.setPointSizeF(f.pointSizeF() * kLargeFontFactor);
    } else {
      f.setPixelSize(qRound(f.pixelSize() * kLargeFontFactor));
    }
  }
  setFont(f);
  _applyingFont = false;
  updateGeometry();
}

void PrimaryButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::ApplicationFontChange && !_applyingFont) applyFont();
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) update();
}

QMargins PrimaryButton::padding() const {
  if (_large) return QMargins(kLargePadding, kLargePadding, kLargePadding, kLargePadding);
  QStyleOptionButton opt;
  opt.initFrom(this);
  const int margin = style()->pixelMetric(QStyle::PM_ButtonMargin, &opt, this);
  const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, this);
  const int h = margin / 2 + frame;
  const int v = frame + 2;
  return QMargins(h, v, h, v);
}

QSize PrimaryButton::contentSize() const {
  const QFontMetrics fm(font());
  // The icon and its gap take the place of the label's side spacing: a text 100 wide in a font 20
  // high needs 116 by 20 without an icon and 128 by 20 with one.
  int w = fm.horizontalAdvance(text()) + 2 * kLabelSpacing;
  int h = fm.height();
  if (_glyph) {
    const int iconSize = fm.height();
    w = iconSize + kIconGap + fm.horizontalAdvance(text());
    h = std::max(h, iconSize);
  }
  return QSize(w, h);
}

QSize PrimaryButton::sizeHint() const {
  const QMargins p = padding();
  const QSize c = contentSize();
  QSize s(c.width() + p.left() + p.right(), c.height() + p.top() + p.bottom());
  if (!_large) {
    QStyleOptionButton opt;
    opt.initFrom(this);
    // Neither size may cut the other short: the larger width and the larger height win.
    s = style()->sizeFromContents(QStyle::CT_PushButton, &opt, c, this).expandedTo(s);
  }
  return s;
}

void PrimaryButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette pal = palette();
  const bool enabled = isEnabled();
  // Active is named outright, so the fill keeps its colour in a window that is not the active one.
  QColor fill = enabled ? pal.color(QPalette::Active, QPalette::Highlight) : pal.color(QPalette::Disabled, QPalette::Button);
  if (enabled && isDown()) fill = fill.darker(115);
  else if (enabled && underMouse()) fill = fill.lighter(108);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
  // The theme's focus frame rings the button while it has the focus.
  painter.fillPath(path, fill);
  const QColor textColor =
      enabled ? pal.color(QPalette::Active, QPalette::HighlightedText) : pal.color(QPalette::Disabled, QPalette::ButtonText);
  painter.setPen(textColor);
  painter.setFont(font());
  const QFontMetrics fm(font());
  const QSize c = contentSize();
  QRect content(QPoint((width() - c.width()) / 2, (height() - c.height()) / 2), c);
  if (_glyph) {
    const int iconSize = fm.height();
    const QPixmap pm = IconFont::pixmap(*_glyph, iconSize, textColor, devicePixelRatioF());
    painter.drawPixmap(QPoint(content.left(), content.top() + (content.height() - iconSize) / 2), pm);
    // Only the left edge moves, which leaves exactly the text's width to centre the label in.
    content.setLeft(content.left() + iconSize + kIconGap);
  }
  drawOwnDirectionText(&painter, content, Qt::AlignCenter, text());
}

}  // namespace zentrel
