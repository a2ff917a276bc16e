/*
 * Converts times between ISO 8601 text, QDateTime and a signed count of microseconds since 1970.
 * Parsing scans the text from left to right, checks each field's range, and then turns the wall
 * time into an instant, using the written offset or the system zone. Writing goes the other way:
 * the zone offset is added back for a local value, and the count is split into a civil date and a
 * time of day. The calendar arithmetic is done on plain integers with floor division, so instants
 * before 1970 follow the same path as later ones.
 */
#include "kdbx/utils/iso_date_time.h"

#include <chrono>

#include <QDate>
#include <QTime>
#include <QTimeZone>

#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/clock.h"

namespace kdbx {
namespace {

constexpr qint64 kUsPerSecond = 1'000'000;
constexpr qint64 kUsPerDay = 86'400 * kUsPerSecond;

// C++ division truncates toward zero, so one is taken off when the signs differ and a remainder is
// left: -1 by 1000 gives -1 rather than 0.
qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
qint64 floorMod(qint64 a, qint64 b) { return a - floorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date.
qint64 daysFromCivil(qint64 y, int m, int d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the shifted year.
  y -= m <= 2;
  const qint64 era = floorDiv(y, 400);
  const qint64 yoe = y - era * 400;
  // March is month 0 here, and the formula gives the days before a month: 0 for March, 31 for
  // April, 61 for May.
  const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 the era is 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  qint64 year;
  int month;
  int day;
};

Civil civilFromDays(qint64 z) {
  z += 719468;
  const qint64 era = floorDiv(z, 146097);
  const qint64 doe = z - era * 146097;
  // The corrections take out the leap days so that 365 divides evenly. On the era's last day,
  // 146096 - 100 + 4 - 1 = 145999 gives year 399; without the last term it would give 400.
  const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const qint64 mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 belong to the next calendar year, undoing the shift made in daysFromCivil.
  return {era * 400 + yoe + (m <= 2), m, d};
}

bool isLeap(qint64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(qint64 y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

[[noreturn]] void invalid(QStringView text) {
  throw FormatException(QStringLiteral("Invalid date format: %1").arg(text));
}

class Scanner {
 public:
  explicit Scanner(QStringView text) : _text(text) {}
  bool atEnd() const { return _pos >= _text.size(); }
  // Past the end this gives a null character, which is no digit or separator, so the scanning
  // methods fail there without reading beyond the text.
  QChar peek() const { return atEnd() ? QChar() : _text[_pos]; }
  bool accept(QChar c) {
    if (peek() != c) return false;
    ++_pos;
    return true;
  }
  // Exactly `count` ASCII digits.
  bool digits(int count, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      const QChar c = peek();
      if (c < u'0' || c > u'9') return false;
      value = value * 10 + (c.unicode() - u'0');
      ++_pos;
    }
    return true;
  }
  // One or more digits as microseconds; digits past the sixth are cut.
  bool fraction(int& micros) {
    micros = 0;
    int n = 0;
    while (peek() >= u'0' && peek() <= u'9') {
      // Later digits are consumed but not added: "1234567" gives 123456, while "5" is padded below
      // to 500000.
      if (n < 6) micros = micros * 10 + (peek().unicode() - u'0');
      ++n;
      ++_pos;
    }
    for (int i = n; i < 6; ++i) micros *= 10;
    return n > 0;
  }

 private:
  QStringView _text;
  qsizetype _pos = 0;
};

}  // namespace

IsoDateTime IsoDateTime::parse(QStringView text) {
  Scanner s(text);
  int year = 0, month = 0, day = 0;
  if (!s.digits(4, year) || !s.accept(u'-') || !s.digits(2, month) || !s.accept(u'-') ||
      !s.digits(2, day))
    invalid(text);
  // The month is tested first because daysInMonth uses it as a table index.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) invalid(text);

  int hour = 0, minute = 0, second = 0, micros = 0;
  bool utc = false;
  qint64 offsetMinutes = 0;
  if (!s.atEnd()) {
    if (!s.accept(u'T') && !s.accept(u' ')) invalid(text);
    if (!s.digits(2, hour) || !s.accept(u':') || !s.digits(2, minute)) invalid(text);
    if (s.accept(u':')) {
      if (!s.digits(2, second)) invalid(text);
      // A separator with no digit after it is an error, not an empty fraction.
      if ((s.accept(u'.') || s.accept(u',')) && !s.fraction(micros)) invalid(text);
    }
    if (hour > 23 || minute > 59 || second > 59) invalid(text);
    if (s.accept(u'Z') || s.accept(u'z')) {
      utc = true;
    } else if (s.peek() == u'+' || s.peek() == u'-') {
      // The comma expression consumes the plus sign and yields 1.
      const int sign = s.accept(u'-') ? -1 : (s.accept(u'+'), 1);
      int oh = 0, om = 0;
      if (!s.digits(2, oh)) invalid(text);
      if (s.accept(u':')) {
        if (!s.digits(2, om)) invalid(text);
      } else if (!s.atEnd() && !s.digits(2, om)) {
        invalid(text);
      }
      if (oh > 23 || om > 59) invalid(text);
      utc = true;
      // The sign applies to hours and minutes together: -03:30 gives -210.
      offsetMinutes = sign * (oh * 60 + om);
    }
    if (!s.atEnd()) invalid(text);
  }

  const qint64 wallUs = daysFromCivil(year, month, day) * kUsPerDay +
                        ((hour * 60 + minute) * 60 + second) * kUsPerSecond + micros;
  // The offset is how far the wall time is ahead of UTC, so it is subtracted: 12:00+02:00 becomes
  // 10:00Z.
  if (utc) return fromMicroseconds(wallUs - offsetMinutes * 60 * kUsPerSecond, true);

  const QDateTime local(QDate(year, month, day), QTime(hour, minute, second),
                        QTimeZone::systemTimeZone());
  // QDate has no year 0, so a local time in year 0000 is rejected here, although the same text
  // with "Z" is accepted.
  if (!local.isValid()) invalid(text);
  return fromMicroseconds(local.toMSecsSinceEpoch() * 1000 + micros, false);
}

IsoDateTime IsoDateTime::fromMicroseconds(qint64 usSinceEpoch, bool utc) {
  IsoDateTime t;
  t._us = usSinceEpoch;
  t._utc = utc;
  return t;
}

IsoDateTime IsoDateTime::fromQDateTime(const QDateTime& dt) {
  const bool local = dt.timeSpec() == Qt::LocalTime ||
                     (dt.timeSpec() == Qt::TimeZone && dt.timeZone() == QTimeZone::systemTimeZone());
  const bool utc = !local;
  return fromMicroseconds(dt.toMSecsSinceEpoch() * 1000, utc);
}

IsoDateTime IsoDateTime::nowUtc() {
  return fromMicroseconds(Clock::utcNow().time_since_epoch().count(), true);
}

QString IsoDateTime::toIsoString() const {
  qint64 wallUs = _us;
  if (!_utc) {
    // The offset is looked up for this very instant, so a summer date gets summer time even when
    // written in winter.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(floorDiv(_us, 1000),
                                                           QTimeZone::systemTimeZone());
    wallUs += qint64(local.offsetFromUtc()) * kUsPerSecond;
  }
  // Flooring keeps the time of day positive: -1 µs is day -1 plus 86,399,999,999 µs, written as
  // 1969-12-31T23:59:59.999999.
  const Civil date = civilFromDays(floorDiv(wallUs, kUsPerDay));
  const qint64 dayUs = floorMod(wallUs, kUsPerDay);
  const qint64 seconds = dayUs / kUsPerSecond;
  const qint64 micros = dayUs % kUsPerSecond;

  QString out;
  if (date.year >= 0 && date.year <= 9999) {
    out = QStringLiteral("%1").arg(date.year, 4, 10, QLatin1Char('0'));
  } else {
    out = (date.year < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
          QStringLiteral("%1").arg(date.year < 0 ? -date.year : date.year, 6, 10, QLatin1Char('0'));
  }
  out += QStringLiteral("-%1-%2T%3:%4:%5.%6")
             .arg(date.month, 2, 10, QLatin1Char('0'))
             .arg(date.day, 2, 10, QLatin1Char('0'))
             .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
             .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
             .arg(seconds % 60, 2, 10, QLatin1Char('0'))
             .arg(micros / 1000, 3, 10, QLatin1Char('0'));
  if (micros % 1000 != 0) out += QStringLiteral("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
  if (_utc) out += QLatin1Char('Z');
  return out;
}

QDateTime IsoDateTime::toQDateTime() const {
  const qint64 ms = floorDiv(_us, 1000);
  return _utc ? QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc())
              : QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::systemTimeZone());
}

}  // namespace kdbx
