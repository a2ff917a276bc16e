// Locking after another program changed the database's file: on a real
// Apache WebDAV server (the save is answered 412) and on the local disk. The
// question's "Save" is refused in the words of a file changed by another
// program; asked again, the question offers no "Save" (it would meet the same
// refusal), says why, and Cancel is its default. Nothing is written over the
// other program's copy.

#include <QDateTime>
#include <QFile>

#include <gtest/gtest.h>

#include "apache_dav_server.h"
#include "app/cloud_storage/webdav/webdav_provider.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/file_source_local.h"
#include "fake_cloud_provider.h"
#include "scaffold_test_support.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using test::ApacheDavServer;

// Runs one scenario twice, against a file served by Apache over WebDAV and against a local file.
// The test parameter picks the source and two closures, one reading the stored bytes and one
// replacing them, so every step after opening is shared. The order carries the test: open, edit in
// memory, replace the file, then ask to lock twice. The first round's refused save leaves the
// conflict state that changes the second question.
QByteArray conflictReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The parameter is true for WebDAV and false for the local disk.
class ConflictCloseTest : public ::testing::TestWithParam<bool> {
 protected:
  // As a fixture member it is built before the test body's harness and outlives it; the body
  // checks it last.
  test::UnhandledErrors unhandled;
};

