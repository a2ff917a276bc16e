/*
 * Shows an optional number and turns button clicks into requests for a new one. A click computes
 * the next value in updateValue, or none for a reset, and passes it to the owner's callback
 * without changing the tile. The display moves only when the owner calls setValue, so the next
 * step starts from what the owner stored. retranslate renews the button texts and formats the
 * value again from the stored optional.
 */
#include "app/ui/screens/preferences/value_selector_tile.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/gen_l10n/app_localizations.h"
#include "app/theme.h"
#include "app/ui/widgets/icon_font.h"

namespace zentrel {

namespace {

// Icon only, so the button shows no words of its own; retranslate supplies the text as tool tip
// and accessible name.
QToolButton* stepButton(QWidget* parent, const char* name, IconGlyph glyph) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setIcon(IconFont::icon(glyph));
  b->setAutoRaise(true);
  b->setToolButtonStyle(Qt::ToolButtonIconOnly);
  return b;
}

}  // namespace

ValueSelectorTile::ValueSelectorTile(QIcon icon, QString label, Range range, OnChanged onChanged, QWidget* parent)
    : QWidget(parent), _range(range), _onChanged(std::move(onChanged)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 8, 16, 8);
  outer->setSpacing(4);

  auto* row = new QHBoxLayout();
  row->setSpacing(0);
  _icon = new QLabel(this);
  _icon->setObjectName(QStringLiteral("valueSelectorIcon"));
  // Drawn again in the new theme's colours after a theme switch.
  followTheme(_icon, [label = _icon, icon]() { label->setPixmap(icon.pixmap(24, 24, QIcon::Normal)); });
  // An empty widget serves as the gap, so its width can be changed later, which a fixed layout
  // spacing would not allow as simply.
  _gap = new QWidget(this);
  _gap->setFixedWidth(32);
  _label = new QLabel(std::move(label), this);
  _label->setObjectName(QStringLiteral("valueSelectorLabel"));
  _label->setWordWrap(true);
  _valueLabel = new QLabel(this);
  _valueLabel->setObjectName(QStringLiteral("valueSelectorValue"));
  _valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(_icon);
  row->addWidget(_gap);
  row->addWidget(_label, 1);
  row->addWidget(_valueLabel);
  outer->addLayout(row);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  _decrease = stepButton(this, "decreaseValue", IconGlyph{IconGlyph::Style::solid, 0xF068});
  _increase = stepButton(this, "increaseValue", IconGlyph{IconGlyph::Style::solid, 0xF067});
  _reset = stepButton(this, "resetValue", IconGlyph{IconGlyph::Style::solid, 0xF0E2});
  buttons->addWidget(_decrease);
  buttons->addWidget(_increase);
  buttons->addWidget(_reset);
  buttons->addStretch();
  outer->addLayout(buttons);

  connect(_decrease, &QToolButton::clicked, this, [this]() { updateValue(-1); });
  connect(_increase, &QToolButton::clicked, this, [this]() { updateValue(+1); });
  connect(_reset, &QToolButton::clicked, this, [this]() {
    // Always handed on, also when there is nothing to reset.
    if (_onChanged) _onChanged(std::nullopt);
  });
  // Comes last because it writes to the three buttons and the value label, which must exist by
  // then.
  retranslate();
}

// Does not call the callback, so an owner may call this from within it without starting a loop.
// The value is not clamped here.
void ValueSelectorTile::setValue(std::optional<double> value) {
  _value = value;
  _valueLabel->setText(valueText(_value, AppLocalizations::of(this).preferenceDefault()));
}

void ValueSelectorTile::setLabel(const QString& label) { _label->setText(label); }

// A negative width counts as zero.
void ValueSelectorTile::setLabelGap(int pixels) { _gap->setFixedWidth(std::max(0, pixels)); }

void ValueSelectorTile::updateValue(int delta) {
  const double current = _value.value_or(_range.unsetValue);
  // One step is the range's width divided by its step count: 0 to 2 in 20 steps moves by 0.1. From
  // 1.95 a step up gives 2.05, which the clamp brings back to 2. The step count must not be zero
  // and the minimum must not exceed the maximum.
  const double candidate = current + (_range.maximum - _range.minimum) / _range.steps * delta;
  const double clamped = std::clamp(candidate, _range.minimum, _range.maximum);
  // The unrounded number is handed on; only the text rounds.
  if (_value && *_value == clamped) return;
  if (_onChanged) _onChanged(clamped);
}

QString ValueSelectorTile::valueText(const std::optional<double>& value, const QString& defaultText) {
  if (!value) return defaultText;
  // Fixed notation, so 3 shows as 3.00. QString::number ignores the locale and writes a point as
  // the decimal separator.
  return QString::number(*value, 'f', 2);
}

void ValueSelectorTile::retranslate() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const std::pair<QToolButton*, QString> labels[] = {
      {_decrease, l10n.decreaseValue()}, {_increase, l10n.increaseValue()}, {_reset, l10n.resetValue()}};
  for (const auto& [button, text] : labels) {
    button->setText(text);
    button->setToolTip(text);
    button->setAccessibleName(text);
  }
  // Formatted again because an unset value shows a translated word.
  _valueLabel->setText(valueText(_value, l10n.preferenceDefault()));
}

}  // namespace zentrel
