#pragma once

// Hierarchical named loggers. Every source module logs through a logger named
// after it; records travel to the appenders attached to the root logger.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <QString>

#include "base/log_level.h"

namespace zentrel {

// What a record says about an error: the name of its type, its text and, when
// the error carries one, its own stack trace.
struct LogError {
  QString typeName;
  QString text;
  QString stackTrace;

  static LogError fromException(const std::exception& e);
  static LogError fromExceptionPtr(const std::exception_ptr& e);
};

struct LogRecord {
  LogLevel level = LogLevel::INFO;
  QString message;
  QString loggerName;
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
  std::optional<LogError> error;
  QString stackTrace;
  std::thread::id threadId = std::this_thread::get_id();
  bool isMainThread() const;
};

// The default line format: local time, level, logger name, " - ", message; then
// the error on a "### " line and the stack trace, each on lines of their own.
QString formatLogRecord(const LogRecord& record);
// The time part of the line format ("2024-01-02 03:04:05.006" plus microseconds
// when they are not zero).
QString formatLogTime(std::chrono::system_clock::time_point time);

class LogAppender {
 public:
  virtual ~LogAppender() = default;
  virtual void append(const LogRecord& record) = 0;
};

// Writes formatted records to stderr, coloured by level on a terminal.
class ConsoleAppender : public LogAppender {
 public:
  explicit ConsoleAppender(std::optional<bool> colours = std::nullopt);
  void append(const LogRecord& record) override;

 private:
  bool _colours;
};

// The root logger: its level and its appenders. Thread-safe.
class LogRoot {
 public:
  static void setLevel(LogLevel level);
  static LogLevel level();
  static void addAppender(std::shared_ptr<LogAppender> appender);
  static void removeAppender(const std::shared_ptr<LogAppender>& appender);
  static bool hasAppender(const std::shared_ptr<LogAppender>& appender);
  static void dispatch(const LogRecord& record);
  // Marks the calling thread as the main (UI) thread.
  static void setMainThread();
  static std::thread::id mainThread();
};

class Logger {
 public:
  explicit Logger(QString name) : _name(std::move(name)) {}
  explicit Logger(const char* name) : _name(QString::fromUtf8(name)) {}

  const QString& name() const { return _name; }
  bool isLoggable(LogLevel level) const;

  void log(LogLevel level, const QString& message, std::optional<LogError> error = std::nullopt,
           const QString& stackTrace = {}) const;
  void log(LogLevel level, const QString& message, const std::exception& e) const {
    log(level, message, LogError::fromException(e));
  }
  void log(LogLevel level, const QString& message, const std::exception_ptr& e) const {
    log(level, message, LogError::fromExceptionPtr(e));
  }

  template <typename... E>
  void finest(const QString& m, E&&... e) const { log(LogLevel::FINEST, m, std::forward<E>(e)...); }
  template <typename... E>
  void finer(const QString& m, E&&... e) const { log(LogLevel::FINER, m, std::forward<E>(e)...); }
  template <typename... E>
  void fine(const QString& m, E&&... e) const { log(LogLevel::FINE, m, std::forward<E>(e)...); }
  template <typename... E>
  void config(const QString& m, E&&... e) const { log(LogLevel::CONFIG, m, std::forward<E>(e)...); }
  template <typename... E>
  void info(const QString& m, E&&... e) const { log(LogLevel::INFO, m, std::forward<E>(e)...); }
  template <typename... E>
  void warning(const QString& m, E&&... e) const { log(LogLevel::WARNING, m, std::forward<E>(e)...); }
  template <typename... E>
  void severe(const QString& m, E&&... e) const { log(LogLevel::SEVERE, m, std::forward<E>(e)...); }
  template <typename... E>
  void shout(const QString& m, E&&... e) const { log(LogLevel::SHOUT, m, std::forward<E>(e)...); }

 private:
  QString _name;
};

// The readable name of an exception's dynamic type, without namespaces
// ("KdbxCorruptedFileException").
QString exceptionTypeName(const std::exception& e);

}  // namespace zentrel
