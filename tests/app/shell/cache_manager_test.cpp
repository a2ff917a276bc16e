#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <qcoro/qcorotimer.h>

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

// A cache in a folder of its own whose downloads are counted and answered by
// `answer`.
struct CountedCache {
  using Answer = std::function<QCoro::Task<QByteArray>(const QUrl&, int fetch)>;
  explicit CountedCache(Answer a) : answer(std::move(a)) {}

  QTemporaryDir tmp;
  ZentrelPlatform::Override platformOverride{platform("linux", {})};
  int fetches = 0;
  Answer answer;
  ZentrelCacheManager cache{[this](const QUrl& url) { return answer(url, ++fetches); }, tmp.path()};
};

TEST(ZentrelCacheManager, AnObjectPastAMebibyteIsRefusedAndNotFetchedAgainInThisRun) {
  CountedCache t([](const QUrl& url, int) -> QCoro::Task<QByteArray> {
    const qint64 size = ZentrelCacheManager::kMaxObjectBytes + (url.path() == "/over" ? 1 : 0);
    co_return QByteArray(size, 'x');
  });
  auto& cache = t.cache;
  const int& fetches = t.fetches;
  EXPECT_EQ(wait(cache.getSingleFile(QUrl("https://example.com/limit"))).size(), ZentrelCacheManager::kMaxObjectBytes);
  const QUrl over("https://example.com/over");
  EXPECT_THROW(wait(cache.getSingleFile(over)), CacheObjectRefusedException);
  EXPECT_FALSE(wait(cache.getFileFromCache(over)).has_value());
  EXPECT_EQ(wait(cache.objectCount()), 1);
  EXPECT_TRUE(cache.hasFailed(over));
  EXPECT_THROW(wait(cache.getSingleFile(over)), CacheObjectRefusedException);
  EXPECT_EQ(fetches, 2) << "the refused address is not asked for again";
}

TEST(ZentrelCacheManager, CallersAskingAtOnceShareOneDownloadAndItsFailure) {
  CountedCache t([](const QUrl& url, int fetch) -> QCoro::Task<QByteArray> {
    co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    if (url.path() == "/down") throw std::runtime_error("offline");
    co_return QByteArray("icon #") + QByteArray::number(fetch);
  });
  auto& cache = t.cache;
  const int& fetches = t.fetches;
  auto both = [&](const QUrl& url) -> QCoro::Task<QList<QByteArray>> {
    auto first = cache.getSingleFile(url);
    auto second = cache.getSingleFile(url);
    QList<QByteArray> out;
    for (auto* task : {&first, &second}) {
      try {
        out << co_await std::move(*task);
      } catch (const std::exception& e) {
        out << QByteArray("error: ") + e.what();
      }
    }
    co_return out;
  };
  EXPECT_EQ(wait(both(QUrl("https://example.com/up"))), (QList<QByteArray>{"icon #1", "icon #1"}));
  EXPECT_EQ(wait(both(QUrl("https://example.com/down"))), (QList<QByteArray>{"error: offline", "error: offline"}));
  EXPECT_EQ(fetches, 2);
  // A later call of a failed address fails at once; the good one is cached.
  EXPECT_THROW(wait(cache.getSingleFile(QUrl("https://example.com/down"))), CacheObjectRefusedException);
  EXPECT_EQ(wait(cache.getSingleFile(QUrl("https://example.com/up"))), "icon #1");
  EXPECT_EQ(fetches, 2);
}

