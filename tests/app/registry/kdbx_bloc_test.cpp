#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QMap>
#include <QTemporaryDir>

#include <pugixml.hpp>

#include "../sources/sources_test_support.h"
#include "app/bloc/app_data.h"
#include "app/bloc/kdbx/file_source_cloud_storage.h"
#include "app/bloc/kdbx/file_source_local.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/env/env.h"
#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_meta.h"

using namespace zentrel;
using namespace zentrel::testing;

namespace {

// A credential store that can authenticate, keeping entries in memory.
class FakeSecureStore : public SecureStore {
 public:
  CanAuthenticateResponse answer = CanAuthenticateResponse::success;
  QMap<QString, QString> entries;
  bool cancelRead = false;
  int writes = 0;
  int removes = 0;

  QCoro::Task<SecureStoreFile> getStorage(QString name, std::optional<StorageFileInitOptions>) override {
    co_return SecureStoreFile(this, name, AndroidPromptInfo::defaultPrompt());
  }
  QCoro::Task<CanAuthenticateResponse> canAuthenticate() override { co_return answer; }
  QCoro::Task<bool> linuxCheckAppArmorError() override { co_return false; }
  QCoro::Task<std::optional<QString>> read(QString name, AndroidPromptInfo) override {
    co_await sleepMs(5);
    if (cancelRead) throw AuthException(AuthExceptionCode::userCanceled, QStringLiteral("canceled"));
    if (!entries.contains(name)) co_return std::nullopt;
    co_return entries.value(name);
  }
  QCoro::Task<void> write(QString name, QString content, AndroidPromptInfo) override {
    co_await sleepMs(5);
    ++writes;
    entries.insert(name, content);
  }
  QCoro::Task<std::optional<bool>> remove(QString name, AndroidPromptInfo) override {
    ++removes;
    co_return entries.remove(name) > 0;
  }
};

kdbx::CredentialsPtr password(const QString& pw) {
  return kdbx::Credentials::create(kdbx::ProtectedValue::fromString(pw));
}

struct Fixture {
  QTemporaryDir dir;
  std::shared_ptr<Env> env = std::make_shared<Production>();
  std::shared_ptr<AppDataBloc> appData;
  std::shared_ptr<CloudStorageBloc> cloud;
  std::shared_ptr<FakeProvider> provider;
  std::unique_ptr<KdbxBloc> bloc;

  Fixture() {
    const QString settings = dir.path() + "/settings";
    QDir().mkpath(settings);
    appData = std::make_shared<AppDataBloc>(std::make_shared<Production>(),
                                            [settings]() -> QCoro::Task<QString> { co_return settings; });
    provider = std::make_shared<FakeProvider>(*TempPathUtils::shared());
    cloud = std::make_shared<CloudStorageBloc>(env, *TempPathUtils::shared(),
                                               std::vector<CloudStorageProviderPtr>{provider});
    bloc = std::make_unique<KdbxBloc>(nullptr, appData, cloud, env);
  }

  // A new database written by keepassxc-cli (a fresh root group each time).
  QByteArray newDatabase(const QString& name, const QString& pw = "pw") {
    const QString path = dir.path() + "/created-" + name + ".kdbx";
    runCli({"db-create", "-q", "-p", "-t", "100", path}, pw + "\n" + pw + "\n");
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }
  // The same database (same root group) with one more entry: different bytes.
  QByteArray withEntry(const QByteArray& bytes, const QString& title, const QString& pw = "pw") {
    const QString path = dir.path() + "/edit-" + title + ".kdbx";
    {
      QFile f(path);
      f.open(QIODevice::WriteOnly);
      f.write(bytes);
    }
    runCli({"add", "-q", path, title}, pw + "\n");
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }
  void runCli(const QStringList& args, const QString& input) {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir.path());
    p.setProcessEnvironment(env);
    p.start("keepassxc-cli", args);
    ASSERT_TRUE(p.waitForStarted()) << "keepassxc-cli is missing";
    p.write(input.toUtf8());
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  }
  FileSourcePtr localFile(const QString& name, const QByteArray& bytes) {
    const QString path = dir.path() + "/" + name + ".kdbx";
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    f.close();
    return std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid());
  }
  std::vector<OpenFileResult> openAll(FileSourcePtr source, const QString& pw = "pw") {
    auto run = [&]() -> QCoro::Task<std::vector<OpenFileResult>> {
      std::vector<OpenFileResult> out;
      auto gen = bloc->openFile(source, password(pw));
      for (auto it = co_await gen.begin(); it != gen.end(); co_await ++it) out.push_back(*it);
      co_return out;
    };
    return awaitTask(run());
  }
};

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

}  // namespace

