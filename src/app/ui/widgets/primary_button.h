#pragma once

// The main action of a screen: a filled button in the theme's primary
// colour with rounded corners (radius 8), an optional icon before the label
// and 8 pixels of space on both sides of the label. The large form has 16
// pixels of padding on every side and text 1.4 times the normal size.
// Without an action (setEnabled(false)) it is drawn disabled.

#include <optional>

#include <QMargins>
#include <QPushButton>
#include <QString>

#include "app/ui/widgets/icon_font.h"

namespace zentrel {

class PrimaryButton : public QPushButton {
  Q_OBJECT
 public:
  static constexpr double kLargeFontFactor = 1.4;
  static constexpr int kLargePadding = 16;
  static constexpr int kLabelSpacing = 8;
  static constexpr int kCornerRadius = 8;

  explicit PrimaryButton(const QString& label, QWidget* parent = nullptr, std::optional<IconGlyph> icon = std::nullopt,
                         bool large = false);

  bool isLarge() const { return _large; }
  std::optional<IconGlyph> glyph() const { return _glyph; }
  // The padding around the content: the style's button padding, or 16 on
  // every side when large.
  QMargins padding() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QSize contentSize() const;
  void applyFont();

  bool _large;
  std::optional<IconGlyph> _glyph;
  bool _applyingFont = false;
};

}  // namespace zentrel
