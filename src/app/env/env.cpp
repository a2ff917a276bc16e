/*
 * Builds the app's info and feature-flag values through builders, and holds the process-wide
 * environment with two installable hooks. The current Env, the package info loader and the start
 * routine sit in one global behind one mutex. getAppInfo draws on getPackageInfo and fills
 * whatever is missing with defaults. A start routine has to be installed before start is called.
 */
#include "app/env/env.h"
#include "tavro_client/tavro_client.h"

#include <mutex>

#include <QUrl>

#include "base/logging.h"
#include "base/zentrel_platform.h"

namespace zentrel {

namespace {
const Logger _logger("env");

struct EnvGlobals {
  std::mutex mutex;
  std::shared_ptr<Env> value;
  EnvAppBase::PackageInfoLoader packageInfoLoader;
  EnvAppBase::StartRoutine startRoutine;
};

// Created on first use and never deleted, so it can still be used by code that runs while static
// objects are destroyed at exit.
EnvGlobals& globals() {
  static EnvGlobals* g = new EnvGlobals();
  return *g;
}

// Form encoding of one query component: unreserved characters stay, a blank
// becomes "+", everything else is percent-encoded UTF-8.
QString formEncode(const QString& text) {
  // The blank is left out of the encoding so that replace can find it; a typed plus has become %2B
  // by then. "a b+c" gives "a+b%2Bc".
  return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral(" "))).replace(u' ', u'+');
}
}  // namespace

QString toString(EnvType type) {
  switch (type) {
    case EnvType::production:
      return QStringLiteral("EnvType.production");
  }
  return QStringLiteral("EnvType.unknown");
}

// ---------------------------------------------------------------------------
// FeatureFlags

FeatureFlags::FeatureFlags(const std::function<void(FeatureFlagsBuilder&)>& updates) {
  FeatureFlagsBuilder b;
  updates(b);
  *this = b.build();
}

FeatureFlagsBuilder FeatureFlags::toBuilder() const { return FeatureFlagsBuilder(*this); }

FeatureFlags FeatureFlags::rebuild(const std::function<void(FeatureFlagsBuilder&)>& updates) const {
  auto b = toBuilder();
  updates(b);
  return b.build();
}

// Each field is folded into the running hash in turn; a new field counts only once it is added
// here.
std::uint32_t FeatureFlags::hashCode() const {
  std::uint32_t h = 0;
  h = jenkinsCombine(h, fieldHash(_zentrelCloud));
  h = jenkinsCombine(h, fieldHash(_zentrelCloudUri));
  return jenkinsFinish(h);
}

QString FeatureFlags::toString() const {
  return ValueToString(QStringLiteral("FeatureFlags"))
      .add("zentrelCloud", _zentrelCloud)
      .add("zentrelCloudUri", _zentrelCloudUri)
      .finish();
}

// The first call copies the start value, or the defaults without one; later calls return that same
// copy, so changes add up until build.
FeatureFlags& FeatureFlagsBuilder::touch() {
  if (!_fields) _fields = _start.value_or(FeatureFlags());
  return *_fields;
}

// The result becomes the new start value, so the builder can be used again. A reference obtained
// from touch is no longer valid after this.
FeatureFlags FeatureFlagsBuilder::build() {
  FeatureFlags result = _fields ? *_fields : _start.value_or(FeatureFlags());
  _start = result;
  _fields.reset();
  return result;
}

// ---------------------------------------------------------------------------
// AppInfo

AppInfo::AppInfo(const std::function<void(AppInfoBuilder&)>& updates) {
  // The callback has to set all four fields: build throws NullFieldError for one left empty.
  AppInfoBuilder b;
  updates(b);
  *this = b.build();
}

// Version "1.2.3" with build number 45 gives "1.2.3+45".
QString AppInfo::versionLabel() const { return _version + QLatin1Char('+') + QString::number(_buildNumber); }

QString AppInfo::shortString() const { return _appName + QStringLiteral(" (") + versionLabel() + QLatin1Char(')'); }

QString AppInfo::longString() const {
  return shortString() + QStringLiteral(" [") + _packageName + QLatin1Char(']');
}

AppInfoBuilder AppInfo::toBuilder() const { return AppInfoBuilder(*this); }

