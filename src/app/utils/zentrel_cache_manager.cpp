#include "app/utils/zentrel_cache_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <nlohmann/json.hpp>
#include <qcoro/qcoronetworkreply.h>

#include "app/env/env.h"
#include "app/utils/path_utils.h"
#include "base/bounded_json.h"
#include "base/join_run.h"
#include "base/logging.h"
#include "base/zentrel_platform.h"
#include "http/http_limits.h"
#include "http/redirect_rule.h"

namespace zentrel {

namespace {
const Logger _logger("zentrel_cache_manager");

std::int64_t micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The network access managers of the icon requests, one for each request
// while it runs. A manager opens at most a few connections to a host and
// queues every further request for that host behind them: with one shared
// manager, a few answers that drip in slowly would hold every other website
// icon back until they end. A manager is taken back when its request ends
// and handed to the next one (with its connections, which stay open for
// reuse); a few idle ones are kept.
class IconManagers {
 public:
  std::shared_ptr<QNetworkAccessManager> take() {
    if (!_idle.empty()) {
      auto manager = std::move(_idle.back());
      _idle.pop_back();
      return manager;
    }
    return std::make_shared<QNetworkAccessManager>();
  }
  void giveBack(std::shared_ptr<QNetworkAccessManager> manager) {
    if (_idle.size() < kIdleKept) _idle.push_back(std::move(manager));
  }

 private:
  static constexpr size_t kIdleKept = 4;
  std::vector<std::shared_ptr<QNetworkAccessManager>> _idle;
};

// The answer read as it arrives and given up (the request aborted) as soon
// as it announces or grows past an object's largest size: an endless or huge
// answer never sits in memory whole. It ends within the icon deadline, and a
// redirect is followed only on the icon service's own origin.
QCoro::Task<QByteArray> httpGet(std::shared_ptr<IconManagers> managers, QUrl url) {
  QNetworkRequest request(url);
  setRedirectRule(request, RedirectRule::sameOrigin);
  prepareRequestWithinLimits(request);
  std::shared_ptr<QNetworkAccessManager> manager = managers->take();
  std::unique_ptr<QNetworkReply> reply(manager->get(request));
  HttpLimits limits = HttpLimits::current();
  limits.answerMaxBytes = std::min(limits.answerMaxBytes, ZentrelCacheManager::kMaxObjectBytes);
  limits.answerDeadline = std::min(limits.answerDeadline, ZentrelCacheManager::kDeadline);
  std::exception_ptr failure;
  QByteArray body;
  try {
    body = co_await readReplyWithin(reply.get(), HttpBodyKind::answer, nullptr, limits);
  } catch (...) {
    failure = std::current_exception();
  }
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QNetworkReply::NetworkError error = reply->error();
  const QString errorText = networkErrorText(*reply);
  reply.reset();
  managers->giveBack(std::move(manager));
  if (failure) std::rethrow_exception(failure);
  if (error != QNetworkReply::NoError || status < 200 || status >= 300) {
    throw std::runtime_error(QStringLiteral("Unable to download (status %1): %2").arg(status).arg(errorText).toStdString());
  }
  co_return body;
}

CacheObjectRefusedException tooLarge() {
  return CacheObjectRefusedException(("The object is larger than " + formatMiB(ZentrelCacheManager::kMaxObjectBytes) +
                                      QStringLiteral("."))
                                         .toStdString());
}

struct Entry {
  QString file;
  std::int64_t validTill = 0;
  std::int64_t touched = 0;
};

// The index names the websites of the user's entries, and the images show
// them too: the cache is the user's alone, as every other folder (0700) and
// file (0600) of the program.
constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// Takes group's and others' bits off `path` (a folder or a file of this
// user's, never followed through a symbolic link).
void makePrivate(const QString& path, mode_t mode) {
  const QByteArray name = QFile::encodeName(path);
  struct stat st {};
  if (::lstat(name.constData(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::getuid()) return;
  if ((st.st_mode & 07777) == mode) return;
  if (::chmod(name.constData(), mode) != 0) {
    _logger.warning(QStringLiteral("Unable to make a file of the image cache private: ") +
                    QString::fromLocal8Bit(std::strerror(errno)));
  }
}

// Creates `path` private to the user (an existing one is made private).
void makePrivateFolder(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  if (::mkdir(name.constData(), kPrivateFolderMode) != 0 && errno != EEXIST) {
    _logger.warning(QStringLiteral("Unable to create the image cache folder: ") +
                    QString::fromLocal8Bit(std::strerror(errno)));
    return;
  }
  makePrivate(path, kPrivateFolderMode);
}

// Writes the file anew, atomically, readable by the user alone whatever the
// earlier file's mode was.
bool writePrivateFile(const QString& path, const QByteArray& bytes) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  // The temporary copy takes the mode of the file it replaces; set it before
  // any byte is written.
  if (!f.setPermissions(kPrivateFile)) {
    f.cancelWriting();
    return false;
  }
  f.write(bytes);
  return f.commit();
}
}  // namespace

struct ZentrelCacheManager::Impl {
  QString key;
  Fetcher fetcher;
  std::optional<QString> directory;
  Clock clock;
  std::shared_ptr<IconManagers> managers;
  bool loaded = false;
  std::map<QString, Entry> index;
  // The downloads under way, by address; joined by later callers.
  std::map<QString, std::shared_ptr<JoinRun<QByteArray>>> downloads;
  // Addresses not asked for again.
  std::set<QString> failed;

