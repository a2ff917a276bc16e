/*
 * Reads and writes a database file on the local device, whichever way the platform grants access
 * to it. Reading, and writing without a picker identifier, go through accessFile(), which finds a
 * usable path and runs a callback on it while access is open. Writing with a picker identifier
 * instead fills a file in a temporary folder and hands that to the document picker. Names and
 * paths for display come from the decoded picker record when there is one, otherwise from the
 * stored path.
 */
#include "app/bloc/kdbx/file_source_local.h"

#include <algorithm>
#include <exception>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>
#include <QUuid>

#include "app/utils/path_utils.h"
#include "base/logging.h"
#include "base/zentrel_platform.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("file_source_local");
  return l;
}
}  // namespace

// The base class is initialised first, so its text is built from both strings before they are
// moved into the members.
FileSystemException::FileSystemException(QString message_, QString path_)
    : std::runtime_error((QStringLiteral("FileSystemException: ") + message_ +
                          QStringLiteral(", path = '") + path_ + QStringLiteral("'"))
                             .toStdString()),
      message(std::move(message_)),
      path(std::move(path_)) {}

FileSourceLocal::FileSourceLocal(QString file, QString uuid, std::optional<QString> databaseName,
                                 std::optional<QString> macOsSecureBookmark,
                                 std::optional<QString> filePickerIdentifier,
                                 std::optional<FileContent> initialCachedContent)
    : FileSource(std::move(uuid), std::move(databaseName), std::move(initialCachedContent)),
      _file(std::move(file)),
      _macOsSecureBookmark(std::move(macOsSecureBookmark)),
      _filePickerIdentifier(std::move(filePickerIdentifier)) {}

QString FileSourceLocal::absolutePath() const { return QFileInfo(_file).absoluteFilePath(); }

// Decodes the picker record on first use and keeps it. Only an identifier starting with '{' is
// taken as JSON; any other is a plain identifier and gives no record. If decoding throws, nothing
// is kept, so the next call tries again and the exception reaches the caller.
std::optional<PickerFileInfo> FileSourceLocal::filePickerInfo() const {
  if (_filePickerInfo) {
    return _filePickerInfo;
  }
  if (_filePickerIdentifier && _filePickerIdentifier->startsWith(QLatin1Char('{'))) {
    _filePickerInfo = PickerFileInfo::fromJsonString(*_filePickerIdentifier);
    return _filePickerInfo;
  }
  return std::nullopt;
}

// For the texts shown and logged: a record that cannot be decoded shows as none,
// so that describing a source never fails.
std::optional<PickerFileInfo> FileSourceLocal::filePickerInfoOrNone() const {
  try {
    return filePickerInfo();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

QString FileSourceLocal::typeDebugFilePicker() const {
  const auto info = filePickerInfoOrNone();
  const std::optional<QString> uri = info ? info->uri : std::nullopt;
  if (!uri) {
    return _macOsSecureBookmark ? QStringLiteral("macos") : QStringLiteral("internal");
  }
  if (ZentrelPlatform::isIOS() && uri->contains(QLatin1String("CloudDocs"))) {
    return QStringLiteral("icloud");
  }
  const QUrl parsed(*uri);
  return parsed.scheme() + QStringLiteral(":") + parsed.host();
}

QString FileSourceLocal::displayPath() const {
  const auto info = filePickerInfoOrNone();
  if (info && info->uri) {
    return *info->uri;
  }
  return absolutePath();
}

// Without a recorded file name, only the last suffix is cut from the display path:
// "/data/my.db.kdbx" gives "my.db". write() relies on this when it appends ".kdbx" again.
QString FileSourceLocal::displayNameFromPath() const {
  const auto info = filePickerInfoOrNone();
  if (info && info->fileName) {
    return *info->fileName;
  }
  return QFileInfo(displayPath()).completeBaseName();
}

QString FileSourceLocal::typeDebug() const {
  return kindName() + QStringLiteral(":") + typeDebugFilePicker();
}

// The copy keeps the uuid and both access tokens, but this source's cached content is not handed
// on to it.
std::shared_ptr<FileSource> FileSourceLocal::copyWithDatabaseName(std::optional<QString> name) const {
  return std::make_shared<FileSourceLocal>(_file, uuid(), std::move(name), _macOsSecureBookmark,
                                           _filePickerIdentifier);
}

FileSourceDebugMap FileSourceLocal::toDebugMap() const {
  auto map = FileSource::toDebugMap();
  map.append({QStringLiteral("filePickerIdentifier"), _filePickerIdentifier});
  map.append({QStringLiteral("local"), _macOsSecureBookmark ? QStringLiteral("macOsSecureBookmark")
                                                            : QStringLiteral("internal")});
  return map;
}

QByteArray FileSourceLocal::readWholeFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    throw FileSystemException(QStringLiteral("Cannot open file: ") + f.errorString(), path);
  }
  QByteArray bytes = f.readAll();
  // readAll() returns whatever it got before a failure, so without this check a partly read file
  // would pass for a complete one.
  if (f.error() != QFileDevice::NoError) {
    throw FileSystemException(QStringLiteral("Cannot read file: ") + f.errorString(), path);
  }
  return bytes;
}

