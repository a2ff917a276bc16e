// The settings file holds no secret, is private to the user, is read with a
// size limit, and a broken one is reported without its content.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QUrl>

#include "app/bloc/app_data.h"
#include "app/bloc/kdbx/file_source_url.h"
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