  QCoro::Task<QString> dir() {
    if (!directory) {
      const QString temp = co_await PathUtils::instance().getTemporaryDirectory();
      directory = temp;
    }
    const QString result = *directory;
    co_return result;
  }

  // "<directory>/<key>.json"
  QCoro::Task<QString> indexPath() {
    const QString d = co_await dir();
    const QString path = QDir(d).filePath(key + QStringLiteral(".json"));
    co_return path;
  }

  QCoro::Task<void> load() {
    if (loaded) co_return;
    const QString path = co_await indexPath();
    if (loaded) co_return;  // loaded by another caller meanwhile
    loaded = true;
    readIndex(path);
    co_await makeStoredFilesPrivate();
  }

  void readIndex(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return;
    try {
      const std::string text = f.readAll().toStdString();
      requireJsonDepthWithin(text);
      const auto json = nlohmann::json::parse(text);
      for (const auto& [url, e] : json.items()) {
        index[QString::fromStdString(url)] = Entry{QString::fromStdString(e.at("file").get<std::string>()),
                                                  e.at("validTill").get<std::int64_t>(),
                                                  e.at("touched").get<std::int64_t>()};
      }
    } catch (const std::exception& e) {
      _logger.warning(QStringLiteral("Ignoring unreadable cache index."), e);
      index.clear();
    }
  }

  QCoro::Task<void> save() {
    const QString path = co_await indexPath();
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [url, e] : index) {
      json[url.toStdString()] = {{"file", e.file.toStdString()}, {"validTill", e.validTill}, {"touched", e.touched}};
    }
    if (!writePrivateFile(path, QByteArray::fromStdString(json.dump()))) {
      _logger.warning(QStringLiteral("Unable to write the cache index."));
    }
  }

  QCoro::Task<QString> objectDir() {
    const QString base = co_await dir();
    const QString d = QDir(base).filePath(key);
    QDir().mkpath(base);
    makePrivateFolder(d);
    co_return d;
  }

  // A cache written by an earlier version is readable by everybody: its
  // folder, index and objects are made the user's alone.
  QCoro::Task<void> makeStoredFilesPrivate() {
    const QString index = co_await indexPath();
    makePrivate(index, kPrivateFileMode);
    const QString base = co_await dir();
    const QString objects = QDir(base).filePath(key);
    if (!QFileInfo(objects).isDir() || QFileInfo(objects).isSymLink()) co_return;
    // This version makes the folder private before it writes an object into
    // it: a private folder holds only private objects, and the walk over
    // them is done once, for a cache of an earlier version.
    struct stat st {};
    if (::lstat(QFile::encodeName(objects).constData(), &st) == 0 && (st.st_mode & 07777) == kPrivateFolderMode) {
      co_return;
    }
    makePrivate(objects, kPrivateFolderMode);
    const QStringList names = QDir(objects).entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QString& name : names) makePrivate(QDir(objects).filePath(name), kPrivateFileMode);
  }
};

QString ZentrelCacheManager::getKey() {
  const QString base = QStringLiteral("zentrelCachedImageData");
  if (!Env::value()) return base;
  if (ZentrelPlatform::environment().contains(QStringLiteral("ZENTREL_STORAGE_NAMESPACE"))) {
    return base + QStringLiteral("__") + PathUtils::storageNamespace().value_or(QString());
  }
  return base;
}

ZentrelCacheManager::ZentrelCacheManager(Fetcher fetcher, std::optional<QString> directory, Clock clock)
    : _impl(std::make_unique<Impl>()) {
  _impl->key = getKey();
  _impl->directory = std::move(directory);
  _impl->clock = clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); });
  if (fetcher) {
    _impl->fetcher = std::move(fetcher);
  } else {
    _impl->managers = std::make_shared<IconManagers>();
    auto managers = _impl->managers;
    _impl->fetcher = [managers](const QUrl& url) { return httpGet(managers, url); };
  }
}

ZentrelCacheManager::~ZentrelCacheManager() = default;

const QString& ZentrelCacheManager::key() const { return _impl->key; }

QCoro::Task<void> ZentrelCacheManager::prepare() {
  try {
    co_await _impl->load();
  } catch (const std::exception& e) {
    _logger.warning(QStringLiteral("Unable to open the image cache."), e);
  }
}

QCoro::Task<QString> ZentrelCacheManager::indexFilePath() {
  const QString path = co_await _impl->indexPath();
  co_return path;
}

