#pragma once

#include <QList>
#include <QWidget>

class QGridLayout;

namespace zentrel {

// Lays its children out in rows of a fixed number of columns (every screen
// passes 2); the last row is filled up with empty cells, and each cell takes
// an equal share of the width. No children: nothing shown.
class SimpleGridWidget : public QWidget {
  Q_OBJECT
 public:
  SimpleGridWidget(int columns, const QList<QWidget*>& children, QWidget* parent = nullptr);
  int columns() const { return _columns; }
  int rowCount() const;
  // The widget at a cell (an empty cell is a plain widget named "emptyCell").
  QWidget* cell(int row, int column) const;

 private:
  int _columns;
  QGridLayout* _grid;
};

}  // namespace zentrel
