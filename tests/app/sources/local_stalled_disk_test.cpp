// Local files on a disk that stops answering (a FUSE file system of the
// test's own whose calls wait): a read cancelled while it waits stops at the
// next piece instead of reading the file to its end; a new file, and the
// temporary copy a save through the document picker writes, are made off the
// window's thread and given up in words after their bound, and a new file
// made once the disk answers again is removed, as the user was told it was
// not made.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/storage/file_content.h"
#include "app/storage/file_source_local.h"
#include "app/storage/local_file_platform.h"
#include "base/async.h"
#include "sources_test_support.h"
#include "stall_fs.h"

using namespace zentrel;
using namespace zentrel::testing;
using zentrel::test::ResumeAtEnd;

namespace {

struct SaveBound {
  explicit SaveBound(std::chrono::milliseconds bound) { FileSourceLocal::setSaveBound(bound); }
  ~SaveBound() { FileSourceLocal::setSaveBound(std::nullopt); }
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

// Runs the task to its end while a 10 ms timer ticks on the event loop; the
// longest time between two ticks (the window would repaint at least that
// often) and the error it ended with.
struct Outcome {
  qint64 longestGapMs = 0;
  std::exception_ptr error;
  bool done = false;
};
template <typename T>
Outcome runWatchingTheEventLoop(QCoro::Task<T> task, int timeoutMs) {
  auto outcome = std::make_shared<Outcome>();
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&]() {
    const qint64 now = clock.elapsed();
    outcome->longestGapMs = std::max(outcome->longestGapMs, now - last);
    last = now;
  });
  tick.start(10);
  fireAndForget([](QCoro::Task<T> t, std::shared_ptr<Outcome> o) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
    } catch (...) {
      o->error = std::current_exception();
    }
    o->done = true;
  }(std::move(task), outcome));
  test::waitUntil([&]() { return outcome->done; }, timeoutMs);
  outcome->longestGapMs = std::max(outcome->longestGapMs, clock.elapsed() - last);
  return *outcome;
}

QString wordsOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const FileSystemException& e) {
    return e.userText();
  } catch (const std::exception& e) {
    return QStringLiteral("not a FileSystemException: ") + QString::fromUtf8(e.what());
  }
  return QStringLiteral("no error");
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

// A new file on a disk that does not answer: the event loop turns on, the
// wait ends after its bound in words, and the file the disk makes when it
// answers again is removed.
TEST(LocalStalledDisk, ANewFileIsGivenUpInWordsAndRemovedWhenTheDiskAnswersLate) {
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  SaveBound bound(std::chrono::milliseconds(800));
  ResumeAtEnd resumeAtEnd{fs};
  const QString path = fs.mountPoint() + QStringLiteral("/Home.kdbx");

  test::ScopedLogCapture log;
  fs.stall(20000);
  const Outcome o = runWatchingTheEventLoop(
      FileSourceLocal::writeNewFileOffThread(path, QByteArray("new database"), FileSystemException::Stopped::newDatabase),
      20000);
  ASSERT_TRUE(o.done);
  EXPECT_EQ(wordsOf(o.error), QStringLiteral("The disk that holds the folder \"") + fs.mountPoint() +
                                  QStringLiteral("\" does not answer. The new database was not created there."));
  EXPECT_LT(o.longestGapMs, 500) << "the event loop stopped";
  EXPECT_GT(fs.waiting(), 0) << "the write never reached the disk";

  // The disk answers: the write it held ends (the file is made, then
  // removed again), and its file goes.
  fs.resume();
  ASSERT_TRUE(test::waitUntil([&]() { return fs.waiting() == 0; }, 10000));
  const auto removedAgain = [&]() {
    for (const LogRecord& r : log.capture().records()) {
      if (r.message.startsWith(QStringLiteral("The disk answered after the new file was given up"))) return true;
    }
    return false;
  };
  EXPECT_TRUE(test::waitUntil(removedAgain, 10000)) << "the write held by the disk never ended";
  EXPECT_TRUE(test::waitUntil([&]() { return !QFileInfo::exists(fs.backing() + QStringLiteral("/Home.kdbx")); }, 10000))
      << "a file the user was told was not made is there";
  EXPECT_FALSE(fs.overstayed());

  // Answering, the same name is made.
  EXPECT_TRUE(awaitTask(FileSourceLocal::writeNewFileOffThread(path, QByteArray("new database"),
                                                               FileSystemException::Stopped::newDatabase)));
  EXPECT_EQ(readFile(fs.backing() + QStringLiteral("/Home.kdbx")), "new database");
  EXPECT_FALSE(awaitTask(FileSourceLocal::writeNewFileOffThread(path, QByteArray("other"),
                                                                FileSystemException::Stopped::newDatabase)))
      << "an existing file is never replaced";
}

