#pragma once

// The operating-system facade. Everything that branches on the platform asks
// here; tests replace the answers with ZentrelPlatform::Override to take the
// Android, iOS, macOS and Windows branches on Linux.

#include <QHash>
#include <QString>
#include <optional>

namespace zentrel {

struct PlatformInfo {
  QString operatingSystem;         // "linux", "windows", "macos", "android", "ios"
  QString operatingSystemVersion;  // free text
  QString localeName;              // for example "en_US"
  QString version;                 // runtime version text
  QHash<QString, QString> environment;
  bool windowsWinAutoUpdate = false;

  static PlatformInfo current();
};

class ZentrelPlatform {
 public:
  static const PlatformInfo& info();

  static const QHash<QString, QString>& environment() { return info().environment; }
  static QString operatingSystem() { return info().operatingSystem; }
  static QString operatingSystemVersion() { return info().operatingSystemVersion; }
  static QString localeName() { return info().localeName; }
  static QString version() { return info().version; }

  static bool isAndroid() { return operatingSystem() == QLatin1String("android"); }
  static bool isIOS() { return operatingSystem() == QLatin1String("ios"); }
  static bool isMacOS() { return operatingSystem() == QLatin1String("macos"); }
  static bool isWindows() { return operatingSystem() == QLatin1String("windows"); }
  static bool isLinux() { return operatingSystem() == QLatin1String("linux"); }
  // This build never uses the Windows auto-updater.
  static bool isWindowsWinAutoUpdate() { return isWindows() && info().windowsWinAutoUpdate; }

  // Replaces the platform answers while it lives (tests only). Nests.
  class Override {
   public:
    explicit Override(PlatformInfo info);
    ~Override();
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

   private:
    std::optional<PlatformInfo> _previous;
  };

  // Convenience for tests: the current info with another operating system.
  static PlatformInfo withOperatingSystem(const QString& os);
};

}  // namespace zentrel
