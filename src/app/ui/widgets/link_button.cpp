#include "app/ui/widgets/link_button.h"

#include <QEvent>

namespace zentrel {

LinkButton::LinkButton(const QString& label, QWidget* parent, std::optional<IconGlyph> icon) : QPushButton(label, parent) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  applyColors();
  if (icon) setIcon(IconFont::icon(*icon, palette().color(QPalette::Highlight)));
}

void LinkButton::applyColors() {
  _applying = true;
  QPalette p = palette();
  p.setColor(QPalette::ButtonText, p.color(QPalette::Active, QPalette::Highlight));
  setPalette(p);
  _applying = false;
}

void LinkButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::PaletteChange && !_applying) {
    // Follow a new theme; our own change lands here too.
    _applying = true;
    setPalette(QPalette());
    _applying = false;
    applyColors();
  }
}

}  // namespace zentrel
