#include <gtest/gtest.h>

#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "app/env/env.h"
#include "tavro_client/tavro_client.h"
#include "shell_test_support.h"

using namespace zentrel;
using zentrel::test::platform;

namespace {
struct LoaderReset {
  ~LoaderReset() { EnvAppBase::setPackageInfoLoader(nullptr); }
};
}  // namespace

TEST(Env, AppInfoOnDesktopUsesTheCompiledInValues) {
  for (const char* os : {"linux", "windows"}) {
    ZentrelPlatform::Override o(platform(QLatin1String(os), {}));
    LoaderReset reset;
    int asked = 0;
    EnvAppBase::setPackageInfoLoader([&]() -> QCoro::Task<PlatformPackageInfo> {
      ++asked;
      co_return PlatformPackageInfo{QStringLiteral("Other"), QStringLiteral("x"), QStringLiteral("9"), QStringLiteral("1")};
    });
    Production env;
    const AppInfo info = test::wait(env.getAppInfo());
    EXPECT_EQ(asked, 0) << os;
    EXPECT_EQ(info.appName(), "Zentrel");
    EXPECT_EQ(info.version(), "1.8.3");
    EXPECT_EQ(info.buildNumber(), 1748);
    EXPECT_EQ(info.packageName(), QLatin1String(Env::kWindowsPackageIdentifier));
    EXPECT_EQ(info.versionLabel(), "1.8.3+1748");
    EXPECT_EQ(info.shortString(), "Zentrel (1.8.3+1748)");
    EXPECT_EQ(info.longString(), QStringLiteral("Zentrel (1.8.3+1748) [") + Env::kWindowsPackageIdentifier + "]");
  }
}

TEST(Env, AppInfoOnMobileTakesThePackageInformation) {
  ZentrelPlatform::Override o(platform(QStringLiteral("android"), {}));
  LoaderReset reset;
  struct Case {
    std::optional<QString> build;
    int expected;
  };
  for (const Case& c : {Case{QStringLiteral("2001"), 2001}, Case{QStringLiteral("17a8"), 1748},
                        Case{QString(), 1748}, Case{std::nullopt, 1748}}) {
    EnvAppBase::setPackageInfoLoader([&]() -> QCoro::Task<PlatformPackageInfo> {
      co_return PlatformPackageInfo{QStringLiteral("Zentrel Beta"), std::nullopt, QStringLiteral("2.0.0"), c.build};
    });
    const AppInfo info = test::wait(Production().getAppInfo());
    EXPECT_EQ(info.appName(), "Zentrel Beta");
    EXPECT_EQ(info.version(), "2.0.0");
    EXPECT_EQ(info.buildNumber(), c.expected) << c.build.value_or("<absent>").toStdString();
    EXPECT_EQ(info.packageName(), QLatin1String(Env::kWindowsPackageIdentifier));
  }
}

TEST(Env, PlatformErrorDegradesOtherErrorsFail) {
  ZentrelPlatform::Override o(platform(QStringLiteral("ios"), {}));
  LoaderReset reset;
  EnvAppBase::setPackageInfoLoader([]() -> QCoro::Task<PlatformPackageInfo> {
    throw PackageInfoPlatformError("channel missing");
    co_return PlatformPackageInfo{};
  });
  EXPECT_EQ(test::wait(Production().getAppInfo()).versionLabel(), "1.8.3+1748");
  EnvAppBase::setPackageInfoLoader([]() -> QCoro::Task<PlatformPackageInfo> {
    throw std::logic_error("bug");
    co_return PlatformPackageInfo{};
  });
  EXPECT_THROW(test::wait(Production().getAppInfo()), std::logic_error);
}

TEST(Env, StorageNamespaceFromTheEnvironment) {
  {
    ZentrelPlatform::Override o(platform(QStringLiteral("linux"), {}));
    EXPECT_FALSE(Production().storageNamespace().has_value());
  }
  {
    ZentrelPlatform::Override o(platform(QStringLiteral("linux"), {{QStringLiteral("ZENTREL_STORAGE_NAMESPACE"), QString()}}));
    ASSERT_TRUE(Production().storageNamespace().has_value());
    EXPECT_EQ(*Production().storageNamespace(), "");
  }
  {
    ZentrelPlatform::Override o(platform(QStringLiteral("linux"), {{QStringLiteral("ZENTREL_STORAGE_NAMESPACE"), QStringLiteral("test")}}));
    EXPECT_EQ(Production().storageNamespace(), QStringLiteral("test"));
  }
}

