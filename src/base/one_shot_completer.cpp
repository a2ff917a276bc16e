/*
 * Defers fired() to the event loop of the signal's own thread.
 */
#include "base/one_shot_completer.h"

#include <QMetaObject>

namespace zentrel {

void OneShotSignal::fireLater() {
  QMetaObject::invokeMethod(this, &OneShotSignal::fired, Qt::QueuedConnection);
}

}  // namespace zentrel
