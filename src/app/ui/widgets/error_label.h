#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace zentrel {

// The message line under a form field: wraps, starts hidden and draws in the
// theme's error colour (bound by meaning, so it follows a theme change).
QLabel* createErrorLabel(QWidget* parent, const QString& objectName);

}  // namespace zentrel