TEST(ZentrelCacheManager, AStoredObjectPastAMebibyteIsDroppedUnreadAndARefusedOneIsForgotten) {
  QTemporaryDir tmp;
  ZentrelPlatform::Override o(platform("linux", {}));
  int fetches = 0;
  auto fetcher = [&](const QUrl&) -> QCoro::Task<QByteArray> {
    ++fetches;
    co_return QByteArray("small");
  };
  const QUrl icon("https://example.com/icon");
  {
    ZentrelCacheManager cache(fetcher, tmp.path());
    EXPECT_EQ(wait(cache.getSingleFile(icon)), "small");
  }
  // An earlier run kept a huge object under the address.
  const QDir objects(tmp.path() + "/zentrelCachedImageData");
  const QStringList files = objects.entryList(QDir::Files);
  ASSERT_EQ(files.size(), 1);
  {
    QFile f(objects.filePath(files[0]));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(ZentrelCacheManager::kMaxObjectBytes + 1, 'x'));
  }
  ZentrelCacheManager cache(fetcher, tmp.path());
  EXPECT_FALSE(wait(cache.getFileFromCache(icon)).has_value());
  EXPECT_FALSE(objects.exists(files[0]));
  EXPECT_EQ(wait(cache.getSingleFile(icon)), "small");
  EXPECT_EQ(fetches, 2);

  // Refused by its user (the bytes are no image): dropped, not asked again.
  wait(cache.refuse(icon));
  EXPECT_FALSE(wait(cache.getFileFromCache(icon)).has_value());
  EXPECT_EQ(wait(cache.objectCount()), 0);
  EXPECT_THROW(wait(cache.getSingleFile(icon)), CacheObjectRefusedException);
  EXPECT_EQ(fetches, 2);
}

namespace {
int cacheFileMode(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
}  // namespace

// The index names the websites of the user's entries: the folder is 0700 and
// every file 0600 whatever the umask, also when an earlier version left them
// readable by everybody; a link in the folder is not followed.
TEST(ZentrelCacheManager, StoresItsIndexAndObjectsForTheUserAlone) {
  QTemporaryDir tmp;
  ZentrelPlatform::Override o(platform("linux", {}));
  const mode_t umaskBefore = ::umask(022);
  auto fetcher = [](const QUrl& url) -> QCoro::Task<QByteArray> { co_return url.toString().toUtf8(); };
  const QString index = tmp.path() + "/zentrelCachedImageData.json";
  const QString objects = tmp.path() + "/zentrelCachedImageData";
  {
    ZentrelCacheManager cache(fetcher, tmp.path());
    wait(cache.getSingleFile(QUrl("https://bank.example/favicon.ico")));
  }
  EXPECT_EQ(cacheFileMode(index), 0600);
  EXPECT_EQ(cacheFileMode(objects), 0700);
  const QStringList files = QDir(objects).entryList(QDir::Files);
  ASSERT_EQ(files.size(), 1);
  EXPECT_EQ(cacheFileMode(objects + "/" + files[0]), 0600);

  // As an earlier version left them, with a link to a file elsewhere.
  QTemporaryDir elsewhere;
  const QString outside = elsewhere.path() + "/shared.txt";
  {
    QFile f(outside);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  ASSERT_EQ(::chmod(QFile::encodeName(outside).constData(), 0644), 0);
  ASSERT_TRUE(QFile::link(outside, objects + "/link"));
  ASSERT_EQ(::chmod(QFile::encodeName(index).constData(), 0644), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(objects).constData(), 0755), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(objects + "/" + files[0]).constData(), 0644), 0);
  {
    ZentrelCacheManager cache(fetcher, tmp.path());
    wait(cache.prepare());
    EXPECT_EQ(cacheFileMode(index), 0600);
    EXPECT_EQ(cacheFileMode(objects), 0700);
    EXPECT_EQ(cacheFileMode(objects + "/" + files[0]), 0600);
    EXPECT_EQ(cacheFileMode(outside), 0644) << "the link was followed";
    EXPECT_EQ(wait(cache.getFileFromCache(QUrl("https://bank.example/favicon.ico"))),
              QByteArray("https://bank.example/favicon.ico"));
    // The index written again keeps its mode; so does an object written again.
    ASSERT_EQ(::chmod(QFile::encodeName(index).constData(), 0644), 0);
    wait(cache.getSingleFile(QUrl("https://mail.example/favicon.ico")));
    EXPECT_EQ(cacheFileMode(index), 0600);
  }
  // A folder the cache makes anew is private from the start.
  QDir(objects).removeRecursively();
  {
    ZentrelCacheManager cache(fetcher, tmp.path());
    wait(cache.getSingleFile(QUrl("https://shop.example/favicon.ico")));
  }
  EXPECT_EQ(cacheFileMode(objects), 0700);
  ::umask(umaskBefore);
}
