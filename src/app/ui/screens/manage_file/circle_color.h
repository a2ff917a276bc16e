#pragma once

// A small raised colour dot: a circle filled with the colour, or with the
// palette's default button fill when there is none. It is a tool button so a
// row can offer it as its trailing action.

#include <optional>

#include <QColor>
#include <QToolButton>

#include <QString>

namespace zentrel {

// "0xFF2196F3", or "null" without a colour (for logs).
QString colorDebugText(const std::optional<QColor>& color);

class CircleColor : public QToolButton {
  Q_OBJECT
 public:
  explicit CircleColor(std::optional<QColor> color = std::nullopt, QWidget* parent = nullptr);

  const std::optional<QColor>& color() const { return _color; }
  void setColor(std::optional<QColor> color);
  // What the dot is filled with right now.
  QColor fillColor() const;

  QSize sizeHint() const override { return {32, 32}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QColor> _color;
};

}  // namespace zentrel
