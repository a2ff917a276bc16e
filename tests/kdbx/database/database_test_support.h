#pragma once

// Shared helpers of the database tests: awaiting tasks, the keepassxc-cli
// peer (HOME in a temporary directory; a missing peer fails the test), small
// credentials and formats, and an Argon2 that can be made to fail or wait.

#include <functional>
#include <memory>

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "kdbx/kdbx.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx::dbtest {

template <typename T>
T await(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}
inline void await(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }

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

inline QString pluginDir() { return QStringLiteral(ZENTREL_BIN_DIR); }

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
    auto result = co_await _real.argon2Async(std::move(args));
    if (fail) throw KdbxUnsupportedException("derivation failed (test)");
    co_return result;
  }

 private:
  Argon2Runner _real{QStringList{QStringLiteral(ZENTREL_BIN_DIR)}};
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
class Peer {
 public:
  Peer() { EXPECT_TRUE(_dir.isValid()); }

  QString path(const QString& name) const { return _dir.filePath(name); }

  // Runs keepassxc-cli; a missing program or a failure fails the test. Returns stdout.
  QByteArray run(const QStringList& args, const QByteArray& input = {}, bool expectOk = true) const {
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli"));
    if (exe.isEmpty()) {
      ADD_FAILURE() << "keepassxc-cli is not installed (Debian package keepassxc)";
      return {};
    }
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), _dir.path());
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(_dir.path());
    process.start(exe, args);
    process.write(input);
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(120000);
    const QByteArray out = process.readAllStandardOutput();
    if (expectOk && (!finished || process.exitCode() != 0)) {
      ADD_FAILURE() << "keepassxc-cli " << args.join(QLatin1Char(' ')).toStdString()
                    << " failed: " << process.readAllStandardError().toStdString();
    }
    _lastExitCode = finished ? process.exitCode() : -1;
    return out;
  }
  int lastExitCode() const { return _lastExitCode; }

  void write(const QString& name, const QByteArray& bytes) const {
    QFile f(path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  QByteArray read(const QString& name) const {
    QFile f(path(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    return f.readAll();
  }

 private:
  QTemporaryDir _dir;
  mutable int _lastExitCode = 0;
};

}  // namespace kdbx::dbtest
