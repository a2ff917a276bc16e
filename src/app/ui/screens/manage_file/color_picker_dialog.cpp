/*
 * Lets the user pick one palette colour or none and hands the choice back through the route's
 * result. Clicks on the swatches and on the clear row go through select(), which stores the
 * choice, and redraw(), which sets the check marks from it, so the stored choice decides and the
 * marks only follow. Ok wraps that choice in a QVariant, and show() unwraps it for the caller
 * awaiting it.
 */
#include "app/ui/screens/manage_file/color_picker_dialog.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/manage_file/circle_color.h"
#include "base/logging.h"

// Lets the whole optional travel in a QVariant, so that "no colour" is a valid value and differs
// from an empty result.
Q_DECLARE_METATYPE(std::optional<QColor>)

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("manage_file");
  return l;
}

// One round swatch; a check mark while it is the selection.
class Swatch : public QAbstractButton {
 public:
  Swatch(QColor color, QWidget* parent) : QAbstractButton(parent), _color(color) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(colorDebugText(color));
    setAccessibleName(colorDebugText(color));
  }
  QSize sizeHint() const override { return {44, 44}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int d = std::min(width(), height()) - 6;
    const QRectF circle((width() - d) / 2.0, (height() - d) / 2.0, d, d);
    p.setPen(Qt::NoPen);
    p.setBrush(_color);
    p.drawEllipse(circle);
    if (hasFocus()) {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(palette().color(QPalette::Highlight), 2));
      p.drawEllipse(circle.adjusted(-2, -2, 2, 2));
    }
    if (isChecked()) {
      // White on dark swatches, black on light ones.
      const bool light = _color.lightnessF() > 0.6;
      // 0xFFFFEB3B has a lightness of (255 + 59) / 510, about 0.62, and gets a black mark;
      // 0xFFCDDC39 has (220 + 57) / 510, about 0.54, and gets a white one.
      p.setPen(QPen(light ? Qt::black : Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      const QPointF c = circle.center();
      const qreal s = d / 5.0;
      const QPointF mark[] = {c + QPointF(-s, 0), c + QPointF(-s / 3, s * 0.7), c + QPointF(s, -s * 0.7)};
      p.drawPolyline(mark, 3);
    }
  }

 private:
  QColor _color;
};

}  // namespace

ColorPickerDialog::ColorPickerDialog(std::optional<QColor> initialColor, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("colorPickerDialog"));
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout();
  grid->setSpacing(4);
  for (std::size_t i = 0; i < kPalette.size(); ++i) {
    auto* swatch = new Swatch(QColor::fromRgba(kPalette[i]), this);
    swatch->setObjectName(QStringLiteral("swatch%1").arg(i + 1));
    const int index = static_cast<int>(i);
    // Fills row by row: index 7 goes to row 1, column 2, and the last, index 20, stands alone in
    // row 4.
    grid->addWidget(swatch, index / kColumns, index % kColumns);
    // A click toggles a checkable button first, so clicking the selected swatch unchecks it; the
    // redraw in select() checks it again. setChecked() does not emit clicked, so this does not
    // loop.
    connect(swatch, &QAbstractButton::clicked, this, [this, i]() { select(QColor::fromRgba(kPalette[i])); });
    _swatches[i] = swatch;
  }
  layout->addLayout(grid);
  _clear = new QRadioButton(QStringLiteral("Clear Color"), this);
  _clear->setObjectName(QStringLiteral("clearColor"));
  // A lone radio button: it is set from the selection, not by a group.
  _clear->setAutoExclusive(false);
  connect(_clear, &QRadioButton::clicked, this, [this]() { select(std::nullopt); });
  layout->addWidget(_clear);
  auto* row = new QHBoxLayout();
  row->addStretch();
  auto* ok = new QPushButton(QStringLiteral("Ok"), this);
  ok->setObjectName(QStringLiteral("ok"));
  ok->setDefault(true);
  row->addWidget(ok);
  layout->addLayout(row);
  connect(ok, &QPushButton::clicked, this, [this]() {
    // A valid variant holding the choice; leaving otherwise yields an invalid one.
    const QVariant result = QVariant::fromValue(_selectedColor);
    // Without a navigator that pops this dialog, it closes as a plain QDialog and the choice is
    // left in selectedColor().
    if (Navigator* nav = Navigator::maybeOf(this); nav && nav->popRouteOf(this, result)) return;
    accept();
  });
  // Comes last because the redraw it leads to touches the swatches and _clear.
  setInitialColor(std::move(initialColor));
}

void ColorPickerDialog::setInitialColor(std::optional<QColor> initialColor) {
  _initialColor = std::move(initialColor);
  std::optional<QColor> start = _initialColor;
  if (_initialColor) {
    for (QRgb entry : kPalette) {
      if (entry == _initialColor->rgba()) start = QColor::fromRgba(entry);
    }
  }
  // A colour equal to no palette entry stays selected with nothing marked, and Ok returns it
  // unchanged. Alpha counts: 0x802196F3 does not match 0xFF2196F3.
  select(start);
}

void ColorPickerDialog::select(std::optional<QColor> color) {
  _selectedColor = std::move(color);
  redraw();
}

void ColorPickerDialog::redraw() {
  logger().finest(QStringLiteral("selectedColor:") + colorDebugText(_selectedColor));
  for (std::size_t i = 0; i < kPalette.size(); ++i) {
    _swatches[i]->setChecked(_selectedColor && _selectedColor->rgba() == kPalette[i]);
  }
  _clear->setChecked(!_selectedColor);
}

QCoro::Task<std::optional<ColorChoice>> ColorPickerDialog::show(QWidget* context, std::optional<QColor> initialColor) {
  Navigator& nav = Navigator::of(context);
  auto route = Route::dialog(QString::fromLatin1(kRouteName), [initialColor](const Scope&, QWidget* parent) {
    return new ColorPickerDialog(initialColor, parent);
  });
  const QVariant result = co_await nav.pushAndWait(route);
  // There are two levels of none: an invalid result gives an empty optional, while a ColorChoice
  // without a colour means that clearing was confirmed.
  if (!result.isValid() || !result.canConvert<std::optional<QColor>>()) co_return std::nullopt;
  co_return ColorChoice{result.value<std::optional<QColor>>()};
}

}  // namespace zentrel
