/*
 * Keeps one process-wide clock behind a mutex; an override swaps another clock in and puts the
 * former one back when it is destroyed.
 */
#include "kdbx/utils/clock.h"

#include <mutex>
#include <utility>

namespace kdbx {

namespace {

std::mutex& clockMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Clock>& currentClock() {
  static std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace

const Clock& Clock::current() {
  std::lock_guard lock(clockMutex());
  return *currentClock();
}

Clock::Override::Override(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(clockMutex());
  _previous = std::exchange(currentClock(), std::move(clock));
}

Clock::Override::~Override() {
  std::lock_guard lock(clockMutex());
  currentClock() = std::move(_previous);
}

KdbxDateTime SystemClock::now() const {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

KdbxDateTime FakeClock::now() const {
  // The value from before the step is returned: a start of 0 and a step of 5 read as 0, 5, 10.
  ++_readings;
  const auto value = _now;
  _now += _step;
  return value;
}

}  // namespace kdbx
