// The database management screen in a real window: the version row and the
// upgrade to 4.0, renaming, the path of a URL database, reloading with the
// captured log, and Close/Lock through the unsaved-changes question.

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QRegularExpression>

#include "manage_test_support.h"

namespace zentrel::managetest {
namespace {

using kdbx::KdbxKeyCommon;

// Every test here gets a new fixture object, so no database, window or scripted answer carries
// over to the next. `h` is declared after `cli` and is therefore destroyed first: the window is
// gone before the command line helper that supplied many of the files.
class ManageFileScreenTest : public ::testing::Test {
 protected:
  // The hook is set through a static call and belongs to no harness, so it is cleared here rather
  // than left to the destruction of `h`.
  void TearDown() override { ScreenTaskRunner::setFailureHook(nullptr); }
  test::KeepassxcCli cli;
  Harness h;
};

// The number in "KDF: AES (911854 rounds)" of keepassxc-cli's db-info.
qint64 cliAesRounds(const QString& info) {
  // The brackets around the number are escaped and the inner pair captures it, so the sample above
  // yields 911854. Without a match the expectation fails but the function goes on: the capture is
  // empty and the result is 0.
  const auto m = QRegularExpression(QStringLiteral("KDF: AES \\((\\d+) rounds\\)")).match(info);
  EXPECT_TRUE(m.hasMatch()) << info.toStdString();
  return m.captured(1).toLongLong();
}

TEST_F(ManageFileScreenTest, Keepassxc31FileShowsItsSettingsAndUpgradesToArgon2) {
  const QString path = createCli31(cli, QStringLiteral("v31"));
  // The round count is asked of the other program because `createCli31` requests a decryption
  // time, not a number of rounds, so the count differs from machine to machine and cannot be
  // written into the expected text.
  const qint64 rounds = cliAesRounds(cliInfo(cli, path));
  h.show(h.local(path));
  EXPECT_EQ(h.title("versionRow"), QStringLiteral("Kdbx File Version"));
  EXPECT_EQ(h.subtitle("versionRow"),
            QStringLiteral("3.1 (Cipher: aes, Inner: salsa20, Kdf: AES, rounds: %1)").arg(rounds));
  auto* upgrade = h.button<QToolButton>("upgradeButton");
  ASSERT_NE(upgrade, nullptr);
  ASSERT_TRUE(upgrade->isVisible());
  EXPECT_EQ(upgrade->toolTip(), QStringLiteral("Upgrade to 4.0"));

  h.click(upgrade);
  // Idle alone says nothing about the outcome; the message has to be there too. The long limit
  // leaves room for deriving the new key and saving.
  ASSERT_TRUE(waitUntil([&]() { return h.idle() && !h.snack().isEmpty(); }, 60000));
  EXPECT_EQ(h.snack(), QStringLiteral("Successfully upgraded file and saved."));
  // The groups are, in order, inner stream, parallelism, memory and iterations. The checks against
  // the other program below use group 4 for iterations and group 3 for memory, so a change to the
  // pattern must keep these positions.
  const auto shown = QRegularExpression(QStringLiteral(
                         "^4\\.0 \\(Cipher: aes, Inner: (\\w+), Kdf: Argon2, parallelism: (\\d+), memory: (\\d+), "
                         "iterations: (\\d+)\\)$"))
                         .match(h.subtitle("versionRow"));
  ASSERT_TRUE(shown.hasMatch()) << h.subtitle("versionRow").toStdString();
  EXPECT_FALSE(upgrade->isVisible()) << "a 4.x file offers no upgrade";

  // The other program reads the saved file as an Argon2 database with the
  // parameters the row shows.
  const QString info = cliInfo(cli, path);
  ASSERT_TRUE(cli.lastRunOk()) << info.toStdString();
  // The `d?` accepts both "Argon2" and "Argon2d" as the name.
  const auto kdf = QRegularExpression(QStringLiteral("KDF: Argon2d? \\((\\d+) rounds, (\\d+) KB\\)")).match(info);
  ASSERT_TRUE(kdf.hasMatch()) << info.toStdString();
  EXPECT_EQ(kdf.captured(1), shown.captured(4)) << "iterations";
  // The command line tool prints memory in KB and the row shows bytes: 65536 KB there would have
  // to appear as 67108864 here.
  EXPECT_EQ(kdf.captured(2).toLongLong() * 1024, shown.captured(3).toLongLong()) << "memory in bytes";
}

// This file still uses the AES KDF, yet no upgrade is offered. The 3.1 file above uses AES as well
// and does offer one, so the KDF alone must not decide whether the button shows.
TEST_F(ManageFileScreenTest, Version4FileOffersNoUpgrade) {
  h.show(h.fx.localFile("v4", h.fx.newDatabase("Four")));
  EXPECT_EQ(h.subtitle("versionRow"), QStringLiteral("4.0 (Cipher: aes, Inner: chaCha20, Kdf: AES, rounds: 100)"));
  auto* upgrade = h.button<QToolButton>("upgradeButton");
  ASSERT_NE(upgrade, nullptr);
  EXPECT_FALSE(upgrade->isVisible());
}

TEST_F(ManageFileScreenTest, UrlDatabaseShowsShortPathAndKeepsTheUpgradeWhenTheSaveFails) {
  // The 3.1 file is read into memory so the server can hand it out. The lambda returns a value,
  // which is why it uses EXPECT: gtest's ASSERT macros need a function returning void.
  const QByteArray bytes = [&]() {
    QFile f(createCli31(cli, QStringLiteral("remote")));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }();
  test::FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  // The handler holds `bytes` by reference; `bytes` is declared before the server and so outlives
  // it. Only GET is given a handler.
  server.on("GET", QStringLiteral("/files/remote.kdbx"),
            [&](const test::HttpRequest&) { return test::HttpResponse::text(200, bytes); });
  QUrl url = server.baseUrl();
  url.setPath(QStringLiteral("/files/remote.kdbx"));
  // The query and fragment are there to be left out: the path row must end at "remote.kdbx",
  // without "?token=abc" or "#top".
  url.setQuery(QStringLiteral("token=abc"));
  url.setFragment(QStringLiteral("top"));
  h.show(std::make_shared<FileSourceUrl>(url, AppDataBloc::createUuid()));
  EXPECT_EQ(h.title("pathRow"), QStringLiteral("Path"));
  EXPECT_EQ(h.subtitle("pathRow"), QStringLiteral("http://127.0.0.1:%1/files/remote.kdbx").arg(server.port()));

  h.click(h.button<QToolButton>("upgradeButton"));
  // The upgrade changes the database first and saves it afterwards. A URL source refuses the save,
  // so the task ends in this dialog, and the checks below find version 4.0 in memory with no
  // success message.
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/alert/error"), 60000));
  EXPECT_EQ(h.dialogLabel("title"), QStringLiteral("Error while running task"));
  EXPECT_EQ(h.dialogLabel("content"), QStringLiteral("Cannot write to urls."));
  h.press("ok");
  EXPECT_TRUE(h.snack().isEmpty());
  EXPECT_EQ(h.file->header().version(), kdbx::KdbxVersion(4, 0)) << "the upgrade stays in memory";
  EXPECT_TRUE(h.subtitle("versionRow").startsWith(QStringLiteral("4.0 (Cipher: aes, ")))
      << h.subtitle("versionRow").toStdString();
  EXPECT_FALSE(h.button<QToolButton>("upgradeButton")->isVisible());
  // A failed save must not close the database: the registry still has a record for the source.
  EXPECT_TRUE(h.bloc().fileForFileSource(*h.source).has_value());
}

TEST_F(ManageFileScreenTest, RenameSavesUnderTheSamePathAndCancelChangesNothing) {
  const QString path = createCli31(cli, QStringLiteral("named"));
  h.show(h.local(path));
  auto* bar = h.screen->appBar();
  EXPECT_EQ(bar->title(), QStringLiteral("named"));

  // Cancel: nothing changes, nothing is written.
  const QByteArray before = h.fx.readFile(path);
  // The cancelled rename comes first, while `before` is still what the file holds. The same bytes
  // then serve as the mark that the real rename has written something.
  h.click(h.button("renameButton"));
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/prompt/simple")));
  EXPECT_EQ(h.dialogLabel("title"), QStringLiteral("Enter database name"));
  h.escape();
  processEvents();
  EXPECT_TRUE(h.idle());
  EXPECT_EQ(h.fx.readFile(path), before);
  EXPECT_EQ(bar->title(), QStringLiteral("named"));
  // Makes sure the name is not "X" already, or the rename below would prove nothing.
  EXPECT_FALSE(h.file->meta()->databaseName().get().value_or(QString()) == QStringLiteral("X"));

  // A tap on the row itself renames too.
  h.click(h.row("nameRow"));
  h.answerPrompt(QStringLiteral("X"));
  EXPECT_EQ(h.title("nameRow"), QStringLiteral("X"));
  // `&&` stops at the first false part, so the file is read only while no task runs. The changed
  // bytes show that the save took place, which an idle screen by itself would not.
  ASSERT_TRUE(waitUntil([&]() { return h.idle() && h.fx.readFile(path) != before; }, 30000));
  ASSERT_TRUE(waitUntil([&]() { return h.idle(); }));
  EXPECT_EQ(bar->title(), QStringLiteral("X"));
  // Renaming changes the database's name, not where it lives: the source keeps its uuid and the
  // path row its text. Save As, tested next, does replace the source.
  EXPECT_EQ(h.screen->currentFileSource()->uuid(), h.source->uuid());
  EXPECT_EQ(h.subtitle("pathRow"), h.source->displayPath());
  EXPECT_EQ(h.dialog(), nullptr) << "no failure dialog";
  const QString info = cliInfo(cli, path);
  // The line break is part of the search, so a longer name that merely starts with X does not
  // pass.
  EXPECT_TRUE(info.contains(QStringLiteral("Name: X\n"))) << info.toStdString();
  EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList({QStringLiteral("*.kdbx")}, QDir::Files),
            QStringList{QStringLiteral("named.kdbx")})
      << "saved in place, no new file";
}

TEST_F(ManageFileScreenTest, SaveAsFollowsTheDatabaseToItsNewPlace) {
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  h.show(h.fx.localFile("original", h.fx.newDatabase("Original")));
  const QString target = cli.path(QStringLiteral("Copy.kdbx"));
  // The answer is laid down before the click, since the scripted dialogs have to know it by the
  // time the sheet's row asks for a file.
  h.dialogs->answerSave(target);
  h.click(h.row("pathRow")->findChild<SaveFileAsDialogButton*>());
  ASSERT_TRUE(h.waitDialog(QString::fromLatin1(SaveFileAsDialogButton::kSheetRouteName)));
  auto* sheet = qobject_cast<SaveFileAsSheet*>(h.dialog());
  ASSERT_NE(sheet, nullptr);
  ASSERT_FALSE(sheet->rows().empty());
  h.click(sheet->rows().front());
  // `h.source` keeps pointing at the source the database was opened from, so a different uuid on
  // the screen marks the move. From here on the checks must ask `currentFileSource()` and not
  // `h.source`.
  ASSERT_TRUE(waitUntil([&]() { return h.idle() && h.screen->currentFileSource()->uuid() != h.source->uuid(); }, 20000));
  EXPECT_EQ(h.subtitle("pathRow"), h.screen->currentFileSource()->displayPath());
  EXPECT_TRUE(h.subtitle("pathRow").endsWith(QStringLiteral("Copy.kdbx"))) << h.subtitle("pathRow").toStdString();
  EXPECT_EQ(h.screen->appBar()->title(), h.screen->currentFileSource()->displayName());
  EXPECT_TRUE(h.bloc().fileForFileSource(*h.screen->currentFileSource()).has_value());
  // Reading the target back shows that it is a complete database; the list is empty because this
  // database was created without entries.
  EXPECT_TRUE(registrytest::titles(*h.fx.readBack(h.fx.readFile(target))).isEmpty());
  // The body shows the record of the new source.
  EXPECT_EQ(h.body()->file()->fileSource()->uuid(), h.screen->currentFileSource()->uuid());
}

// Another program changed the local file while it is open here: a rename's
// save is refused and says why, the other program's file stays; after a
// reload the rename is saved together with the other program's change.
TEST_F(ManageFileScreenTest, ALocalFileChangedElsewhereIsKeptUntilAReloadMergesIt) {
  const QString path = createCli31(cli, QStringLiteral("shared"));
  h.show(h.local(path));
  // The tool reads the password from its standard input and writes the entry straight into the
  // file, behind the back of the open screen.
  cli.run({QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("from-cli"), path,
           QStringLiteral("Their entry")},
          "pw\n");
  // Taken after the other program's write, so comparing with it later tells whether this program
  // wrote anything on top.
  const QByteArray theirs = h.fx.readFile(path);

  h.click(h.button("renameButton"));
  h.answerPrompt(QStringLiteral("Renamed"));
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/alert/error"), 30000));
  EXPECT_EQ(h.dialogLabel("title"), QStringLiteral("Error while Saving"));
  EXPECT_TRUE(h.dialogLabel("content").contains(QStringLiteral(
      "The file was changed by another program since it was opened here. Reload it to merge both, then save again.")))
      << h.dialogLabel("content").toStdString();
  h.escape();
  ASSERT_TRUE(waitUntil([&]() { return h.idle(); }));
  EXPECT_EQ(h.fx.readFile(path), theirs) << "nothing written";

  h.click(h.button("reloadButton"));
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/log"), 30000));
  EXPECT_EQ(h.dialogLabel("title"), QStringLiteral("Finished Merge ReloadStatus.merged"));
  h.press("ok");
  ASSERT_TRUE(waitUntil([&]() { return h.idle(); }));

  // The same rename as before, now after the merge. The file must end up with both changes: the
  // new name in db-info and the other program's entry in the listing.
  h.click(h.button("renameButton"));
  h.answerPrompt(QStringLiteral("Renamed"));
  ASSERT_TRUE(waitUntil([&]() { return h.idle() && h.fx.readFile(path) != theirs; }, 30000));
  ASSERT_TRUE(waitUntil([&]() { return h.idle(); }));
  EXPECT_EQ(h.dialog(), nullptr) << "no failure dialog";
  EXPECT_TRUE(cliInfo(cli, path).contains(QStringLiteral("Name: Renamed\n")));
  const QByteArray listed = cli.run({QStringLiteral("ls"), QStringLiteral("-q"), path}, "pw\n");
  EXPECT_TRUE(listed.contains("Their entry")) << listed.toStdString();
}

// --- reload -------------------------------------------------------------------------

struct ReloadCase {
  // Becomes the last part of the test's name, where gtest takes only letters, digits and
  // underscores; it must also be unique among the cases.
  const char* name;
  // Changes the remote copy after the database was opened.
  std::function<void(Harness&, const QByteArray& opened)> remote;
  QString title;
  // Compared for equality, so a false value also demands that the merge error text is absent from
  // the log.
  bool errorLogged;
};

class ManageFileReloadTest : public ::testing::TestWithParam<ReloadCase> {};

// These two values are unusual enough that finding either in the log can only mean that a field
// was written there.
constexpr const char* kSecretPassword = "Field-Secret-9f3k";
constexpr const char* kSecretUser = "user-field-7q2x";

TEST_P(ManageFileReloadTest, ShowsTheCapturedLogUnderItsLastStatus) {
  const ReloadCase& c = GetParam();
  Harness h;
  auto db = h.fx.format().create(registrytest::password("pw"), QStringLiteral("Cloud"));
  // A hundred rounds make the key derivation cheap; the database is saved and opened several times
  // in the course of a case.
  kdbx::dbtest::useAesKdf(db->header(), 100);
  auto entry = db->createEntry(db->rootGroup());
  entry->setString(KdbxKeyCommon::title(), kdbx::PlainValue::create(QStringLiteral("Mail")));
  entry->setString(KdbxKeyCommon::userName(), kdbx::PlainValue::create(QString::fromLatin1(kSecretUser)));
  entry->setString(KdbxKeyCommon::password(), kdbx::ProtectedValue::create(QString::fromLatin1(kSecretPassword)));
  const QByteArray bytes = test::wait(h.fx.format().save(db));
  h.fx.provider->remote = bytes;
  h.show(h.fx.cloudFile(QStringLiteral("vault")));
  // The order matters: the database is opened from the unchanged copy first, and only then does
  // the case alter the remote side. Altered earlier, the copy would simply be opened and there
  // would be nothing to merge.
  c.remote(h, bytes);
  bool failureReported = false;
  // Notes that a failure was reported at all, whatever its arguments. Even the error cases must
  // leave this false: a failed reload is told in the log viewer, not as a failed task.
  ScreenTaskRunner::setFailureHook([&](QWidget*, std::optional<QString>, std::exception_ptr) { failureReported = true; });

  h.click(h.button("reloadButton"));
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/log"), 30000));
  EXPECT_EQ(h.dialogLabel("title"), c.title);
  auto* log = h.dialog()->findChild<QPlainTextEdit*>(QStringLiteral("log"));
  ASSERT_NE(log, nullptr);
  const QString text = log->toPlainText();
  EXPECT_EQ(text.contains(QStringLiteral("Error during merge.")), c.errorLogged) << text.toStdString();
  EXPECT_FALSE(text.contains(QString::fromLatin1(kSecretPassword))) << "no field value in the log";
  EXPECT_FALSE(text.contains(QString::fromLatin1(kSecretUser))) << "no field value in the log";
  EXPECT_FALSE(h.idle()) << "the task ends when the viewer is closed";
  h.press("ok");
  ASSERT_TRUE(waitUntil([&]() { return h.idle(); }));
  processEvents();
  EXPECT_EQ(h.dialog(), nullptr) << "no failure dialog";
  EXPECT_FALSE(failureReported);
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/manageFile"}));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ManageFileReloadTest,
    ::testing::Values(
        ReloadCase{"unchanged", [](Harness&, const QByteArray&) {}, "Finished Merge ReloadStatus.didNotChange", false},
        ReloadCase{"changed",
                   [](Harness& h, const QByteArray& opened) {
                     h.fx.provider->remote = h.fx.withEntry(opened, QStringLiteral("Remote entry"));
                     // Replacing the bytes does not touch the provider's revision, so the case
                     // raises it by hand, as a real change on the remote side would.
                     h.fx.provider->revision++;
                   },
                   "Finished Merge ReloadStatus.merged", false},
        ReloadCase{"unreachable", [](Harness& h, const QByteArray&) { h.fx.provider->unreachable = true; },
                   "Finished Merge ReloadStatus.error", true},
        ReloadCase{"rekeyed",
                   [](Harness& h, const QByteArray& opened) {
                     // The remote copy now takes another password than the one the screen opened
                     // it with, so the reload cannot read it and must finish with the error
                     // status.
                     h.fx.provider->remote = h.fx.rekeyed(opened, QStringLiteral("pw"), QStringLiteral("other"));
                     h.fx.provider->revision++;
                   },
                   "Finished Merge ReloadStatus.error", true}),
    [](const ::testing::TestParamInfo<ReloadCase>& info) { return std::string(info.param.name); });

TEST_F(ManageFileScreenTest, ReloadMergesTheChangedRemoteCopyWithoutSaving) {
  const QByteArray opened = h.fx.withEntry(h.fx.newDatabase("Cloud"), QStringLiteral("Local entry"));
  h.fx.provider->remote = opened;
  h.show(h.fx.cloudFile(QStringLiteral("vault")));
  // Built from the bytes that were opened, so both sides are the same database and differ only by
  // the added entry.
  h.fx.provider->remote = h.fx.withEntry(opened, QStringLiteral("Remote entry"));
  h.fx.provider->revision++;
  // Counted just before the reload, so that a save made by the reload itself would show as a
  // difference.
  const int saves = h.fx.provider->saves;
  h.click(h.button("reloadButton"));
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/log"), 30000));
  // `h.file` is the object handed out when the database was opened. Finding the entry there shows
  // that the merge works on the open database itself, and has done so before the log is closed.
  EXPECT_TRUE(registrytest::titles(*h.file).contains(QStringLiteral("Remote entry")));
  EXPECT_TRUE(h.file->isDirty()) << "the merge is not saved";
  EXPECT_EQ(h.fx.provider->saves, saves);
  h.press("ok");
  EXPECT_TRUE(waitUntil([&]() { return h.idle(); }));
}

// --- Close/Lock ---------------------------------------------------------------------

enum class Answer { none, cancel, save, failingSave, discard };

struct CloseCase {
  const char* name;
  bool dirty;
  // `none` goes with a clean database, where no question appears and nothing is pressed.
  Answer answer;
  // Whether the screen is expected to go away. It is false for a cancel and for a failing save,
  // the two cases that must keep the changes in memory.
  bool closes;
};

class ManageFileCloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(ManageFileCloseTest, AsksAboutUnsavedChangesFirst) {
  const CloseCase& c = GetParam();
  Harness h;
  const QByteArray bytes = h.fx.newDatabase("Vault");
  h.fx.provider->remote = bytes;
  h.show(h.fx.cloudFile(QStringLiteral("vault")));
  if (c.dirty) registrytest::addEntry(h.file, QStringLiteral("Unsaved"));
  // Set only after `show`, because opening the database has to reach the provider.
  if (c.answer == Answer::failingSave) h.fx.provider->unreachable = true;
  const int savesBefore = h.fx.provider->saves;