namespace {

class RecordingPicker : public DocumentPickerAccess {
 public:
  int writes = 0;
  QCoro::Task<void> readFile(QString, Reader) override { co_return; }
  QCoro::Task<PickerFileInfo> writeFileWithIdentifier(QString identifier, QString) override {
    ++writes;
    PickerFileInfo info;
    info.identifier = identifier;
    co_return info;
  }
};

// Temporary folders on the test's disk.
class StalledTempPaths : public TempPathUtils {
 public:
  explicit StalledTempPaths(QString temp) : _temp(std::move(temp)) {}
  QCoro::Task<QString> getTemporaryDirectory(std::optional<QString>) override {
    const QString dir = _temp;
    co_return dir;
  }

 private:
  QString _temp;
};

}  // namespace

// A save through the document picker writes its copy in a temporary folder
// first: on a disk that does not answer, that is given up in words too, the
// window's thread free meanwhile, and nothing reaches the picker.
TEST(LocalStalledDisk, ThePickersTemporaryCopyIsWrittenOffTheWindowsThreadAndGivenUpInWords) {
  test::StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  SaveBound bound(std::chrono::milliseconds(800));
  ResumeAtEnd resumeAtEnd{fs};
  PathUtils::Override paths(std::make_shared<StalledTempPaths>(fs.mountPoint()));
  auto picker = std::make_shared<RecordingPicker>();
  LocalFilePlatform::setDocumentPicker(picker);
  struct Unset {
    ~Unset() { LocalFilePlatform::setDocumentPicker(nullptr); }
  } unset;
  const QString record = PickerFileInfo{"doc-1", true, QStringLiteral("content://provider/doc"), QStringLiteral("Work.kdbx")}
                             .toJsonString();
  QTemporaryDir dir;
  auto source = std::make_shared<FileSourceLocal>(dir.filePath(QStringLiteral("Work.kdbx")), "p1", std::nullopt,
                                                  std::nullopt, record);

  // The temporary folder is made; the copy in it waits for the disk.
  fs.stallCreates(20000);
  const Outcome o = runWatchingTheEventLoop(source->write(QByteArray("saved bytes"), std::nullopt), 20000);
  ASSERT_TRUE(o.done);
  const QString words = wordsOf(o.error);
  EXPECT_TRUE(words.startsWith(QStringLiteral("The disk that holds the folder \"") + fs.mountPoint()))
      << words.toStdString();
  EXPECT_TRUE(words.endsWith(QStringLiteral(" does not answer. The database is not saved: its changes are kept here, "
                                            "and Save As saves them elsewhere.")))
      << words.toStdString();
  EXPECT_LT(o.longestGapMs, 500) << "the event loop stopped";
  EXPECT_EQ(picker->writes, 0);
  fs.resume();
  ASSERT_TRUE(test::waitUntil([&]() { return fs.waiting() == 0; }, 10000));
  EXPECT_FALSE(fs.overstayed());

  // The folder of the save given up goes once the disk answers.
  const auto left = [&]() { return QDir(fs.backing()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); };
  EXPECT_TRUE(test::waitUntil([&]() { return left().isEmpty(); }, 10000)) << left().join(' ').toStdString();

  // Answering, the copy is written and handed to the picker, and its folder
  // goes.
  awaitTask(source->write(QByteArray("saved bytes"), std::nullopt));
  EXPECT_EQ(picker->writes, 1);
  EXPECT_TRUE(left().isEmpty()) << left().join(' ').toStdString();
}
