#pragma once

// The image cache for website icons: at most 200 objects, an object older
// than 30 days is fetched again; the index is a JSON file named after the
// cache key.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

namespace zentrel {

class ZentrelCacheManager {
 public:
  using Fetcher = std::function<QCoro::Task<QByteArray>(const QUrl&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr int kMaxNrOfCacheObjects = 200;
  static constexpr std::chrono::seconds kStalePeriod{2592000};  // 30 days

  // "zentrelCachedImageData", plus "__" and the storage namespace when an
  // environment is set and ZENTREL_STORAGE_NAMESPACE is present (also empty).
  static QString getKey();

  // fetcher: downloads a URL (default: an HTTP GET). directory: where the
  // index and the files live (default: the temporary directory).
  explicit ZentrelCacheManager(Fetcher fetcher = nullptr, std::optional<QString> directory = std::nullopt,
                               Clock clock = nullptr);
  ~ZentrelCacheManager();
  ZentrelCacheManager(const ZentrelCacheManager&) = delete;
  ZentrelCacheManager& operator=(const ZentrelCacheManager&) = delete;

  const QString& key() const;

  // The cached bytes when fresh; else downloads, stores and returns them. A
  // failed download of a stale object returns the stale bytes.
  QCoro::Task<QByteArray> getSingleFile(const QUrl& url);
  // The cached bytes (fresh or stale), without downloading.
  QCoro::Task<std::optional<QByteArray>> getFileFromCache(const QUrl& url);
  QCoro::Task<void> removeFile(const QUrl& url);
  QCoro::Task<void> emptyCache();
  // Number of objects in the index.
  QCoro::Task<int> objectCount();
  // The index file: "<directory>/<key>.json".
  QCoro::Task<QString> indexFilePath();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace zentrel
