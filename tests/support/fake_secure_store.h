/*
 * Stands in for the platform's secure storage with a map that lives as long as the object.
 * getStorage builds a SecureStoreFile from this store and a name, while read, write and remove act
 * on the entry of that name. Tests steer the outcome through the public fields and inspect the
 * counters, which include failed attempts.
 */
#pragma once

// An in-memory credential store for tests: entries by name, counts of reads,
// writes and removals, failures and delays on demand.

#include <chrono>
#include <optional>

#include <QMap>
#include <QString>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "plugins/secure_store/secure_store.h"

namespace zentrel::test {

// The coroutines use members after their delay, so the store has to outlive every task still
// waiting.
class FakeSecureStore : public SecureStore {
 public:
  CanAuthenticateResponse answer = CanAuthenticateResponse::success;
  QMap<QString, QString> entries;
  QStringList requestedNames;  // every getStorage name, in order
  bool cancelRead = false;     // reads raise AuthException userCanceled
  bool failReads = false;      // reads raise SecureStoreException
  bool failWrites = false;     // writes raise SecureStoreException
  bool failRemoves = false;    // removals raise SecureStoreException
  int readDelayMs = 5;
  int writeDelayMs = 5;
  int reads = 0;
  int writes = 0;
  int removes = 0;

  QCoro::Task<SecureStoreFile> getStorage(QString name, std::optional<StorageFileInitOptions> options) override {
    requestedNames << name;
    lastOptions = options;
    co_return SecureStoreFile(this, name, AndroidPromptInfo::defaultPrompt());
  }
  QCoro::Task<CanAuthenticateResponse> canAuthenticate() override { co_return answer; }
  QCoro::Task<bool> linuxCheckAppArmorError() override { co_return false; }
  QCoro::Task<std::optional<QString>> read(QString name, AndroidPromptInfo) override {
    // Counted before the delay, so a waiting read already shows. The flags and the entry are
    // looked at after it, so changes made meanwhile take effect.
    ++reads;
    co_await sleep(readDelayMs);
    // Cancellation wins when failReads is set too.
    if (cancelRead) throw AuthException(AuthExceptionCode::userCanceled, QStringLiteral("canceled"));
    if (failReads) throw SecureStoreException(QStringLiteral("read failed"));
    if (!entries.contains(name)) co_return std::nullopt;
    const QString value = entries.value(name);
    co_return value;
  }
  QCoro::Task<void> write(QString name, QString content, AndroidPromptInfo) override {
    co_await sleep(writeDelayMs);
    // Counted only after the delay, unlike a read. A failing write is counted but leaves the old
    // entry in place.
    ++writes;
    if (failWrites) throw SecureStoreException(QStringLiteral("write failed"));
    entries.insert(name, content);
  }
  QCoro::Task<std::optional<bool>> remove(QString name, AndroidPromptInfo) override {
    ++removes;
    if (failRemoves) throw SecureStoreException(QStringLiteral("remove failed"));
    // Gives true when an entry was removed and false when the name was absent.
    co_return entries.remove(name) > 0;
  }

  std::optional<StorageFileInitOptions> lastOptions;

 private:
  static QCoro::Task<void> sleep(int ms) {
    // Zero or a negative delay starts no timer.
    if (ms > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
  }
};

}  // namespace zentrel::test
