/*
 * Checks the order of log levels, the filtering by the root level, and the exact text made from a
 * record. Filtering is observed through an appender that keeps the records it receives, while the
 * formatting tests build records directly and need no logger. The root level and the appender list
 * are reached through static calls, so a change made in one test outlasts it unless undone.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <QRegularExpression>

#include "base/logging.h"

using namespace zentrel;

namespace {
// Keeps a copy of each record, so the test can inspect them after logging is over.
struct CollectingAppender : LogAppender {
  std::vector<LogRecord> records;
  void append(const LogRecord& r) override { records.push_back(r); }
};

// The class name matters: the formatted error line is expected to show it without a namespace.
class KdbxCorruptedFileException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
}  // namespace

TEST(Logging, LevelsAreOrderedWithTheirNumbers) {
  EXPECT_EQ(LogLevel::ALL.value, 0);
  EXPECT_EQ(LogLevel::INFO.value, 800);
  EXPECT_LT(LogLevel::FINEST, LogLevel::FINER);
  EXPECT_LT(LogLevel::FINE, LogLevel::CONFIG);
  EXPECT_LT(LogLevel::WARNING, LogLevel::SEVERE);
  EXPECT_LT(LogLevel::SEVERE, LogLevel::SHOUT);
  EXPECT_EQ(LogLevel::SHOUT.nameString(), "SHOUT");
}

TEST(Logging, RootLevelFiltersRecords) {
  auto appender = std::make_shared<CollectingAppender>();
  LogRoot::addAppender(appender);
  LogRoot::setLevel(LogLevel::INFO);
  Logger log("kdbx.format");
  log.fine("hidden");
  log.info("shown");
  LogRoot::setLevel(LogLevel::ALL);
  log.finest("now shown");
  // Removed before the first ASSERT, which would return from the test on failure and leave the
  // appender registered.
  LogRoot::removeAppender(appender);
  ASSERT_EQ(appender->records.size(), 2u);
  EXPECT_EQ(appender->records[0].message, "shown");
  EXPECT_EQ(appender->records[0].loggerName, "kdbx.format");
  EXPECT_EQ(appender->records[1].level, LogLevel::FINEST);
}

TEST(Logging, LineFormatWithErrorAndStackTrace) {
  LogRecord r;
  r.level = LogLevel::SEVERE;
  r.loggerName = "kdbx_file";
  r.message = "Failed";
  r.error = LogError::fromException(KdbxCorruptedFileException("bad block"));
  r.stackTrace = "#0 somewhere";
  const QString line = formatLogRecord(r);
  const QStringList lines = line.split('\n');
  ASSERT_EQ(lines.size(), 3);
  // Only the end is compared, which leaves the text before the level open.
  EXPECT_TRUE(lines[0].endsWith(" SEVERE kdbx_file - Failed")) << lines[0].toStdString();
  EXPECT_EQ(lines[1], "### KdbxCorruptedFileException: bad block");
  EXPECT_EQ(lines[2], "#0 somewhere");
}

TEST(Logging, ErrorsOwnStackTraceIsUsedWhenRecordHasNone) {
  LogRecord r;
  r.loggerName = "x";
  r.message = "m";
  // The third field is the error's own trace. The record's stackTrace is left unset, so the
  // formatter falls back to this one.
  r.error = LogError{"StateError", "boom", "#1 frame"};
  EXPECT_TRUE(formatLogRecord(r).endsWith("### StateError: boom\n#1 frame"));
}

TEST(Logging, TimeFormatAddsMicrosecondsOnlyWhenNonZero) {
  using namespace std::chrono;
  // A whole number of seconds, so the fraction in the output comes only from what is added below.
  const auto base = system_clock::time_point(seconds(1700000000));
  const QString ms = formatLogTime(base + milliseconds(6));
  // The date and time digits are matched by shape alone, so the result does not depend on the time
  // zone.
  EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.006$").match(ms).hasMatch())
      << ms.toStdString();
  // 6007 microseconds are 6 ms and 7 µs, so the fraction grows from three digits to six: .006007.
  const QString us = formatLogTime(base + microseconds(6007));
  EXPECT_TRUE(us.endsWith(".006007")) << us.toStdString();
}
