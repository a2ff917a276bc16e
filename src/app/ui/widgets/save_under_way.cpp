/*
 * Builds a hidden row with an empty label and a busy bar, and hands the label back through a
 * reference.
 */
#include "app/ui/widgets/save_under_way.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QWidget>

namespace zentrel {

QWidget* createSaveUnderWayRow(QWidget* parent, QLabel*& label) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("saveUnderWay"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(16, 4, 16, 4);
  label = new QLabel(row);
  label->setObjectName(QStringLiteral("saveUnderWayLabel"));
  layout->addWidget(label);
  auto* running = new QProgressBar(row);
  // A range of 0 to 0 makes Qt draw a busy indicator instead of a percentage.
  running->setRange(0, 0);
  running->setTextVisible(false);
  running->setMaximumHeight(6);
  layout->addWidget(running, 1);
  row->hide();
  return row;
}

}  // namespace zentrel
