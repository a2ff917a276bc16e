/*
 * Places the given widgets row by row in a grid of equally wide columns, padding the last row with
 * empty widgets. The constructor does all the work; the accessors read back from the grid layout.
 */
#include "app/ui/widgets/simple_grid_widget.h"

#include <algorithm>

#include <QGridLayout>

namespace zentrel {

// At least one column is enforced, since the count is used as a divisor. The layout reparents the
// children to this widget.
SimpleGridWidget::SimpleGridWidget(int columns, const QList<QWidget*>& children, QWidget* parent)
    : QWidget(parent), _columns(std::max(1, columns)), _grid(new QGridLayout(this)) {
  _grid->setContentsMargins(0, 0, 0, 0);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  QList<QWidget*> cells = children;
  // Three children in two columns get one empty cell; an empty list gets none, as 0 % 2 is 0.
  while (cells.size() % _columns != 0) {
    auto* empty = new QWidget(this);
    empty->setObjectName(QStringLiteral("emptyCell"));
    empty->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    cells.append(empty);
  }
  for (int i = 0; i < cells.size(); ++i) {
    // Ignoring the width hints lets the equal column stretches alone decide the widths.
    cells[i]->setSizePolicy(QSizePolicy::Ignored, cells[i]->sizePolicy().verticalPolicy());
    _grid->addWidget(cells[i], i / _columns, i % _columns);
  }
  for (int c = 0; c < _columns; ++c) _grid->setColumnStretch(c, 1);
  if (cells.isEmpty()) setFixedHeight(0);
}

int SimpleGridWidget::rowCount() const {
  int count = _grid->count();
  // Rounds up: 4 cells in 2 columns give (4 + 1) / 2 = 2.
  return count == 0 ? 0 : (count + _columns - 1) / _columns;
}

QWidget* SimpleGridWidget::cell(int row, int column) const {
  QLayoutItem* item = _grid->itemAtPosition(row, column);
  return item ? item->widget() : nullptr;
}

}  // namespace zentrel
