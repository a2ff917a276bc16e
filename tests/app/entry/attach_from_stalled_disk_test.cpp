// A file chosen to be attached is read off the window's thread, bounded like
// every read of an open: from a disk that stops answering, the window goes
// on answering and the user reads why nothing was attached; the entry keeps
// what it had.

#include <chrono>

#include <QFile>

#include <gtest/gtest.h>

#include "app/storage/file_source_local.h"
#include "entry_test_support.h"
#include "stall_fs.h"

namespace zentrel::entrytest {
namespace {

struct ReadBound {
  explicit ReadBound(std::chrono::milliseconds bound) { FileSourceLocal::setSaveBound(bound); }
  ~ReadBound() { FileSourceLocal::setSaveBound(std::nullopt); }
};

TEST(EntryAttachmentTest, AFileOnADiskThatStopsAnsweringIsToldAndTheWindowAnswers) {
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  test::ResumeAtEnd resumeAtEnd{fs};
  ReadBound bound(std::chrono::milliseconds(1000));
  Harness h(nullptr, "entry");
  const QString path = fs.mountPoint() + QStringLiteral("/scan.pdf");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("%PDF-1.4");
  }
  const std::size_t before = h.entry->binaryEntries().size();
  h.fileDialogs->answerOpen(path);
  fs.stall(20000);
  QTest::mouseClick(h.screen->findChild<QPushButton*>("addAttachmentButton"), Qt::LeftButton);
  const qint64 gap = test::longestGapUntil([&]() { return h.dialog() != nullptr; }, 15000);
  ASSERT_NE(h.dialog(), nullptr);
  EXPECT_LT(gap, 500) << "the event loop stopped for " << gap << " ms";
  EXPECT_TRUE(h.dialogText("content").contains(QStringLiteral("does not answer"))) << h.dialogText("content").toStdString();
  EXPECT_EQ(h.routeName(), QStringLiteral("/dialog/alert/error"));
  EXPECT_EQ(h.dialog()->findChildren<QPushButton*>().size(), 1) << "words with OK only, nothing to report";
  EXPECT_EQ(h.entry->binaryEntries().size(), before);
  fs.resume();
}

}  // namespace
}  // namespace zentrel::entrytest