// QSaveFile collects the bytes in a temporary file and puts it in place of the target only in
// commit(), so a failure at any earlier step leaves the previous file whole.
void FileSourceLocal::writeWholeFileAtomically(const QString& path, const QByteArray& bytes,
                                               std::optional<QFileDevice::Permissions> permissions) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) {
    throw FileSystemException(QStringLiteral("Cannot open file for writing: ") + f.errorString(),
                              path);
  }
  // Set before the first byte is written, so the content never exists under wider permissions than
  // asked for.
  if (permissions && !f.setPermissions(*permissions)) {
    // The text is copied first because cancelWriting() sets an error of its own.
    const QString error = f.errorString();
    f.cancelWriting();
    throw FileSystemException(QStringLiteral("Cannot restrict file permissions: ") + error, path);
  }
  // Catches a short write as well as the -1 that write() returns on failure.
  if (f.write(bytes) != bytes.size()) {
    const QString error = f.errorString();
    f.cancelWriting();
    throw FileSystemException(QStringLiteral("Cannot write file: ") + error, path);
  }
  if (!f.commit()) {
    throw FileSystemException(QStringLiteral("Cannot write file: ") + f.errorString(), path);
  }
}

// Runs the callback on a path that is readable at that moment, trying the cases from most to least
// specific. The path may be a picker's copy or a scoped resource, so the callback must finish with
// it before it completes and must not keep it. Exceptions from the callback in cases 2 to 4 reach
// the caller.
QCoro::Task<void> FileSourceLocal::accessFile(FileCallback callback) const {
  // 1. Mobile document picker.
  if ((ZentrelPlatform::isIOS() || ZentrelPlatform::isAndroid()) && _filePickerIdentifier) {
    const auto info = filePickerInfo();
    const QString identifier = info ? info->identifier : *_filePickerIdentifier;
    auto picker = LocalFilePlatform::documentPicker();
    // The reader borrows the callback from this coroutine's frame, which stays alive while
    // readFile() is awaited below; it must not be used after that.
    DocumentPickerAccess::Reader reader = [identifier, &callback](PickerFileInfo current,
                                                                  QString copy) -> QCoro::Task<void> {
      logger().finest(QStringLiteral("Got uri: ") + current.uri.value_or(QStringLiteral("null")));
      // A changed identifier is only logged; the callback still runs on the copy.
      if (current.identifier != identifier) {
        logger().severe(QStringLiteral("Identifier changed. panic. ") + current.toString() +
                        QStringLiteral(" vs ") + identifier);
      }
      co_await callback(copy);
    };
    co_await picker->readFile(identifier, std::move(reader));
    co_return;
  }
  // 2. macOS security-scoped bookmark.
  if (ZentrelPlatform::isMacOS() && _macOsSecureBookmark) {
    auto bookmarks = LocalFilePlatform::scopedBookmarks();
    const QString resolved = co_await bookmarks->resolveBookmark(*_macOsSecureBookmark);
    logger().finer(QStringLiteral("Reading from secure  bookmark. (") + resolved + QStringLiteral(")"));
    // A mismatch is only logged too. The resolved path is the one used from here on, because the
    // bookmark's access applies to it and not to the stored path.
    if (QFileInfo(resolved).absoluteFilePath() != absolutePath()) {
      logger().warning(
          QStringLiteral("Stored secure bookmark resolves to a different file than we originally opened. ") +
          resolved + QStringLiteral(" vs. ") + _file);
    }
    const bool started = co_await bookmarks->startAccessingSecurityScopedResource(resolved);
    logger().fine(QStringLiteral("startAccessingSecurityScopedResource: ") +
                  (started ? QStringLiteral("true") : QStringLiteral("false")));
    // co_await is not allowed inside a catch handler, so the exception is stored, access is ended,
    // and only then is it thrown again. Without this a failing callback would leave the resource
    // open.
    std::exception_ptr error;
    try {
      co_await callback(resolved);
    } catch (...) {
      error = std::current_exception();
    }
    co_await bookmarks->stopAccessingSecurityScopedResource(resolved);
    if (error) {
      std::rethrow_exception(error);
    }
    co_return;
  }
  // 3. iOS: the documents folder may have moved since the path was stored.
  if (ZentrelPlatform::isIOS() && !QFileInfo::exists(_file)) {
    logger().fine(QStringLiteral("iOS file ") + _file + QStringLiteral(" no longer exists, checking new paths"));
    const QString baseName = QFileInfo(_file).fileName();
    const QString docDir = co_await PathUtils::instance().getAppDocDirectory(true);
    const QString candidate = QDir(docDir).filePath(baseName);
    if (QFileInfo::exists(candidate)) {
      logger().fine(candidate + QStringLiteral(" exists."));
      co_await callback(candidate);
      co_return;
    }
    const QString dataDir = co_await PathUtils::instance().getAppDataDirectory();
    const QString inData = QDir(dataDir).filePath(baseName);
    logger().fine(QStringLiteral("iOS file ") + _file + QStringLiteral(" no longer exists, checking ") + inData);
    if (QFileInfo::exists(inData)) {
      logger().fine(QStringLiteral("... exists, moving to ") + candidate);
      // QFile::rename() does not overwrite, and the check above found nothing at the candidate
      // path. If the move fails, the callback is not run.
      if (!QFile::rename(inData, candidate)) {
        throw FileSystemException(QStringLiteral("Cannot move file to ") + candidate, inData);
      }
      co_await callback(candidate);
      co_return;
    }
    // Found nowhere: the stored path is passed on, so that a read fails with an error naming that
    // path.
    co_await callback(_file);
    co_return;
  }
  // 4. The stored path.
  co_await callback(_file);
}

