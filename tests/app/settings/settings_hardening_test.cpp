// The settings file holds no secret, is private to the user, is read with a
// size limit, and a broken one is reported without its content.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QUrl>

#include "app/bloc/app_data.h"
#include "app/storage/file_source_url.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/utils/path_utils.h"
#include "log_capture.h"
#include "settings_test_support.h"

using namespace zentrel;
using zentrel::test::readAll;
using zentrel::test::wait;
using zentrel::test::writeAll;

namespace {

class SettingsHardening : public zentrel::test::AppDataFixture {};

// Every text of the captured records (message, error, stack).
QString allLogText(const zentrel::test::ScopedLogCapture& logs) {
  QString all;
  for (const auto& r : logs.capture().records()) {
    all += r.message + QLatin1Char('\n') + r.stackTrace + QLatin1Char('\n');
    if (r.error) all += r.error->text + QLatin1Char('\n') + r.error->stackTrace + QLatin1Char('\n');
  }
  return all;
}

mode_t modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  return st.st_mode & 07777;
}

const QString kSecretUrl = QStringLiteral("http://u:secret@127.0.0.1:8080/db.kdbx");

}  // namespace

TEST_F(SettingsHardening, UrlPasswordReachesNeitherTheFileNorTheLog) {
  const mode_t oldMask = ::umask(022);
  zentrel::test::ScopedLogCapture logs;
  auto bloc = makeBloc();
  auto source = std::make_shared<FileSourceUrl>(QUrl(kSecretUrl), QStringLiteral("u1"));
  const OpenedFile opened = wait(bloc->openedFile(source, QStringLiteral("DB")));
  ::umask(oldMask);
  EXPECT_EQ(opened.sourcePath(), QStringLiteral("http://u@127.0.0.1:8080/db.kdbx"));
  const QByteArray text = readAll(file());
  ASSERT_FALSE(text.isEmpty());
  EXPECT_FALSE(text.contains("secret")) << text.toStdString();
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_FALSE(allLogText(logs).contains(QStringLiteral("secret")));

  // A record written before passwords were left out shows "***".
  const OpenedFile old([](OpenedFileBuilder& f) {
    f.uuid() = "u2";
    f.sourceType() = OpenedFilesSourceType::Url;
    f.sourcePath() = kSecretUrl;
    f.name() = "Old";
    f.lastOpenedAt() = Timestamp::fromMicrosecondsSinceEpoch(1700000000000000);
  });
  EXPECT_FALSE(old.toString().contains(QStringLiteral("secret"))) << old.toString().toStdString();
  EXPECT_TRUE(old.toString().contains(QStringLiteral("***")));
}

TEST_F(SettingsHardening, TruncatedFileIsLoggedWithoutItsContent) {
  const QByteArray truncated = R"({"$":"AppData","previousFiles":[{"uuid":"u1","sourceType":"OpenedFilesSourceType.Url","sourcePath":"http://u:secret@127.0.0.1:8080/db.kdbx)";
  writeAll(file(), truncated);
  zentrel::test::ScopedLogCapture logs;
  auto bloc = makeBloc();
  QString error;
  try {
    wait(bloc->store().load());
  } catch (const AppDataLoadException& e) {
    error = e.message();
  }
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(error.contains(QStringLiteral("secret")));
  const QString logged = allLogText(logs);
  EXPECT_FALSE(logged.contains(QStringLiteral("secret"))) << logged.toStdString();
  EXPECT_TRUE(logged.contains(file() + QStringLiteral(" (%1 bytes)").arg(truncated.size()))) << logged.toStdString();
  EXPECT_EQ(readAll(file()), truncated);
}

TEST_F(SettingsHardening, OversizedOrNonRegularSettingsFileFailsAtOnce) {
  writeAll(file(), QByteArray(20 << 20, ' '));
  QString error;
  try {
    wait(makeBloc()->store().load());
  } catch (const AppDataLoadException& e) {
    error = e.message();
  }
  EXPECT_EQ(error, file() + QStringLiteral(" is too large (%1 bytes)").arg(20 << 20));

  ASSERT_TRUE(QFile::remove(file()));
  ASSERT_EQ(::mkfifo(QFile::encodeName(file()).constData(), 0600), 0);
  error.clear();
  try {
    wait(makeBloc()->store().load());
  } catch (const AppDataLoadException& e) {
    error = e.message();
  }
  EXPECT_EQ(error, file() + QStringLiteral(" is not a regular file"));
}