AppInfo AppInfo::rebuild(const std::function<void(AppInfoBuilder&)>& updates) const {
  auto b = toBuilder();
  updates(b);
  return b.build();
}

std::uint32_t AppInfo::hashCode() const {
  std::uint32_t h = 0;
  h = jenkinsCombine(h, fieldHash(_appName));
  h = jenkinsCombine(h, fieldHash(_version));
  h = jenkinsCombine(h, fieldHash(_buildNumber));
  h = jenkinsCombine(h, fieldHash(_packageName));
  return jenkinsFinish(h);
}

QString AppInfo::toString() const {
  return ValueToString(QStringLiteral("AppInfo"))
      .add("appName", _appName)
      .add("version", _version)
      .add("buildNumber", _buildNumber)
      .add("packageName", _packageName)
      .finish();
}

// Has to run before a field is written: the first call loads all fields from the start value and
// would overwrite a change made earlier. The flag keeps later calls from doing so.
void AppInfoBuilder::touch() {
  if (_touched) return;
  _touched = true;
  if (_start) {
    _appName = _start->_appName;
    _version = _start->_version;
    _buildNumber = _start->_buildNumber;
    _packageName = _start->_packageName;
  }
}

AppInfo AppInfoBuilder::build() {
  if (!_touched && _start) return *_start;
  // The checks run in order, so the exception names the first field missing. They come before any
  // change to the builder, which can be completed and built again after a failure.
  auto req = [](const auto& field, const char* name) {
    if (!field) throw NullFieldError(QStringLiteral("AppInfo"), QLatin1String(name));
  };
  req(_appName, "appName");
  req(_version, "version");
  req(_buildNumber, "buildNumber");
  req(_packageName, "packageName");
  AppInfo r;
  r._appName = *_appName;
  r._version = *_version;
  r._buildNumber = *_buildNumber;
  r._packageName = *_packageName;
  _start = r;
  _touched = false;
  return r;
}

TavroPackageInfo AppInfoTavro::toTavroPackageInfo(const AppInfo& info) {
  return TavroPackageInfo{info.packageName(), info.version(), QString::number(info.buildNumber())};
}

// ---------------------------------------------------------------------------
// Env

std::optional<QString> Env::storageNamespace() const { return EnvAppBase::storageNamespaceFromEnvironment(); }

QString Env::forumUrlNewTopic(const QString& body, const QStringList& tags, int category,
                              const QString& title) const {
  // Empty values are dropped, but the category is always sent, since even 0 is a text. Title "Hi
  // there", no body, category 5 and tags a and b give "?title=Hi+there&category_id=5&tags=a%2Cb".
  const std::pair<const char*, QString> params[] = {
      {"title", title},
      {"body", body},
      {"category_id", QString::number(category)},
      {"tags", tags.join(QLatin1Char(','))},
  };
  QString query;
  for (const auto& [name, value] : params) {
    if (value.isEmpty()) continue;
    query += (query.isEmpty() ? QString() : QStringLiteral("&")) + QLatin1String(name) +
             QLatin1Char('=') + formEncode(value);
  }
  QString url = QLatin1String(kForumBaseUrl) + QStringLiteral("/new-topic");
  if (!query.isEmpty()) url += QLatin1Char('?') + query;
  return url;
}

// Null until setValue is called with an Env. The caller shares ownership, so its Env stays alive
// when another one is set.
std::shared_ptr<Env> Env::value() {
  std::lock_guard lock(globals().mutex);
  return globals().value;
}

void Env::setValue(std::shared_ptr<Env> env) {
  std::lock_guard lock(globals().mutex);
  globals().value = std::move(env);
}

// ---------------------------------------------------------------------------
// EnvAppBase

std::optional<QString> EnvAppBase::storageNamespaceFromEnvironment() {
  const auto& env = ZentrelPlatform::environment();
  const auto it = env.find(QStringLiteral("ZENTREL_STORAGE_NAMESPACE"));
  if (it == env.end()) return std::nullopt;
  // A null text becomes an empty one that is not null; only a variable that is not set at all
  // gives none.
  return it->isNull() ? QString(QLatin1String("")) : *it;
}