TEST(Env, ForumUrlNewTopic) {
  const QString base = QLatin1String(Env::kForumBaseUrl) + QStringLiteral("/new-topic");
  Production env;
  EXPECT_EQ(env.forumUrlNewTopic(QString(), {}), base + "?category_id=5");
  EXPECT_EQ(env.forumUrlNewTopic(QStringLiteral("It broke: 100% & more"), {QStringLiteral("fromapp")}, 11,
                                 QStringLiteral("Error report")),
            base + "?title=Error+report&body=It+broke%3A+100%25+%26+more&category_id=11&tags=fromapp");
  EXPECT_EQ(env.forumUrlNewTopic(QStringLiteral("ü"), {QStringLiteral("a"), QStringLiteral("b")}),
            base + "?body=%C3%BC&category_id=5&tags=a%2Cb");
}

TEST(Env, OauthRedirectOnlyWhereSupported) {
  for (const char* os : {"ios", "android", "macos"}) {
    ZentrelPlatform::Override o(platform(QLatin1String(os), {}));
    EXPECT_TRUE(Production().oauthRedirectUriSupported());
    EXPECT_EQ(Production().oauthRedirectUri(), QStringLiteral("https://") + Env::kLinkHost + "/app/oauth/code");
  }
  for (const char* os : {"linux", "windows"}) {
    ZentrelPlatform::Override o(platform(QLatin1String(os), {}));
    EXPECT_FALSE(Production().oauthRedirectUriSupported());
    EXPECT_FALSE(Production().oauthRedirectUri().has_value());
  }
}

TEST(Env, ProductionAndTypeText) {
  Production env;
  EXPECT_EQ(toString(env.type()), "EnvType.production");
  EXPECT_EQ(env.featureFlags().zentrelCloud(), true);
  ASSERT_TRUE(env.featureFlags().zentrelCloudUri().has_value());
  EXPECT_TRUE(env.featureFlags().zentrelCloudUri()->startsWith("https://"));
  EXPECT_TRUE(env.featureFlags().zentrelCloudUri()->endsWith("/"));
}

TEST(FeatureFlags, EqualityHashAndAbsentVersusFalse) {
  const FeatureFlags a([](FeatureFlagsBuilder& b) { b.setZentrelCloud(true).setZentrelCloudUri(QStringLiteral("https://x/")); });
  const FeatureFlags b([](FeatureFlagsBuilder& b) { b.setZentrelCloud(true).setZentrelCloudUri(QStringLiteral("https://x/")); });
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
  EXPECT_LT(a.hashCode(), 1u << 29);
  const FeatureFlags absent;
  const FeatureFlags off([](FeatureFlagsBuilder& b) { b.setZentrelCloud(false); });
  EXPECT_FALSE(absent == off);
  EXPECT_EQ(a.toString(), "FeatureFlags {\n  zentrelCloud=true,\n  zentrelCloudUri=https://x/,\n}");
  EXPECT_EQ(a.rebuild([](FeatureFlagsBuilder& b) { b.setZentrelCloud(false); }).zentrelCloud(), false);
}

TEST(AppInfo, BuilderChecksRequiredFieldsAndKeepsUntouchedRecords) {
  try {
    AppInfo([](AppInfoBuilder& b) { b.setVersion(QStringLiteral("1")).setBuildNumber(1).setPackageName(QStringLiteral("p")); });
    FAIL();
  } catch (const NullFieldError& e) {
    EXPECT_EQ(e.typeName(), "AppInfo");
    EXPECT_EQ(e.fieldName(), "appName");
  }
  const AppInfo info([](AppInfoBuilder& b) {
    b.setAppName(QStringLiteral("Zentrel")).setVersion(QStringLiteral("1.8.3")).setBuildNumber(1748).setPackageName(QStringLiteral("p"));
  });
  auto builder = info.toBuilder();
  EXPECT_EQ(builder.build(), info);
  builder.setBuildNumber(1749);
  const AppInfo next = builder.build();
  EXPECT_EQ(next.versionLabel(), "1.8.3+1749");
  EXPECT_EQ(builder.build(), next) << "the builder keeps the result as its new start";
  EXPECT_EQ(AppInfoTavro::toTavroPackageInfo(info),
            (TavroPackageInfo{QStringLiteral("p"), QStringLiteral("1.8.3"), QStringLiteral("1748")}));
}
