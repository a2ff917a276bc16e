// In the real window, a save whose disk stops answering in the one call
// that puts the new copy in the file's place (every other call answers):
// the entry page tells in words that the save is still writing, the window
// shows a save under way and paints on; once the disk answers the save has
// landed, the window shows no save any more, and the next save writes
// (nothing refused as "changed by another program", no Reload needed).

#include <chrono>

#include <QDialog>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include "../scaffold/scaffold_test_support.h"
#include "app/storage/file_source_local.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/widgets/snack_bar.h"
#include "qt_printers.h"
#include "stall_fs.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace still_writing_window_test {

using namespace scaffoldtest;
using test::longestGapUntil;
using test::ResumeAtEnd;

struct SaveBound {
  explicit SaveBound(std::chrono::milliseconds bound) { FileSourceLocal::setSaveBound(bound); }
  ~SaveBound() { FileSourceLocal::setSaveBound(std::nullopt); }
};

// The user names the entry has in the file now.
QStringList usersOnDisk(Harness& s, const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {QStringLiteral("<missing>")};
  auto db = test::wait(s.h.bloc().kdbxFormat().read(f.readAll(), registrytest::password("pw")));
  QStringList users;
  for (const auto& e : db->rootGroup()->getAllEntries()) {
    if (const auto u = e->getString(kdbx::KdbxKeyCommon::userName())) users << u->getText();
  }
  return users;
}

TEST(StillWritingWindow, ASaveStillWritingIsToldShownAndTakenAsThisProgramsOwnWhenItLands) {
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

  fs.stallOneCall(
      [](const test::StallFs::CallInfo& c) { return c.call == test::StallFs::Call::rename && c.to == "/Work.kdbx"; },
      20000);
  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  const auto told = [&]() {
    Route* top = tablet->detailNavigator()->currentRoute();
    return top && top->isDialog() && top->name() == QLatin1String("/dialog/alert/error");
  };
  const qint64 gap = longestGapUntil(told, 20000);
  ASSERT_TRUE(told());
  EXPECT_TRUE(fs.oneCallCame());
  EXPECT_LT(gap, 500) << "the event loop stopped for " << gap << " ms";
  QDialog* d = s.dialogOn(tablet->detailNavigator());
  EXPECT_EQ(Harness::labelText(d, "content"),
            QStringLiteral("Unable to save file: The disk that holds the folder \"") + fs.mountPoint() +
                QStringLiteral("\" stopped answering while the saved copy was taking the place of the file \"") + path +
                QStringLiteral("\". The save is still writing: it ends when the disk answers. The changes stay "
                               "marked as unsaved here, and Save As saves them elsewhere."));
  s.press(d, "ok");
  ASSERT_TRUE(waitUntil([&]() { return !page->tasks()->isBusy(); }));
  const auto pages = s.h.bloc().pagesOf(*file.kdbxFile());
  EXPECT_TRUE(pages->isSaving());
  EXPECT_TRUE(waitUntil([&]() { return s.scaffold()->saveUnderWay()->isVisible(); }, 5000))
      << "the window does not show the save still writing";

  // The disk answers: the save lands and the window shows no save any more.
  fs.resume();
  ASSERT_TRUE(waitUntil([&]() { return !pages->isSaving(); }, 10000));
  EXPECT_FALSE(pages->lastSaveFailed());
  EXPECT_TRUE(waitUntil([&]() { return !s.scaffold()->saveUnderWay()->isVisible(); }, 5000));
  EXPECT_TRUE(usersOnDisk(s, fs.backing() + QStringLiteral("/Work.kdbx")).contains(QStringLiteral("Mail-user!")));
  // The user, told that the save still writes, is told that it landed.
  ASSERT_TRUE(waitUntil([&]() { return SnackBar::current(s.scaffold()) != nullptr; }, 5000));
  EXPECT_TRUE(SnackBar::current(s.scaffold())->text().contains(QStringLiteral("still writing has ended")))
      << SnackBar::current(s.scaffold())->text().toStdString();

  // The next save writes: it is based on what landed.
  s.entry(file, QStringLiteral("Mail"))
      ->setString(kdbx::KdbxKeyCommon::userName(), kdbx::PlainValue::create(QStringLiteral("Mail-user!!")));
  EXPECT_NO_THROW(test::wait(s.h.bloc().saveFile(file.kdbxFile())));
  EXPECT_FALSE(s.h.bloc().lastSaveMetConflict(*file.kdbxFile()));
  EXPECT_TRUE(usersOnDisk(s, fs.backing() + QStringLiteral("/Work.kdbx")).contains(QStringLiteral("Mail-user!!")));
  EXPECT_FALSE(fs.overstayed());
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

}  // namespace still_writing_window_test
}  // namespace zentrel
