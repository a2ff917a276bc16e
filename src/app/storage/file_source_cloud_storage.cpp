/*
 * Serves a provider's file from two cache files on disk first and from the provider second. load()
 * reads the cache under a lock, hands that copy on, then downloads, starts a cache write in the
 * background and notes the download, so that memoryCopyIsCurrent() can spare the next reader a
 * request. write() forgets that note, saves through the provider and only then rewrites the cache.
 * The cache folder is remembered for the whole process, and the lock is shared by live sources
 * with the same uuid. The JSON helpers at the top carry the metadata into the side file and back.
 */
#include "app/storage/file_source_cloud_storage.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMetaType>
#include <QStringList>
#include <QVariantList>

#include <nlohmann/json.hpp>

#include "app/storage/file_source_local.h"
#include "app/utils/path_utils.h"
#include "base/async.h"
#include "base/async_mutex.h"
#include "base/bounded_json.h"
#include "base/logging.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {

using Json = nlohmann::ordered_json;

const Logger& logger() {
  static const Logger l("file_source_cloud_storage");
  return l;
}

// ---- metadata <-> JSON ---------------------------------------------------

Json variantToJson(const QVariant& v) {
  // Invalid and null values both become JSON null, which jsonToVariant() reads back as an invalid
  // QVariant.
  if (!v.isValid() || v.isNull()) {
    return nullptr;
  }
  switch (v.typeId()) {
    case QMetaType::Bool:
      return v.toBool();
    // Whole numbers are widened to 64 bits, so the record keeps their value but not their original
    // width.
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
      return v.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
      return v.toULongLong();
    // JSON has no infinity or NaN; the library writes such a double as null.
    case QMetaType::Double:
    case QMetaType::Float:
      return v.toDouble();
    case QMetaType::QVariantMap: {
      Json o = Json::object();
      const QVariantMap m = v.toMap();
      for (auto it = m.begin(); it != m.end(); ++it) {
        o[it.key().toStdString()] = variantToJson(it.value());
      }
      return o;
    }
    // Both list types become a plain array, so a QStringList comes back as a QVariantList of
    // strings.
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      Json a = Json::array();
      for (const QVariant& e : v.toList()) {
        a.push_back(variantToJson(e));
      }
      return a;
    }
    default:
      // Strings end here, and so do types without a case of their own: a QDateTime, for example,
      // is stored as its text and comes back as a string. A type that QVariant cannot turn into
      // text is stored as an empty string.
      return v.toString().toStdString();
  }
}

QVariant jsonToVariant(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return QVariant();
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      return QVariant::fromValue(j.get<qint64>());
    // The parser marks whole numbers without a minus sign as unsigned: an int 5 that was written
    // comes back as quint64 5, an int -5 as qint64 -5.
    case Json::value_t::number_unsigned:
      return QVariant::fromValue(j.get<quint64>());
    case Json::value_t::number_float:
      return j.get<double>();
    case Json::value_t::string:
      return QString::fromStdString(j.get<std::string>());
    case Json::value_t::array: {
      QVariantList list;
      for (const auto& e : j) list.append(jsonToVariant(e));
      return list;
    }
    case Json::value_t::object: {
      QVariantMap map;
      for (auto it = j.begin(); it != j.end(); ++it) {
        map.insert(QString::fromStdString(it.key()), jsonToVariant(it.value()));
      }
      return map;
    }
    // Binary and discarded values, which parsing JSON text with exceptions enabled does not
    // produce.
    default:
      return QVariant();
  }
}

// The text form of a value as log lines show maps: {key: value}, [a, b], null.
QString variantText(const QVariant& v) {
  if (!v.isValid() || v.isNull()) {
    return QStringLiteral("null");
  }
  switch (v.typeId()) {
    case QMetaType::Bool:
      return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::QVariantMap: {
      QStringList parts;
      const QVariantMap m = v.toMap();
      for (auto it = m.begin(); it != m.end(); ++it) {
        parts << it.key() + QStringLiteral(": ") + variantText(it.value());
      }
      return QStringLiteral("{") + parts.join(QStringLiteral(", ")) + QStringLiteral("}");
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      QStringList parts;
      for (const QVariant& e : v.toList()) parts << variantText(e);
      return QStringLiteral("[") + parts.join(QStringLiteral(", ")) + QStringLiteral("]");
    }
    default:
      return v.toString();
  }
}

// ---- cache folder and files ----------------------------------------------

std::optional<QString>& cacheDirMemo() {
  static std::optional<QString> dir;
  return dir;
}

