/*
 * Makes a wrapping label in the error colour, hidden explicitly so that showing its parent doesn't
 * reveal it.
 */
#include "app/ui/widgets/error_label.h"

#include <QLabel>

#include "app/theme.h"

namespace zentrel {

QLabel* createErrorLabel(QWidget* parent, const QString& objectName) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setWordWrap(true);
  setThemeColor(label, ThemeColor::error);
  label->hide();
  return label;
}

}  // namespace zentrel
