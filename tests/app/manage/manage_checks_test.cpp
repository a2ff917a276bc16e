// The database page's questions and checks in a real window: the rename
// prompt's empty text is a cancel, the "Finished Merge" log closes on Return
// while its text has the keyboard, and Save As opens in the database's
// folder, refuses a file that is open here in words, and tells a folder
// that refuses the new file without speaking of a file that was there.

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>

#include "../../support/other_user.h"
#include "manage_test_support.h"

namespace zentrel::managetest {
namespace {

class ManageChecksTest : public ::testing::Test {
 protected:
  void TearDown() override { ScreenTaskRunner::setFailureHook(nullptr); }
  // Taps the save-as button and the sheet's local row.
  void saveAsLocal() {
    h.click(h.row("pathRow")->findChild<SaveFileAsDialogButton*>());
    ASSERT_TRUE(h.waitDialog(QString::fromLatin1(SaveFileAsDialogButton::kSheetRouteName)));
    auto* sheet = qobject_cast<SaveFileAsSheet*>(h.dialog());
    ASSERT_NE(sheet, nullptr);
    ASSERT_FALSE(sheet->rows().empty());
    h.click(sheet->rows().front());
  }
  // The dialog's buttons as shown.
  QStringList buttons() const {
    QStringList out;
    if (!h.dialog()) return out;
    for (auto* b : h.dialog()->findChildren<QPushButton*>()) {
      if (b->isVisible()) out << b->text();
    }
    return out;
  }
  QString folderOf(const FileSourcePtr& s) {
    return QFileInfo(std::static_pointer_cast<FileSourceLocal>(s)->absolutePath()).absolutePath();
  }
  ZentrelPlatform::Override linux{ZentrelPlatform::withOperatingSystem(QStringLiteral("linux"))};
  Harness h;
};

TEST_F(ManageChecksTest, ARenameWithNoTextIsACancel) {
  h.show(h.fx.localFile("named", h.fx.newDatabase("Named")));
  const QString path = std::static_pointer_cast<FileSourceLocal>(h.source)->absolutePath();
  const QByteArray before = h.fx.readFile(path);
  for (const QString& text : {QString(), QStringLiteral("   ")}) {
    SCOPED_TRACE("\"" + text.toStdString() + "\"");
    h.click(h.button("renameButton"));
    h.answerPrompt(text);
    processEvents();
    ASSERT_TRUE(waitUntil([&]() { return h.idle(); }));
    EXPECT_EQ(h.file->meta()->databaseName().get().value_or(QString()), QStringLiteral("Named"));
    EXPECT_EQ(h.title("nameRow"), QStringLiteral("Named"));
    EXPECT_EQ(h.fx.readFile(path), before) << "nothing written";
    EXPECT_EQ(h.dialog(), nullptr);
  }
}

TEST_F(ManageChecksTest, TheFinishedMergeLogClosesOnReturnWhileItsTextHasTheKeyboard) {
  h.show(h.fx.localFile("merge", h.fx.newDatabase("Merge")));
  h.click(h.button("reloadButton"));
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/log"), 30000));
  EXPECT_TRUE(h.dialogLabel("title").startsWith(QStringLiteral("Finished Merge "))) << h.dialogLabel("title").toStdString();
  auto* log = h.dialog()->findChild<QPlainTextEdit*>(QStringLiteral("log"));
  ASSERT_NE(log, nullptr);
  auto* ok = h.dialogButton<QPushButton>("ok");
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(ok->isDefault()) << "OK is drawn as the default";
  // A click into the log text: the keyboard is there.
  QTest::mouseClick(log->viewport(), Qt::LeftButton, Qt::NoModifier, log->viewport()->rect().center());
  processEvents();
  ASSERT_EQ(QApplication::focusWidget(), log);
  QTest::keyClick(log, Qt::Key_Return);
  processEvents();
  EXPECT_TRUE(waitUntil([&]() { return h.idle() && h.routeName() == QStringLiteral("/manageFile"); }))
      << h.routes().join(u',').toStdString();
}

TEST_F(ManageChecksTest, SaveAsOpensInTheDatabasesFolderAndRefusesAFileOpenHereInWords) {
  h.show(h.fx.localFile("first", h.fx.newDatabase("First")));
  const QString own = std::static_pointer_cast<FileSourceLocal>(h.source)->absolutePath();
  // A second database, open here too, in a folder of its own; and a second
  // name (a hard link) of its file.
  QTemporaryDir otherDir;
  const QString other = otherDir.filePath(QStringLiteral("Second.kdbx"));
  {
    QFile f(other);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(h.fx.newDatabase("Second"));
  }
  const QString linked = otherDir.filePath(QStringLiteral("Linked.kdbx"));
  ASSERT_EQ(::link(QFile::encodeName(other).constData(), QFile::encodeName(linked).constData()), 0);
  h.fx.open(std::make_shared<FileSourceLocal>(other, AppDataBloc::createUuid()));
  const QByteArray otherBytes = h.fx.readFile(other);
  const QByteArray ownBytes = h.fx.readFile(own);
  ASSERT_EQ(h.bloc().openedFiles().entries().size(), 2u);

  struct Case {
    QString target;
    QString words;
  };
  const std::vector<Case> cases = {
      {other, "\"" + other + "\" is the file of the database \"Second\", which is open in Zentrel; saving over it "
                             "would replace that database while it is open. Nothing was saved: choose another name, "
                             "or close \"Second\" first."},
      {linked, "\"" + linked + "\" is the file of the database \"Second\", which is open in Zentrel; saving over it "
                               "would replace that database while it is open. Nothing was saved: choose another "
                               "name, or close \"Second\" first."},
      {own, "\"" + own + "\" is this database's own file. Nothing was saved: Save As writes a copy to another file, "
                         "so choose another name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.toStdString());
    h.dialogs->answerSave(c.target);
    saveAsLocal();
    ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/alert/error")));
    // The dialog started in the database's folder.
    ASSERT_FALSE(h.dialogs->saveRequests().empty());
    EXPECT_EQ(h.dialogs->saveRequests().back().directory, folderOf(h.source));
    EXPECT_EQ(h.dialogs->saveRequests().back().suggestedName, QStringLiteral("first copy.kdbx"));
    EXPECT_EQ(h.dialogLabel("title"), QStringLiteral("Save As"));
    EXPECT_EQ(h.dialogLabel("content"), c.words);
    EXPECT_EQ(buttons(), QStringList{QStringLiteral("OK")}) << "an expected refusal, nothing to report";
    h.press("ok");
    processEvents();
    // Nothing written, both still open as they were; the sheet stays.
    EXPECT_EQ(h.routeName(), QString::fromLatin1(SaveFileAsDialogButton::kSheetRouteName));
    h.escape();
    ASSERT_TRUE(waitUntil([&]() { return h.idle() && h.routeName() == QStringLiteral("/manageFile"); }));
    EXPECT_EQ(h.fx.readFile(other), otherBytes);
    EXPECT_EQ(h.fx.readFile(own), ownBytes);
    EXPECT_EQ(h.bloc().openedFiles().entries().size(), 2u);
    EXPECT_EQ(h.screen->currentFileSource()->uuid(), h.source->uuid());
  }
}

TEST_F(ManageChecksTest, ANewFileInAFolderThatRefusesItIsToldAsNotCreated) {
  h.show(h.fx.localFile("first", h.fx.newDatabase("First")));
  QTemporaryDir place;
  const QString folder = place.filePath(QStringLiteral("shut"));
  ASSERT_TRUE(QDir().mkpath(folder));
  // A folder this user may not write in (root may write everywhere: the
  // save runs as another user then).
  std::unique_ptr<test::OtherUser> actor;
  if (test::OtherUser::available()) {
    ::chmod(QFile::encodeName(place.path()).constData(), 0755);
    ::chmod(QFile::encodeName(folder).constData(), 0555);
    actor = std::make_unique<test::OtherUser>();
  } else {
    ::chmod(QFile::encodeName(folder).constData(), 0555);
  }
  const QString target = folder + QStringLiteral("/New.kdbx");
  h.dialogs->answerSave(target);
  saveAsLocal();
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/alert/error")));
  const QString words = h.dialogLabel("content");
  if (actor) actor->end();
  EXPECT_EQ(words, "The folder \"" + folder +
                       "\" does not let this user create files in it (permission denied). Nothing was saved: "
                       "\"New.kdbx\" was not created.");
  EXPECT_FALSE(words.contains(QStringLiteral("was not changed")));
  EXPECT_FALSE(words.contains(QStringLiteral("no longer")));
  h.press("ok");
  EXPECT_FALSE(QFileInfo::exists(target));
  ::chmod(QFile::encodeName(folder).constData(), 0755);
}

// A save that fails only as it writes (a name longer than the system takes)
// is told of the file that was to be made, not of one left unchanged.
TEST_F(ManageChecksTest, ASaveAsThatFailsAsItWritesANewFileIsToldAsNotCreated) {
  h.show(h.fx.localFile("first", h.fx.newDatabase("First")));
  QTemporaryDir place;
  const QString name = QString(300, u'n') + QStringLiteral(".kdbx");
  const QString target = place.filePath(name);
  h.dialogs->answerSave(target);
  saveAsLocal();
  ASSERT_TRUE(waitUntil([&]() { return h.dialog() && h.routeName() == QStringLiteral("/dialog/alert/error"); }, 20000))
      << h.routes().join(u',').toStdString() << " exists " << QFileInfo::exists(target) << " idle " << h.idle();
  const QString words = h.dialogLabel("content");
  EXPECT_TRUE(words.startsWith("The file \"" + target + "\" cannot be created: ")) << words.toStdString();
  EXPECT_TRUE(words.endsWith("Nothing was saved: \"" + name + "\" was not created.")) << words.toStdString();
  EXPECT_FALSE(words.contains(QStringLiteral("was not changed"))) << words.toStdString();
  EXPECT_EQ(buttons(), QStringList{QStringLiteral("OK")});
  h.press("ok");
  ASSERT_TRUE(waitUntil([&]() { return h.idle(); }));
  EXPECT_EQ(h.screen->currentFileSource()->uuid(), h.source->uuid()) << "still the file it was";
}

}  // namespace
}  // namespace zentrel::managetest
