// The Times block: defaults, repairs on reading, stamping and copying.

#include <gtest/gtest.h>

#include "kdbx/kdbx_times.h"
#include "model_test_support.h"

namespace kdbx {
namespace {

using test::makeCtx;
using test::utc;
using test::xmlText;

class TimesTest : public ::testing::Test {
 protected:
  // Makes a new context on each call, because a document can be loaded only once. This also lets
  // one test read several blocks and choose the file version for each.
  std::shared_ptr<KdbxTimes> readTimes(int major, const QString& inner) {
    ctx = makeCtx(major);
    auto root = test::loadXml(*ctx, QStringLiteral("<Times>") + inner + QStringLiteral("</Times>"));
    return KdbxTimes::read(root, ctx);
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(utc(2024, 2, 3, 4, 5, 6));
  // Must be declared after clock, since members are initialised in order of declaration and the
  // override takes the finished clock.
  Clock::Override useClock{clock};
  std::shared_ptr<KdbxReadWriteContext> ctx;
};

// Version 3 is used because its times are written as readable ISO text, which lets the whole block
// be compared as one string.
TEST_F(TimesTest, CreateWritesTheDefaultsWithOneInstantInOrder) {
  auto times = KdbxTimes::create(makeCtx(3));
  EXPECT_TRUE(times->isDirty());
  // A single reading is shared by all five time fields. Separate readings could leave a new item
  // with a creation time slightly before its modification time.
  EXPECT_EQ(clock->readings(), 1);
  pugi::xml_document out;
  times->toXml(out);
  const QString t = QStringLiteral("2024-02-03T04:05:06Z");
  EXPECT_EQ(xmlText(out.first_child()),
            QStringLiteral("<Times><CreationTime>") + t + QStringLiteral("</CreationTime><LastModificationTime>") +
                t + QStringLiteral("</LastModificationTime><LastAccessTime>") + t +
                QStringLiteral("</LastAccessTime><ExpiryTime>") + t +
                QStringLiteral("</ExpiryTime><Expires>False</Expires><UsageCount>0</UsageCount>"
                               "<LocationChanged>") +
                t + QStringLiteral("</LocationChanged></Times>"));
}

TEST_F(TimesTest, MissingModificationAndAccessTimesComeFromCreationTime) {
  test::ScopedLogCapture log(QStringLiteral("kdbx_times"));
  auto times = readTimes(4,
                         QStringLiteral("<CreationTime>2019-05-01T10:20:30Z</CreationTime>"
                                        "<ExpiryTime>2030-01-01T00:00:00Z</ExpiryTime>"
                                        "<Expires>True</Expires>"));
  const auto created = utc(2019, 5, 1, 10, 20, 30);
  // The repair takes the file's CreationTime, not the clock: the fake clock stands at 2024, and
  // the values are from 2019.
  EXPECT_EQ(times->lastModificationTime().get(), created);
  EXPECT_EQ(times->lastAccessTime().get(), created);
  EXPECT_EQ(times->expires().get(), true) << "ExpiryTime was there";
  EXPECT_EQ(log.messages(),
            (std::vector<QString>{
                QStringLiteral("LastModificationTime was not defined. setting to 2019-05-01 10:20:30.000Z"),
                QStringLiteral("LastAccessTime was not defined. setting to 2019-05-01 10:20:30.000Z")}));
  EXPECT_TRUE(times->isDirty()) << "a repair is a change";
  // A missing LocationChanged is not repaired, and no log record mentions it.
  EXPECT_EQ(times->locationChanged().get(), std::nullopt);
}

// An empty ExpiryTime element is treated like a missing one. The other two times are present, so
// exactly one repair is logged.
TEST_F(TimesTest, EmptyExpiryTimeSetsExpiresFalseAndNow) {
  test::ScopedLogCapture log(QStringLiteral("kdbx_times"));
  auto times = readTimes(3,
                         QStringLiteral("<LastModificationTime>2019-05-01T10:20:30Z</LastModificationTime>"
                                        "<LastAccessTime>2019-05-01T10:20:30Z</LastAccessTime>"
                                        "<ExpiryTime/><Expires>True</Expires>"));
  // The file said True, but a made-up expiry time must not count as a real one, so the repair
  // overrides the flag.
  EXPECT_EQ(times->expires().get(), false);
  EXPECT_EQ(times->expiryTime().get(), clock->now() - std::chrono::microseconds(0));
  EXPECT_EQ(log.messages(), (std::vector<QString>{QStringLiteral(
                                 "ExpiryTime was not defined. setting to 2024-02-03 04:05:06.000Z")}));
  EXPECT_EQ(xmlInnerText(times->node().child("Expires")), QStringLiteral("False"));
}

TEST_F(TimesTest, CompleteTimesReadCleanAndBadTimeFailsTheRead) {
  auto times = readTimes(4,
                         QStringLiteral("<LastModificationTime>AAAAAAAAAAA=</LastModificationTime>"
                                        "<LastAccessTime>AAAAAAAAAAA=</LastAccessTime>"
                                        "<ExpiryTime>AAAAAAAAAAA=</ExpiryTime>"));
  // CreationTime, Expires, UsageCount and LocationChanged are missing here too, yet the block
  // stays clean: their absence alone triggers no repair.
  EXPECT_FALSE(times->isDirty());
  EXPECT_EQ(times->lastAccessTime().get(), utc(1, 1, 1));
  // A malformed time is an error and not a missing value, so it is not replaced by a default.
  EXPECT_THROW(readTimes(4, QStringLiteral("<LastModificationTime>zz</LastModificationTime>")),
               std::exception);
}

TEST_F(TimesTest, ModifiedNowReadsTheClockTwiceAccessFirst) {
  auto times = KdbxTimes::create(makeCtx(4));
  clock->set(utc(2025, 1, 1));
  // Each reading now moves the clock on by one second, which makes the order visible: access time
  // gets 00:00:00 and modification time 00:00:01.
  clock->setAutoAdvance(std::chrono::seconds(1));
  times->modifiedNow();
  EXPECT_EQ(times->lastAccessTime().get(), utc(2025, 1, 1));
  EXPECT_EQ(times->lastModificationTime().get(), utc(2025, 1, 1, 0, 0, 1));
}

TEST_F(TimesTest, OverwriteFromCopiesEveryValueAndRemovesWhatTheOtherLacks) {
  auto mine = KdbxTimes::create(makeCtx(4));
  // Gives the target a value that the source lacks, so the copy has something to remove.
  mine->usageCount().set(5);
  auto other = readTimes(3,
                         QStringLiteral("<CreationTime>2001-01-01T00:00:00Z</CreationTime>"
                                        "<LastModificationTime>2002-01-01T00:00:00Z</LastModificationTime>"
                                        "<LastAccessTime>2003-01-01T00:00:00Z</LastAccessTime>"
                                        "<ExpiryTime>2004-01-01T00:00:00Z</ExpiryTime>"
                                        "<Expires>True</Expires>"));
  // Source and target use different file versions, so the values have to be converted and cannot
  // be copied as element text.
  mine->overwriteFrom(*other);
  EXPECT_EQ(mine->creationTime().get(), utc(2001, 1, 1));
  EXPECT_EQ(mine->lastModificationTime().get(), utc(2002, 1, 1));
  EXPECT_EQ(mine->lastAccessTime().get(), utc(2003, 1, 1));
  EXPECT_EQ(mine->expiryTime().get(), utc(2004, 1, 1));
  EXPECT_EQ(mine->expires().get(), true);
  EXPECT_EQ(mine->usageCount().get(), std::nullopt);
  EXPECT_EQ(mine->locationChanged().get(), std::nullopt);
  EXPECT_FALSE(mine->node().child("UsageCount"));
  EXPECT_FALSE(mine->node().child("LocationChanged"));
  // Written in this database's (4.x) form.
  EXPECT_EQ(xmlInnerText(mine->node().child("CreationTime")).size(), 12);
}

}  // namespace
}  // namespace kdbx
