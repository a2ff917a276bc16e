// Local files on a disk that stops answering (a FUSE file system of the
// test's own whose calls wait): a read cancelled while it waits stops at the
// next piece instead of reading the file to its end.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/storage/file_content.h"
#include "app/storage/file_source_local.h"
#include "sources_test_support.h"
#include "stall_fs.h"

using namespace zentrel;
using namespace zentrel::testing;

namespace {

// Lets the disk answer again before anything else ends, also when a check
// fails half-way.
struct ResumeAtEnd {
  test::StallFs& fs;
  ~ResumeAtEnd() { fs.resume(); }
};

// Bytes that differ from piece to piece (so that a piece read twice or left
// out changes the digest).
QByteArray patterned(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  quint32 state = 0x12345678u;
  for (qsizetype i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = char(state >> 24);
  }
  return bytes;
}

}  // namespace

// The read of a large file looks at its cancellation between pieces: set
// while a piece waits for the disk, the read ends when that piece comes,
// instead of reading (and digesting) the rest of the file.
TEST(LocalStalledDisk, ACancelledReadStopsAtTheNextPiece) {
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  ResumeAtEnd resumeAtEnd{fs};
  writeFile(fs.backing() + QStringLiteral("/large.kdbx"), patterned(qsizetype(8) << 20));
  const QString path = fs.mountPoint() + QStringLiteral("/large.kdbx");

  fs.stallReadsFrom(qint64(3) << 20, 20000);
  auto flag = std::make_shared<std::atomic<int32_t>>(0);
  std::atomic<int> outcome{0};  // 1 cancelled, 2 read to its end, 3 another error
  std::thread reader([&, flag]() {
    try {
      LocalFileStamp stamp;
      FileSourceLocal::readWholeFile(path, stamp, FileSourceLocal::maxDatabaseSize, flag);
      outcome = 2;
    } catch (const OperationCancelledException&) {
      outcome = 1;
    } catch (...) {
      outcome = 3;
    }
  });
  ASSERT_TRUE(fs.waitForStalledCall(20000)) << "the read never reached the middle of the file";
  flag->store(1);
  // A read that went on would wait again further on.
  fs.stallReadsFrom(qint64(6) << 20, 20000);
  fs.resume();
  const bool ended = test::waitUntil([&]() { return outcome.load() != 0; }, 10000);
  const int stillWaiting = fs.waiting();
  fs.resume();
  reader.join();
  EXPECT_TRUE(ended && stillWaiting == 0) << "a read cancelled in the middle of the file went on reading it";
  EXPECT_EQ(outcome.load(), 1) << "a read cancelled in the middle of the file ended otherwise";
  EXPECT_FALSE(fs.overstayed());
}

// Read in pieces, the bytes and their digest are those of the whole file,
// for sizes around the piece size; so is the digest of bytes taken in pieces.
TEST(LocalStalledDisk, APieceByPieceReadGivesTheWholeFileAndItsDigest) {
  QTemporaryDir dir;
  for (const qsizetype size : {qsizetype(0), qsizetype(1), (qsizetype(1) << 20) - 1, qsizetype(1) << 20,
                               (qsizetype(5) << 20) / 2 + 7}) {
    const QString path = dir.filePath(QStringLiteral("db-%1.kdbx").arg(size));
    const QByteArray bytes = patterned(size);
    writeFile(path, bytes);
    LocalFileStamp stamp;
    EXPECT_EQ(FileSourceLocal::readWholeFile(path, stamp), bytes) << size;
    EXPECT_EQ(stamp.sha256, LocalFileStamp::digest(bytes)) << size;
    EXPECT_EQ(stamp.size, size);
    // Bytes that came without a digest get the same one, taken a piece at a
    // time.
    EXPECT_EQ(FileContent::digestOf(bytes, nullptr), stamp.sha256) << size;
  }
  // Cancelled before it starts: nothing is read or digested.
  auto set = std::make_shared<std::atomic<int32_t>>(1);
  EXPECT_THROW(FileContent::digestOf(patterned(4096), set), OperationCancelledException);
  LocalFileStamp stamp;
  EXPECT_THROW(FileSourceLocal::readWholeFile(dir.filePath(QStringLiteral("db-1.kdbx")), stamp,
                                              FileSourceLocal::maxDatabaseSize, set),
               OperationCancelledException);
}
