// A save the file system refuses, in a real window: the entry page's save
// into a folder that refuses the new copy, over a read-only file, over a
// folder or a named pipe that took the file's place. Each is told in the
// save's own dialog, in words naming the file or the folder; no error reaches
// the handler of uncaught errors (the unexpected-error dialog), nothing is
// written, and the first Lock Files afterwards asks about the unsaved
// database as for any other.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "app/ui/widgets/primary_button.h"
#include "base/async.h"
#include "other_user.h"
#include "qt_printers.h"
#include "unhandled_errors.h"
#include "scaffold_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using test::OtherUser;

QByteArray bytesOf(const QString& path) {
  if (!QFileInfo(path).isFile()) return QByteArray("<not a file>");  // a named pipe would block the read
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<not a file>");
}

void setMode(const QString& path, mode_t mode) {
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

QString q(const QString& path) { return QLatin1Char('"') + path + QLatin1Char('"'); }

struct Cause {
  const char* name;
  bool asOtherUser;  // the save runs as "nobody" (root passes the folder's check)
  // Changes the file or its folder after the database was opened.
  std::function<void(const QString& file)> prepare;
  std::function<QString(const QString& file, const QString& folder)> words;
};

class SaveFailureTest : public ::testing::TestWithParam<Cause> {
 protected:
  test::UnhandledErrors unhandled;
};

TEST_P(SaveFailureTest, IsToldInWordsAndTheLockStillAsks) {
  const Cause& c = GetParam();
  if (c.asOtherUser && !OtherUser::available()) GTEST_SKIP() << "the other user needs root";
  Harness s;
  // The database in a folder of its own that every user may reach.
  const QString folder = s.dbs.cli.path(QStringLiteral("place"));
  ASSERT_TRUE(QDir().mkpath(folder));
  setMode(s.dbs.cli.path(QString()), 0755);
  setMode(folder, 0777);
  const QString path = folder + QStringLiteral("/Work.kdbx");
  ASSERT_TRUE(QFile::rename(s.database(QStringLiteral("Work"), {QStringLiteral("Mail")}), path));
  if (c.asOtherUser) OtherUser::give(path);
  const KdbxOpenedFile file = s.open(path);
  s.show(MainAppScaffold::route());
  MainAppTabletScaffold* tablet = s.tablet();
  ASSERT_NE(tablet, nullptr);
  QPlainTextEdit* editor =
      typeIntoEntryPage(*tablet, s.entry(file, QStringLiteral("Mail")), QStringLiteral("UserName"), QStringLiteral("!"));
  ASSERT_NE(editor, nullptr);
  auto* page = qobject_cast<EntryDetailsScreen*>(tablet->detailNavigator()->currentRoute()->widget());
  ASSERT_NE(page, nullptr);
  c.prepare(path);
  const QByteArray before = bytesOf(path);

  {
    std::optional<OtherUser> other;
    if (c.asOtherUser) other.emplace();
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/alert/error"), tablet->detailNavigator()));
  }
  QDialog* d = s.dialogOn(tablet->detailNavigator());
  EXPECT_EQ(Harness::labelText(d, "title"), QStringLiteral("Error while saving"));
  EXPECT_EQ(Harness::labelText(d, "content"), QStringLiteral("Unable to save file: ") + c.words(path, folder));
  // The save's own dialog: the words and OK, no way to report a fault.
  QStringList buttons;
  for (auto* b : d->findChildren<QPushButton*>()) buttons << b->text();
  EXPECT_EQ(buttons.size(), 1) << buttons.join(", ").toStdString();
  EXPECT_FALSE(buttons.contains(QStringLiteral("Report Error in Forum/Help")));
  s.press(d, "ok");
  ASSERT_TRUE(waitUntil([&]() { return !page->tasks()->isBusy(); }));
  processEvents();
  EXPECT_EQ(s.dialogOn(tablet->detailNavigator()), nullptr);
  EXPECT_EQ(s.dialogOn(&s.nav()), nullptr);
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
  // Nothing written; the change is still unsaved and can be saved again.
  EXPECT_EQ(bytesOf(path), before);
  for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
    EXPECT_FALSE(name.endsWith(QStringLiteral(".tmp"))) << name.toStdString();
  }
  EXPECT_TRUE(file.kdbxFile()->isDirty());
  EXPECT_TRUE(page->saveButton()->isEnabled());

  // Lock Files: "Unsaved Changes" for the database, as for any unsaved one
  // (the page's edits went into the entry with the save that failed, so the
  // database's question covers them); Cancel keeps everything open.
  auto* content = s.scaffold()->findChild<PasswordListContent*>();
  ASSERT_NE(content, nullptr);
  fireAndForget(content->lockFiles());
  ASSERT_TRUE(s.waitDialog(QString::fromLatin1(UnsavedChanges::kDialogRouteName)));
  EXPECT_EQ(s.dialogOn(tablet->detailNavigator()), nullptr);
  EXPECT_EQ(Harness::labelText(s.dialog(), "content"), QStringLiteral("There are unsaved changes in \"Work\"."));
  s.press(s.dialog(), "cancel");
  processEvents();
  EXPECT_EQ(s.routes(), QStringList{"/main"});
  EXPECT_EQ(s.h.bloc().openedFiles().length(), 1u);
  EXPECT_TRUE(file.kdbxFile()->isDirty());
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
  EXPECT_EQ(bytesOf(path), before);
  setMode(folder, 0777);
}

const QString kUnchanged = QStringLiteral(" The file %1 was not changed.");

INSTANTIATE_TEST_SUITE_P(
    Causes, SaveFailureTest,
    ::testing::Values(
        // The file may be written; its folder refuses the new copy.
        Cause{"ReadOnlyFolder", true, [](const QString& file) { setMode(QFileInfo(file).absolutePath(), 0555); },
              [](const QString& file, const QString& folder) {
                return "The folder " + q(folder) +
                       " does not let this user create or replace files in it (permission denied); a save writes "
                       "the new copy beside the file first." +
                       kUnchanged.arg(q(file));
              }},
        Cause{"ReadOnlyFile", false, [](const QString& file) { setMode(file, 0444); },
              [](const QString& file, const QString&) {
                return "The file is read-only. Nothing was written to " + q(file) + ".";
              }},
        Cause{"FolderAtThePath", false,
              [](const QString& file) {
                QFile::remove(file);
                QDir().mkdir(file);
              },
              [](const QString& file, const QString&) {
                return q(file) + " is no longer a regular file: it is now a folder. Nothing was written.";
              }},
        Cause{"NamedPipeAtThePath", false,
              [](const QString& file) {
                QFile::remove(file);
                ::mkfifo(QFile::encodeName(file).constData(), 0600);
              },
              [](const QString& file, const QString&) {
                return q(file) + " is no longer a regular file: it is now a named pipe (FIFO). Nothing was written.";
              }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrel
