/*
 * Reduces a name from outside to one path component of bounded length and joins it to a directory.
 * The refusal of unusable names runs twice, because both the stripping and the cutting can leave
 * one.
 */
#include "plugins/file_names.h"

#include <QDir>

#include "plugins/method_channel.h"

namespace zentrel {

namespace {

// The first `units` code units of `s`, one fewer when that would split a surrogate pair.
QString cutOnCodePoint(const QString& s, qsizetype units) {
  if (units >= s.size()) return s;
  if (units <= 0) return QString();
  if (s.at(units - 1).isHighSurrogate()) --units;
  return s.left(units);
}

void refuseNonName(const QString& name) {
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
    throw PluginArgumentError(QStringLiteral("Not a usable file name: \"%1\"").arg(name));
  }
}

}  // namespace

QString safeFileName(const QString& name, int maxLength) {
  QString base = name;
  const qsizetype separator = std::max(base.lastIndexOf(QLatin1Char('/')), base.lastIndexOf(QLatin1Char('\\')));
  if (separator >= 0) base = base.mid(separator + 1);
  // Done before the check, so that two dots with a NUL between them are refused as "..".
  base.remove(QChar(0));
  refuseNonName(base);
  // A zero or negative limit means no cutting.
  if (maxLength <= 0 || base.size() <= maxLength) return base;

  // Keep an extension that leaves room for a meaningful stem.
  const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
  // A dot in first place, as in ".profile", starts no extension.
  const qsizetype extensionLength = dot > 0 ? base.size() - dot : 0;
  QString cut;
  // With "report.kdbx" and a limit of 10, the extension takes 5 units, no more than half, so the
  // stem is cut to 5 and the result is "repor.kdbx".
  if (extensionLength > 1 && extensionLength <= maxLength / 2) {
    cut = cutOnCodePoint(base.left(dot), maxLength - extensionLength) + base.mid(dot);
  } else {
    cut = cutOnCodePoint(base, maxLength);
  }
  // For example "..a" with a limit of 2 has become "..".
  refuseNonName(cut);
  return cut;
}

QString joinSafeFileName(const QString& directory, const QString& name, int maxLength) {
  return QDir(directory).filePath(safeFileName(name, maxLength));
}

}  // namespace zentrel