// The reference is used across the wait, so the owner of pathUtils must stay alive until this
// ends. Once a folder is known, the pathUtils passed in is no longer asked. A failed lookup stores
// nothing, so the next call tries again.
QCoro::Task<QString> resolveCacheDirectory(PathUtils& pathUtils) {
  if (!cacheDirMemo()) {
    const std::optional<QString> subNamespace = QStringLiteral("cloud_storage_cache");
    const QString dir = co_await pathUtils.getTemporaryDirectory(subNamespace);
    cacheDirMemo() = dir;
  }
  // A copy: QCoro moves from a non-const lvalue that is co_returned.
  const QString dir = *cacheDirMemo();
  co_return dir;
}

QString cacheFileName(const QString& dir, const QString& uuid, const char* suffix) {
  // The uuid becomes part of a path: "ab12" gives "<dir>/ab12.kdbx", whereas "../x" would lead out
  // of the folder. load() and writeCacheFiles() catch and log the exception, so a source with such
  // a uuid still reads and writes at the provider, just without a cache.
  if (uuid.isEmpty() || uuid == QLatin1String(".") || uuid == QLatin1String("..") ||
      uuid.contains(QLatin1Char('/')) || uuid.contains(QLatin1Char('\\'))) {
    throw kdbx::ArgumentError(QStringLiteral("Invalid uuid for a cache file name: \"") + uuid +
                              QStringLiteral("\""));
  }
  return QDir(dir).filePath(uuid + QLatin1String(suffix));
}

