/*
 * Builds a row of caption and value that can act as a button. Whether a callback was given decides
 * everything interactive: the icon, the hand cursor and the keyboard focus are set up only with
 * one, and without one the mouse and key handlers pass their events on to QWidget.
 */
#include "app/ui/widgets/entry_meta_info.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icon_font.h"
#include "app/theme.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

namespace zentrel {

EntryMetaInfo::EntryMetaInfo(QString label, QString value, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), _onTap(std::move(onTap)) {
  setObjectName(QStringLiteral("entryMetaInfo"));
  auto* row = new QHBoxLayout(this);
  // Asks the member, since the parameter has been moved from by now.
  if (_onTap) {
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("entryMetaInfoEdit"));
    // The small edit glyph (a pencil).
    followTheme(icon, [icon]() {
      icon->setPixmap(IconFont::pixmap(IconGlyph{IconGlyph::Style::solid, 0xF303}, 16, themeColor(ThemeColor::icon),
                                       icon->devicePixelRatioF()));
    });
    row->addWidget(icon, 0, Qt::AlignVCenter);
    setCursor(Qt::PointingHandCursor);
    // Without a focus policy the row would never get the keys that keyPressEvent() handles.
    setFocusPolicy(Qt::StrongFocus);
  }
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  _label = new QLabel(label, this);
  _label->setObjectName(QStringLiteral("entryMetaInfoLabel"));
  QFont caption = _label->font();
  // A 10 pt font becomes 8.5 pt here.
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  _label->setFont(caption);
  setThemeColor(_label, ThemeColor::caption);
  // At most two lines, the second cut with "…" when the value goes on
  // (its start as tool tip then); the value never widens the row.
  _value = new ElidedLinesLabel(2, value, this);
  _value->setObjectName(QStringLiteral("entryMetaInfoValue"));
  setThemeColor(_value, ThemeColor::caption);
  // The value takes no clicks itself, so they reach the row.
  _value->setTextInteractionFlags(Qt::NoTextInteraction);
  texts->addWidget(_label);
  texts->addWidget(_value);
  row->addLayout(texts, 1);
}

void EntryMetaInfo::setLabel(const QString& label) { _label->setText(label); }

void EntryMetaInfo::mouseReleaseEvent(QMouseEvent* event) {
  // Releasing outside the row calls the tap off, as with a button.
  if (_onTap && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    _onTap();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void EntryMetaInfo::keyPressEvent(QKeyEvent* event) {
  if (_onTap && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
    _onTap();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace zentrel
