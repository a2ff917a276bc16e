// A database on a disk that stops answering (a network mount whose server
// went away; here a FUSE file system of the test's own whose calls wait),
// in a real window: Save freezes nothing, the window goes on painting; the
// save is given up in words after its bound, the edit still unsaved; Save As
// to a local folder writes it; quitting while a save waits for the disk ends
// within its deadline and the log names what was not saved.

#include <chrono>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/ui/widgets/primary_button.h"
#include "base/async.h"
#include "base/termination_signals.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "scaffold_test_support.h"
#include "stall_fs.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using test::longestGapUntil;
using test::ResumeAtEnd;

struct SaveBound {
  explicit SaveBound(std::chrono::milliseconds bound) { FileSourceLocal::setSaveBound(bound); }
  ~SaveBound() {
    FileSourceLocal::setSaveBound(std::nullopt);
    FileSourceLocal::endSavesBy(std::nullopt);
  }
};

TEST(StalledDisk, SaveFreezesNothingIsGivenUpInWordsAndSaveAsWritesTheEdit) {
  test::UnhandledErrors unhandled;
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  SaveBound bound(std::chrono::milliseconds(1500));
  Harness s;
  ResumeAtEnd resumeAtEnd{fs};
  const QString path = fs.mountPoint() + QStringLiteral("/Work.kdbx");
  ASSERT_TRUE(QFile::copy(s.database(QStringLiteral("Work"), {QStringLiteral("Mail")}), path));
  const KdbxOpenedFile file = s.open(path);
  s.show(MainAppScaffold::route());
  MainAppTabletScaffold* tablet = s.tablet();
  ASSERT_NE(tablet, nullptr);
  ASSERT_NE(typeIntoEntryPage(*tablet, s.entry(file, QStringLiteral("Mail")), QStringLiteral("UserName"),
                              QStringLiteral("!")),
            nullptr);
  auto* page = qobject_cast<EntryDetailsScreen*>(tablet->detailNavigator()->currentRoute()->widget());
  ASSERT_NE(page, nullptr);

  fs.stall(12000);
  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  const auto told = [&]() {
    Route* top = tablet->detailNavigator()->currentRoute();
    return top && top->isDialog() && top->name() == QLatin1String("/dialog/alert/error");
  };
  // The window paints on while the save waits for the disk.
  const qint64 gap = longestGapUntil(told, 20000);
  ASSERT_TRUE(told());
  EXPECT_GT(fs.waiting(), 0) << "the save never reached the disk";
  EXPECT_FALSE(fs.overstayed()) << "a call into the disk held up the window's thread";
  EXPECT_LT(gap, 500) << "the event loop stopped for " << gap << " ms";
  QDialog* d = s.dialogOn(tablet->detailNavigator());
  EXPECT_EQ(Harness::labelText(d, "content"),
            QStringLiteral("Unable to save file: The disk that holds the folder \"") + fs.mountPoint() +
                QStringLiteral("\" does not answer. The database is not saved: its changes are kept here, and "
                               "Save As saves them elsewhere."));
  s.press(d, "ok");
  ASSERT_TRUE(waitUntil([&]() { return !page->tasks()->isBusy(); }));
  EXPECT_TRUE(file.kdbxFile()->isDirty());
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();

  // Save As to a local folder, while the disk still does not answer.
  const QString local = s.dbs.cli.path(QStringLiteral("Rescued.kdbx"));
  auto target = std::make_shared<FileSourceLocal>(local, AppDataBloc::createUuid());
  const KdbxOpenedFile moved = test::wait(s.h.bloc().saveAs(file, target));
  EXPECT_FALSE(moved.kdbxFile()->isDirty());
  QFile f(local);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  auto reread = test::wait(s.h.bloc().kdbxFormat().read(f.readAll(), registrytest::password("pw")));
  bool edited = false;
  for (const auto& e : reread->rootGroup()->getAllEntries()) {
    const auto user = e->getString(kdbx::KdbxKeyCommon::userName());
    if (user && user->getText() == QStringLiteral("Mail-user!")) edited = true;
  }
  EXPECT_TRUE(edited) << "the edit is not in the file saved elsewhere";
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();

  // When the disk answers again, the save given up leaves the file alone.
  const QByteArray before = [&]() {
    QFile backing(fs.backing() + QStringLiteral("/Work.kdbx"));
    return backing.open(QIODevice::ReadOnly) ? backing.readAll() : QByteArray();
  }();
  EXPECT_FALSE(fs.overstayed()) << "a call into the disk held up the window's thread";
  fs.resume();
  ASSERT_TRUE(waitUntil([&]() { return fs.waiting() == 0; }));
  processEvents();
  QFile after(path);
  ASSERT_TRUE(after.open(QIODevice::ReadOnly));
  EXPECT_EQ(after.readAll(), before);
  QStringList names = QDir(fs.mountPoint()).entryList(QDir::Files | QDir::Hidden);
  ASSERT_TRUE(waitUntil([&]() {
    names = QDir(fs.mountPoint()).entryList(QDir::Files | QDir::Hidden);
    return names == QStringList{"Work.kdbx"};
  }));
}

// A termination signal while a save waits for its disk: the work before
// quitting ends within the quitting deadline, without waiting for the disk,
// and the log says which database was not saved.
TEST(StalledDisk, QuittingWhileASaveWaitsEndsWithinTheDeadlineAndLogsWhatWasNotSaved) {
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  SaveBound bound(std::chrono::minutes(5));
  Harness s;
  ResumeAtEnd resumeAtEnd{fs};
  const QString path = fs.mountPoint() + QStringLiteral("/Work.kdbx");
  ASSERT_TRUE(QFile::copy(s.database(QStringLiteral("Work"), {QStringLiteral("Mail")}), path));
  const KdbxOpenedFile file = s.open(path);
  s.entry(file, QStringLiteral("Mail"))->setString(kdbx::KdbxKeyCommon::userName(),
                                                   kdbx::PlainValue::create(QStringLiteral("changed")));
  ASSERT_TRUE(file.kdbxFile()->isDirty());
  test::ScopedLogCapture logs;

  fs.stall(12000);
  fireAndForget([](std::shared_ptr<KdbxBloc> bloc, std::shared_ptr<kdbx::KdbxFile> f) -> QCoro::Task<void> {
    try {
      auto saving = bloc->saveFile(f);
      co_await std::move(saving);
    } catch (...) {
    }
  }(s.h.deps.deps->kdbxBloc(), file.kdbxFile()));
  ASSERT_TRUE(waitUntil([&]() { return fs.waiting() > 0; }, 20000));

  QElapsedTimer clock;
  clock.start();
  test::wait(s.h.bloc().saveBeforeQuit());
  EXPECT_LT(clock.elapsed(), qint64(kTerminationGraceSeconds) * 1000 - 500);
  bool named = false;
  for (const QString& m : logs.capture().messagesOf(QStringLiteral("kdbx_bloc"))) {
    if (m.startsWith(QStringLiteral("Not saved before quitting")) && m.contains(path)) named = true;
  }
  EXPECT_TRUE(named) << logs.capture().messagesOf(QStringLiteral("kdbx_bloc")).join("\n").toStdString();
  EXPECT_FALSE(fs.overstayed()) << "a call into the disk held up the window's thread";
  fs.resume();
  ASSERT_TRUE(waitUntil([&]() { return fs.waiting() == 0; }));
}

}  // namespace
}  // namespace zentrel
