/*
 * Hands a reader the copies of a file one by one and keeps the newest of them in memory for the
 * next reader. content() begins with the memory copy, then pulls from the kind's load() and stores
 * each copy before passing it on; contentWrite() goes through the kind's write() and stores the
 * result the same way. letGoOfMemoryCopy() strips the bytes again once a reader has used them up.
 * Coroutines lock a shared pointer to the source first, so it must be owned by a std::shared_ptr
 * for that hold to work.
 */
#include "app/storage/file_source.h"

#include <QHashFunctions>
#include <QStringList>

#include "base/logging.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("file_source");
  return l;
}
}  // namespace

// Entries keep the order of the list and an empty map gives "{}". Keys and values are not escaped,
// so the text is for reading and cannot be parsed back reliably.
QString debugMapText(const FileSourceDebugMap& map) {
  QStringList parts;
  parts.reserve(map.size());
  for (const auto& [key, value] : map) {
    parts << key + QStringLiteral(": ") + value.value_or(QStringLiteral("null"));
  }
  return QStringLiteral("{") + parts.join(QStringLiteral(", ")) + QStringLiteral("}");
}

FileSource::FileSource(QString uuid, std::optional<QString> databaseName,
                       std::optional<FileContent> initialCachedContent)
    : _uuid(std::move(uuid)),
      _databaseName(std::move(databaseName)),
      _lastContent(std::move(initialCachedContent)) {}

FileSource::~FileSource() = default;

QCoro::AsyncGenerator<FileContent> FileSource::content() {
  // The generator runs on this object; hold it while the reader reads.
  auto keepAlive = weak_from_this().lock();
  if (_lastContent && _lastContent->hasBytes()) {
    // Asked before the copy is handed out: while the generator is suspended the reader may call
    // letGoOfMemoryCopy(), and an answer taken afterwards would describe the stripped memory copy.
    const bool current = memoryCopyIsCurrent();
    // A separate object, because the reader may move it out of the stream; yielding *_lastContent
    // itself would let that empty the memory copy.
    FileContent memoryCopy = *_lastContent;
    co_yield memoryCopy;
    if (current) co_return;
  }
  auto copies = load();
  for (auto it = co_await copies.begin(); it != copies.end(); co_await ++it) {
    // Taken from the loader: the bytes have no other holder than this copy
    // and the memory copy.
    FileContent copy = std::move(*it);
    // Kept as it is handed on: a reader that stops after this copy still leaves
    // it as the memory copy.
    _lastContent = copy.withSource(FileContentSource::memoryCache);
    co_yield copy;
  }
}

void FileSource::letGoOfMemoryCopy(const char* bytes, const QByteArray& digest) {
  // Buffers are matched by address, not by content: equal bytes in another buffer do not count.
  // Empty arrays are left out because unrelated ones can share one static address.
  if (!bytes || !_lastContent || !_lastContent->hasBytes() || _lastContent->content().isEmpty() ||
      _lastContent->content().constData() != bytes) {
    return;
  }
  _lastContent = _lastContent->withDigest(digest).withoutBytes();
}

QCoro::Task<void> FileSource::contentPreCache() {
  auto keepAlive = weak_from_this().lock();
  bool any = false;
  auto copies = content();
  // The copies are dropped here; the effect wanted is that content() stores each one as the memory
  // copy.
  for (auto it = co_await copies.begin(); it != copies.end(); co_await ++it) {
    any = true;
  }
  if (!any) {
    throw kdbx::StateError("No element");
  }
}

QCoro::Task<FileContent> FileSource::contentWrite(QByteArray bytes) {
  std::optional<FileMetadata> previous;
  if (_lastContent) {
    previous = _lastContent->metadata();
  }
  // Held by the inner task (it keeps the source alive while it runs).
  QCoro::Task<FileContent> writing = contentWrite(std::move(bytes), std::move(previous));
  const FileContent written = co_await std::move(writing);
  co_return written;
}

QCoro::Task<FileContent> FileSource::contentWrite(QByteArray bytes, std::optional<FileMetadata> previousMetadata) {
  auto keepAlive = weak_from_this().lock();
  logger().finer(QStringLiteral("Writing content to ") + typeDebug() + QStringLiteral(" (") +
                 kindName() + QStringLiteral(") ") + toString());
  try {
    // write() gets its own handle on the bytes, since they are moved into the result once it
    // succeeds.
    QCoro::Task<std::optional<FileMetadata>> writing = write(bytes, std::move(previousMetadata));
    std::optional<FileMetadata> metadata = co_await std::move(writing);
    const FileContent written(std::move(bytes), std::move(metadata), FileContentSource::memoryCache);
    _lastContent = written;
    co_return written;
  } catch (...) {
    logger().severe(QStringLiteral("Error while writing into ") + typeDebug() +
                        QStringLiteral(" (") + kindName() + QStringLiteral(") ") + toString(),
                    std::current_exception());
    throw;
  }
}

QString FileSource::displayName() const {
  // An empty database name (what many other tools write) shows the file's
  // name, as a missing one does.
  if (_databaseName && !_databaseName->trimmed().isEmpty()) {
    // Trimming serves the test only: " Home " is returned with its spaces, while "   " falls
    // through to the name from the path.
    return *_databaseName;
  }
  return displayNameFromPath();
}

FileSourceDebugMap FileSource::toDebugMap() const {
  return {
      {QStringLiteral("type"), kindName()},
      {QStringLiteral("uuid"), _uuid},
      {QStringLiteral("databaseName"), _databaseName},
      {QStringLiteral("displayPath"), displayPath()},
  };
}

void FileSource::cancelLoads() {
  if (!_loadCancellation) return;
  // The member is emptied before cancel() runs, so a load started in reaction to the cancelling
  // gets a fresh cancellation from loadCancellation() instead of the fired one.
  CancellationPtr running = std::move(_loadCancellation);
  _loadCancellation.reset();
  running->cancel();
}

CancellationPtr FileSource::loadCancellation() {
  // Made on first use and then shared by the loads that follow, until cancelLoads() takes it away.
  if (!_loadCancellation) _loadCancellation = std::make_shared<Cancellation>();
  return _loadCancellation;
}

QString FileSource::toString() const { return debugMapText(toDebugMap()); }

QString FileSource::userText() const {
  const QString name = displayName();
  const QString path = displayPath();
  if (path.isEmpty() || path == name) return name;
  return name + QLatin1Char('\n') + path;
}

std::size_t FileSource::hash() const { return ::qHash(_uuid); }

std::size_t qHash(const FileSource& source, std::size_t seed) noexcept {
  return ::qHash(source.uuid(), seed);
}

}  // namespace zentrel
