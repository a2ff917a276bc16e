#pragma once

// Shared helpers of the key-derivation and envelope tests.

#include <atomic>
#include <exception>
#include <optional>
#include <ostream>
#include <memory>
#include <mutex>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <botan/hash.h>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "base/logging.h"
#include "task_wait.h"
#include "kdbx/crypto/argon2.h"
#include "kdbx/utils/byte_utils.h"

// Readable QString values in test failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace kdftest {

// Drives a task to its end and rethrows its error.
template <typename T>
T await(QCoro::Task<T>&& task) {
  return zentrel::test::wait(std::move(task));
}

inline Botan::secure_vector<uint8_t> secure(QByteArrayView bytes) {
  return kdbx::ByteUtils::toSecure(bytes);
}

inline QByteArray hex(const Botan::secure_vector<uint8_t>& bytes) {
  return kdbx::ByteUtils::fromSecure(bytes).toHex();
}

inline Botan::secure_vector<uint8_t> sha256(QByteArrayView bytes) {
  auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  hash->update(reinterpret_cast<const uint8_t*>(bytes.data()), size_t(bytes.size()));
  return hash->final();
}

inline QString pluginDir() { return QStringLiteral(ZENTREL_BIN_DIR); }
inline QString pluginPath() {
  return pluginDir() + QStringLiteral("/") + kdbx::Argon2NativeBinding::libraryFileName();
}

// Collects every log record.
class LogCapture : public zentrel::LogAppender {
 public:
  void append(const zentrel::LogRecord& record) override {
    std::lock_guard lock(_mutex);
    _records.push_back(record);
  }
  std::vector<zentrel::LogRecord> records() const {
    std::lock_guard lock(_mutex);
    return _records;
  }
  bool contains(const QString& loggerName, zentrel::LogLevel level, const QString& prefix) const {
    for (const auto& r : records())
      if (r.loggerName == loggerName && r.level == level && r.message.startsWith(prefix)) return true;
    return false;
  }
  int count(const QString& prefix) const {
    int n = 0;
    for (const auto& r : records())
      if (r.message.startsWith(prefix)) ++n;
    return n;
  }
  // Whether any record's text (message, error, stack) mentions `needle`.
  bool mentions(const QString& needle) const {
    for (const auto& r : records()) {
      if (r.message.contains(needle, Qt::CaseInsensitive)) return true;
      if (r.error && (r.error->text.contains(needle, Qt::CaseInsensitive) ||
                      r.error->stackTrace.contains(needle, Qt::CaseInsensitive)))
        return true;
    }
    return false;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<zentrel::LogRecord> _records;
};

// Captures all records, at every level, while it lives.
class LogCaptureGuard {
 public:
  LogCaptureGuard() : _previous(zentrel::LogRoot::level()) {
    zentrel::LogRoot::setLevel(zentrel::LogLevel::ALL);
    zentrel::LogRoot::addAppender(_capture);
  }
  ~LogCaptureGuard() {
    zentrel::LogRoot::removeAppender(_capture);
    zentrel::LogRoot::setLevel(_previous);
  }
  LogCaptureGuard(const LogCaptureGuard&) = delete;
  LogCaptureGuard& operator=(const LogCaptureGuard&) = delete;
  LogCapture* operator->() const { return _capture.get(); }

 private:
  std::shared_ptr<LogCapture> _capture = std::make_shared<LogCapture>();
  zentrel::LogLevel _previous;
};

// Counts the derivations that pass through it.
class CountingArgon2 : public kdbx::Argon2 {
 public:
  explicit CountingArgon2(std::shared_ptr<kdbx::Argon2> inner) : _inner(std::move(inner)) {}
  QCoro::Task<Botan::secure_vector<uint8_t>> argon2Async(kdbx::Argon2Arguments args) override {
    ++calls;
    QCoro::Task<Botan::secure_vector<uint8_t>> task = _inner->argon2Async(std::move(args));
    Botan::secure_vector<uint8_t> hash = co_await std::move(task);
    co_return hash;
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<kdbx::Argon2> _inner;
};

struct CliResult {
  int exitCode = -1;
  QByteArray out;
  QByteArray err;
};

// keepassxc-cli with HOME in a temporary directory. A missing program fails the
// test that asked for it.
class KeepassxcCli {
 public:
  KeepassxcCli() {
    _program = QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli"));
    EXPECT_FALSE(_program.isEmpty()) << "keepassxc-cli is not installed";
  }
  bool available() const { return !_program.isEmpty(); }
  QString path(const QString& name) const { return _home.filePath(name); }

  CliResult run(const QStringList& args, const QByteArray& input = {}) const {
    CliResult result;
    if (_program.isEmpty()) return result;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), _home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), _home.filePath(QStringLiteral(".config")));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(_home.path());
    process.start(_program, args);
    if (!process.waitForStarted(30000)) return result;
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(120000);
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
  }

  // Runs and expects success.
  QByteArray ok(const QStringList& args, const QByteArray& input = {}) const {
    const CliResult r = run(args, input);
    EXPECT_EQ(r.exitCode, 0) << "keepassxc-cli " << args.join(' ').toStdString() << ": "
                             << r.err.toStdString();
    return r.out;
  }

 private:
  QString _program;
  QTemporaryDir _home;
};

inline QByteArray readFile(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return file.readAll();
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(bytes);
}

}  // namespace kdftest