// A broken file that stays where it is: defaults in memory, saves never touch it.
TEST_F(SettingsHardening, MemoryOnlyStoreNeverWritesOverTheBrokenFile) {
  writeAll(file(), "{oops");
  auto bloc = makeBloc();
  bloc->store().useDefaultsInMemoryOnly();
  const AppData current = wait(bloc->store().load());
  EXPECT_TRUE(current.previousFiles().empty());
  wait(bloc->updateNextTheme());
  EXPECT_EQ(wait(bloc->store().load()).theme(), AppDataTheme::light);
  EXPECT_EQ(readAll(file()), "{oops");
}

// The password of an address lives in the credential store under the record's
// uuid and comes back when the record becomes a source again, also for the
// next start; the settings file never holds it.
TEST_F(SettingsHardening, UrlPasswordIsKeptInTheCredentialStoreAndPutBack) {
  const CloudStorageBloc registry(env, PathUtils::instance(), std::vector<CloudStorageProviderPtr>{});
  auto source = std::make_shared<FileSourceUrl>(QUrl(kSecretUrl), QStringLiteral("u1"));
  wait(makeBloc()->openedFile(source, QStringLiteral("DB")));
  EXPECT_EQ(store->entries.value(AppDataBloc::urlPasswordEntryName(QStringLiteral("u1"))), QStringLiteral("secret"));
  EXPECT_FALSE(readAll(file()).contains("secret"));

  auto nextStart = makeBloc();
  const AppData loaded = wait(nextStart->store().load());
  ASSERT_EQ(loaded.previousFiles().size(), 1u);
  const auto back = std::dynamic_pointer_cast<FileSourceUrl>(wait(nextStart->toFileSource(loaded.previousFiles()[0], registry)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url(), QUrl(kSecretUrl));
  EXPECT_EQ(back->uuid(), QStringLiteral("u1"));
  EXPECT_EQ(back->databaseName(), QStringLiteral("DB"));

  // A record of an address without password, or a local file: as recorded.
  const auto plain = std::make_shared<FileSourceUrl>(QUrl(QStringLiteral("http://127.0.0.1:8080/other.kdbx")), QStringLiteral("u2"));
  const OpenedFile plainRecord = wait(nextStart->openedFile(plain, QStringLiteral("Other")));
  EXPECT_FALSE(store->entries.contains(AppDataBloc::urlPasswordEntryName(QStringLiteral("u2"))));
  const auto plainBack = std::dynamic_pointer_cast<FileSourceUrl>(wait(nextStart->toFileSource(plainRecord, registry)));
  ASSERT_TRUE(plainBack);
  EXPECT_EQ(plainBack->url(), QUrl(QStringLiteral("http://127.0.0.1:8080/other.kdbx")));
}

// Without a usable credential store the password is not kept anywhere: the
// record opens as the address without it, and nothing is logged of it.
TEST_F(SettingsHardening, UrlPasswordWithoutUsableStoreIsNotKept) {
  zentrel::test::ScopedLogCapture logs;
  const CloudStorageBloc registry(env, PathUtils::instance(), std::vector<CloudStorageProviderPtr>{});
  store->failWrites = true;
  auto bloc = makeBloc();
  auto source = std::make_shared<FileSourceUrl>(QUrl(kSecretUrl), QStringLiteral("u1"));
  const OpenedFile opened = wait(bloc->openedFile(source, QStringLiteral("DB")));
  EXPECT_TRUE(store->entries.isEmpty());
  EXPECT_FALSE(readAll(file()).contains("secret"));
  store->failWrites = false;
  store->failReads = true;
  const auto back = std::dynamic_pointer_cast<FileSourceUrl>(wait(bloc->toFileSource(opened, registry)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url(), QUrl(QStringLiteral("http://u@127.0.0.1:8080/db.kdbx")));
  EXPECT_FALSE(allLogText(logs).contains(QStringLiteral("secret")));
}