// Replaces the file atomically, readable and writable by the owner only.
void writePrivateFileAtomically(const QString& path, const QByteArray& bytes) {
  FileSourceLocal::writeWholeFileAtomically(path, bytes, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// One lock per uuid: sources with the same uuid (copies under another name)
// share the same cache files.
std::shared_ptr<AsyncMutex> cacheLockFor(const QString& uuid) {
  // Weak pointers let a lock disappear with its last source or running cache write; the table
  // alone does not keep it.
  static QHash<QString, std::weak_ptr<AsyncMutex>> locks;
  // An unknown uuid yields an empty weak pointer, so "not there" and "expired" both end up as null
  // here.
  auto lock = locks.value(uuid).lock();
  if (!lock) {
    // Expired entries are swept out whenever a new lock is needed, which keeps the table from
    // growing with every uuid ever used.
    for (auto it = locks.begin(); it != locks.end();) {
      it = it.value().expired() ? locks.erase(it) : std::next(it);
    }
    lock = std::make_shared<AsyncMutex>();
    locks.insert(uuid, lock);
  }
  return lock;
}

// Takes everything by value: a load's cache write may outlive the source.
QCoro::Task<void> writeCacheFiles(CloudFileStorePtr provider, QString uuid,
                                  std::shared_ptr<AsyncMutex> lock, FileContent copy) {
  // Errors stop here. load() does not wait for this task, so nobody there could catch them, and
  // write() must not report a file as unsaved when the provider has already accepted it.
  try {
    // Held until both files are written; load() takes the same lock to read them, so it cannot see
    // one file from this write and the other from the one before.
    auto guard = co_await lock->lock();
    const QString dir = co_await resolveCacheDirectory(provider->pathUtils());
    const QString sideFile = cacheFileName(dir, uuid, ".kdbx.json");
    const QString kdbxFile = cacheFileName(dir, uuid, ".kdbx");
    FileContentCached record;
    record.metadata = copy.metadata();
    record.cacheDate = QDateTime::currentMSecsSinceEpoch();
    record.cacheSize = copy.content().size();
    logger().finer(QStringLiteral("Writing cache ") + sideFile);
    writePrivateFileAtomically(sideFile, record.toJson());
    writePrivateFileAtomically(kdbxFile, copy.content());
    logger().finer(QStringLiteral("Done: Written cache ") + sideFile);
  } catch (...) {
    logger().severe(QStringLiteral("Error while writing cache for ") + uuid, std::current_exception());
  }
}

}  // namespace

// ---- FileContentCached ---------------------------------------------------

QByteArray FileContentCached::toJson() const {
  Json j = Json::object();
  // Missing metadata is written as null and an empty map as {}, so fromJson() can tell the two
  // apart.
  j["metadata"] = metadata ? variantToJson(QVariant(*metadata)) : Json(nullptr);
  j["cacheDate"] = cacheDate;
  j["cacheSize"] = cacheSize ? Json(*cacheSize) : Json(nullptr);
  return QByteArray::fromStdString(j.dump());
}

FileContentCached FileContentCached::fromJson(const QByteArray& json) {
  // Checked before parsing because jsonToVariant() calls itself once per nesting level, and a
  // deeply nested record could exhaust the stack.
  if (jsonTooDeepAt(json)) throw kdbx::FormatException("Invalid cache record: nested too deeply");
  Json j;
  try {
    j = Json::parse(json.toStdString());
  } catch (const Json::exception& e) {
    throw kdbx::FormatException(QStringLiteral("Invalid cache record: ") + QString::fromUtf8(e.what()));
  }
  if (!j.is_object()) {
    throw kdbx::FormatException("Invalid cache record: not a JSON object");
  }
  FileContentCached record;
  if (j.contains("metadata") && !j["metadata"].is_null()) {
    if (!j["metadata"].is_object()) {
      throw kdbx::FormatException("Invalid cache record: metadata is not an object");
    }
    record.metadata = jsonToVariant(j["metadata"]).toMap();
  }
  // Only numbers written as integers pass: 1700000000000 is accepted, 1.7e12 is parsed as a float
  // and refused.
  if (!j.contains("cacheDate") || !j["cacheDate"].is_number_integer()) {
    throw kdbx::FormatException("Invalid cache record: cacheDate is not an integer");
  }
  record.cacheDate = j["cacheDate"].get<qint64>();
  // A missing or null size is a valid record here, but load() refuses to use a cache without one.
  if (j.contains("cacheSize") && !j["cacheSize"].is_null()) {
    if (!j["cacheSize"].is_number_integer()) {
      throw kdbx::FormatException("Invalid cache record: cacheSize is not an integer");
    }
    record.cacheSize = j["cacheSize"].get<qint64>();
  }
  return record;
}

QString FileContentCached::toString() const {
  return QStringLiteral("{metadata: ") + (metadata ? variantText(QVariant(*metadata)) : QStringLiteral("null")) +
         QStringLiteral(", cacheDate: ") + QString::number(cacheDate) + QStringLiteral(", cacheSize: ") +
         (cacheSize ? QString::number(*cacheSize) : QStringLiteral("null")) + QStringLiteral("}");
}

// ---- FileSourceCloudStorage ----------------------------------------------

FileSourceCloudStorage::FileSourceCloudStorage(CloudFileStorePtr provider, CloudStorageFileInfo fileInfo,
                                               QString uuid, std::optional<QString> databaseName,
                                               std::optional<FileContent> initialCachedContent)
    : FileSource(uuid, std::move(databaseName), std::move(initialCachedContent)),
      _provider(std::move(provider)),
      _fileInfo(std::move(fileInfo)),
      _cacheLock(cacheLockFor(uuid)) {}

FileSourceCloudStorage::~FileSourceCloudStorage() = default;

QString FileSourceCloudStorage::displayPath() const { return _provider->displayPath(_fileInfo); }

QString FileSourceCloudStorage::displayNameFromPath() const {
  return _provider->displayNameFromPath(_fileInfo);
}

QString FileSourceCloudStorage::typeDebug() const {
  return kindName() + QStringLiteral(":") + _provider->id();
}

FileSourceIcon FileSourceCloudStorage::displayIcon() const { return _provider->displayIcon(); }

std::shared_ptr<FileSource> FileSourceCloudStorage::copyWithDatabaseName(std::optional<QString> name) const {
  // The new source finds the same cache lock through the uuid but has no download noted, so its
  // first content() hands on the memory copy and then still runs load().
  return std::make_shared<FileSourceCloudStorage>(_provider, _fileInfo, uuid(), std::move(name), lastContent());
}

QCoro::Task<QString> FileSourceCloudStorage::cacheDirectory() const {
  QCoro::Task<QString> resolving = resolveCacheDirectory(_provider->pathUtils());
  const QString dir = co_await std::move(resolving);
  co_return dir;
}

QString FileSourceCloudStorage::cacheKdbxFile(const QString& dir) const {
  return cacheFileName(dir, uuid(), ".kdbx");
}

QString FileSourceCloudStorage::cacheMetadataFile(const QString& dir) const {
  return cacheFileName(dir, uuid(), ".kdbx.json");
}

QCoro::Task<void> FileSourceCloudStorage::writeCache(FileContent copy) const {
  const QString id = uuid();
  co_await writeCacheFiles(_provider, id, _cacheLock, std::move(copy));
}

QCoro::AsyncGenerator<FileContent> FileSourceCloudStorage::load() {
  auto keepAlive = weak_from_this().lock();
  // A cache folder that cannot be found fails the load.
  const QString dir = co_await cacheDirectory();

  // Filled inside the try block but handed on after it: by then the lock guard is gone, so a slow
  // reader does not hold up cache writes for this uuid.
  std::optional<FileContent> cached;
  try {
    const QString sideFile = cacheMetadataFile(dir);
    const QString kdbxFile = cacheKdbxFile(dir);
    // Read both files under the lock, so that they belong to the same write.
    auto guard = co_await _cacheLock->lock();
    // No side file simply means nothing is cached yet; the load goes on to the provider without
    // logging an error.
    if (QFileInfo::exists(sideFile)) {
      const FileContentCached record = FileContentCached::fromJson(FileSourceLocal::readWholeFile(sideFile));
      QByteArray bytes = FileSourceLocal::readWholeFile(kdbxFile);
      // The size ties the record to its bytes: a record saying 2048 beside a file of 1990 bytes is
      // thrown out here, logged below, and the load continues with the provider.
      if (!record.cacheSize || *record.cacheSize != bytes.size()) {
        throw kdbx::StateError(QStringLiteral("Cached size does not match size in cache file. ") +
                               QString::number(bytes.size()) + QStringLiteral(" vs ") + record.toString());
      }
      cached = FileContent(std::move(bytes), record.metadata, FileContentSource::cache);
    }
  } catch (...) {
    logger().severe(QStringLiteral("Error while loading cached kdbx file"), std::current_exception());
  }
  if (cached) {
    // A reader that stops after this copy ends the load here: the provider is
    // not asked.
    co_yield *cached;
  }

  logger().finer(QStringLiteral("loading ") + toString());
  // A cancelled load aborts the provider's request; whatever the provider
  // cannot interrupt (a token renewal, say) is no longer waited for, and its
  // late copy is dropped.
  const CancellationPtr cancellation = loadCancellation();
  FileContent remote = co_await unlessCancelled(_provider->loadFile(_fileInfo, cancellation), cancellation);
  // Someone asked for this copy: refresh the cache with it, without waiting.
  fireAndForget(writeCacheFiles(_provider, uuid(), _cacheLock, remote));
  // Noted before the copy is handed on, since the reader may move it away. The address is kept for
  // comparison only and is never read through; it relies on QByteArray copies sharing one buffer,
  // so that the memory copy still points at the downloaded bytes.
  _download = Download{remote.content().constData(), remote.content().size(), remote.metadata(),
                       std::chrono::steady_clock::now()};
  co_yield remote;
}

// With a download finished at second 0, a reader at second 59 gets the memory copy alone and one
// at second 60 starts a new load. A reader that took the bytes through letGoOfMemoryCopy() ends
// this early, because the memory copy then has none. Size and metadata are compared as well, since
// a freed buffer's address can be used again for other bytes. The steady clock keeps changes of
// the system time out of the measure.
bool FileSourceCloudStorage::memoryCopyIsCurrent() const {
  if (!_download) return false;
  const std::optional<FileContent>& memory = lastContent();
  // The very bytes of that download (a later write or load replaced them
  // otherwise), fetched within the last minute.
  return memory && memory->hasBytes() && memory->content().constData() == _download->bytes &&
         memory->content().size() == _download->size && memory->metadata() == _download->metadata &&
         std::chrono::steady_clock::now() - _download->at < kDownloadServesFor;
}

// The note of the last download is dropped before saving, so even after a failed save, such as a
// conflict, the next content() goes back to load() rather than stopping at the memory copy.
QCoro::Task<std::optional<FileMetadata>> FileSourceCloudStorage::write(
    QByteArray bytes, std::optional<FileMetadata> previousMetadata) {
  auto keepAlive = weak_from_this().lock();
  // What is written next is newer than any copy fetched before.
  _download.reset();
  // An exception leaves the coroutine here, before the cache is touched.
  FileMetadata metadata = co_await _provider->saveFile(_fileInfo, bytes, std::move(previousMetadata));
  FileContent written(std::move(bytes), metadata, FileContentSource::origin);
  const QString id = uuid();
  // Waited for, unlike in load(): a load that follows this write should find the new bytes in the
  // cache, not the old ones. A failed cache write is only logged, and the new metadata is still
  // returned.
  co_await writeCacheFiles(_provider, id, _cacheLock, std::move(written));
  co_return metadata;
}

}  // namespace zentrel
