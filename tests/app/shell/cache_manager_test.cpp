#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include "app/env/env.h"
#include "app/utils/zentrel_cache_manager.h"
#include "shell_test_support.h"

using namespace zentrel;
using zentrel::test::platform;
using zentrel::test::wait;

TEST(ZentrelCacheManager, KeyRules) {
  const QString base = "zentrelCachedImageData";
  {
    Env::setValue(nullptr);
    ZentrelPlatform::Override o(platform("linux", {{"ZENTREL_STORAGE_NAMESPACE", "abc"}}));
    EXPECT_EQ(ZentrelCacheManager::getKey(), base);
  }
  Env::setValue(std::make_shared<Production>());
  {
    ZentrelPlatform::Override o(platform("linux", {{"ZENTREL_STORAGE_NAMESPACE", "abc"}}));
    EXPECT_EQ(ZentrelCacheManager::getKey(), base + "__abc");
  }
  {
    ZentrelPlatform::Override o(platform("linux", {{"ZENTREL_STORAGE_NAMESPACE", ""}}));
    EXPECT_EQ(ZentrelCacheManager::getKey(), base + "__");
  }
  {
    ZentrelPlatform::Override o(platform("linux", {}));
    EXPECT_EQ(ZentrelCacheManager::getKey(), base);
  }
  Env::setValue(nullptr);
}

TEST(ZentrelCacheManager, FreshStaleAndEviction) {
  QTemporaryDir tmp;
  ZentrelPlatform::Override o(platform("linux", {}));
  auto now = std::chrono::system_clock::now();
  int fetches = 0;
  bool failing = false;
  ZentrelCacheManager cache(
      [&](const QUrl& url) -> QCoro::Task<QByteArray> {
        ++fetches;
        if (failing) throw std::runtime_error("offline");
        co_return url.toString().toUtf8() + "#" + QByteArray::number(fetches);
      },
      tmp.path(), [&] { return now; });
  const QUrl icon("https://example.com/favicon.ico");
  EXPECT_EQ(wait(cache.getSingleFile(icon)), "https://example.com/favicon.ico#1");
  EXPECT_EQ(wait(cache.getSingleFile(icon)), "https://example.com/favicon.ico#1");
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(QFileInfo::exists(tmp.path() + "/zentrelCachedImageData.json"));
  now += std::chrono::hours(24 * 30) + std::chrono::seconds(1);
  failing = true;
  EXPECT_EQ(wait(cache.getSingleFile(icon)), "https://example.com/favicon.ico#1") << "stale copy when offline";
  failing = false;
  EXPECT_EQ(wait(cache.getSingleFile(icon)), "https://example.com/favicon.ico#3");
  failing = true;
  EXPECT_THROW(wait(cache.getSingleFile(QUrl("https://example.com/x"))), std::runtime_error);
}

TEST(ZentrelCacheManager, KeepsAtMostTwoHundredObjectsAndReloadsItsIndex) {
  QTemporaryDir tmp;
  ZentrelPlatform::Override o(platform("linux", {}));
  auto now = std::chrono::system_clock::now();
  auto fetcher = [](const QUrl& url) -> QCoro::Task<QByteArray> { co_return url.toString().toUtf8(); };
  {
    ZentrelCacheManager cache(fetcher, tmp.path(), [&] { return now; });
    for (int i = 0; i <= ZentrelCacheManager::kMaxNrOfCacheObjects; ++i) {
      now += std::chrono::seconds(1);
      wait(cache.getSingleFile(QUrl(QStringLiteral("https://h%1.example/icon").arg(i))));
    }
    EXPECT_EQ(wait(cache.objectCount()), ZentrelCacheManager::kMaxNrOfCacheObjects);
    EXPECT_FALSE(wait(cache.getFileFromCache(QUrl("https://h0.example/icon"))).has_value()) << "oldest evicted";
  }
  ZentrelCacheManager again(fetcher, tmp.path(), [&] { return now; });
  EXPECT_EQ(wait(again.objectCount()), ZentrelCacheManager::kMaxNrOfCacheObjects);
  EXPECT_EQ(wait(again.getFileFromCache(QUrl("https://h200.example/icon"))), QByteArray("https://h200.example/icon"));
}