TEST_P(ConflictCloseTest, AfterASaveMetAChangeMadeElsewhereTheQuestionOffersNoSave) {
  const bool webDav = GetParam();
  Harness s;
  const QString made = s.database(QStringLiteral("Vault"), {QStringLiteral("Mail")});
  // A second database with a different entry, so its bytes can be told apart from those of the one
  // being opened.
  const QByteArray elsewhere = conflictReadAll(s.database(QStringLiteral("Elsewhere"), {QStringLiteral("Other")}));
  ApacheDavServer apache;
  FileSourcePtr source;
  // The file as the other program left it.
  std::function<QByteArray()> stored;
  // Both closures may hold a reference to `apache`, so they are declared after it and destroyed
  // before it.
  std::function<void()> changeElsewhere;
  if (webDav) {
    if (!apache.start()) {
      // Without a working Apache the WebDAV case fails on CI but is only skipped elsewhere; either
      // macro leaves the test here.
      if (qEnvironmentVariableIsSet("CI")) FAIL() << apache.error().toStdString();
      GTEST_SKIP() << apache.error().toStdString();
    }
    ASSERT_TRUE(apache.writeFile(apache.basicRoot(), QStringLiteral("Vault.kdbx"), conflictReadAll(made)));
    // An hour ago: the tag is a strong one.
    QFile f(apache.basicRoot() + QStringLiteral("/Vault.kdbx"));
    // ReadWrite keeps the copy just written, whereas WriteOnly alone would truncate it.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
    f.close();
    auto helper = std::make_shared<test::InMemoryCredentialHelper>(*registrytest::TempPathUtils::shared());
    auto provider = std::make_shared<WebDavProvider>(helper);
    const QString url = apache.basicUrl().toString();
    ASSERT_TRUE(test::wait(provider->startAuth([url](UserAuthenticationPrompt prompt) -> QCoro::Task<void> {
      prompt.result(std::make_shared<UrlUsernamePasswordResult>(url, QString::fromUtf8(ApacheDavServer::kUser),
                                                                QString::fromUtf8(ApacheDavServer::kPassword)));
      co_return;
    })));
    const CloudStorageEntity entity(QStringLiteral("/dav/Vault.kdbx"), CloudStorageEntityType::file,
                                    QStringLiteral("Vault.kdbx"), QStringLiteral("/Vault.kdbx"));
    source = std::make_shared<FileSourceCloudStorage>(provider, entity.toSimpleFileInfo(), AppDataBloc::createUuid());
    stored = [&apache]() { return apache.readFile(apache.basicRoot(), QStringLiteral("Vault.kdbx")); };
    changeElsewhere = [&apache, elsewhere]() {
      ASSERT_TRUE(apache.writeFile(apache.basicRoot(), QStringLiteral("Vault.kdbx"), elsewhere));
    };
  } else {
    source = std::make_shared<FileSourceLocal>(made, AppDataBloc::createUuid());
    stored = [made]() { return conflictReadAll(made); };
    // The local QFile closes when the closure returns, so the new bytes are flushed before the
    // save is tried.
    changeElsewhere = [made, elsewhere]() {
      QFile f(made);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(elsewhere);
    };
  }
  auto results = registrytest::Fixture::openAllWith(s.h.bloc(), source, registrytest::password(QStringLiteral("pw")));
  ASSERT_FALSE(results.empty());
  const KdbxOpenedFile file = results.back().kdbxOpenedFile;
  processEvents();
  s.show(MainAppScaffold::route());
  // The edit lives only in memory: it makes the database dirty, and the file still holds what was
  // opened.
  s.entry(file, QStringLiteral("Mail"))->setString(kdbx::KdbxKeyCommon::title(),
                                                    kdbx::PlainValue::create(QStringLiteral("Changed")));
  ASSERT_TRUE(file.kdbxFile()->isDirty());
  // This has to follow the opening; done earlier, the source would simply open the other content
  // and no conflict would arise.
  changeElsewhere();
  // A failed ASSERT inside the closure returns only from the closure, so the test has to stop
  // itself here.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const QString dialogRoute = QString::fromLatin1(UnsavedChanges::kDialogRouteName);
  const QString message = UnsavedChanges::message({source->displayName()});

  // The first question knows of no refusal: "Save", refused in words.
  {
    // The task is kept rather than awaited, because it finishes only once the dialogs below are
    // answered.
    auto locking = UnsavedChanges::lockAll(s.scaffold());
    ASSERT_TRUE(s.waitDialog(dialogRoute));
    QDialog* d = s.dialog();
    EXPECT_EQ(Harness::labelText(d, "content"), message);
    auto* save = d->findChild<QPushButton*>(QStringLiteral("save"));
    ASSERT_NE(save, nullptr);
    EXPECT_TRUE(save->isDefault());
    s.press(d, "save");
    ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/alert/error")));
    EXPECT_EQ(Harness::labelText(s.dialog(), "title"), QStringLiteral("Error while saving"));
    EXPECT_EQ(Harness::labelText(s.dialog(), "content"),
              QStringLiteral("Unable to save file: ") + FileSourceLocal::conflictDetails());
    s.press(s.dialog(), "ok");
    // False means that nothing was locked: the refused save ends the attempt.
    EXPECT_FALSE(test::wait(std::move(locking)));
  }
  // The bloc remembers the refusal for this database, which separates the second round from the
  // first.
  EXPECT_TRUE(s.h.bloc().lastSaveMetConflict(*file.kdbxFile()));

  // Asked again: no "Save", the reason, Cancel by default; Cancel stays.
  {
    auto locking = UnsavedChanges::lockAll(s.scaffold());
    ASSERT_TRUE(s.waitDialog(dialogRoute));
    QDialog* d = s.dialog();
    EXPECT_EQ(d->findChild<QPushButton*>(QStringLiteral("save")), nullptr);
    EXPECT_EQ(Harness::labelText(d, "content"), message + QLatin1Char(' ') + FileSourceLocal::conflictDetails());
    auto* cancel = d->findChild<QPushButton*>(QStringLiteral("cancel"));
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(cancel->isDefault());
    // Return goes to the dialog rather than to a button, so it also shows by behaviour that Cancel
    // is the default.
    QTest::keyClick(d, Qt::Key_Return);
    EXPECT_FALSE(test::wait(std::move(locking)));
  }
  processEvents();
  EXPECT_EQ(s.routes(), QStringList{"/main"});
  // The database is still open with its edit unsaved, and the stored bytes are exactly the other
  // program's.
  EXPECT_EQ(s.h.bloc().openedFiles().length(), 1u);
  EXPECT_TRUE(file.kdbxFile()->isDirty());
  EXPECT_EQ(stored(), elsewhere);
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

// The suffix ends each test's name, as in Places/ConflictCloseTest.<test>/Local, so a single place
// can be filtered.
INSTANTIATE_TEST_SUITE_P(Places, ConflictCloseTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "WebDav" : "Local"; });

}  // namespace
}  // namespace zentrel
