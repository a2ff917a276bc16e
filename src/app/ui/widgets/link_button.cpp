/*
 * Styles a push button as a link and sets its colour again when the palette changes. The _applying
 * flag keeps the button's own palette changes from starting another round in changeEvent.
 */
#include "app/ui/widgets/link_button.h"
#include "app/theme.h"

#include <QEvent>

namespace zentrel {

LinkButton::LinkButton(const QString& label, QWidget* parent, std::optional<IconGlyph> icon) : QPushButton(label, parent) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  applyColors();
  if (icon) setIcon(IconFont::icon(*icon, ThemeColor::primary));
}

void LinkButton::applyColors() {
  _applying = true;
  setThemeColor(this, ThemeColor::primary, {QPalette::ButtonText});
  _applying = false;
}

void LinkButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::PaletteChange && !_applying) {
    // Follow a new theme; our own change lands here too.
    _applying = true;
    // An empty palette drops the colours set on the button, so it inherits the new ones first.
    setPalette(QPalette());
    _applying = false;
    applyColors();
  }
}

}  // namespace zentrel
