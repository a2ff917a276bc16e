#pragma once

#include <QString>

namespace zentrel {

// Logging levels, lowest first. The numbers order the levels; a logger passes a
// record on when its level is at least the root level.
struct LogLevel {
  const char* name;
  int value;

  static const LogLevel ALL;
  static const LogLevel FINEST;
  static const LogLevel FINER;
  static const LogLevel FINE;
  static const LogLevel CONFIG;
  static const LogLevel INFO;
  static const LogLevel WARNING;
  static const LogLevel SEVERE;
  static const LogLevel SHOUT;
  static const LogLevel OFF;

  QString nameString() const { return QString::fromLatin1(name); }
  friend bool operator==(const LogLevel& a, const LogLevel& b) { return a.value == b.value; }
  friend auto operator<=>(const LogLevel& a, const LogLevel& b) { return a.value <=> b.value; }
};


}  // namespace zentrel
