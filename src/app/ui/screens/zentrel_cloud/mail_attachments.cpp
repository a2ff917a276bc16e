/*
 * Derives a bare file name for a mail attachment, decides whether a file counts as a program or
 * script, and writes byte counts as short text. The three public functions share no mutable state
 * and do not call one another, so a caller that wants the derived name judged has to pass it on
 * itself. The judgement runs from set lookups to content detection through Qt's MIME database, and
 * the first check that matches settles it as a program.
 */
#include "app/ui/screens/zentrel_cloud/mail_attachments.h"

#include <QMimeDatabase>
#include <QMimeType>
#include <QSet>

namespace zentrel::cloud_mail {

namespace {

// Entries are lower case and carry no dot, because the lookup uses the lower-cased text after the
// last dot; an entry written as ".exe" or "EXE" would never match.
const QSet<QString>& programSuffixes() {
  static const QSet<QString> s = {
      // Windows programs, installers, libraries, scripts and shortcuts
      "exe", "com", "scr", "pif", "cpl", "msi", "msp", "mst", "msix", "msixbundle", "appx", "appxbundle", "dll",
      "sys", "drv", "ocx", "bat", "cmd", "ps1", "psm1", "psd1", "ps1xml", "psc1", "vb", "vbs", "vbe", "js", "jse",
      "wsf", "wsh", "wsc", "ws", "hta", "lnk", "inf", "reg", "scf", "application", "gadget", "msc", "appref-ms",
      "url", "chm", "settingcontent-ms",
      // Java
      "jar", "class", "jnlp", "war", "ear",
      // Unix programs, libraries and scripts
      "sh", "bash", "zsh", "csh", "tcsh", "ksh", "fish", "run", "bin", "elf", "so", "ko", "o", "out", "appimage",
      "desktop", "py", "pyc", "pyo", "pyw", "pl", "pm", "rb", "php", "lua", "tcl", "awk", "command", "tool",
      // macOS programs and scripts
      "app", "dylib", "pkg", "mpkg", "scpt", "applescript", "workflow", "action", "terminal",
      // Packages that install programs
      "deb", "rpm", "apk", "snap", "flatpak", "flatpakref",
  };
  return s;
}

// Compared both with the type the mail declares and with names from Qt's MIME database, so entries
// must be lower case and without parameters.
const QSet<QString>& programTypes() {
  static const QSet<QString> s = {
      "application/x-executable", "application/x-sharedlib", "application/x-pie-executable",
      "application/x-elf", "application/x-object", "application/x-core", "application/x-mach-binary",
      "application/x-msdownload", "application/x-ms-dos-executable", "application/x-msdos-program",
      "application/x-dosexec", "application/vnd.microsoft.portable-executable", "application/x-ms-installer",
      "application/x-msi", "application/x-ms-shortcut", "application/x-bat", "application/x-shellscript",
      "application/x-sh", "text/x-sh", "text/x-shellscript", "application/x-csh", "application/x-perl",
      "text/x-perl", "application/x-python", "text/x-python", "text/x-python3", "application/x-ruby",
      "text/x-ruby", "application/x-php", "text/x-php", "application/javascript", "text/javascript",
      "application/x-javascript", "application/ecmascript", "text/ecmascript", "application/java-archive",
      "application/x-java-archive", "application/x-java-jnlp-file", "application/java-vm",
      "application/x-java", "application/x-desktop", "application/x-hta", "application/hta",
      "application/x-powershell", "text/x-powershell", "text/vbscript", "application/x-vbscript",
      "application/x-debian-package", "application/vnd.debian.binary-package", "application/x-rpm",
      "application/vnd.android.package-archive", "application/x-apple-diskimage", "application/x-appimage",
      "application/x-executable-script", "application/x-lua", "text/x-lua", "application/x-tcl", "text/x-tcl",
  };
  return s;
}

// An unknown type is no evidence and gives false, which leaves the decision to the caller's other
// checks.
bool isProgramMime(const QMimeType& type) {
  if (!type.isValid()) return false;
  // Data, though the type database files it under scripts.
  if (type.name() == QLatin1String("application/json")) return false;
  if (programTypes().contains(type.name())) return true;
  // The database may know a listed type under another main name, so its aliases are looked up too.
  for (const QString& a : type.aliases()) {
    if (programTypes().contains(a)) return true;
  }
  // Ancestors are followed all the way up, so a type that merely derives from a listed one counts
  // as well.
  for (const QString& parent : type.allAncestors()) {
    if (programTypes().contains(parent)) return true;
  }
  return false;
}

bool hasProgramBytes(const QByteArray& bytes) {
  if (bytes.startsWith("MZ")) return true;            // Windows programs and libraries
  // The literal is split because "E" is a hex digit and would otherwise be read as part of the
  // "\x7f" escape.
  if (bytes.startsWith("\x7f" "ELF")) return true;    // Unix programs and libraries
  if (bytes.startsWith("#!")) return true;            // scripts with an interpreter line
  static const char* const machO[] = {"\xfe\xed\xfa\xce", "\xfe\xed\xfa\xcf", "\xce\xfa\xed\xfe",
                                      "\xcf\xfa\xed\xfe", "\xca\xfe\xba\xbe"};  // Mach-O, Java class
  for (const char* magic : machO) {
    if (bytes.startsWith(QByteArray(magic, 4))) return true;
  }
  // Leading white space may precede the header, but just the first 512 bytes are looked at, which
  // keeps the copy small for a large attachment.
  const QByteArray head = bytes.left(512).trimmed();
  if (head.startsWith("[Desktop Entry]")) return true;
  return false;
}

}  // namespace

QString attachmentFileName(const MimeAttachment& attachment) {
  QString name = attachment.name.value_or(QString());
  // Both separators count on every platform. In "C:\tmp\a.txt" the last one is at 6, so the name
  // starts at 7: "a.txt". With no separator both searches give -1 and the whole name stays.
  const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  name = name.mid(cut + 1);
  // Null characters go before the comparison below, so that a name which is only dots without them
  // is still caught.
  name.remove(QChar(0));
  if (!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")) return name;
  const QString type = attachment.contentType.toLower();
  if (type == QLatin1String("message/rfc822")) return QStringLiteral("message.eml");
  const QMimeType mime = QMimeDatabase().mimeTypeForName(type);
  // Without a known suffix the name is plain "attachment", with no dangling dot.
  const QString suffix = mime.isValid() ? mime.preferredSuffix() : QString();
  return suffix.isEmpty() ? QStringLiteral("attachment") : QStringLiteral("attachment.") + suffix;
}

bool isProgramOrScript(const QString& fileName, const QByteArray& bytes, const QString& contentType) {
  const QString lower = fileName.toLower().trimmed();
  // Every suffix counts ("a.exe.pdf" is not refused, "a.pdf.exe" is).
  const qsizetype dot = lower.lastIndexOf(QLatin1Char('.'));
  // "Setup.EXE " was lowered and trimmed to "setup.exe", so "exe" is looked up. A name without a
  // dot skips this test.
  if (dot >= 0 && programSuffixes().contains(lower.mid(dot + 1))) return true;
  QString declared = contentType.toLower().trimmed();
  // Parameters are cut off: "Text/X-Sh ; charset=utf-8" becomes "text/x-sh", the second trim
  // removing the space before the semicolon.
  declared = declared.section(QLatin1Char(';'), 0, 0).trimmed();
  if (programTypes().contains(declared)) return true;
  const QMimeDatabase db;
  if (isProgramMime(db.mimeTypeForName(declared))) return true;
  if (hasProgramBytes(bytes)) return true;
  if (isProgramMime(db.mimeTypeForFileNameAndData(fileName, bytes))) return true;
  // Asks again by content alone, since the name has a say in the previous lookup and could steer
  // it to a harmless type.
  if (isProgramMime(db.mimeTypeForData(bytes))) return true;
  return false;
}

// The unit is chosen before rounding: 1536 gives "1.5 KB", while 1048575 is still below the MB
// limit and gives "1024.0 KB". MB is the largest unit.
QString formatSize(qint64 bytes) {
  if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" bytes");
  if (bytes < 1024 * 1024) return QString::number(bytes / 1024.0, 'f', 1) + QStringLiteral(" KB");
  return QString::number(bytes / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

}  // namespace zentrel::cloud_mail
