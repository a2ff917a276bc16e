#pragma once

// What the application knows about the build it is and the machine it runs
// on: the environment (`Env`, `EnvAppBase`, `Production`), its feature flags
// and the build information `AppInfo`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "app/env/value_support.h"

namespace tavro {
struct TavroPackageInfo;
}

namespace zentrel {

enum class EnvType { production };
// "EnvType.production".
QString toString(EnvType type);

// ---------------------------------------------------------------------------
// FeatureFlags

class FeatureFlagsBuilder;

class FeatureFlags {
 public:
  FeatureFlags() = default;  // both flags absent
  // Fills a fresh builder and returns its build().
  explicit FeatureFlags(const std::function<void(FeatureFlagsBuilder&)>& updates);

  const std::optional<bool>& zentrelCloud() const { return _zentrelCloud; }
  const std::optional<QString>& zentrelCloudUri() const { return _zentrelCloudUri; }

  FeatureFlagsBuilder toBuilder() const;
  FeatureFlags rebuild(const std::function<void(FeatureFlagsBuilder&)>& updates) const;

  friend bool operator==(const FeatureFlags& a, const FeatureFlags& b) {
    return a._zentrelCloud == b._zentrelCloud && a._zentrelCloudUri == b._zentrelCloudUri;
  }
  std::uint32_t hashCode() const;
  QString toString() const;

 private:
  friend class FeatureFlagsBuilder;
  std::optional<bool> _zentrelCloud;
  std::optional<QString> _zentrelCloudUri;
};

class FeatureFlagsBuilder {
 public:
  FeatureFlagsBuilder() = default;
  explicit FeatureFlagsBuilder(FeatureFlags start) : _start(std::move(start)) {}

  // Reading or writing a field through the builder marks it touched.
  std::optional<bool>& zentrelCloud() { return touch()._zentrelCloud; }
  std::optional<QString>& zentrelCloudUri() { return touch()._zentrelCloudUri; }
  FeatureFlagsBuilder& setZentrelCloud(std::optional<bool> v) { zentrelCloud() = v; return *this; }
  FeatureFlagsBuilder& setZentrelCloudUri(std::optional<QString> v) { zentrelCloudUri() = std::move(v); return *this; }

  // A new record, or the start record when nothing was touched. The builder
  // keeps the result as its new start.
  FeatureFlags build();

 private:
  FeatureFlags& touch();
  std::optional<FeatureFlags> _start;
  std::optional<FeatureFlags> _fields;
};

inline std::size_t qHash(const FeatureFlags& f, std::size_t seed = 0) { return f.hashCode() ^ seed; }

// ---------------------------------------------------------------------------
// AppInfo

class AppInfoBuilder;

// Build information; every field is required.
class AppInfo {
 public:
  // An empty record (for containers and QCoro::waitFor); real ones come from
  // the builder.
  AppInfo() = default;
  explicit AppInfo(const std::function<void(AppInfoBuilder&)>& updates);

  const QString& appName() const { return _appName; }
  const QString& version() const { return _version; }
  int buildNumber() const { return _buildNumber; }
  const QString& packageName() const { return _packageName; }

  // "1.8.3+1748"
  QString versionLabel() const;
  // "Zentrel (1.8.3+1748)"
  QString shortString() const;
  // "Zentrel (1.8.3+1748) [package.name]"
  QString longString() const;

  AppInfoBuilder toBuilder() const;
  AppInfo rebuild(const std::function<void(AppInfoBuilder&)>& updates) const;

  friend bool operator==(const AppInfo& a, const AppInfo& b) {
    return a._appName == b._appName && a._version == b._version &&
           a._buildNumber == b._buildNumber && a._packageName == b._packageName;
  }
  std::uint32_t hashCode() const;
  QString toString() const;

 private:
  friend class AppInfoBuilder;
  QString _appName;
  QString _version;
  int _buildNumber = 0;
  QString _packageName;
};

class AppInfoBuilder {
 public:
  AppInfoBuilder() = default;
  explicit AppInfoBuilder(AppInfo start) : _start(std::move(start)) {}

  std::optional<QString>& appName() { touch(); return _appName; }
  std::optional<QString>& version() { touch(); return _version; }
  std::optional<int>& buildNumber() { touch(); return _buildNumber; }
  std::optional<QString>& packageName() { touch(); return _packageName; }
  AppInfoBuilder& setAppName(std::optional<QString> v) { appName() = std::move(v); return *this; }
  AppInfoBuilder& setVersion(std::optional<QString> v) { version() = std::move(v); return *this; }
  AppInfoBuilder& setBuildNumber(std::optional<int> v) { buildNumber() = v; return *this; }
  AppInfoBuilder& setPackageName(std::optional<QString> v) { packageName() = std::move(v); return *this; }

  // Fails with NullFieldError("AppInfo", <field>) when a field is absent.
  AppInfo build();

