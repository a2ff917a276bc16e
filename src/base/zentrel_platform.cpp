/*
 * Describes the system the program runs on and lets a scope replace that description. info()
 * returns the override while one is set, otherwise the real values, gathered once at the first
 * such call; later changes to the environment do not show in them.
 */
#include "base/zentrel_platform.h"

#include <QLocale>
#include <QProcessEnvironment>
#include <QSysInfo>

namespace zentrel {

namespace {
std::optional<PlatformInfo>& overrideSlot() {
  static std::optional<PlatformInfo> slot;
  return slot;
}

QString osName() {
#if defined(Q_OS_ANDROID)
  return QStringLiteral("android");
#elif defined(Q_OS_IOS)
  return QStringLiteral("ios");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("macos");
#elif defined(Q_OS_WIN)
  return QStringLiteral("windows");
#elif defined(Q_OS_LINUX)
  return QStringLiteral("linux");
#else
  return QSysInfo::productType();
#endif
}
}  // namespace

PlatformInfo PlatformInfo::current() {
  PlatformInfo p;
  p.operatingSystem = osName();
  p.operatingSystemVersion = QSysInfo::prettyProductName() + QStringLiteral(" ") + QSysInfo::kernelVersion();
  p.localeName = QLocale::system().name();
  p.version = QStringLiteral("Qt ") + QString::fromLatin1(qVersion());
  const auto env = QProcessEnvironment::systemEnvironment();
  for (const QString& key : env.keys()) p.environment.insert(key, env.value(key));
  p.windowsWinAutoUpdate = false;
  return p;
}

const PlatformInfo& ZentrelPlatform::info() {
  if (overrideSlot()) return *overrideSlot();
  static const PlatformInfo current = PlatformInfo::current();
  return current;
}

// Keeps the value it replaces, and the destructor puts it back, so overrides nest as long as they
// end in reverse order.
ZentrelPlatform::Override::Override(PlatformInfo info) : _previous(overrideSlot()) {
  overrideSlot() = std::move(info);
}

ZentrelPlatform::Override::~Override() { overrideSlot() = _previous; }

PlatformInfo ZentrelPlatform::withOperatingSystem(const QString& os) {
  // Starts from info(), so an override in force is carried into the copy.
  PlatformInfo p = info();
  p.operatingSystem = os;
  return p;
}

}  // namespace zentrel
