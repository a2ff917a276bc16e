#pragma once

#include <optional>

#include <QPushButton>
#include <QString>

#include "app/ui/widgets/icon_font.h"

namespace zentrel {

// A flat text button in the theme's primary colour, an optional icon before
// the label.
class LinkButton : public QPushButton {
  Q_OBJECT
 public:
  explicit LinkButton(const QString& label, QWidget* parent = nullptr, std::optional<IconGlyph> icon = std::nullopt);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void applyColors();
  bool _applying = false;
};

}  // namespace zentrel
