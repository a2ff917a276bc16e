#pragma once

// The application-wide factor on animation durations: 1 normally, 0 turns
// animations into immediate changes (the test runner sets the application
// property "zentrelAnimationDurationFactor" to 0).

namespace zentrel {

struct Animations {
  static double durationFactor();
  static void setDurationFactor(double factor);
  // The duration in milliseconds after the factor.
  static int duration(int milliseconds);
};

}  // namespace zentrel
