#pragma once

// Shared helpers of the registry and saving tests: a credential store fake
// that can authenticate, small databases made with the format library (few
// AES-KDF rounds, so reading them is quick), and a registry wired to a
// temporary settings folder and the fake cloud provider.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../kdbx/database/database_test_support.h"
#include "../../support/fake_secure_store.h"
#include "../../support/task_wait.h"
#include "../sources/sources_test_support.h"
#include "app/bloc/app_data.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/file_source_local.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/env/env.h"
#include "kdbx/kdbx.h"

namespace zentrel::registrytest {

using namespace zentrel::testing;

// A credential store that can authenticate (unless told otherwise), keeping
// entries in memory.
class FakeSecureStore : public zentrel::test::FakeSecureStore {
 public:
  // The uuids of the stored quick-unlock entry, in order (empty when absent).
  QStringList quickUnlockUuids() const {
    QStringList out;
    const QString name = QuickUnlockStorage::entryName();
    if (!entries.contains(name)) return out;
    const auto json = nlohmann::ordered_json::parse(entries.value(name).toStdString());
    for (const auto& [key, value] : json.items()) out << QString::fromStdString(key);
    return out;
  }
};

inline kdbx::CredentialsPtr password(const QString& pw) {
  return kdbx::Credentials::create(kdbx::ProtectedValue::fromString(pw));
}

template <typename E>
bool throwsType(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

// The text of the error fn raises ("" when none).
inline QString errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return QString();
}

// The titles of the entries of a database, in tree order.
inline QStringList titles(kdbx::KdbxFile& file) {
  QStringList out;
  for (const auto& e : file.rootGroup()->getAllEntries()) {
    const auto v = e->getString(kdbx::KdbxKeyCommon::title());
    out << (v ? v->getText() : QString());
  }
  return out;
}

inline void addEntry(const std::shared_ptr<kdbx::KdbxFile>& file, const QString& title) {
  auto entry = file->createEntry(file->rootGroup());
  entry->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(title));
}

// Runs an action (once) when a log record of that logger starting with the
// text is written; records are dispatched synchronously, so the action runs at
// that very point of the code that logs.
class LogHook : public LogAppender, public std::enable_shared_from_this<LogHook> {
 public:
  static std::shared_ptr<LogHook> install(QString logger, QString prefix, int occurrence,
                                          std::function<void()> action) {
    auto h = std::make_shared<LogHook>();
    h->_logger = std::move(logger);
    h->_prefix = std::move(prefix);
    h->_remaining = occurrence;
    h->_action = std::move(action);
    LogRoot::setLevel(LogLevel::ALL);
    LogRoot::addAppender(h);
    return h;
  }
  void remove() { LogRoot::removeAppender(shared_from_this()); }
  void append(const LogRecord& record) override {
    if (record.loggerName != _logger || !record.message.startsWith(_prefix) || _remaining <= 0) return;
    if (--_remaining == 0 && _action) _action();
  }
  bool fired() const { return _remaining <= 0; }

 private:
  QString _logger;
  QString _prefix;
  int _remaining = 0;
  std::function<void()> _action;
};

struct Fixture {
  QTemporaryDir dir;
  std::shared_ptr<Env> env = std::make_shared<Production>();
  std::shared_ptr<AppDataBloc> appData;
  std::shared_ptr<CloudStorageBloc> cloud;
  std::shared_ptr<FakeProvider> provider;
  std::shared_ptr<FakeSecureStore> store = std::make_shared<FakeSecureStore>();
  // Documents folder of this test alone (new local databases go there).
  std::shared_ptr<TempPathUtils> paths = std::make_shared<TempPathUtils>();
  PathUtils::Override pathsOverride{paths};
  std::unique_ptr<KdbxBloc> bloc;