TEST(KdbxBlocTest, LocalFilesGetDefaultColorsInOrder) {
  Fixture fx;
  EXPECT_TRUE(fx.bloc->openedFilesChanged().value().isEmpty());
  const std::vector<std::optional<qint64>> expected = {0xFF009688, 0xFFFF9800, 0xFF607D8B, 0xFF673AB7, std::nullopt};
  for (int i = 0; i < 5; ++i) {
    auto source = fx.localFile(QString("db%1").arg(i), fx.newDatabase(QString("Db %1").arg(i)));
    auto results = fx.openAll(source);
    ASSERT_EQ(results.size(), 1u);
    const auto& code = results[0].kdbxOpenedFile.openedFile()->colorCode();
    if (expected[i]) {
      ASSERT_TRUE(code.has_value()) << i;
      EXPECT_EQ(static_cast<quint32>(*code), static_cast<quint32>(*expected[i])) << i;
    } else {
      EXPECT_FALSE(code.has_value());
    }
  }
  EXPECT_EQ(fx.bloc->openedFiles().length(), 5u);
}

TEST(KdbxBlocTest, ReadErrorsAreTypedAndRegisterNothing) {
  Fixture fx;
  auto source = fx.localFile("a", fx.newDatabase("A"));
  EXPECT_TRUE(throwsType<kdbx::KdbxInvalidKeyException>([&] { fx.openAll(source, "wrong"); }));
  QByteArray corrupt = fx.newDatabase("B");
  corrupt.truncate(corrupt.size() / 2);
  auto bad = fx.localFile("b", corrupt);
  EXPECT_TRUE(throwsType<kdbx::KdbxCorruptedFileException>([&] { fx.openAll(bad); }));
  EXPECT_TRUE(fx.bloc->openedFiles().isEmpty());
}

TEST(KdbxBlocTest, SameDatabaseFromAnotherSourceIsRefused) {
  Fixture fx;
  const QByteArray bytes = fx.newDatabase("Shared");
  auto first = fx.localFile("one", bytes);
  auto second = fx.localFile("two", bytes);
  fx.openAll(first);
  const auto recordsBefore = awaitTask(fx.appData->store().load()).previousFiles().size();
  try {
    fx.openAll(second);
    FAIL() << "no exception";
  } catch (const FileAlreadyOpenException& e) {
    EXPECT_EQ(e.newFileSource()->uuid(), second->uuid());
    EXPECT_EQ(e.openFileSource()->uuid(), first->uuid());
    const QString text = QString::fromUtf8(e.what());
    EXPECT_TRUE(text.startsWith("FileAlreadyOpenException{{newFileSource: " + second->toString())) << text.toStdString();
    EXPECT_TRUE(text.contains(", uuid: ")) << text.toStdString();
  }
  EXPECT_EQ(awaitTask(fx.appData->store().load()).previousFiles().size(), recordsBefore);
  // The same source again replaces its record.
  auto again = fx.openAll(first);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(fx.bloc->openedFiles().length(), 1u);
  EXPECT_EQ(fx.bloc->openedFiles().values()[0].kdbxFile(), again[0].kdbxOpenedFile.kdbxFile());
}

TEST(KdbxBlocTest, CloudCopiesEqualAndDiffering) {
  Fixture fx;
  ScopedLogCapture logs;
  const QByteArray a = fx.newDatabase("Cloud");
  fx.provider->remote = a;
  auto source = std::make_shared<FileSourceCloudStorage>(fx.provider, fileInfo("c1", "c.kdbx"), AppDataBloc::createUuid());
  FileMetadata rev1;
  rev1.insert("rev", 1);
  awaitTask(source->writeCache(FileContent(a, rev1, FileContentSource::cache)));
  auto results = fx.openAll(source);
  EXPECT_EQ(results.size(), 1u);
  EXPECT_FALSE(logs->find("kdbx_bloc", LogLevel::FINER, source->toString() + ": No changes detected").empty());

  // A differing download replaces the record in place.
  auto other = fx.localFile("other", fx.newDatabase("Other"));
  fx.openAll(other);
  auto file = awaitTask(fx.appData->store().load());
  (void)file;
  auto source2 = std::make_shared<FileSourceCloudStorage>(fx.provider, fileInfo("c2", "d.kdbx"), AppDataBloc::createUuid());
  const QByteArray b = fx.newDatabase("Cloud2");
  awaitTask(source2->writeCache(FileContent(b, rev1, FileContentSource::cache)));
  // Same database, changed elsewhere: different bytes, same root group.
  fx.provider->remote = fx.withEntry(b, "Remote");
  auto results2 = fx.openAll(source2);
  ASSERT_EQ(results2.size(), 2u);
  EXPECT_EQ(results2[0].fileContent.source(), FileContentSource::cache);
  EXPECT_EQ(results2[1].fileContent.source(), FileContentSource::origin);
  const auto entries = fx.bloc->openedFiles().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].first->uuid(), source2->uuid());
  EXPECT_EQ(entries[2].second.kdbxFile(), results2[1].kdbxOpenedFile.kdbxFile());
}

