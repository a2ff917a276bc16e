#pragma once

// Shared helpers of the database tests: awaiting tasks, the keepassxc-cli
// peer (HOME in a temporary directory; a missing peer fails the test), small
// credentials and formats, and an Argon2 that can be made to fail or wait.

#include <functional>
#include <memory>

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "kdbx/kdbx.h"
#include "kdbx/utils/byte_utils.h"
#include "keepassxc_cli.h"
#include "task_wait.h"
#include "test_paths.h"

namespace kdbx::dbtest {

// Drives a task to its end and rethrows its error.
template <typename T>
T await(QCoro::Task<T>&& task) {
  return zentrel::test::wait(std::move(task));
}

// The text of the error a task fails with ("" when it succeeds).
// (QCoro::waitFor does not return from a task that failed; await this instead.)
template <typename T>
QCoro::Task<QString> errorOf(QCoro::Task<T> task) {
  QString error;
  try {
    co_await std::move(task);
  } catch (const KdbxException& e) {
    error = e.toString();
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  co_return error;
}

inline void drainEvents() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

inline CredentialsPtr password(const QString& pw) {
  return Credentials::create(ProtectedValue::fromString(pw));
}

inline QString text(const StringValuePtr& value) { return value ? value->getText() : QString(); }

inline StringValuePtr plain(const QString& s) { return PlainValue::create(s); }
inline StringValuePtr secret(const QString& s) { return ProtectedValue::create(s); }

inline QString pluginDir() { return zentrel::test::binDir(); }

inline KdbxFormat format() {
  return KdbxFormat(std::make_shared<Argon2Runner>(QStringList{pluginDir()}));
}

// An Argon2 that runs the real one unless told to fail, and can hold each
// derivation until released (to change the database while a save waits).
class ControlledArgon2 final : public Argon2 {
 public:
  bool fail = false;
  int calls = 0;
  std::function<void()> onStart;

  QCoro::Task<Botan::secure_vector<uint8_t>> argon2Async(Argon2Arguments args) override {
    ++calls;
    if (onStart) onStart();
    // Always suspend here, as a real derivation does, even when the worker
    // thread happens to finish before the caller looks at its future.
    auto pause = QCoro::sleepFor(std::chrono::milliseconds(1));
    co_await pause;
    auto result = co_await _real.argon2Async(std::move(args));
    if (fail) throw KdbxUnsupportedException("derivation failed (test)");
    co_return result;
  }

 private:
  Argon2Runner _real{QStringList{zentrel::test::binDir()}};
};

// AES-KDF with few rounds in a 4.x header.
inline void useAesKdf(KdbxHeader& header, int64_t rounds = 1000) {
  VarDictionary aes;
  aes.set(ValueType::typeBytes, QStringLiteral("$UUID"), VarValue(KdfIds::aesKdf().toBytes()));
  aes.set(ValueType::typeBytes, QStringLiteral("S"), VarValue(QByteArray(32, 'x')));
  aes.set(ValueType::typeUInt64, QStringLiteral("R"), VarValue(uint64_t(rounds)));
  header.writeKdfParameters(aes);
}

inline void useCipher(KdbxHeader& header, Cipher cipher) {
  header.setHeaderField(HeaderFields::CipherID, CryptoConsts::uuidForCipher(cipher).toBytes());
}

// keepassxc-cli in a temporary HOME.
using Peer = zentrel::test::KeepassxcCli;

}  // namespace kdbx::dbtest