  h.click(h.button("closeButton"));
  processEvents();
  if (c.dirty) {
    // Waits for the button rather than a route name, so the answers are pressed only once the
    // question is really there.
    ASSERT_TRUE(waitUntil([&]() { return h.dialogButton("discardChanges") != nullptr; }, 5000))
        << "the unsaved-changes question";
    switch (c.answer) {
      case Answer::cancel:
        h.press("cancel");
        break;
      case Answer::save:
      // Both cases press the same button; what differs is the provider, which was made unreachable
      // above for the failing one.
      case Answer::failingSave:
        h.press("save");
        break;
      case Answer::discard:
        h.press("discardChanges");
        break;
      case Answer::none:
        break;
    }
  }
  if (c.answer == Answer::failingSave) {
    ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/alert/error"))) << "the save's error is shown";
    EXPECT_EQ(h.dialogLabel("title"), QStringLiteral("Error while saving"));
    h.press("ok");
  }
  if (c.closes) {
    // The screen closes itself once the database is closed, and what lay
    // below it comes back (the main scaffold decides on its own what it
    // shows without the database).
    ASSERT_TRUE(waitUntil([&]() { return h.routes() == QStringList{"/home"}; }, 20000)) << h.routes().join(",").toStdString();
    EXPECT_FALSE(h.bloc().fileForFileSource(*h.source).has_value());
    EXPECT_TRUE(h.bloc().openedFiles().isEmpty());
    // Gives anything still queued a chance to run, so a route pushed or removed late would be seen
    // by the checks that follow.
    processEvents();
    EXPECT_EQ(h.routes(), QStringList{"/home"}) << "nothing else is pushed or removed";
    EXPECT_EQ(h.dialog(), nullptr) << "no dialog is left over";
    EXPECT_EQ(h.shownTextsWith({h.source->displayName(), QStringLiteral("Vault"), QStringLiteral("Unsaved")}),
              QStringList())
        << "nothing of the closed database is on screen";
  } else {
    processEvents();
    EXPECT_EQ(h.routes(), (QStringList{"/home", "/manageFile"}));
    ASSERT_TRUE(h.bloc().fileForFileSource(*h.source).has_value());
    EXPECT_TRUE(h.file->isDirty()) << "the changes stay unsaved";
    EXPECT_TRUE(h.button("closeButton")->isEnabled());
    EXPECT_FALSE(h.shownTextsWith({h.source->displayName()}).isEmpty()) << "the screen still shows the database";
  }
  // The provider counts attempts, not successes. The failing save therefore raises the count by 1
  // while the remote bytes stay as they were; cancel, discard and the clean close leave it at 0.
  const bool saveTried = c.answer == Answer::save || c.answer == Answer::failingSave;
  EXPECT_EQ(h.fx.provider->saves - savesBefore, saveTried ? 1 : 0);
  if (c.answer == Answer::save) {
    EXPECT_TRUE(registrytest::titles(*h.fx.readBack(h.fx.provider->remote)).contains(QStringLiteral("Unsaved")));
  } else {
    EXPECT_EQ(h.fx.provider->remote, bytes) << "nothing written";
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, ManageFileCloseTest,
                         ::testing::Values(CloseCase{"clean", false, Answer::none, true},
                                           CloseCase{"dirtyCancel", true, Answer::cancel, false},
                                           CloseCase{"dirtySave", true, Answer::save, true},
                                           CloseCase{"dirtyFailingSave", true, Answer::failingSave, false},
                                           CloseCase{"dirtyDiscard", true, Answer::discard, true}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrel::managetest