QCoro::Task<std::optional<QByteArray>> ZentrelCacheManager::getFileFromCache(const QUrl& url) {
  co_await _impl->load();
  const auto it = _impl->index.find(url.toString());
  if (it == _impl->index.end()) co_return std::nullopt;
  const QString file = it->second.file;
  const QString objectDir = co_await _impl->objectDir();
  const QString path = QDir(objectDir).filePath(file);
  if (QFileInfo(path).size() > kMaxObjectBytes) {
    // Stored before objects were bounded: never read whole.
    _logger.fine(QStringLiteral("Dropping a cached object larger than ") + formatMiB(kMaxObjectBytes) +
                 QStringLiteral("."));
    QFile::remove(path);
    _impl->index.erase(url.toString());
    co_await _impl->save();
    co_return std::nullopt;
  }
  QFile f(path);
  std::optional<QByteArray> bytes;
  if (f.open(QIODevice::ReadOnly)) bytes = f.read(kMaxObjectBytes + 1);
  if (bytes && bytes->size() > kMaxObjectBytes) bytes.reset();  // grew while being read
  co_return bytes;
}

bool ZentrelCacheManager::hasFailed(const QUrl& url) const { return _impl->failed.count(url.toString()) > 0; }

QCoro::Task<void> ZentrelCacheManager::refuse(const QUrl& url) {
  _impl->failed.insert(url.toString());
  co_await removeFile(url);
}

QCoro::Task<QByteArray> ZentrelCacheManager::getSingleFile(const QUrl& url) {
  const QString urlText = url.toString();
  if (_impl->failed.count(urlText)) {
    throw CacheObjectRefusedException("The object failed before; not asked for again.");
  }
  auto& slot = _impl->downloads[urlText];
  if (!slot) slot = std::make_shared<JoinRun<QByteArray>>();
  const std::shared_ptr<JoinRun<QByteArray>> run = slot;
  std::exception_ptr error;
  QByteArray bytes;
  try {
    QCoro::Task<QByteArray> joined = run->joinRun([this, url]() { return download(url); });
    bytes = co_await std::move(joined);
  } catch (...) {
    error = std::current_exception();
  }
  const auto it = _impl->downloads.find(urlText);
  if (it != _impl->downloads.end() && it->second == run && !run->isRunning()) _impl->downloads.erase(it);
  if (error) std::rethrow_exception(error);
  co_return bytes;
}

QCoro::Task<QByteArray> ZentrelCacheManager::download(QUrl url) {
  co_await _impl->load();
  const QString urlText = url.toString();
  const auto now = micros(_impl->clock());
  std::optional<QByteArray> cached = co_await getFileFromCache(url);
  if (cached) {
    auto& e = _impl->index[urlText];
    if (e.validTill > now) {
      e.touched = now;
      co_await _impl->save();
      const QByteArray hit = *cached;
      co_return hit;
    }
  }
  QByteArray bytes;
  try {
    bytes = co_await _impl->fetcher(url);
    if (bytes.size() > kMaxObjectBytes) throw tooLarge();
  } catch (const std::exception& e) {
    if (cached) {
      _logger.fine(QStringLiteral("Download failed, using the stale copy."), e);
      const QByteArray hit = *cached;
      co_return hit;
    }
    _impl->failed.insert(urlText);
    throw;
  }
  const QString name =
      QString::fromLatin1(QCryptographicHash::hash(urlText.toUtf8(), QCryptographicHash::Sha256).toHex());
  const QString objectDir = co_await _impl->objectDir();
  if (writePrivateFile(QDir(objectDir).filePath(name), bytes)) {
    _impl->index[urlText] = Entry{name, now + std::chrono::duration_cast<std::chrono::microseconds>(kStalePeriod).count(), now};
  }
  // Keep at most kMaxNrOfCacheObjects: drop the least recently used.
  while (static_cast<int>(_impl->index.size()) > kMaxNrOfCacheObjects) {
    auto oldest = std::min_element(_impl->index.begin(), _impl->index.end(),
                                   [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
    QFile::remove(QDir(objectDir).filePath(oldest->second.file));
    _impl->index.erase(oldest);
  }
  co_await _impl->save();
  co_return bytes;
}

QCoro::Task<void> ZentrelCacheManager::removeFile(const QUrl& url) {
  co_await _impl->load();
  const auto it = _impl->index.find(url.toString());
  if (it == _impl->index.end()) co_return;
  const QString file = it->second.file;
  const QString objectDir = co_await _impl->objectDir();
  QFile::remove(QDir(objectDir).filePath(file));
  _impl->index.erase(url.toString());
  co_await _impl->save();
}

QCoro::Task<void> ZentrelCacheManager::emptyCache() {
  co_await _impl->load();
  const QString objectDir = co_await _impl->objectDir();
  QDir(objectDir).removeRecursively();
  _impl->index.clear();
  co_await _impl->save();
}

QCoro::Task<int> ZentrelCacheManager::objectCount() {
  co_await _impl->load();
  const int count = static_cast<int>(_impl->index.size());
  co_return count;
}

}  // namespace zentrel
