#pragma once

// Choosing the colour of a database: the 21 swatches of the palette (the one
// equal to the current colour marked), the "Clear Color" radio row chosen
// while there is no colour, and "Ok", which alone closes the dialog with the
// choice. Leaving it any other way (Escape, closing the window) chooses
// nothing, so the caller keeps the colour it had.

#include <array>
#include <optional>

#include <QColor>
#include <QDialog>
#include <qcoro/qcorotask.h>

class QAbstractButton;
class QRadioButton;

namespace zentrel {

// The choice "Ok" confirmed: a colour, or none for "no colour".
struct ColorChoice {
  std::optional<QColor> color;
};

class ColorPickerDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/dialog/colorPicker";
  // The palette, in the order it is shown (ARGB).
  static constexpr std::array<QRgb, 21> kPalette = {
      0xFFF44336, 0xFFE91E63, 0xFF9C27B0, 0xFF673AB7, 0xFF3F51B5, 0xFF2196F3, 0xFF03A9F4,
      0xFF00BCD4, 0xFF626BC6, 0xFF009688, 0xFF4CAF50, 0xFF8BC34A, 0xFFCDDC39, 0xFFFFEB3B,
      0xFFFFC107, 0xFFFF9800, 0xFFFF5722, 0xFF795548, 0xFF9E9E9E, 0xFF607D8B, 0xFF000000};
  // Swatches per row of the grid.
  static constexpr int kColumns = 5;

  explicit ColorPickerDialog(std::optional<QColor> initialColor, QWidget* parent = nullptr);

  // Shows the dialog route over the context's navigator; none when it was
  // left without "Ok".
  static QCoro::Task<std::optional<ColorChoice>> show(QWidget* context, std::optional<QColor> initialColor);

  // Starts over from another initial colour.
  void setInitialColor(std::optional<QColor> initialColor);
  const std::optional<QColor>& selectedColor() const { return _selectedColor; }
  // The swatch of palette entry `index` (0-based); its object name is
  // "swatch<index + 1>".
  QAbstractButton* swatch(int index) const { return _swatches[static_cast<std::size_t>(index)]; }
  QRadioButton* clearColorButton() const { return _clear; }

 private:
  void select(std::optional<QColor> color);
  void redraw();

  std::optional<QColor> _initialColor;
  std::optional<QColor> _selectedColor;
  std::array<QAbstractButton*, kPalette.size()> _swatches{};
  QRadioButton* _clear;
};

}  // namespace zentrel
