#pragma once

// Logging set-up of a worker (root level, console, on the main thread the
// rotating log file "app.log.txt" in the log directory), the in-memory
// appender and the short device information that error reports carry.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include "base/logging.h"
#include "base/value_stream.h"

class QTimer;

namespace zentrel {

// A growing text buffer that notifies its listeners after every change.
class StringBufferWrapper {
 public:
  void write(const QString& text);
  // Appends the text and a line break, then notifies.
  void writeln(const QString& text);
  QString toString() const;
  [[nodiscard]] Subscription addListener(std::function<void()> listener);

 private:
  void notify();
  mutable std::mutex _mutex;
  QString _buffer;
  std::map<unsigned long, std::function<void()>> _listeners;
  unsigned long _nextId = 0;
};

// Writes every record it receives (level ALL, default line format, no
// colours) as one line into its buffer.
class MemoryAppender : public LogAppender, public std::enable_shared_from_this<MemoryAppender> {
 public:
  // A new appender attached to the root logger.
  static std::shared_ptr<MemoryAppender> attach();
  // Detaches it from the root logger.
  void dispose();
  void append(const LogRecord& record) override;
  StringBufferWrapper& buffer() { return _buffer; }
  const StringBufferWrapper& buffer() const { return _buffer; }

 private:
  StringBufferWrapper _buffer;
};

// The log file with rotation: base file "app.log.txt", rotated file n named
// "app.log.txt.n"; three rotated files are kept.
class RotatingFileAppender {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::int64_t kRotateAtSizeBytes = 10 * 1024 * 1024;
  static constexpr int kKeepRotateCount = 3;
  static constexpr std::chrono::seconds kRotateCheckInterval{300};
  static constexpr std::chrono::seconds kIdleCloseDelay{120};

  // Fails with StateError when the file's directory does not exist. Runs a
  // rotation check at once.
  explicit RotatingFileAppender(QString baseFilePath, std::int64_t rotateAtSizeBytes = kRotateAtSizeBytes,
                                Clock clock = nullptr);
  ~RotatingFileAppender();
  RotatingFileAppender(const RotatingFileAppender&) = delete;
  RotatingFileAppender& operator=(const RotatingFileAppender&) = delete;

  // Writes one record (a "dummy" record is ignored), then checks rotation.
  void append(const LogRecord& record);
  // Rotates when the next-check time has come and the file is large enough.
  void checkRotate();
  // Flushes and closes the output stream (opened again by the next record).
  void closeStream();

  const QString& baseFilePath() const { return _baseFilePath; }
  QString rotatedFilePath(int n) const;
  // The base file and rotated files 1 and 2, newest first, as far as they
  // exist (stopping before the first that does not).
  QStringList getAllLogFiles() const;

 private:
  void writeLine(const QString& line);
  bool openStream();
  void restartIdleTimer();

  QString _baseFilePath;
  std::int64_t _rotateAtSizeBytes;
  Clock _clock;
  std::unique_ptr<QFile> _stream;
  std::optional<std::chrono::system_clock::time_point> _nextRotationCheck;
  QTimer* _idleTimer = nullptr;
};

// Keeps the records of the main thread until the rotating file appender is
// ready, then hands them over in order and forwards every later record.
// At most kMaxPendingRecords are kept (the newest); the number dropped is
// written before them.
class LogFileHandler : public LogAppender {
 public:
  static constexpr std::size_t kMaxPendingRecords = 10000;

  void append(const LogRecord& record) override;
  void setAppender(std::shared_ptr<RotatingFileAppender> appender);
  std::shared_ptr<RotatingFileAppender> appender() const;
  std::size_t pendingCount() const;
  std::size_t droppedCount() const;

 private:
  mutable std::mutex _mutex;
  std::deque<LogRecord> _pending;
  std::size_t _dropped = 0;
  std::shared_ptr<RotatingFileAppender> _appender;
};

// Device information: keys in order, values of any kind (invalid = null).
class DeviceInfo {
 public:
  void insert(const QString& key, const QVariant& value);
  QVariant value(const QString& key) const;
  bool contains(const QString& key) const;
  QStringList keys() const;
  const QList<QPair<QString, QVariant>>& entries() const { return _entries; }
  bool isEmpty() const { return _entries.isEmpty(); }
  // "{name: Debian GNU/Linux, version: 12 (bookworm)}"
  QString toString() const;
  friend bool operator==(const DeviceInfo& a, const DeviceInfo& b) { return a._entries == b._entries; }

 private:
  QList<QPair<QString, QVariant>> _entries;
};

// The name and identity number of the calling thread as a logging worker
// ("main" for the main thread).
struct WorkerInfo {
  QString debugName;
  std::int64_t id = 0;
  QString label() const;  // "<debugName> (<id>)"
  static WorkerInfo current();
};

class LoggingUtils {
 public:
  using DeviceInfoSource = std::function<QCoro::Task<DeviceInfo>()>;

  static LoggingUtils& instance();

  // Root level ALL, one console appender, on the main thread the file
  // handler (whose creation starts the log file set-up without waiting).
  // Then the "Running in worker ..." line, unless the caller logs it later
  // through announceWorker (the start-up logs its own line first).
  void setupLogging(bool isMainThread, bool announce = true);
  // Logs the line that names the worker the caller runs in.
  void announceWorker();

  // The log's files, newest first; empty while the log file is not ready.
  QStringList rotatingFileLoggerFiles() const;

  // The device information reduced to the keys of the running system.
  QCoro::Task<DeviceInfo> getDebugDeviceInfo();
  // Keeps the keys that matter on the running system, in order.
  static DeviceInfo importantInfo(const DeviceInfo& full);
  // The operating system's device information (on Linux NAME and VERSION of
  // /etc/os-release as "name" and "version").
  static QCoro::Task<DeviceInfo> platformDeviceInfo();

  // The file handler (created on first use; set-up of the log file starts
  // then on the main thread).
  std::shared_ptr<LogFileHandler> fileHandler();
  // Completes when the log file set-up has finished (successfully or not).
  QCoro::Task<void> waitForFileLogger();
  bool fileLoggerFailed() const { return _fileLoggerFailed; }

  // Tests.
  static void setDeviceInfoSource(DeviceInfoSource source);
  static void setOsReleasePath(const QString& path);
  static void setClockForTesting(RotatingFileAppender::Clock clock);
  static void resetForTesting();

 private:
  LoggingUtils() = default;
  QCoro::Task<void> createFileLogger(std::shared_ptr<LogFileHandler> handler);

  std::shared_ptr<LogFileHandler> _fileHandler;
  std::shared_ptr<LogAppender> _console;
  bool _fileLoggerDone = false;
  bool _fileLoggerFailed = false;
};

}  // namespace zentrel
