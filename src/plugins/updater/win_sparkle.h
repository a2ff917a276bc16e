#pragma once

// The binding to WinSparkle, the automatic-update library of the Windows
// build, and the routine that configures and starts it. The library is
// opened on the first use of any entry point and kept open; each entry point
// is looked up once. Whether it is used at all is
// ZentrelPlatform::isWindowsWinAutoUpdate(), false in this build.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include <qcoro/qcorotask.h>

#include "plugins/updater/native_library.h"

namespace zentrel {

inline constexpr const char* kWinSparkleLibraryName = "WinSparkle.dll";
inline constexpr const char* kWinSparkleAppcastUrl = "https://data.zentrel.app/data/artifacts/appcast.xml";
inline constexpr const char* kWinSparkleCompanyName = "Zentrel";

class WinSparkle {
 public:
  explicit WinSparkle(std::shared_ptr<NativeLibraryLoader> loader);

  // The process-wide binding, loading "WinSparkle.dll" next to the executable.
  static WinSparkle& instance();

  // Each raises NativeLibraryException when the library or the entry point is missing.
  void setAppcastUrl(const char* url);                                                     // UTF-8
  void setAppDetails(const char16_t* company, const char16_t* app, const char16_t* version);  // UTF-16
  void setAppBuildVersion(const char16_t* build);                                          // UTF-16
  void init();
  void checkUpdateWithUi();

  // Native strings handed to the library; kept for the life of the process
  // once set-up has succeeded (the library may keep the pointers).
  std::vector<std::unique_ptr<std::u16string>>& retainedStrings() { return _retained; }

 private:
  void* entryPoint(const char* name);

  std::shared_ptr<NativeLibraryLoader> _loader;
  std::unique_ptr<NativeLibrary> _library;
  std::vector<std::pair<std::string, void*>> _entryPoints;
  std::vector<std::unique_ptr<std::u16string>> _retained;
};

// What the updater needs to know of the build.
struct UpdaterAppInfo {
  QString appName;
  QString versionLabel;  // for example 1.8.3+1748
  qint64 buildNumber = 0;
};
using UpdaterAppInfoSource = std::function<QCoro::Task<UpdaterAppInfo>()>;

struct WinSparkleSettings {
  QString appcastUrl = QLatin1String(kWinSparkleAppcastUrl);
  QString companyName = QLatin1String(kWinSparkleCompanyName);
};

// Configures and starts the updater. Never fails: an error is logged at
// severe level ("Error while interacting with winsparkle.") and the
// application goes on without the updater.
QCoro::Task<void> initWinSparkle(WinSparkle& winSparkle, UpdaterAppInfoSource appInfo,
                                 WinSparkleSettings settings = {});

// Asks the library to check now and show its own windows; errors (a missing
// library) reach the caller.
void winSparkleCheckUpdate();

// The launch step of the root view: where the Windows auto-updater is used,
// logs "Initializing winsparkle." and starts initWinSparkle without waiting;
// everywhere else (this build) logs "Disabled winsparkle." and never opens the
// library. Both lines at info level on logger "main". True when started.
bool startWinSparkleAtLaunch(UpdaterAppInfoSource appInfo, WinSparkle* winSparkle = nullptr);

}  // namespace zentrel
