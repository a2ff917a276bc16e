/*
 * Checks reading, writing, comparing and converting date-times with microsecond precision. One
 * table feeds texts that name a zone through parse and toIsoString and back, and a second lists
 * texts that parse must refuse with a FormatException. The remaining tests cover times without a
 * zone, which stay local, the difference between equality and ordering, and the exchange with
 * QDateTime and the replaceable library clock. Expected instants are mostly written as offsets
 * from one base time, so each row shows how far its text moves it.
 */
#include <QDate>
#include <QTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/clock.h"
#include "kdbx/utils/iso_date_time.h"
#include "qt_printers.h"

namespace kdbx {

// Lets GoogleTest print a readable time when a check fails. It is found through the argument's
// namespace, so it has to stand in kdbx itself and not in the unnamed namespace below.
void PrintTo(const IsoDateTime& t, std::ostream* os) { *os << t.toIsoString().toStdString(); }

namespace {

// 2024-01-02T03:04:05Z
constexpr qint64 kBase = 1704164645LL * 1'000'000;

struct UtcCase {
  const char* text;
  // Microseconds since 1970 in UTC, negative for earlier instants.
  qint64 us;
  // The normalised text: always in UTC, with three fraction digits, or six when the microseconds
  // do not fit in three.
  const char* written;
};

class IsoDateTimeUtcTest : public ::testing::TestWithParam<UtcCase> {};

TEST_P(IsoDateTimeUtcTest, ReadsAnInstantAndWritesItBack) {
  const IsoDateTime t = IsoDateTime::parse(QString::fromLatin1(GetParam().text));
  EXPECT_TRUE(t.isUtc());
  EXPECT_EQ(t.microsecondsSinceEpoch(), GetParam().us);
  EXPECT_EQ(t.toIsoString(), QString::fromLatin1(GetParam().written));
  // Reading the written text again must give an equal value, so normalising loses nothing that
  // parse kept.
  EXPECT_EQ(IsoDateTime::parse(t.toIsoString()), t);
}

// An offset is subtracted to reach UTC: 03:04:05+02:00 becomes 01:04:05, and -0130 adds 5400
// seconds to give 04:34:05. Missing seconds count as zero, which puts 03:04Z five seconds before
// the base. The row with -1 checks that an instant just before 1970 borrows correctly from the
// second and the day.
INSTANTIATE_TEST_SUITE_P(
    Table, IsoDateTimeUtcTest,
    ::testing::Values(
        UtcCase{"2024-01-02T03:04:05Z", kBase, "2024-01-02T03:04:05.000Z"},
        UtcCase{"2024-01-02T03:04:05.123456Z", kBase + 123456, "2024-01-02T03:04:05.123456Z"},
        UtcCase{"2024-01-02T03:04:05.1Z", kBase + 100000, "2024-01-02T03:04:05.100Z"},
        UtcCase{"2024-01-02T03:04:05.120000Z", kBase + 120000, "2024-01-02T03:04:05.120Z"},
        // Digits past the sixth are cut, not rounded.
        UtcCase{"2024-01-02T03:04:05.1234569Z", kBase + 123456, "2024-01-02T03:04:05.123456Z"},
        UtcCase{"2024-01-02 03:04:05+02:00", kBase - 7200LL * 1'000'000,
                "2024-01-02T01:04:05.000Z"},
        UtcCase{"2024-01-02T03:04:05-0130", kBase + 5400LL * 1'000'000,
                "2024-01-02T04:34:05.000Z"},
        UtcCase{"2024-01-02T03:04:05+05", kBase - 5LL * 3600 * 1'000'000,
                "2024-01-01T22:04:05.000Z"},
        UtcCase{"2024-01-02T03:04Z", kBase - 5'000'000, "2024-01-02T03:04:00.000Z"},
        UtcCase{"1970-01-01T00:00:00Z", 0, "1970-01-01T00:00:00.000Z"},
        UtcCase{"1969-12-31T23:59:59.999999Z", -1, "1969-12-31T23:59:59.999999Z"},
        UtcCase{"2024-02-29T00:00:00Z", 1709164800LL * 1'000'000, "2024-02-29T00:00:00.000Z"},
        UtcCase{"0001-01-01T00:00:00Z", -62135596800LL * 1'000'000, "0001-01-01T00:00:00.000Z"},
        UtcCase{"9999-12-31T23:59:59.999Z", 253402300799999000LL, "9999-12-31T23:59:59.999Z"}));

class IsoDateTimeInvalidTest : public ::testing::TestWithParam<const char*> {};

TEST_P(IsoDateTimeInvalidTest, IsAFormatError) {
  // Decoded as UTF-8 because the last row ends in a no-break space, which takes two bytes there
  // and must be refused like any other trailing character.
  EXPECT_THROW(IsoDateTime::parse(QString::fromUtf8(GetParam())), FormatException);
}

// A date alone is valid, but once the T is there, hours and minutes must follow. Days are checked
// against the month and the leap year, so 2023-02-29 fails while the table above accepts
// 2024-02-29.
INSTANTIATE_TEST_SUITE_P(Table, IsoDateTimeInvalidTest,
                         ::testing::Values("", "2024-13-01", "2024-00-10", "2023-02-29",
                                           "2024-04-31", "2024-1-02", "24-01-02", "2024-01-02T",
                                           "2024-01-02T03", "2024-01-02T24:00:00",
                                           "2024-01-02T03:60", "2024-01-02T03:04:61",
                                           "2024-01-02T03:04:05.", "2024-01-02T03:04:05Zjunk",
                                           "2024-01-02X03:04", "2024-01-02T03:04:05+2",
                                           "2024-01-02T03:04:05+24:00", " 2024-01-02", "nope",
                                           "2024-01-02T03:04:05\xc2\xa0"));

TEST(IsoDateTimeTest, ATimeWithoutZoneIsLocalWallClock) {
  const IsoDateTime t = IsoDateTime::parse(u"2024-07-08T09:10:11.250");
  EXPECT_FALSE(t.isUtc());
  // The expected instant is worked out by Qt from the system's zone, so the test holds on a
  // machine in any zone.
  const QDateTime local(QDate(2024, 7, 8), QTime(9, 10, 11, 250), QTimeZone::systemTimeZone());
  EXPECT_EQ(t.microsecondsSinceEpoch(), local.toMSecsSinceEpoch() * 1000);
  // No Z is written for a local time; adding one would turn the wall clock time into a different
  // instant wherever the zone is not UTC.
  EXPECT_EQ(t.toIsoString(), QStringLiteral("2024-07-08T09:10:11.250"));
  EXPECT_EQ(t.toQDateTime(), local);

  const IsoDateTime dateOnly = IsoDateTime::parse(u"2024-07-08");
  EXPECT_FALSE(dateOnly.isUtc());
  EXPECT_EQ(dateOnly.toIsoString(), QStringLiteral("2024-07-08T00:00:00.000"));
}

TEST(IsoDateTimeTest, UtcAndLocalOfOneInstantOrderEquallyButDiffer) {
  const IsoDateTime local = IsoDateTime::parse(u"2024-07-08T09:10:11");
  const IsoDateTime utc = local.toUtc();
  EXPECT_TRUE(utc.isUtc());
  EXPECT_EQ(utc.microsecondsSinceEpoch(), local.microsecondsSinceEpoch());
  // Equality also compares the UTC flag, while ordering looks only at the instant. Code must not
  // take a three-way result of 0 to mean that the two values are equal.
  EXPECT_NE(utc, local);
  EXPECT_TRUE((utc <=> local) == 0);
  EXPECT_LT(IsoDateTime::parse(u"2024-01-02T03:04:05Z"),
            IsoDateTime::parse(u"2024-01-02T03:04:05.000001Z"));
}

TEST(IsoDateTimeTest, ConvertsFromQDateTimeAndReadsTheLibraryClock) {
  const QDateTime utc = QDateTime::fromMSecsSinceEpoch(1500, QTimeZone::utc());
  EXPECT_EQ(IsoDateTime::fromQDateTime(utc), IsoDateTime::fromMicroseconds(1'500'000, true));
  const QDateTime offset(QDate(2024, 1, 2), QTime(5, 4, 5), QTimeZone(7200));
  // 05:04:05 at an offset of 7200 seconds is 03:04:05 UTC, the base time. A fixed offset cannot be
  // kept, so the result is marked as UTC.
  EXPECT_EQ(IsoDateTime::fromQDateTime(offset), IsoDateTime::fromMicroseconds(kBase, true));
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(1500, QTimeZone::systemTimeZone());
  EXPECT_EQ(IsoDateTime::fromQDateTime(local), IsoDateTime::fromMicroseconds(1'500'000, false));
  // A QDateTime made without a zone is in local time, so it must not come out marked as UTC.
  EXPECT_FALSE(IsoDateTime::fromQDateTime(QDateTime::fromMSecsSinceEpoch(1500)).isUtc());

  // The extra 7 microseconds show that the clock's full precision gets through; a path through
  // QDateTime would cut them to whole milliseconds.
  auto clock = std::make_shared<FakeClock>(KdbxDateTime{std::chrono::microseconds{kBase + 7}});
  Clock::Override use(clock);
  EXPECT_EQ(IsoDateTime::nowUtc(), IsoDateTime::fromMicroseconds(kBase + 7, true));
  EXPECT_EQ(IsoDateTime::nowUtc().toIsoString(), QStringLiteral("2024-01-02T03:04:05.000007Z"));
}

}  // namespace
}  // namespace kdbx
