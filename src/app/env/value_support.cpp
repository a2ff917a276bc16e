/*
 * Produces the 29-bit hash codes and the text forms of single field values, which the records
 * combine with jenkinsCombine() and print through ValueToString.
 */
#include "app/env/value_support.h"

#include <cstring>

#include <QHash>

namespace zentrel {

// The fixed seed 0 makes equal strings hash alike on every call in a process.
std::uint32_t fieldHash(const QString& v) {
  return static_cast<std::uint32_t>(qHash(v, 0)) & 0x1fffffff;
}
std::uint32_t fieldHash(bool v) { return v ? 1231u : 1237u; }
// Folds the high half into the low one: 5 gives 5, while -1 gives 0 because its halves cancel.
std::uint32_t fieldHash(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  return static_cast<std::uint32_t>((u ^ (u >> 32)) & 0x1fffffff);
}
std::uint32_t fieldHash(int v) { return fieldHash(static_cast<std::int64_t>(v)); }
std::uint32_t fieldHash(double v) {
  if (v == 0.0) v = 0.0;  // -0.0 == 0.0
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return static_cast<std::uint32_t>((bits ^ (bits >> 32)) & 0x1fffffff);
}

std::uint32_t fieldHash(const QStringList& v) {
  std::uint32_t h = 0;
  for (const QString& s : v) h = jenkinsCombine(h, fieldHash(s));
  return jenkinsFinish(h);
}

QString fieldText(const QString& v) { return v; }
QString fieldText(const QStringList& v) { return QLatin1Char('[') + v.join(QStringLiteral(", ")) + QLatin1Char(']'); }
QString fieldText(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
QString fieldText(std::int64_t v) { return QString::number(v); }
QString fieldText(int v) { return QString::number(v); }
// 17 significant digits are enough to read the same double back.
QString fieldText(double v) { return QString::number(v, 'g', 17); }

}  // namespace zentrel
