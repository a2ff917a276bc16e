#pragma once

// Collecting log records in tests: an appender that keeps every record, and a
// guard that attaches one (root level lowered to ALL) for its lifetime.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include "base/logging.h"

namespace zentrel::test {

class LogCapture : public LogAppender {
 public:
  void append(const LogRecord& record) override {
    std::lock_guard lock(_mutex);
    _records.push_back(record);
  }
  std::vector<LogRecord> records() const {
    std::lock_guard lock(_mutex);
    return _records;
  }
  // The records of one logger, in order.
  std::vector<LogRecord> recordsOf(const QString& logger) const {
    std::vector<LogRecord> out;
    for (const auto& r : records()) {
      if (r.loggerName == logger) out.push_back(r);
    }
    return out;
  }
  QStringList messagesOf(const QString& logger) const {
    QStringList out;
    for (const auto& r : recordsOf(logger)) out << r.message;
    return out;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<LogRecord> _records;
};

class ScopedLogCapture {
 public:
  ScopedLogCapture() : _previous(LogRoot::level()) {
    LogRoot::setLevel(LogLevel::ALL);
    LogRoot::addAppender(_capture);
  }
  ~ScopedLogCapture() {
    LogRoot::removeAppender(_capture);
    LogRoot::setLevel(_previous);
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  const LogCapture& capture() const { return *_capture; }

 private:
  std::shared_ptr<LogCapture> _capture = std::make_shared<LogCapture>();
  LogLevel _previous;
};

}  // namespace zentrel::test