TEST(KdbxBlocTest, EditedDatabaseSurvivesFresherCopyAndItsSaveConflicts) {
  Fixture fx;
  const QByteArray a = fx.newDatabase("Edit");
  auto source = std::make_shared<FileSourceCloudStorage>(fx.provider, fileInfo("e1", "e.kdbx"), AppDataBloc::createUuid());
  FileMetadata rev1;
  rev1.insert("rev", 1);
  awaitTask(source->writeCache(FileContent(a, rev1, FileContentSource::cache)));
  fx.provider->remote = fx.withEntry(a, "Remote");
  fx.provider->revision = 2;

  std::shared_ptr<kdbx::KdbxFile> opened;
  QString error;
  auto run = [&]() -> QCoro::Task<void> {
    auto gen = fx.bloc->openFile(source, password("pw"));
    auto it = co_await gen.begin();
    opened = (*it).kdbxOpenedFile.kdbxFile();
    opened->createEntry(opened->rootGroup());  // the user's edit
    try {
      co_await ++it;
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
  };
  awaitTask(run());
  EXPECT_EQ(error, "File was changed locally while loading new file from remote storage.");
  auto record = fx.bloc->fileForFileSource(*source);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->kdbxFile(), opened);
  EXPECT_TRUE(opened->isDirty());
  // The source's memory copy is now the remote revision 2; the save must still
  // be based on the copy the database was read from.
  const QByteArray bytes = fx.withEntry(a, "Local");
  EXPECT_TRUE(throwsType<StorageConflictException>([&] { awaitTask(fx.bloc->writeFileContent(*record, bytes)); }));
  EXPECT_EQ(fx.provider->revision, 2);
}

TEST(KdbxBlocTest, QuickUnlockSkipsFailingDatabase) {
  Fixture fx;
  auto store = std::make_shared<FakeSecureStore>();
  auto good = fx.localFile("g", fx.newDatabase("G"));
  auto bad = fx.localFile("b", fx.newDatabase("B", "other"));
  awaitTask(fx.appData->openedFile(bad, "B"));
  awaitTask(fx.appData->openedFile(good, "G"));
  QuickUnlockStorage storage(fx.cloud, fx.env, store);
  awaitTask(storage.updateQuickUnlockFile({{bad, password("pw")}, {good, password("pw")}}));
  fx.bloc->setSecureStore(store);
  QStringList labels;
  EXPECT_EQ(awaitTask(fx.bloc->reopenQuickUnlock([&](const QString& l) { labels << l; })), 1);
  ASSERT_EQ(labels.size(), 2);
  EXPECT_TRUE(labels[0].endsWith(QString::fromUtf8("(1 / 2)")));
  EXPECT_TRUE(labels[1].endsWith(QString::fromUtf8("(1 / 2)")));
  EXPECT_EQ(fx.bloc->quickUnlockSources().size(), 2u);
}

TEST(QuickUnlockStorageTest, ForgetAfterWriteWinsAndEmptyDeletes) {
  Fixture fx;
  auto store = std::make_shared<FakeSecureStore>();
  QuickUnlockStorage storage(fx.cloud, fx.env, store);
  auto s = fx.localFile("x", QByteArray("x"));
  auto run = [&]() -> QCoro::Task<void> {
    auto write = storage.updateQuickUnlockFile({{s, password("pw")}});
    auto forget = storage.updateQuickUnlockFile({});
    co_await std::move(write);
    co_await std::move(forget);
  };
  awaitTask(run());
  EXPECT_FALSE(store->entries.contains(QuickUnlockStorage::entryName()));
  EXPECT_EQ(store->writes, 1);
  EXPECT_EQ(store->removes, 1);
}

TEST(QuickUnlockStorageTest, UnsupportedStoreWritesNothing) {
  Fixture fx;
  auto store = std::make_shared<FakeSecureStore>();
  store->answer = CanAuthenticateResponse::errorHwUnavailable;  // what Linux and Windows answer
  store->entries.insert(QuickUnlockStorage::entryName(), "{}");
  fx.bloc->setSecureStore(store);
  auto s = fx.localFile("l", fx.newDatabase("L"));
  auto run = [&]() -> QCoro::Task<void> {
    auto gen = fx.bloc->openFile(s, password("pw"), true);
    for (auto it = co_await gen.begin(); it != gen.end(); co_await ++it) {
    }
  };
  awaitTask(run());
  EXPECT_EQ(store->writes, 0);
  auto bloc2 = std::make_unique<KdbxBloc>(nullptr, fx.appData, fx.cloud, fx.env);
  bloc2->setSecureStore(store);
  EXPECT_EQ(awaitTask(bloc2->reopenQuickUnlock()), 0);
}
