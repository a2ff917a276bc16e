/*
 * Exercises the logging code against real files in temporary directories and against captured
 * stderr. Records reach the appenders in two ways: through `Logger` and the log root, or as
 * hand-built records passed straight to `append`, which leaves the log root's level out of play.
 * The log root, `LoggingUtils` and the run-app state are shared by the whole process, so tests
 * that change them put them back before they end. Time for rotation comes from a replaceable
 * clock, and file size from padding, so neither waiting nor heavy logging is needed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/storage/storage_exception.h"
#include "app/env/env.h"
#include "kdbx/kdbx_exceptions.h"
#include "app/utils/logging_utils.h"
#include "app/utils/path_utils.h"
#include "shell_test_support.h"

using namespace zentrel;
using zentrel::test::platform;
using zentrel::test::wait;

namespace {

// A file that can't be opened gives a null string, which looks the same here as an empty file;
// tests that care about the difference check `QFileInfo::exists`.
QString readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// Skipping empty parts drops the piece after the final line break, so the list size equals the
// number of written lines.
QStringList lines(const QString& path) { return readFile(path).split('\n', Qt::SkipEmptyParts); }

// Pads a file up to `size` and keeps what it holds: at 40 bytes with a target of 100, it appends
// 60. A file already that large stays as it is. The padding has no line break, so the next record
// continues the padded line, and tests look only at how that line ends. Closing the file on return
// flushes the padding, which makes the new size visible to the appender.
void growTo(const QString& path, qint64 size) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::Append));
  const qint64 missing = size - f.size();
  if (missing > 0) f.write(QByteArray(missing, 'x'));
}

LogRecord record(const QString& message, const QString& logger = QStringLiteral("test")) {
  LogRecord r;
  r.level = LogLevel::INFO;
  r.message = message;
  r.loggerName = logger;
  return r;
}

// The function returned by `fn` keeps a pointer to this object, so a later change of `now` is seen
// at once by the appender. The clock must therefore outlive the appender and stay where it is;
// declare it first.
struct FakeClock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  RotatingFileAppender::Clock fn() {
    return [this] { return now; };
  }
};

// A PathUtils whose log directory lies in a temporary directory.
class TempPathUtils : public PathUtilsDefault {
 public:
  explicit TempPathUtils(QString root) : _root(std::move(root)) {}

 protected:
  QString retrieveAppDataDirectory() override { return _root + "/data"; }
  QString retrieveApplicationDocumentsDirectory() override { return _root + "/docs"; }
  // The log file is expected below this folder, at `/tmp/logs/app.log.txt` under the root.
  QString retrieveTemporaryDirectory() override { return _root + "/tmp"; }

 private:
  QString _root;
};

}  // namespace

// Follows records from before the log file exists until after it is open. They are held back, then
// written in their original order, ahead of the line that names the file.
TEST(LoggingUtils, RecordsBeforeTheLogFileIsReadyReachItInOrder) {
  QTemporaryDir tmp;
  PathUtils::Override paths(std::make_shared<TempPathUtils>(tmp.path()));
  // Left completed by an earlier test, this state would let the file logger start too soon, and
  // the early records would no longer be early.
  PathUtils::resetRunAppFinishedForTesting();
  LoggingUtils::resetForTesting();
  auto& logging = LoggingUtils::instance();
  logging.setupLogging(true);
  // No file is listed until the run-app state completes below.
  EXPECT_TRUE(logging.rotatingFileLoggerFiles().isEmpty());
  const Logger log("early");
  log.info("first");
  log.fine("second");
  // Records of the logger named "dummy" are kept out of the file, also when they were logged
  // before it was open.
  Logger("dummy").info("not in the file");
  log.warning("third");
  PathUtils::completeRunAppFinished(true);
  wait(logging.waitForFileLogger());
  ASSERT_FALSE(logging.fileLoggerFailed());
  log.info("later");
  const QString file = tmp.path() + "/tmp/logs/app.log.txt";
  EXPECT_EQ(logging.rotatingFileLoggerFiles(), QStringList{file});
  QStringList got;
  // Cuts off everything up to the first " - ", which is the part with time, level and logger;
  // further " - " in the message would survive.
  for (const QString& l : lines(file)) got.append(l.section(" - ", 1));
  // Guards the index below; the exact count follows from the comparison, one start line plus five
  // more.
  ASSERT_GE(got.size(), 6);
  EXPECT_TRUE(got[0].startsWith("Running in worker main ("));
  EXPECT_EQ(got.mid(1), (QStringList{"first", "second", "third", "Logging into " + file, "later"}));
  LoggingUtils::resetForTesting();
  LogRoot::setLevel(LogLevel::INFO);
}

// With five records more than the limit, numbers 0 to 4 are discarded and 5 is the oldest one
// left, so it is the old records that give way to new ones.
TEST(LoggingUtils, PendingRecordsAreBounded) {
  QTemporaryDir tmp;
  LogFileHandler handler;
  const std::size_t total = LogFileHandler::kMaxPendingRecords + 5;
  for (std::size_t i = 0; i < total; ++i) handler.append(record(QString::number(i)));
  EXPECT_EQ(handler.pendingCount(), LogFileHandler::kMaxPendingRecords);
  EXPECT_EQ(handler.droppedCount(), 5u);
  // Setting the appender writes out the waiting records at once, preceded by one line that tells
  // how many were lost. That line explains the extra 1 in the expected size.
  handler.setAppender(std::make_shared<RotatingFileAppender>(tmp.path() + "/app.log.txt"));
  const QStringList got = lines(tmp.path() + "/app.log.txt");
  ASSERT_EQ(got.size(), int(LogFileHandler::kMaxPendingRecords) + 1);
  EXPECT_TRUE(got[0].endsWith("Dropped 5 log records while the log file was not ready."));
  EXPECT_TRUE(got[1].endsWith(" - 5"));
  EXPECT_TRUE(got.last().endsWith(" - " + QString::number(total - 1)));
  EXPECT_EQ(handler.pendingCount(), 0u);
}

// The message is part of what is checked, hence the try block in place of `EXPECT_THROW`. It names
// the missing directory, not the file.
TEST(RotatingFileAppender, MissingDirectoryIsAStateError) {
  try {
    RotatingFileAppender a("/nonexistent-dir-zentrel/app.log.txt");
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "When initializing file logger, /nonexistent-dir-zentrel must exist.");
  }
}

// The limit is inclusive, and the constructor itself checks it: the file is moved to ".1" before
// anything is appended.
TEST(RotatingFileAppender, FileOfExactlyTheLimitRotatesAtOnce) {
  QTemporaryDir tmp;
  const QString base = tmp.path() + "/app.log.txt";
  growTo(base, RotatingFileAppender::kRotateAtSizeBytes);
  RotatingFileAppender a(base);
  EXPECT_EQ(QFileInfo(base + ".1").size(), RotatingFileAppender::kRotateAtSizeBytes);
  const QStringList got = lines(base);
  ASSERT_EQ(got.size(), 1);
  EXPECT_TRUE(got[0].endsWith(" INFO _ - Rotated log.")) << got[0].toStdString();
}

// The size check runs only when five minutes have passed since the last one, however large the
// file has become. Each append writes its record first and rotates afterwards, so the record that
// triggers a rotation ends up as the last line of ".1".
TEST(RotatingFileAppender, RotatesAtMostEveryFiveMinutesAndKeepsThreeFiles) {
  QTemporaryDir tmp;
  const QString base = tmp.path() + "/app.log.txt";
  FakeClock clock;
  RotatingFileAppender a(base, RotatingFileAppender::kRotateAtSizeBytes, clock.fn());
  a.append(record("start"));
  EXPECT_FALSE(QFileInfo::exists(base + ".1"));
  // Large, but the next check is not due yet.
  growTo(base, RotatingFileAppender::kRotateAtSizeBytes + 10);
  // One second short of the 300 that must pass; the step of 301 in the loop lies just past it.
  clock.now += std::chrono::seconds(299);
  a.append(record("too early"));
  EXPECT_FALSE(QFileInfo::exists(base + ".1"));
  for (int rotation = 1; rotation <= 4; ++rotation) {
    // Does nothing in the first round, as the file is already over the limit; later rounds start
    // from a freshly rotated, short file.
    growTo(base, RotatingFileAppender::kRotateAtSizeBytes);
    clock.now += std::chrono::seconds(301);
    a.append(record(QStringLiteral("rotation %1").arg(rotation)));
    // The suffix looked for is 1, 2, 3 and again 3: a fourth rotation adds no new suffix.
    EXPECT_TRUE(QFileInfo::exists(base + "." + QString::number(std::min(rotation, 3))));
    EXPECT_TRUE(lines(base).first().endsWith("Rotated log.")) << rotation;
  }
  EXPECT_FALSE(QFileInfo::exists(base + ".4"));
  EXPECT_EQ(a.getAllLogFiles(), (QStringList{base, base + ".1", base + ".2"}));
  EXPECT_TRUE(lines(base + ".1").last().endsWith("rotation 4"));
}

// Both appenders get the same two records, which shows that the filter on "dummy" belongs to the
// file appender and not to the records.
TEST(RotatingFileAppender, DummyRecordsReachTheConsoleOnly) {
  QTemporaryDir tmp;
  const QString base = tmp.path() + "/app.log.txt";
  RotatingFileAppender a(base);
  auto console = std::make_shared<ConsoleAppender>(false);
  test::StderrCapture capture;
  for (auto r : {record("kept"), record("hidden", "dummy")}) {
    console->append(r);
    a.append(r);
  }
  // Reading the capture also gives stderr back, so it must come after the last record to be
  // captured.
  const QString printed = capture.text();
  EXPECT_TRUE(printed.contains("dummy - hidden"));
  const QString written = readFile(base);
  EXPECT_TRUE(written.contains("test - kept"));
  EXPECT_FALSE(written.contains("hidden"));
}

TEST(RotatingFileAppender, WriteErrorIsRetriedOnceAndNeverCrashes) {
  // Every write to /dev/full fails.
  RotatingFileAppender a("/dev/full");
  test::StderrCapture capture;
  a.append(record("lost"));
  a.append(record("lost too"));
  const QString printed = capture.text();
  // Each of the two appends reports each message once. The two search texts don't overlap, so
  // neither count includes the other.
  EXPECT_EQ(printed.count("error while writing log "), 2);
  EXPECT_EQ(printed.count("error while writing to logging file."), 2);
}

TEST(MemoryAppender, CollectsFormattedLinesAndNotifies) {
  // Lets FINEST records through; the matching reset to INFO at the end keeps later tests from
  // inheriting this.
  LogRoot::setLevel(LogLevel::ALL);
  auto memory = MemoryAppender::attach();
  int notified = 0;
  auto sub = memory->buffer().addListener([&] { ++notified; });
  const Logger log("merge");
  log.finest("detail");
  LogError error{"StorageException", "gone", "#0 frame one\n#1 frame two"};
  log.severe("failed", error);
  // Detaches the appender from the log root, while its buffer stays readable. The record that
  // follows must neither show up in the text nor raise the count.
  memory->dispose();
  log.info("after dispose");
  const QString text = memory->buffer().toString();
  const QStringList got = text.split('\n');
  ASSERT_EQ(got.size(), 6) << text.toStdString();  // two records, the second over four lines, final break
  EXPECT_TRUE(got[0].endsWith(" FINEST merge - detail"));
  EXPECT_TRUE(got[1].endsWith(" SEVERE merge - failed"));
  EXPECT_EQ(got[2], "### StorageException: gone");
  EXPECT_EQ(got[3], "#0 frame one");
  EXPECT_EQ(got[4], "#1 frame two");
  EXPECT_EQ(got[5], "");
  // One notification per record, not per line: the second record alone covers four lines.
  EXPECT_EQ(notified, 2);
  LogRoot::setLevel(LogLevel::INFO);
}

// A line of the log is one record's: a carriage return, an escape sequence
// or a mark that turns the reading direction shows as an escape, in the
// message and in the error text alike (both in the memory log and in the
// file); the line breaks of the program's own texts stay.
TEST(MemoryAppender, ControlCharactersAreEscapedAndLineBreaksStay) {
  LogRecord message = record(QStringLiteral("first\nsecond\rforged 12:00 INFO x - ok\x1b[31m red\u202e"),
                             QStringLiteral("escapes"));
  LogRecord failed = record(QStringLiteral("failed"), QStringLiteral("escapes"));
  failed.level = LogLevel::SEVERE;
  failed.error = LogError{"StorageException", QStringLiteral("gone\r\x07"), "#0 frame\n#1 frame"};
  QTemporaryDir tmp;
  const QString base = tmp.path() + "/app.log.txt";
  {
    // The block ends the appender's life before the file is read back.
    RotatingFileAppender file(base);
    file.append(message);
    file.append(failed);
  }
  LogRoot::setLevel(LogLevel::ALL);
  auto memory = MemoryAppender::attach();
  // Appended directly, so both outputs get the very same two records and can be compared with one
  // set of expectations.
  memory->append(message);
  memory->append(failed);
  memory->dispose();
  LogRoot::setLevel(LogLevel::INFO);
  for (const QString& text : {memory->buffer().toString(), readFile(base)}) {
    const QStringList got = text.split('\n', Qt::SkipEmptyParts);
    // The first record takes two lines because of its line break; the second takes four: message,
    // error and two frames.
    ASSERT_EQ(got.size(), 6) << text.toStdString();
    EXPECT_TRUE(got[0].endsWith(" INFO escapes - first")) << got[0].toStdString();
    // The carriage return turns into a backslash and an "r". Of the colour sequence only the
    // escape character is replaced, so the printable "[31m" remains.
    EXPECT_EQ(got[1], "second\\rforged 12:00 INFO x - ok\\x1b[31m red\\u202e");
    EXPECT_TRUE(got[2].endsWith(" SEVERE escapes - failed")) << got[2].toStdString();
    EXPECT_EQ(got[3], "### StorageException: gone\\r\\x07");
    EXPECT_EQ(got[4], "#0 frame");
    EXPECT_EQ(got[5], "#1 frame");
  }
}

// Each block installs its own platform override, which ends with the block, before the next one is
// made.
TEST(LoggingUtils, DeviceInfoPerSystem) {
  QTemporaryDir tmp;
  QFile osRelease(tmp.path() + "/os-release");
  ASSERT_TRUE(osRelease.open(QIODevice::WriteOnly));
  // Only NAME and VERSION are reported, without their quotes; PRETTY_NAME begins differently but
  // contains NAME, so a loose search for the key would pick the wrong line.
  osRelease.write("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nID=debian\n");
  osRelease.close();
  LoggingUtils::setOsReleasePath(osRelease.fileName());
  {
    ZentrelPlatform::Override o(platform("linux", {}));
    const DeviceInfo info = wait(LoggingUtils::instance().getDebugDeviceInfo());
    EXPECT_EQ(info.keys(), (QStringList{"name", "version"}));
    EXPECT_EQ(info.toString(), "{name: Debian GNU/Linux, version: 12 (bookworm)}");
  }
  {
    ZentrelPlatform::Override o(platform("windows", {}));
    const DeviceInfo info = wait(LoggingUtils::instance().getDebugDeviceInfo());
    EXPECT_EQ(info.keys(), QStringList{"systemMemoryInMegabytes"});
    // The value comes from the machine that runs the test, so only its sign can be checked.
    EXPECT_GT(info.value("systemMemoryInMegabytes").toLongLong(), 0);
  }
  {
    ZentrelPlatform::Override o(platform("android", {}));
    LoggingUtils::setDeviceInfoSource([]() -> QCoro::Task<DeviceInfo> {
      DeviceInfo full;
      // Seven keys go in and six come out: "model" is left out of the report. The expected list is
      // in alphabetical order, not in the order of insertion.
      for (const char* k : {"model", "version", "board", "device", "hardware", "manufacturer", "product"})
        full.insert(QLatin1String(k), QStringLiteral("v-") + k);
      co_return full;
    });
    const DeviceInfo info = wait(LoggingUtils::instance().getDebugDeviceInfo());
    EXPECT_EQ(info.keys(), (QStringList{"board", "device", "hardware", "manufacturer", "product", "version"}));
    LoggingUtils::setDeviceInfoSource(nullptr);
  }
  {
    ZentrelPlatform::Override o(platform("fuchsia", {}));
    EXPECT_EQ(wait(LoggingUtils::instance().getDebugDeviceInfo()).toString(), "{unknownPlatform: fuchsia}");
  }
  // The path is static, and the temporary file goes away with this test.
  LoggingUtils::setOsReleasePath("/etc/os-release");
}

// Throwers with names of their own (external, not inlined), so that their
// frames show up by name in a stack trace.
namespace zentrel::shelltest {
[[gnu::noinline]] void throwCorruptedFromHere() { throw kdbx::KdbxCorruptedFileException("bad block"); }
[[gnu::noinline]] void throwStateErrorFromHere() { throw kdbx::StateError("Bad state"); }
[[gnu::noinline]] void throwStorageErrorFromHere() { throw StorageConflictException(QStringLiteral("changed")); }
}  // namespace zentrel::shelltest

// The project's errors carry the stack of their throw; a record of one prints
// it after the "### " line, innermost frame first. Other errors print no stack.
TEST(MemoryAppender, ErrorsPrintTheStackOfTheirThrowAfterTheErrorLine) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    // Type name, colon, then the error's own text. The type is that of the thrown object, so a
    // conflict shows `StorageConflictException` although its text begins with `StorageException`.
    QString errorLine;
    QString throwerName;  // empty: no stack trace
  };
  const std::vector<Case> cases = {
      {"corrupted file", shelltest::throwCorruptedFromHere,
       "### KdbxCorruptedFileException: KdbxCorruptedFileException{message: bad block}",
       "zentrel::shelltest::throwCorruptedFromHere()"},
      {"state error", shelltest::throwStateErrorFromHere, "### StateError: Bad state",
       "zentrel::shelltest::throwStateErrorFromHere()"},
      {"storage error", shelltest::throwStorageErrorFromHere,
       "### StorageConflictException: StorageException{type: StorageExceptionType.conflict, details: changed, "
       "errorBody: null}",
       "zentrel::shelltest::throwStorageErrorFromHere()"},
      {"foreign error", [] { throw std::runtime_error("plain"); }, "### runtime_error: plain", ""},
  };
  LogRoot::setLevel(LogLevel::ALL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new appender for each case, so the buffer holds that case's record alone.
    auto memory = MemoryAppender::attach();
    try {
      c.thrower();
    } catch (const std::exception& e) {
      // Passed as a plain `std::exception`, yet the output must still show the derived type and,
      // where there is one, the stack of the throw.
      Logger("kdbx_bloc").warning("Error while reading kdbx file.", e);
    }
    memory->dispose();
    const QStringList got = memory->buffer().toString().split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(got.size(), 2);
    EXPECT_TRUE(got[0].endsWith(" WARNING kdbx_bloc - Error while reading kdbx file."));
    EXPECT_EQ(got[1], c.errorLine);
    if (c.throwerName.isEmpty()) {
      EXPECT_EQ(got.size(), 2);
      continue;
    }
    ASSERT_GT(got.size(), 2);
    EXPECT_TRUE(got[2].startsWith("#0 ")) << got[2].toStdString();
    // Starts at index 2, past the record line and the error line. The thrower need not be frame 0,
    // because frames of the throw itself may come before it.
    const auto thrower = std::find_if(got.begin() + 2, got.end(),
                                      [&](const QString& line) { return line.contains(c.throwerName); });
    ASSERT_NE(thrower, got.end()) << got.join('\n').toStdString();
    // The frames of the test body lie below the thrower's.
    EXPECT_TRUE(std::any_of(thrower + 1, got.end(), [](const QString& line) { return line.contains("testing::"); }))
        << got.join('\n').toStdString();
  }
  LogRoot::setLevel(LogLevel::INFO);
}