// Yields at most one item. The callback cannot yield from inside accessFile(), so it leaves the
// content in a local variable, which is yielded after access to the file has ended.
QCoro::AsyncGenerator<FileContent> FileSourceLocal::load() {
  // Holds the object across the suspensions below, should the caller drop its last reference
  // meanwhile; it is null when no shared pointer owns the object.
  auto keepAlive = weak_from_this().lock();
  std::optional<FileContent> copy;
  FileCallback read = [&copy](QString file) -> QCoro::Task<void> {
    copy = FileContent(readWholeFile(file), FileMetadata{}, FileContentSource::origin);
    co_return;
  };
  co_await accessFile(std::move(read));
  if (copy) {
    co_yield *copy;
  }
}

// Replaces the file's content. The result is empty in both branches and the previous metadata is
// ignored, so no check for a change made elsewhere takes place here.
QCoro::Task<std::optional<FileMetadata>> FileSourceLocal::write(
    QByteArray bytes, std::optional<FileMetadata> /*previousMetadata*/) {
  auto keepAlive = weak_from_this().lock();
  // The identifier alone decides, whatever the platform, whereas accessFile() uses it only on iOS
  // and Android.
  if (_filePickerIdentifier) {
    logger().finer(QStringLiteral("Writing into file with file picker."));
    const auto info = filePickerInfo();
    const QString identifier = info ? info->identifier : *_filePickerIdentifier;
    const QString baseName = displayNameFromPath() + QStringLiteral(".kdbx");
    // The bytes are borrowed from this coroutine's frame, so the call that runs the callback has
    // to be awaited before returning. The picker gets the path of a finished file, hence the write
    // comes first.
    FileCallback writeThroughPicker = [&bytes, identifier](QString tempFile) -> QCoro::Task<void> {
      writeWholeFileAtomically(tempFile, bytes);
      auto picker = LocalFilePlatform::documentPicker();
      const PickerFileInfo written = co_await picker->writeFileWithIdentifier(identifier, tempFile);
      if (written.identifier != identifier) {
        logger().severe(QStringLiteral("Panic, fileIdentifier changed. must no happen."));
      }
    };
    co_await createFileInNewTempDirectory(baseName, std::move(writeThroughPicker));
    co_return std::nullopt;
  }
  logger().finer(QStringLiteral("Writing into file directly."));
  FileCallback writeDirectly = [&bytes](QString file) -> QCoro::Task<void> {
    writeWholeFileAtomically(file, bytes);
    co_return;
  };
  co_await accessFile(std::move(writeDirectly));
  co_return std::nullopt;
}

