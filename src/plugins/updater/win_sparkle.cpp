/*
 * Calls WinSparkle through entry points found by name and runs its set-up sequence. Each wrapper
 * method gets an address from entryPoint, casts it to the matching signature and calls it. The
 * set-up coroutine passes the feed URL, application details and build number before it starts the
 * library, then hands its string buffers to the binding.
 */
#include "plugins/updater/win_sparkle.h"

#include "base/async.h"
#include "base/logging.h"
#include "base/zentrel_platform.h"

namespace zentrel {

namespace {

const Logger& log() {
  static const Logger logger("winsparkle_init");
  return logger;
}

using SetAppcastUrlFn = void (*)(const char*);
using SetAppDetailsFn = void (*)(const char16_t*, const char16_t*, const char16_t*);
using SetAppBuildVersionFn = void (*)(const char16_t*);
using VoidFn = void (*)();

// The cast checks nothing: Fn must match the exported function's real signature, or the call is
// undefined behaviour.
template <typename Fn>
Fn as(void* address) {
  return reinterpret_cast<Fn>(address);
}

// Each string has its own heap allocation, so the returned pointer and its c_str() stay valid when
// the vector grows or the unique_ptr moves to another pool. Strings stored directly in the vector
// could lose that on reallocation.
std::u16string* retain(std::vector<std::unique_ptr<std::u16string>>& pool, const QString& text) {
  pool.push_back(std::make_unique<std::u16string>(text.toStdU16String()));
  return pool.back().get();
}

}  // namespace

WinSparkle::WinSparkle(std::shared_ptr<NativeLibraryLoader> loader) : _loader(std::move(loader)) {}

WinSparkle& WinSparkle::instance() {
  static WinSparkle winSparkle(std::make_shared<QLibraryLoader>());
  return winSparkle;
}

// A failed open or lookup throws before anything is cached, so the next call tries again. Nothing
// here is locked: calls on one binding must not overlap.
void* WinSparkle::entryPoint(const char* name) {
  for (const auto& [n, address] : _entryPoints) {
    if (n == name) return address;
  }
  if (!_library) _library = _loader->open(QLatin1String(kWinSparkleLibraryName));
  void* address = _library->lookup(name);
  _entryPoints.emplace_back(name, address);
  return address;
}

void WinSparkle::setAppcastUrl(const char* url) {
  as<SetAppcastUrlFn>(entryPoint("win_sparkle_set_appcast_url"))(url);
}

void WinSparkle::setAppDetails(const char16_t* company, const char16_t* app, const char16_t* version) {
  as<SetAppDetailsFn>(entryPoint("win_sparkle_set_app_details"))(company, app, version);
}

void WinSparkle::setAppBuildVersion(const char16_t* build) {
  as<SetAppBuildVersionFn>(entryPoint("win_sparkle_set_app_build_version"))(build);
}

void WinSparkle::init() { as<VoidFn>(entryPoint("win_sparkle_init"))(); }

void WinSparkle::checkUpdateWithUi() { as<VoidFn>(entryPoint("win_sparkle_check_update_with_ui"))(); }

QCoro::Task<void> initWinSparkle(WinSparkle& winSparkle, UpdaterAppInfoSource appInfo, WinSparkleSettings settings) {
  log().fine(QStringLiteral("Initializing winsparkle."));
  // Declared outside the try block so that the strings still exist when the outcome is handled
  // below.
  std::vector<std::unique_ptr<std::u16string>> recorded;
  std::exception_ptr error;
  try {
    const QByteArray url = settings.appcastUrl.toUtf8();
    winSparkle.setAppcastUrl(url.constData());
    const UpdaterAppInfo info = co_await appInfo();
    const std::u16string* company = retain(recorded, settings.companyName);
    const std::u16string* app = retain(recorded, info.appName);
    const std::u16string* version = retain(recorded, info.versionLabel);
    winSparkle.setAppDetails(company->c_str(), app->c_str(), version->c_str());
    const std::u16string* build = retain(recorded, QString::number(info.buildNumber));
    winSparkle.setAppBuildVersion(build->c_str());
    // WinSparkle expects its configuration before it starts, so init comes after the setters.
    winSparkle.init();
  } catch (...) {
    // Also catches a failure of appInfo(), so neither source of errors escapes the coroutine.
    error = std::current_exception();
  }
  if (!error) {
    // The library may keep the pointers: they live as long as the binding.
    for (auto& s : recorded) winSparkle.retainedStrings().push_back(std::move(s));
    co_return;
  }
  log().severe(QStringLiteral("Error while interacting with winsparkle."), LogError::fromExceptionPtr(error));
  try {
    recorded.clear();
  } catch (...) {
    log().warning(QStringLiteral("Error while freeing pointer."), LogError::fromExceptionPtr(std::current_exception()));
  }
}

void winSparkleCheckUpdate() { WinSparkle::instance().checkUpdateWithUi(); }

bool startWinSparkleAtLaunch(UpdaterAppInfoSource appInfo, WinSparkle* winSparkle) {
  static const Logger mainLog("main");
  if (!ZentrelPlatform::isWindowsWinAutoUpdate()) {
    mainLog.info(QStringLiteral("Disabled winsparkle."));
    return false;
  }
  mainLog.info(QStringLiteral("Initializing winsparkle."));
  // The coroutine holds the binding by reference, so a binding passed in must outlive the task;
  // appInfo is moved into the coroutine's own frame.
  fireAndForget(initWinSparkle(winSparkle ? *winSparkle : WinSparkle::instance(), std::move(appInfo)));
  return true;
}

}  // namespace zentrel
