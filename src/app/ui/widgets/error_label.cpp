#include "app/ui/widgets/error_label.h"

#include <QLabel>

namespace zentrel {

QLabel* createErrorLabel(QWidget* parent, const QString& objectName) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setWordWrap(true);
  label->setForegroundRole(QPalette::BrightText);
  label->hide();
  return label;
}

}  // namespace zentrel