// Reduces a name to its last component, so that it cannot lead out of the folder it is joined to.
// Both separators count on every platform: "a/b\c.kdbx" gives "c.kdbx". With no separator both
// searches return -1 and the name stays as it is; "a/" leaves nothing and is rejected.
QString FileSourceLocal::outsideFileName(const QString& name) {
  QString last = name;
  const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  if (cut >= 0) {
    last = name.mid(cut + 1);
  }
  if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..")) {
    throw kdbx::ArgumentError(QStringLiteral("Invalid file name: \"") + name + QStringLiteral("\""));
  }
  return last;
}

// Offers the callback a path in a fresh folder and deletes that folder afterwards, so whatever the
// callback needs from the file must be done when it completes. The file itself is not created
// here.
QCoro::Task<void> FileSourceLocal::createFileInNewTempDirectory(QString baseName, FileCallback callback) {
  QString name = outsideFileName(baseName);
  // The limit applies to the whole name with its suffix: 40 characters are cut to the first 30.
  if (name.size() > 30) {
    name = name.left(30);
  }
  const QString tempDir = co_await PathUtils::instance().getTemporaryDirectory();
  if (tempDir.isEmpty()) {
    // Never fall back to the working directory.
    throw FileSystemException(QStringLiteral("No temporary directory"), tempDir);
  }
  // A new UUID for each call keeps simultaneous calls with the same name apart.
  const QString folder = QDir(tempDir).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
  if (!QDir().mkpath(folder)) {
    throw FileSystemException(QStringLiteral("Cannot create directory"), folder);
  }
  // The exception is held back so that the folder is removed after success and failure alike.
  std::exception_ptr error;
  try {
    const QString file = QDir(folder).filePath(name);
    co_await callback(file);
  } catch (...) {
    error = std::current_exception();
  }
  // A failed removal is only logged: it must not turn a completed write into an error or hide the
  // callback's own exception.
  if (!QDir(folder).removeRecursively()) {
    logger().warning(QStringLiteral("Error while deleting temp dir."),
                     std::make_exception_ptr(FileSystemException(QStringLiteral("Cannot delete directory"), folder)));
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

}  // namespace zentrel
