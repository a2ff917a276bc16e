/*
 * Lets plain test bodies run coroutine tasks, turn bytes into comparable forms and see what a
 * derivation did from the outside. A test hands a task to await and gets its value or its
 * exception, then compares the result as hex or as a secure vector. Log text is checked through a
 * guard that must exist before the code under test runs, and calls to Argon2 through a wrapper
 * that is passed in place of the real implementation and forwards to it.
 */
#pragma once

// Shared helpers of the key-derivation and envelope tests.

#include <atomic>
#include <exception>
#include <optional>
#include <ostream>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QStandardPaths>
#include <QString>

#include <botan/hash.h>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "qt_printers.h"
#include "base/logging.h"
#include "log_capture.h"
#include "keepassxc_cli.h"
#include "task_wait.h"
#include "kdbx/crypto/argon2.h"
#include "kdbx/utils/byte_utils.h"
#include "test_paths.h"


namespace kdftest {

// Drives a task to its end and rethrows its error.
template <typename T>
T await(QCoro::Task<T>&& task) {
  // The named parameter is an lvalue here and a QCoro task cannot be copied, so it has to be moved
  // on.
  return zentrel::test::wait(std::move(task));
}

inline Botan::secure_vector<uint8_t> secure(QByteArrayView bytes) {
  return kdbx::ByteUtils::toSecure(bytes);
}

// The digits come out in lower case, so expected values must be written that way too.
inline QByteArray hex(const Botan::secure_vector<uint8_t>& bytes) {
  return kdbx::ByteUtils::fromSecure(bytes).toHex();
}

inline Botan::secure_vector<uint8_t> sha256(QByteArrayView bytes) {
  auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  hash->update(reinterpret_cast<const uint8_t*>(bytes.data()), size_t(bytes.size()));
  return hash->final();
}

inline QString pluginDir() { return zentrel::test::binDir(); }
inline QString pluginPath() {
  return pluginDir() + QStringLiteral("/") + kdbx::Argon2NativeBinding::libraryFileName();
}

// Captures all records, at every level, while it lives.
class LogCaptureGuard {
 public:
  // Name and level must match exactly but the message only by its start, so a caller can leave off
  // a tail that varies, such as a duration.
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
    // Ignoring case lets one hex spelling of a secret find both the upper-case and the lower-case
    // form.
    for (const auto& r : records()) {
      if (r.message.contains(needle, Qt::CaseInsensitive)) return true;
      if (r.error && (r.error->text.contains(needle, Qt::CaseInsensitive) ||
                      r.error->stackTrace.contains(needle, Qt::CaseInsensitive)))
        return true;
    }
    return false;
  }
  std::vector<zentrel::LogRecord> records() const { return _scope.capture().records(); }

 private:
  zentrel::test::ScopedLogCapture _scope;
};

// Counts the derivations that pass through it.
class CountingArgon2 : public kdbx::Argon2 {
 public:
  explicit CountingArgon2(std::shared_ptr<kdbx::Argon2> inner) : _inner(std::move(inner)) {}
  QCoro::Task<Botan::secure_vector<uint8_t>> argon2Async(kdbx::Argon2Arguments args) override {
    // Raised before the inner call, so a derivation that fails still counts.
    ++calls;
    QCoro::Task<Botan::secure_vector<uint8_t>> task = _inner->argon2Async(std::move(args));
    Botan::secure_vector<uint8_t> hash = co_await std::move(task);
    co_return hash;
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<kdbx::Argon2> _inner;
};

// The shared keepassxc-cli runner (a failed run fails the test).
using zentrel::test::KeepassxcCli;

}  // namespace kdftest
