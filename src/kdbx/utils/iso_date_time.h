#pragma once

// A point in time as exchanged in ISO 8601 text: microseconds since the epoch
// plus a flag telling whether the value is a UTC time or a local one. The
// microseconds always name the instant; a local value is shown and written in
// the machine's time zone.

#include <compare>

#include <QDateTime>
#include <QString>
#include <QStringView>

namespace kdbx {

class IsoDateTime {
 public:
  IsoDateTime() = default;

  // Reads "YYYY-MM-DD", optionally followed by "T" or a blank and
  // hh:mm[:ss[.fraction]], optionally followed by "Z" or an offset ±hh[:mm]
  // (either makes a UTC value; without one the time is local). Fraction digits
  // past the sixth are cut. Anything else throws FormatException.
  static IsoDateTime parse(QStringView text);
  static IsoDateTime fromMicroseconds(qint64 usSinceEpoch, bool utc);
  // A QDateTime in the machine's zone gives a local value, any other a UTC one.
  static IsoDateTime fromQDateTime(const QDateTime& dt);
  // The current instant from the library clock.
  static IsoDateTime nowUtc();

  qint64 microsecondsSinceEpoch() const { return _us; }
  bool isUtc() const { return _utc; }
  IsoDateTime toUtc() const { return fromMicroseconds(_us, true); }

  // YYYY-MM-DDTHH:MM:SS.mmm, three more digits when the microseconds are not
  // zero, and "Z" for a UTC value. Years outside 0..9999 get a sign and six digits.
  QString toIsoString() const;
  // For display only: loses the microseconds.
  QDateTime toQDateTime() const;

  friend bool operator==(const IsoDateTime&, const IsoDateTime&) = default;
  // Ordered by instant, whatever the flag.
  auto operator<=>(const IsoDateTime& other) const { return _us <=> other._us; }

 private:
  qint64 _us = 0;
  bool _utc = false;
};

}  // namespace kdbx
