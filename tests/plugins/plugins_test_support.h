#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <qcoro/qcorotask.h>

#include "base/logging.h"
#include "task_wait.h"

namespace zentrel::testing {

// Collects every record logged while it lives (root level lowered to ALL).
class LogCapture {
 public:
  LogCapture() : _appender(std::make_shared<Appender>()), _previousLevel(LogRoot::level()) {
    LogRoot::setLevel(LogLevel::ALL);
    LogRoot::addAppender(_appender);
  }
  ~LogCapture() {
    LogRoot::removeAppender(_appender);
    LogRoot::setLevel(_previousLevel);
  }
  const std::vector<LogRecord>& records() const { return _appender->records; }
  // The records with exactly this message.
  std::vector<LogRecord> withMessage(const QString& message) const {
    std::vector<LogRecord> out;
    for (const auto& r : _appender->records) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  bool anyContains(const QString& text) const {
    for (const auto& r : _appender->records) {
      if (r.message.contains(text)) return true;
      if (r.error && r.error->text.contains(text)) return true;
    }
    return false;
  }

 private:
  struct Appender : LogAppender {
    std::vector<LogRecord> records;
    void append(const LogRecord& r) override { records.push_back(r); }
  };
  std::shared_ptr<Appender> _appender;
  LogLevel _previousLevel;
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
