#pragma once

// Waiting for a task in a test. QCoro::waitFor never returns when the awaited
// task fails, so tests wait through a wrapper that keeps the error and
// rethrows it in the test.

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotask.h>

namespace zentrel::test {

// QCoro::waitFor never returns when the task fails: wait through a wrapper
// that keeps the error and rethrows it here.
template <typename T>
QCoro::Task<std::pair<std::optional<T>, std::exception_ptr>> settleTask(QCoro::Task<T> task) {
  std::pair<std::optional<T>, std::exception_ptr> out;
  try {
    T value = co_await std::move(task);
    out.first.emplace(std::move(value));
  } catch (...) {
    out.second = std::current_exception();
  }
  co_return out;
}

struct Settled {
  std::exception_ptr error;
};

inline QCoro::Task<Settled> settleVoid(QCoro::Task<void> task) {
  Settled out;
  try {
    co_await std::move(task);
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

template <typename T>
T wait(QCoro::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    const Settled r = QCoro::waitFor(settleVoid(std::move(task)));
    if (r.error) std::rethrow_exception(r.error);
  } else {
    auto r = QCoro::waitFor(settleTask<T>(std::move(task)));
    if (r.second) std::rethrow_exception(r.second);
    return std::move(*r.first);
  }
}

// Runs the event loop until `done` holds; false when it still does not after
// `timeoutMs` (limits are generous: the awaited work takes milliseconds).
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

// The longest time between two ticks of a 10 ms timer on the event loop while
// it runs until `done` (or `ms` pass): the window repaints at least that
// often.
inline qint64 longestGapUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  qint64 longest = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&]() {
    const qint64 now = clock.elapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  tick.start(10);
  waitUntil(done, ms);
  longest = std::max(longest, clock.elapsed() - last);
  return longest;
}

}  // namespace zentrel::test
