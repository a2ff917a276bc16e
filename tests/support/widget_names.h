#pragma once

// A widget as a failure message names it: its class and object name.

#include <QString>
#include <QWidget>

namespace zentrel {

inline QString describeWidget(const QWidget* w) {
  return w ? QString::fromLatin1(w->metaObject()->className()) + u'#' + w->objectName() : QStringLiteral("(nothing)");
}

}  // namespace zentrel
