#pragma once

// The image cache for website icons: at most 200 objects of at most 1 MiB
// each, an object older than 30 days is fetched again; the index is a JSON
// file named after the cache key; what it stores is readable by the user
// alone. Callers asking for the same address at the same time share one
// download, and an address that could not be had (or whose image was
// refused) is not asked for again while this cache lives: the application
// holds one cache for its whole run.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

namespace zentrel {

// An object the cache does not hand out: larger than the cache takes, or its
// address failed before in this run.
class CacheObjectRefusedException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ZentrelCacheManager {
 public:
  using Fetcher = std::function<QCoro::Task<QByteArray>(const QUrl&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr int kMaxNrOfCacheObjects = 200;
  static constexpr std::chrono::seconds kStalePeriod{2592000};  // 30 days
  // The largest object kept or handed out; the download stops reading past it.
  static constexpr qint64 kMaxObjectBytes = qint64(1) << 20;  // 1 MiB
  // The most a download may take (less when the HTTP limits' answer deadline
  // is shorter). Each download has its own connection while it runs: a slow
  // one never holds others back.
  static constexpr std::chrono::milliseconds kDeadline{std::chrono::seconds(15)};

  // "zentrelCachedImageData", plus "__" and the storage namespace when an
  // environment is set and ZENTREL_STORAGE_NAMESPACE is present (also empty).
  static QString getKey();

  // fetcher: downloads a URL (default: an HTTP GET that follows redirects
  // only on the same origin). directory: where the
  // index and the files live (default: the temporary directory).
  explicit ZentrelCacheManager(Fetcher fetcher = nullptr, std::optional<QString> directory = std::nullopt,
                               Clock clock = nullptr);
  ~ZentrelCacheManager();
  ZentrelCacheManager(const ZentrelCacheManager&) = delete;
  ZentrelCacheManager& operator=(const ZentrelCacheManager&) = delete;

  const QString& key() const;

  // Reads the index and makes the cache's folder (0700), index and objects
  // (0600) the user's alone: a cache left by an earlier version is readable
  // by everybody. The application calls it at start; every other call does
  // it first as well. Never fails (a problem is logged).
  QCoro::Task<void> prepare();

  // The cached bytes when fresh; else downloads, stores and returns them. A
  // failed download of a stale object returns the stale bytes. Concurrent
  // calls for one address share one download. A download that fails without
  // a stale copy, or an answer larger than kMaxObjectBytes, fails this and
  // every later call for the address (CacheObjectRefusedException) without
  // asking again.
  QCoro::Task<QByteArray> getSingleFile(const QUrl& url);
  // The cached bytes (fresh or stale), without downloading. A stored object
  // larger than kMaxObjectBytes is not read: it is dropped.
  QCoro::Task<std::optional<QByteArray>> getFileFromCache(const QUrl& url);
  // The object of the address is of no use (its image does not decode or is
  // too large): drops it, and later getSingleFile calls fail at once.
  QCoro::Task<void> refuse(const QUrl& url);
  // Whether getSingleFile fails at once for the address.
  bool hasFailed(const QUrl& url) const;
  QCoro::Task<void> removeFile(const QUrl& url);
  QCoro::Task<void> emptyCache();
  // Number of objects in the index.
  QCoro::Task<int> objectCount();
  // The index file: "<directory>/<key>.json".
  QCoro::Task<QString> indexFilePath();

 private:
  QCoro::Task<QByteArray> download(QUrl url);

  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace zentrel