  Fixture() {
    const QString settings = dir.path() + "/settings";
    QDir().mkpath(settings);
    appData = std::make_shared<AppDataBloc>(std::make_shared<Production>(),
                                            [settings]() -> QCoro::Task<QString> { co_return settings; });
    appData->setSecureStore(store);
    provider = std::make_shared<FakeProvider>(*TempPathUtils::shared());
    cloud = std::make_shared<CloudStorageBloc>(env, *TempPathUtils::shared(),
                                               std::vector<CloudStorageProviderPtr>{provider});
    bloc = newBloc();
  }

  // Another registry on the same settings and credential store (the next start).
  std::unique_ptr<KdbxBloc> newBloc() {
    auto b = std::make_unique<KdbxBloc>(nullptr, appData, cloud, env);
    b->setSecureStore(store);
    return b;
  }

  kdbx::KdbxFormat format() const { return bloc->kdbxFormat(); }

  // A new database (a fresh root group each time) with few AES-KDF rounds.
  QByteArray newDatabase(const QString& name, const QString& pw = "pw") {
    auto file = format().create(password(pw), name);
    kdbx::dbtest::useAesKdf(file->header(), 100);
    return zentrel::test::wait(format().save(file));
  }
  // The same database (same root group) with one more entry: different bytes.
  QByteArray withEntry(const QByteArray& bytes, const QString& title, const QString& pw = "pw") {
    auto file = zentrel::test::wait(format().read(bytes, password(pw)));
    addEntry(file, title);
    return zentrel::test::wait(format().save(file));
  }
  // The same database re-encrypted with another password.
  QByteArray rekeyed(const QByteArray& bytes, const QString& pw, const QString& newPw) {
    auto file = zentrel::test::wait(format().read(bytes, password(pw)));
    file->setCredentials(password(newPw));
    return zentrel::test::wait(format().save(file));
  }
  QString docs() const { return paths->root() + "/docs"; }
  QString path(const QString& name) const { return dir.path() + "/" + name + ".kdbx"; }
  FileSourcePtr localFile(const QString& name, const QByteArray& bytes) {
    const QString p = path(name);
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    return std::make_shared<FileSourceLocal>(p, AppDataBloc::createUuid());
  }
  std::shared_ptr<FileSourceCloudStorage> cloudFile(const QString& id) {
    return std::make_shared<FileSourceCloudStorage>(provider, fileInfo(id, id + ".kdbx"), AppDataBloc::createUuid());
  }
  QByteArray readFile(const QString& p) const {
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << p.toStdString();
    return f.readAll();
  }

  std::vector<OpenFileResult> openAll(FileSourcePtr source, const QString& pw = "pw", bool quickUnlock = false) {
    return openAllWith(*bloc, std::move(source), password(pw), quickUnlock);
  }
  // Reads an openFile stream to its end (for use inside coroutines).
  static QCoro::Task<std::vector<OpenFileResult>> openAllTask(KdbxBloc* b, FileSourcePtr source,
                                                              kdbx::CredentialsPtr creds, bool quickUnlock = false) {
    std::vector<OpenFileResult> out;
    auto gen = b->openFile(source, creds, quickUnlock);
    for (auto it = co_await gen.begin(); it != gen.end(); co_await ++it) out.push_back(*it);
    co_return out;
  }
  static std::vector<OpenFileResult> openAllWith(KdbxBloc& b, FileSourcePtr source, kdbx::CredentialsPtr creds,
                                                 bool quickUnlock = false) {
    return zentrel::test::wait(openAllTask(&b, std::move(source), std::move(creds), quickUnlock));
  }
  // Opens a database and returns its record.
  KdbxOpenedFile open(FileSourcePtr source, const QString& pw = "pw", bool quickUnlock = false) {
    auto results = openAll(std::move(source), pw, quickUnlock);
    EXPECT_FALSE(results.empty());
    return results.back().kdbxOpenedFile;
  }
  // Reads bytes back with the password.
  std::shared_ptr<kdbx::KdbxFile> readBack(const QByteArray& bytes, const QString& pw = "pw") {
    return zentrel::test::wait(format().read(bytes, password(pw)));
  }
};

}  // namespace zentrel::registrytest