 private:
  void touch();
  std::optional<AppInfo> _start;
  bool _touched = false;
  std::optional<QString> _appName;
  std::optional<QString> _version;
  std::optional<int> _buildNumber;
  std::optional<QString> _packageName;
};

inline std::size_t qHash(const AppInfo& a, std::size_t seed = 0) { return a.hashCode() ^ seed; }

// The in-app message service's package information (tavro_client/tavro_client.h).
using TavroPackageInfo = tavro::TavroPackageInfo;

struct AppInfoTavro {
  // Package name, version and the build number as decimal text.
  static TavroPackageInfo toTavroPackageInfo(const AppInfo& info);
};

// ---------------------------------------------------------------------------
// Environment

// What the platform reports about the installed package (mobile and macOS).
struct PlatformPackageInfo {
  std::optional<QString> appName;
  std::optional<QString> packageName;
  std::optional<QString> version;
  std::optional<QString> buildNumber;
};

// The platform failed to answer (degrades to the compiled-in values).
class PackageInfoPlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Env {
 public:
  virtual ~Env() = default;

  virtual EnvType type() const = 0;
  virtual FeatureFlags featureFlags() const = 0;
  // The address of the website-icon service (tests point it elsewhere).
  virtual QString websiteIconServiceUrl() const { return QString::fromLatin1(kWebsiteIconServiceUrl); }
  // The base of the in-app message configuration requests (tests point it
  // elsewhere).
  virtual QString tavroEndpointUrl() const { return QString::fromLatin1(kTavroEndpointUrl); }

  // The value of ZENTREL_STORAGE_NAMESPACE; absent when the variable is not
  // set, "" when it is set empty.
  std::optional<QString> storageNamespace() const;

  // The forum's new-topic address; parameters title, body, category_id,
  // tags (joined with ","), each left out when empty; form-encoded.
  QString forumUrlNewTopic(const QString& body, const QStringList& tags, int category = 5,
                           const QString& title = QString()) const;

  // The current environment; empty until the production entry point sets it.
  static std::shared_ptr<Env> value();
  static void setValue(std::shared_ptr<Env> env);

  // Compiled-in settings.
  static constexpr const char* kForumBaseUrl = "https://forum.zentrel.app";
  // The service that answers "/website/image?url=<website>" with a website's icon.
  static constexpr const char* kWebsiteIconServiceUrl = "https://icons.zentrel.app";
  static constexpr const char* kLinkHost = "link.zentrel.app";
  static constexpr const char* kZentrelCloudUri = "https://cloud.zentrel.app/";
  static constexpr const char* kTavroEndpointUrl = "https://cloud.zentrel.app/tavro";
  static constexpr const char* kWindowsPackageIdentifier = "ZentrelApp.Zentrel";
  static constexpr const char* kDefaultAppName = "Zentrel";
  static constexpr const char* kDefaultVersion = "1.8.3";
  static constexpr int kDefaultBuildNumber = 1748;

  // The maker's addresses that the application menu and the about dialog
  // open or read (tests point them elsewhere).
  static constexpr const char* kWebsiteUrl = "https://zentrel.app/";
  static constexpr const char* kDocumentationBaseUrl = "https://zentrel.app";
  static constexpr const char* kRepositoryUrl = "https://code.zentrel.app/zentrel/zentrel";
  static constexpr const char* kContributorsUrl = "https://code.zentrel.app/zentrel/zentrel/raw/main/CONTRIBUTORS.md";
  virtual QString websiteUrl() const { return QString::fromLatin1(kWebsiteUrl); }
  virtual QString documentationBaseUrl() const { return QString::fromLatin1(kDocumentationBaseUrl); }
  virtual QString repositoryUrl() const { return QString::fromLatin1(kRepositoryUrl); }
  virtual QString contributorsUrl() const { return QString::fromLatin1(kContributorsUrl); }
};

class EnvAppBase : public Env {
 public:
  using PackageInfoLoader = std::function<QCoro::Task<PlatformPackageInfo>()>;
  using StartRoutine = std::function<QCoro::Task<void>(EnvAppBase&)>;

  static std::optional<QString> storageNamespaceFromEnvironment();

  // True on iOS, Android and macOS.
  bool oauthRedirectUriSupported() const;
  // "https://<link host>/app/oauth/code" where supported.
  std::optional<QString> oauthRedirectUri() const;

  // Asks the platform anew on each call; falls back to the compiled-in values.
  QCoro::Task<AppInfo> getAppInfo() const;

  // Runs the start routine (installed by the start-up code) with this
  // environment.
  QCoro::Task<void> start();
  static void setStartRoutine(StartRoutine routine);

  // The platform's package-information query (mobile and macOS only; Linux
  // and Windows never ask). It throws PackageInfoPlatformError when the
  // platform fails. Tests install a fake.
  static void setPackageInfoLoader(PackageInfoLoader loader);

 protected:
  QCoro::Task<std::optional<PlatformPackageInfo>> getPackageInfo() const;
};

class Production : public EnvAppBase {
 public:
  EnvType type() const override { return EnvType::production; }
  FeatureFlags featureFlags() const override;
};

}  // namespace zentrel
