#pragma once

// A tile for one optional number of the settings: icon, label and the value
// (two decimals, or "Default" when not set), with buttons below that step the
// value down and up within its range and reset it. The tile shows what it is
// given; a step hands the new value to the owner, which stores it and gives
// the stored value back with setValue.

#include <functional>
#include <optional>

#include <QIcon>
#include <QString>
#include <QWidget>

class QLabel;
class QToolButton;

namespace zentrel {

class ValueSelectorTile : public QWidget {
  Q_OBJECT
 public:
  // The new value; none for a reset.
  using OnChanged = std::function<void(std::optional<double>)>;

  struct Range {
    double unsetValue;  // what "not set" stands for
    double minimum;
    double maximum;
    int steps;  // how many steps span the range
  };

  ValueSelectorTile(QIcon icon, QString label, Range range, OnChanged onChanged, QWidget* parent = nullptr);

  void setValue(std::optional<double> value);
  const std::optional<double>& value() const { return _value; }
  void setLabel(const QString& label);
  // The width of the gap between the icon and the label.
  void setLabelGap(int pixels);

  QLabel* valueLabel() const { return _valueLabel; }
  QToolButton* decreaseButton() const { return _decrease; }
  QToolButton* increaseButton() const { return _increase; }
  QToolButton* resetButton() const { return _reset; }

  // One step down (-1) or up (+1) from the value (or from the unset value),
  // kept within the range; nothing happens when that is the value already.
  void updateValue(int delta);

  // The value text: "Default" (in the current language) when not set, else
  // exactly two decimals.
  static QString valueText(const std::optional<double>& value, const QString& defaultText);

  // Reads the texts of the buttons and of "Default" again (a new language).
  void retranslate();

 private:

  Range _range;
  OnChanged _onChanged;
  std::optional<double> _value;
  QLabel* _icon;
  QWidget* _gap;
  QLabel* _label;
  QLabel* _valueLabel;
  QToolButton* _decrease;
  QToolButton* _increase;
  QToolButton* _reset;
};

}  // namespace zentrel
