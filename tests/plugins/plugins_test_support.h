#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <qcoro/qcorotask.h>

#include "base/logging.h"
#include "log_capture.h"
#include "task_wait.h"

namespace zentrel::testing {

// Collects every record logged while it lives (root level lowered to ALL).
class LogCapture {
 public:
  std::vector<LogRecord> records() const { return _scope.capture().records(); }
  // The records with exactly this message.
  std::vector<LogRecord> withMessage(const QString& message) const {
    std::vector<LogRecord> out;
    for (const auto& r : records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  bool anyContains(const QString& text) const {
    for (const auto& r : records()) {
      if (r.message.contains(text)) return true;
      if (r.error && r.error->text.contains(text)) return true;
    }
    return false;
  }

 private:
  zentrel::test::ScopedLogCapture _scope;
};

// Drives a task to its end and gives its value, or rethrows its error.
template <typename T>
T runTask(QCoro::Task<T> task) {
  return zentrel::test::wait(std::move(task));
}

using zentrel::test::waitUntil;

// Lets queued work (detached tasks, background deletions) run for a moment.
inline void drainEvents() {
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

}  // namespace zentrel::testing
