/*
 * Scales animation lengths by one process-wide factor, looked up anew on each call: a factor set
 * in code wins over the application property, and without a usable value from either it is 1.
 */
#include "app/ui/widgets/animation.h"

#include <cmath>
#include <optional>

#include <QCoreApplication>
#include <QVariant>

namespace zentrel {

namespace {
std::optional<double>& explicitFactor() {
  static std::optional<double> f;
  return f;
}
}  // namespace

double Animations::durationFactor() {
  if (explicitFactor()) return *explicitFactor();
  if (auto* app = QCoreApplication::instance()) {
    const QVariant v = app->property("zentrelAnimationDurationFactor");
    bool ok = false;
    const double f = v.toDouble(&ok);
    if (v.isValid() && ok && f >= 0) return f;
  }
  return 1.0;
}

void Animations::setDurationFactor(double factor) { explicitFactor() = factor < 0 ? 0 : factor; }

int Animations::duration(int milliseconds) {
  // Rounds to the nearest millisecond: 150 at a factor of 0.25 is 37.5 and gives 38.
  return static_cast<int>(std::lround(milliseconds * durationFactor()));
}

}  // namespace zentrel