bool EnvAppBase::oauthRedirectUriSupported() const {
  return ZentrelPlatform::isIOS() || ZentrelPlatform::isAndroid() || ZentrelPlatform::isMacOS();
}

std::optional<QString> EnvAppBase::oauthRedirectUri() const {
  if (!oauthRedirectUriSupported()) return std::nullopt;
  return QStringLiteral("https://") + QLatin1String(kLinkHost) + QStringLiteral("/app/oauth/code");
}

void EnvAppBase::setPackageInfoLoader(PackageInfoLoader loader) {
  std::lock_guard lock(globals().mutex);
  globals().packageInfoLoader = std::move(loader);
}

void EnvAppBase::setStartRoutine(StartRoutine routine) {
  std::lock_guard lock(globals().mutex);
  globals().startRoutine = std::move(routine);
}

QCoro::Task<std::optional<PlatformPackageInfo>> EnvAppBase::getPackageInfo() const {
  // The loader is not asked on these platforms even when one is installed, so getAppInfo uses its
  // defaults there.
  if (ZentrelPlatform::isLinux() || ZentrelPlatform::isWindows()) co_return std::nullopt;
  PackageInfoLoader loader;
  {
    // The lock ends before the co_await below: the coroutine may resume on another thread, and a
    // mutex must be unlocked by the thread that locked it. The local copy also keeps the callable
    // alive while its task runs.
    std::lock_guard lock(globals().mutex);
    loader = globals().packageInfoLoader;
  }
  // No platform binding for the package information in this build.
  if (!loader) co_return std::nullopt;
  std::optional<PlatformPackageInfo> result;
  // Only a platform error is turned into none; any other exception reaches the caller.
  try {
    PlatformPackageInfo info = co_await loader();
    result = std::move(info);
  } catch (const PackageInfoPlatformError& e) {
    _logger.severe(QStringLiteral("Error getting package info"), e);
  }
  co_return result;
}

QCoro::Task<AppInfo> EnvAppBase::getAppInfo() const {
  const std::optional<PlatformPackageInfo> info = co_await getPackageInfo();
  // Gives none both when there is no package information and when just this field is missing, so
  // one default covers both cases.
  auto field = [&](std::optional<QString> PlatformPackageInfo::*member) -> std::optional<QString> {
    if (!info) return std::nullopt;
    return (*info).*member;
  };
  const QString buildText = field(&PlatformPackageInfo::buildNumber).value_or(QString::number(kDefaultBuildNumber));
  bool ok = false;
  const QString trimmed = buildText.trimmed();
  // Decimal only, with an optional sign.
  int buildNumber = trimmed.toInt(&ok, 10);
  // " 42 " is read as 42, while "1.2", an empty text or a number too large for int falls back to
  // the default.
  if (!ok) buildNumber = kDefaultBuildNumber;
  // Every field gets a value here, so build cannot fail on a missing one. The callback runs inside
  // the constructor, while the locals it refers to still exist.
  co_return AppInfo([&](AppInfoBuilder& b) {
    b.setAppName(field(&PlatformPackageInfo::appName).value_or(QLatin1String(kDefaultAppName)))
        .setVersion(field(&PlatformPackageInfo::version).value_or(QLatin1String(kDefaultVersion)))
        .setBuildNumber(buildNumber)
        .setPackageName(field(&PlatformPackageInfo::packageName).value_or(QLatin1String(kWindowsPackageIdentifier)));
  });
}

// The routine receives this object by reference, so the object has to outlive the task. Without a
// routine the StateError reaches whoever awaits the task.
QCoro::Task<void> EnvAppBase::start() {
  StartRoutine routine;
  {
    std::lock_guard lock(globals().mutex);
    routine = globals().startRoutine;
  }
  if (!routine) throw StateError(QStringLiteral("No start routine installed."));
  co_await routine(*this);
}

// ---------------------------------------------------------------------------
// Production

FeatureFlags Production::featureFlags() const {
  // Each call builds a new value, so a caller's copy is independent of the others.
  return FeatureFlags([](FeatureFlagsBuilder& b) {
    b.setZentrelCloud(true).setZentrelCloudUri(QLatin1String(kZentrelCloudUri));
  });
}

}  // namespace zentrel
