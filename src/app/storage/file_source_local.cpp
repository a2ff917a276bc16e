#include "app/storage/file_source_local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "app/storage/storage_exception.h"
#include "app/utils/path_utils.h"
#include "base/logging.h"
#include "base/off_thread.h"
#include "base/zentrel_platform.h"
#include "kdbx/crypto/digest.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("file_source_local");
  return l;
}
}  // namespace

FileSystemException::FileSystemException(QString message_, QString path_, QString words_, int osError_)
    : std::runtime_error((QStringLiteral("FileSystemException: ") + message_ +
                          QStringLiteral(", path = '") + path_ + QStringLiteral("'"))
                             .toStdString()),
      message(std::move(message_)),
      path(std::move(path_)),
      words(std::move(words_)),
      osError(osError_) {}

namespace {

QString quoted(const QString& path) { return QLatin1Char('"') + QDir::toNativeSeparators(path) + QLatin1Char('"'); }

QString folderOf(const QString& path) {
  const QString folder = QFileInfo(path).absolutePath();
  return folder.isEmpty() ? QStringLiteral("/") : folder;
}

// The system's text of an error, starting in lower case ("permission denied").
QString causeText(int error) {
  QString text = QString::fromLocal8Bit(std::strerror(error));
  if (!text.isEmpty()) text[0] = text[0].toLower();
  return text;
}

// What stands at a path that should hold a database file.
QString kindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return QStringLiteral("a folder");
  if (S_ISFIFO(mode)) return QStringLiteral("a named pipe (FIFO)");
  if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral("a device");
  if (S_ISSOCK(mode)) return QStringLiteral("a socket");
  return QStringLiteral("no regular file");
}

}  // namespace

QString FileSystemException::readFailureWords(int error, const QString& path) {
  switch (error) {
    case ENOENT:
      return QStringLiteral("The file ") + quoted(path) +
             QStringLiteral(" does not exist. It may have been moved, renamed or deleted.");
    case ENOTDIR:
      return QStringLiteral("The file ") + quoted(path) + QStringLiteral(" does not exist: a part of its path is no folder.");
    case EACCES:
    case EPERM:
      if (::faccessat(AT_FDCWD, QFile::encodeName(folderOf(path)).constData(), X_OK, AT_EACCESS) != 0) {
        return QStringLiteral("This user may not open the folder ") + quoted(folderOf(path)) +
               QStringLiteral(" (permission denied), so the file in it cannot be read.");
      }
      return QStringLiteral("This user may not read the file ") + quoted(path) + QStringLiteral(" (permission denied).");
    case EISDIR:
      return quoted(path) + QStringLiteral(" is a folder, not a database file.");
    case ELOOP:
      return QStringLiteral("The path ") + quoted(path) + QStringLiteral(" leads through too many symbolic links.");
    case EIO:
      return QStringLiteral("The file ") + quoted(path) +
             QStringLiteral(" could not be read from its disk (input/output error).");
    default:
      return QStringLiteral("The file ") + quoted(path) + QStringLiteral(" cannot be read: ") + causeText(error) +
             QLatin1Char('.');
  }
}

QString FileSystemException::saveFailureWords(int error, const QString& path, bool inFolder) {
  const QString unchanged = QStringLiteral(" The file ") + quoted(path) + QStringLiteral(" was not changed.");
  switch (error) {
    case EACCES:
    case EPERM:
      if (inFolder) {
        return QStringLiteral("The folder ") + quoted(folderOf(path)) +
               QStringLiteral(" does not let this user create or replace files in it (permission denied); a save "
                              "writes the new copy beside the file first.") +
               unchanged;
      }
      return QStringLiteral("This user may not write the file ") + quoted(path) + QStringLiteral(" (permission denied).") +
             unchanged;
    case EROFS:
      return QStringLiteral("The disk that holds the folder ") + quoted(folderOf(path)) +
             QStringLiteral(" is mounted read-only.") + unchanged;
    case ENOSPC:
      return QStringLiteral("There is no space left on the disk that holds the folder ") + quoted(folderOf(path)) +
             QLatin1Char('.') + unchanged;
    case EDQUOT:
      return QStringLiteral("This user's disk quota is used up on the disk that holds the folder ") +
             quoted(folderOf(path)) + QLatin1Char('.') + unchanged;
    case EFBIG:
      return QStringLiteral("The database is larger than this system lets a file grow.") + unchanged;
    case ENOENT:
    case ENOTDIR:
      return QStringLiteral("The folder ") + quoted(folderOf(path)) + QStringLiteral(" no longer exists.") + unchanged;
    case EISDIR:
      return quoted(path) + QStringLiteral(" is no longer a regular file: it is now a folder. Nothing was written.");
    case EIO:
      return QStringLiteral("The disk that holds the folder ") + quoted(folderOf(path)) +
             QStringLiteral(" failed to write (input/output error).") + unchanged;
    default:
      return QStringLiteral("The file ") + quoted(path) + QStringLiteral(" cannot be saved: ") + causeText(error) +
             QLatin1Char('.') + unchanged;
  }
}

FileSystemException FileSystemException::notARegularFile(const QString& path, unsigned mode) {
  return FileSystemException(path + QStringLiteral(" is not a regular file"), path,
                             quoted(path) + QStringLiteral(" is no longer a regular file: it is now ") +
                                 kindOfFile(mode_t(mode)) + QStringLiteral(". Nothing was written."));
}

FileSystemException FileSystemException::readOnly(const QString& path, int error) {
  if (error == EROFS) {
    return FileSystemException(QStringLiteral("File is on a read-only file system"), path,
                               QStringLiteral("The file is read-only: its disk is mounted read-only. Nothing was "
                                              "written to ") +
                                   quoted(path) + QLatin1Char('.'),
                               error);
  }
  return FileSystemException(QStringLiteral("File is read-only"), path,
                             QStringLiteral("The file is read-only. Nothing was written to ") + quoted(path) +
                                 QLatin1Char('.'),
                             error);
}

FileSourceLocal::FileSourceLocal(QString file, QString uuid, std::optional<QString> databaseName,
                                 std::optional<QString> macOsSecureBookmark,
                                 std::optional<QString> filePickerIdentifier,
                                 std::optional<FileContent> initialCachedContent)
    : FileSource(std::move(uuid), std::move(databaseName), std::move(initialCachedContent)),
      _file(std::move(file)),
      _macOsSecureBookmark(std::move(macOsSecureBookmark)),
      _filePickerIdentifier(std::move(filePickerIdentifier)) {}

QString FileSourceLocal::absolutePath() const { return QFileInfo(_file).absoluteFilePath(); }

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

namespace {

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The metadata keys of a local copy's stamp.
const QString kStampSize = QStringLiteral("localFileSize");
const QString kStampModified = QStringLiteral("localFileModifiedNs");
const QString kStampInode = QStringLiteral("localFileInode");
const QString kStampDevice = QStringLiteral("localFileDevice");
const QString kStampSha256 = QStringLiteral("localFileSha256");

LocalFileStamp stampOf(const struct stat& st) {
  LocalFileStamp stamp;
  stamp.size = qint64(st.st_size);
  stamp.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + qint64(st.st_mtim.tv_nsec);
  stamp.inode = quint64(st.st_ino);
  stamp.device = quint64(st.st_dev);
  return stamp;
}

}  // namespace

FileMetadata LocalFileStamp::toMetadata() const {
  FileMetadata metadata;
  metadata.insert(kStampSize, size);
  metadata.insert(kStampModified, modifiedNs);
  metadata.insert(kStampInode, inode);
  metadata.insert(kStampDevice, device);
  metadata.insert(kStampSha256, QString::fromLatin1(sha256));
  return metadata;
}

std::optional<LocalFileStamp> LocalFileStamp::fromMetadata(const std::optional<FileMetadata>& metadata) {
  if (!metadata) return std::nullopt;
  for (const QString& key : {kStampSize, kStampModified, kStampInode, kStampDevice, kStampSha256}) {
    if (!metadata->contains(key)) return std::nullopt;
  }
  bool ok[4] = {};
  LocalFileStamp stamp;
  stamp.size = metadata->value(kStampSize).toLongLong(&ok[0]);
  stamp.modifiedNs = metadata->value(kStampModified).toLongLong(&ok[1]);
  stamp.inode = metadata->value(kStampInode).toULongLong(&ok[2]);
  stamp.device = metadata->value(kStampDevice).toULongLong(&ok[3]);
  stamp.sha256 = metadata->value(kStampSha256).toString().toLatin1();
  if (!ok[0] || !ok[1] || !ok[2] || !ok[3] || stamp.sha256.isEmpty()) return std::nullopt;
  return stamp;
}

QByteArray LocalFileStamp::digest(const QByteArray& bytes) {
  const auto hash = kdbx::sha256(bytes);
  return QByteArray(reinterpret_cast<const char*>(hash.data()), qsizetype(hash.size())).toHex();
}

namespace {

// Reads the whole regular file; `st` is its status taken before the read.
QByteArray readRegularFile(const QString& path, qint64 maxSize, struct stat& st) {
  const QByteArray native = QFile::encodeName(path);
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    throw FileSystemException(QStringLiteral("Cannot open file: ") + errnoText(error), path,
                              FileSystemException::readFailureWords(error, path), error);
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    throw FileSystemException(QStringLiteral("Cannot read file: ") + errnoText(error), path,
                              FileSystemException::readFailureWords(error, path), error);
  }
  if (!S_ISREG(st.st_mode)) {
    throw FileSystemException(path + QStringLiteral(" is not a regular file"), path,
                              quoted(path) + QStringLiteral(" is ") + kindOfFile(st.st_mode) +
                                  QStringLiteral(", not a database file."));
  }
  const QString tooLarge = QStringLiteral("The file ") + quoted(path) +
                           QStringLiteral(" is larger than a database can be (more than %1 bytes).").arg(maxSize);
  if (st.st_size > maxSize) {
    throw FileSystemException(path + QStringLiteral(" is too large (%1 bytes)").arg(qint64(st.st_size)), path,
                              tooLarge);
  }
  QByteArray bytes;
  bytes.resize(qsizetype(st.st_size));
  qsizetype done = 0;
  for (;;) {
    if (done == bytes.size()) {
      // The file may have grown since; read on up to the limit.
      if (done > maxSize) {
        throw FileSystemException(path + QStringLiteral(" is too large (more than %1 bytes)").arg(maxSize), path,
                                  tooLarge);
      }
      bytes.resize(std::min<qsizetype>(std::max<qsizetype>(done * 2, 4096), qsizetype(maxSize) + 1));
      if (done == bytes.size()) break;
    }
    const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      throw FileSystemException(QStringLiteral("Cannot read file: ") + errnoText(error), path,
                                FileSystemException::readFailureWords(error, path), error);
    }
    if (n == 0) break;
    done += n;
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

QByteArray FileSourceLocal::readWholeFile(const QString& path, qint64 maxSize) {
  struct stat st {};
  return readRegularFile(path, maxSize, st);
}

QByteArray FileSourceLocal::readWholeFile(const QString& path, LocalFileStamp& stamp, qint64 maxSize) {
  struct stat st {};
  QByteArray bytes = readRegularFile(path, maxSize, st);
  stamp = stampOf(st);
  stamp.sha256 = LocalFileStamp::digest(bytes);
  return bytes;
}

void FileSourceLocal::ignoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

namespace {

// Writes all bytes to `fd` and syncs; errno of the first failure, or 0.
int writeAllAndSync(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += n;
  }
  if (::fsync(fd) != 0) return errno;
  return 0;
}

mode_t toMode(QFileDevice::Permissions p) {
  mode_t mode = 0;
  if (p & QFileDevice::ReadOwner) mode |= S_IRUSR;
  if (p & QFileDevice::WriteOwner) mode |= S_IWUSR;
  if (p & QFileDevice::ExeOwner) mode |= S_IXUSR;
  if (p & QFileDevice::ReadGroup) mode |= S_IRGRP;
  if (p & QFileDevice::WriteGroup) mode |= S_IWGRP;
  if (p & QFileDevice::ExeGroup) mode |= S_IXGRP;
  if (p & QFileDevice::ReadOther) mode |= S_IROTH;
  if (p & QFileDevice::WriteOther) mode |= S_IWOTH;
  if (p & QFileDevice::ExeOther) mode |= S_IXOTH;
  return mode;
}

}  // namespace

namespace {

// The temporary file of a save: "." + file name + kTempMarker + six letters
// or digits + kTempSuffix.
constexpr char kTempMarker[] = ".zentrel-save-";
constexpr char kTempSuffix[] = ".tmp";
constexpr qsizetype kTempRandomLength = 6;
constexpr qsizetype kTempSuffixLength = sizeof(kTempSuffix) - 1;
// The copy a save that writes over the file keeps beside it meanwhile.
constexpr char kKeptCopySuffix[] = ".kdbx";
// The longest file name most file systems take (NAME_MAX).
constexpr qsizetype kNameMax = 255;

bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

QByteArray FileSourceLocal::temporaryFileTemplate(const QString& path) {
  const QFileInfo target(path);
  QByteArray name = QFile::encodeName(target.fileName());
  const qsizetype room = kNameMax - 1 - qsizetype(sizeof(kTempMarker) - 1) - kTempRandomLength - kTempSuffixLength;
  if (name.size() > room) {
    // Cut at a character's start, never inside one.
    qsizetype cut = room;
    while (cut > 0 && (uchar(name.at(cut)) & 0xC0) == 0x80) --cut;
    name.truncate(cut);
  }
  QByteArray dir = QFile::encodeName(target.path());
  if (!dir.endsWith('/')) dir += '/';
  return dir + '.' + name + kTempMarker + QByteArray(kTempRandomLength, 'X') + kTempSuffix;
}

int FileSourceLocal::removeStaleTemporaryFiles(const QString& path, std::chrono::seconds minimumAge) {
  const QByteArray pattern = temporaryFileTemplate(path);
  const qsizetype slash = pattern.lastIndexOf('/');
  const QByteArray folder = pattern.left(std::max<qsizetype>(slash, 1));
  const QByteArray form = pattern.mid(slash + 1);
  const qsizetype randomAt = form.size() - kTempSuffixLength - kTempRandomLength;
  const QByteArrayView prefix = QByteArrayView(form).first(randomAt);
  DIR* dir = ::opendir(folder.constData());
  if (!dir) return 0;
  struct DirCloser {
    DIR* dir;
    ~DirCloser() { ::closedir(dir); }
  } closer{dir};
  const int dirFd = ::dirfd(dir);
  const time_t cutoff = ::time(nullptr) - time_t(minimumAge.count());
  const uid_t self = ::geteuid();
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const QByteArrayView name(entry->d_name);
    if (name.size() != form.size() || !name.startsWith(prefix) || !name.endsWith(kTempSuffix)) continue;
    const QByteArrayView random = name.sliced(randomAt, kTempRandomLength);
    if (!std::all_of(random.begin(), random.end(), isLetterOrDigit)) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != self) {
      continue;
    }
    if (st.st_mtime > cutoff) continue;  // may belong to a save running right now
    if (::unlinkat(dirFd, entry->d_name, 0) == 0) {
      ++removed;
      logger().info(QStringLiteral("Removed a temporary file left by an interrupted save: ") +
                    QFile::decodeName(folder + '/' + name.toByteArray()));
    }
  }
  return removed;
}

QString FileSourceLocal::conflictDetails() {
  return QStringLiteral(
      "The file was changed by another program since it was opened here. Reload it to merge both, then save "
      "again.");
}

void FileSourceLocal::checkUnchanged(const QString& path, const LocalFileStamp& expected) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT) {
      // Deleted since it was read: the open database is the only copy left.
      logger().info(QStringLiteral("The file is gone since it was read; writing it anew: ") + path);
      return;
    }
    throw FileSystemException(QStringLiteral("Cannot check file: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, true), error);
  }
  // A folder or a named pipe where the file was: nothing to merge with.
  if (!S_ISREG(st.st_mode)) throw FileSystemException::notARegularFile(path, st.st_mode);
  const LocalFileStamp now = stampOf(st);
  if (now.size == expected.size) {
    if (now.inode == expected.inode && now.device == expected.device && now.modifiedNs == expected.modifiedNs) {
      return;
    }
    // Touched, or written anew with the same bytes (a copy put back, a sync
    // tool): nothing to lose.
    if (LocalFileStamp::digest(readWholeFile(path)) == expected.sha256) return;
  }
  logger().warning(QStringLiteral("The file was changed by another program; it is not overwritten: ") + path);
  throw StorageConflictException(conflictDetails());
}

void FileSourceLocal::mayReplace(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  if (::stat(native.constData(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT) return;  // a new file, or one deleted since it was read
    throw FileSystemException(QStringLiteral("Cannot check file: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, true), error);
  }
  if (!S_ISREG(st.st_mode)) throw FileSystemException::notARegularFile(path, st.st_mode);
  // The superuser may write anything; a file nobody may write is read-only
  // to it all the same (a database marked so is not to be changed).
  if (::geteuid() == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    logger().warning(QStringLiteral("The file is read-only (mode %1); it is not overwritten: ")
                         .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')) +
                     path);
    throw FileSystemException::readOnly(path, EACCES);
  }
  if (::faccessat(AT_FDCWD, native.constData(), W_OK, AT_EACCESS) != 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM || error == EROFS) {
      logger().warning(QStringLiteral("This user may not write the file; it is not overwritten: ") + path);
      throw FileSystemException::readOnly(path, error);
    }
    throw FileSystemException(QStringLiteral("Cannot check file: ") + errnoText(error), path,
                              FileSystemException::readFailureWords(error, path), error);
  }
}

QString FileSourceLocal::writeTargetOf(const QString& path) {
  const QFileInfo info(path);
  if (!info.isSymLink()) return path;
  // Followed to its end (a link to a link too); a link whose file is gone is
  // written where it points.
  const QString canonical = info.canonicalFilePath();
  if (!canonical.isEmpty()) return canonical;
  const QString target = info.symLinkTarget();
  return target.isEmpty() ? path : target;
}

namespace {

// One extended attribute of a file (a POSIX ACL is "system.posix_acl_access").
struct FileAttribute {
  QByteArray name;
  QByteArray value;
};

// The names in a list from listxattr.
std::vector<QByteArray> attributeNames(const QByteArray& list) {
  std::vector<QByteArray> names;
  for (const QByteArray& name : list.split('\0')) {
    if (!name.isEmpty()) names.push_back(name);
  }
  return names;
}

// The names of the extended attributes, read by `list` (listxattr or
// flistxattr); false on failure. A file system without them has none.
template <typename List>
bool listAttributeNames(List list, std::vector<QByteArray>& names) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = list(nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    QByteArray buffer(qsizetype(size), '\0');
    const ssize_t n = size == 0 ? 0 : list(buffer.data(), size_t(size));
    if (n < 0) {
      if (errno == ERANGE) continue;  // grew meanwhile
      return false;
    }
    buffer.truncate(qsizetype(n));
    names = attributeNames(buffer);
    return true;
  }
  return false;
}

// The value of one attribute by `get` (getxattr or fgetxattr); none when it
// is not there, false on failure.
template <typename Get>
bool attributeValue(Get get, const QByteArray& name, std::optional<QByteArray>& value) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = get(name.constData(), nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) {
        value.reset();
        return true;
      }
      return false;
    }
    QByteArray buffer(qsizetype(size), '\0');
    const ssize_t n = size == 0 ? 0 : get(name.constData(), buffer.data(), size_t(size));
    if (n < 0) {
      if (errno == ERANGE) continue;
      if (errno == ENODATA) {
        value.reset();
        return true;
      }
      return false;
    }
    buffer.truncate(qsizetype(n));
    value = std::move(buffer);
    return true;
  }
  return false;
}

// Every extended attribute of the file at `path`; false when one cannot be
// read.
bool readAttributes(const QByteArray& path, std::vector<FileAttribute>& attributes) {
  std::vector<QByteArray> names;
  if (!listAttributeNames([&](char* list, size_t size) { return ::listxattr(path.constData(), list, size); },
                          names)) {
    return false;
  }
  for (const QByteArray& name : names) {
    std::optional<QByteArray> value;
    const auto get = [&](const char* n, void* v, size_t size) { return ::getxattr(path.constData(), n, v, size); };
    if (!attributeValue(get, name, value)) return false;
    if (value) attributes.push_back(FileAttribute{name, std::move(*value)});
  }
  return true;
}

// Gives the open file exactly these extended attributes: the others (an
// access list taken over from the folder's default one) go. False when one
// cannot be set or removed.
bool setAttributes(int fd, const std::vector<FileAttribute>& attributes) {
  std::vector<QByteArray> present;
  if (!listAttributeNames([&](char* list, size_t size) { return ::flistxattr(fd, list, size); }, present)) {
    return false;
  }
  for (const QByteArray& name : present) {
    const bool wanted = std::any_of(attributes.begin(), attributes.end(),
                                    [&](const FileAttribute& a) { return a.name == name; });
    if (!wanted && ::fremovexattr(fd, name.constData()) != 0 && errno != ENODATA) return false;
  }
  for (const FileAttribute& attribute : attributes) {
    std::optional<QByteArray> current;
    const auto get = [&](const char* n, void* v, size_t size) { return ::fgetxattr(fd, n, v, size); };
    // An attribute that is already so (the security label a new file gets)
    // is not set again: this user may not be allowed to.
    if (attributeValue(get, attribute.name, current) && current == attribute.value) continue;
    if (::fsetxattr(fd, attribute.name.constData(), attribute.value.constData(), size_t(attribute.value.size()), 0) !=
        0) {
      return false;
    }
  }
  return true;
}

// Gives the new copy (open as `fd`) what decides who may open the file at
// `path`, whose status is `old`: its owner, its group, and its extended
// attributes with its access list. False when this user cannot (only the
// superuser gives a file away; a group only to a member of it): the copy is
// then not to take the file's place.
bool giveIdentityOf(const QByteArray& path, const struct stat& old, int fd) {
  struct stat copy {};
  if (::fstat(fd, &copy) != 0) return false;
  if (copy.st_uid != old.st_uid || copy.st_gid != old.st_gid) {
    const bool superuser = ::geteuid() == 0;
    if (copy.st_uid != old.st_uid && !superuser) return false;
    if (::fchown(fd, superuser ? old.st_uid : uid_t(-1), old.st_gid) != 0) return false;
  }
  std::vector<FileAttribute> attributes;
  return readAttributes(path, attributes) && setAttributes(fd, attributes);
}

// Reads `size` bytes at `offset`; errno of a failure, or 0. Fewer bytes
// (the end of the file) fail with EIO.
int readFully(int fd, char* into, qsizetype size, off_t offset) {
  qsizetype done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, into + done, size_t(size - done), offset + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += n;
  }
  return 0;
}

// Writes the bytes from offset 0, cuts the file there and syncs; errno of
// the first failure, or 0.
int writeOverAndSync(int fd, QByteArrayView bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, size_t(bytes.size() - done), off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += n;
  }
  if (::ftruncate(fd, off_t(bytes.size())) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

// Whether the file at `path` holds exactly the bytes; errno of a failure to
// read it in `error`.
bool holdsExactly(const QByteArray& path, const QByteArray& bytes, int& error) {
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && st.st_size == off_t(bytes.size());
  constexpr qsizetype kPiece = qsizetype(1) << 20;
  QByteArray piece;
  for (qsizetype at = 0; same && at < bytes.size(); at += kPiece) {
    const qsizetype n = std::min(kPiece, bytes.size() - at);
    piece.resize(n);
    error = readFully(fd, piece.data(), n, off_t(at));
    same = error == 0 && std::memcmp(piece.constData(), bytes.constData() + at, size_t(n)) == 0;
  }
  ::close(fd);
  return same;
}

void syncFolderOf(const QByteArray& path) {
  const qsizetype slash = path.lastIndexOf('/');
  const QByteArray folder = slash > 0 ? path.left(slash) : QByteArray(slash == 0 ? "/" : ".");
  const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

QByteArray FileSourceLocal::keptCopyTemplate(const QString& path) {
  // From ".<name>.zentrel-save-XXXXXX.tmp" (the name cut alike):
  // "<name>.zentrel-copy-XXXXXX.kdbx", in sight, and never taken for what
  // an interrupted save left.
  const QByteArray pattern = temporaryFileTemplate(path);
  const qsizetype slash = pattern.lastIndexOf('/');
  const qsizetype nameLength =
      pattern.size() - slash - 2 - qsizetype(sizeof(kTempMarker) - 1) - kTempRandomLength - kTempSuffixLength;
  return pattern.left(slash + 1) + pattern.mid(slash + 2, nameLength) + ".zentrel-copy-" +
         QByteArray(kTempRandomLength, 'X') + kKeptCopySuffix;
}

std::optional<QString> FileSourceLocal::keptCopyBeside(const QString& path) {
  const QByteArray pattern = keptCopyTemplate(writeTargetOf(path));
  const qsizetype slash = pattern.lastIndexOf('/');
  const QByteArray form = pattern.mid(slash + 1);
  const qsizetype suffixLength = qsizetype(qstrlen(kKeptCopySuffix));
  const qsizetype randomAt = form.size() - suffixLength - kTempRandomLength;
  const QDir folder(QFile::decodeName(pattern.left(std::max<qsizetype>(slash, 1))));
  std::optional<QString> newest;
  qint64 newestNs = 0;
  const QStringList candidates = folder.entryList(QDir::Files | QDir::Hidden | QDir::System);
  for (const QString& candidate : candidates) {
    const QByteArray name = QFile::encodeName(candidate);
    if (name.size() != form.size() || !name.startsWith(form.left(randomAt)) || !name.endsWith(kKeptCopySuffix)) {
      continue;
    }
    const QByteArray random = name.mid(randomAt, kTempRandomLength);
    if (!std::all_of(random.begin(), random.end(), isLetterOrDigit)) continue;
    struct stat st {};
    const QString full = folder.filePath(candidate);
    if (::lstat(QFile::encodeName(full).constData(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const qint64 ns = qint64(st.st_mtim.tv_sec) * 1000000000 + qint64(st.st_mtim.tv_nsec);
    if (!newest || ns > newestNs) {
      newest = full;
      newestNs = ns;
    }
  }
  return newest;
}

std::optional<QString> FileSourceLocal::keptCopyWords(const QString& path) {
  const std::optional<QString> kept = keptCopyBeside(path);
  if (!kept) return std::nullopt;
  return QStringLiteral("A save of this file was cut short; the database it saved is in ") + quoted(*kept) +
         QLatin1Char('.');
}

LocalFileStamp FileSourceLocal::writeInPlace(const QString& path, QByteArray copy, const QByteArray& bytes,
                                             const ReplaceCheck& beforeReplace) {
  const QByteArray native = QFile::encodeName(path);
  const auto dropCopy = [&copy]() { ::unlink(copy.constData()); };
  // The new copy beside the file holds every byte before the file is
  // touched, under a name that says what it is: should this save be cut
  // short while it writes over the file, the database is there.
  int error = 0;
  if (!holdsExactly(copy, bytes, error)) {
    dropCopy();
    if (error == 0) error = EIO;
    throw FileSystemException(QStringLiteral("Cannot verify the new copy: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, true), error);
  }
  QByteArray kept = keptCopyTemplate(path);
  const int keptFd = ::mkstemps(kept.data(), int(qstrlen(kKeptCopySuffix)));
  if (keptFd < 0 || ::close(keptFd) != 0 || ::rename(copy.constData(), kept.constData()) != 0) {
    error = errno;
    if (keptFd >= 0) ::unlink(kept.constData());
    dropCopy();
    throw FileSystemException(QStringLiteral("Cannot keep the new copy: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, true), error);
  }
  copy = kept;
  syncFolderOf(copy);
  if (beforeReplace) {
    try {
      beforeReplace(path);
    } catch (...) {
      dropCopy();
      throw;
    }
  }
  const int fd = ::open(native.constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    dropCopy();
    if (error == EACCES || error == EPERM) {
      throw FileSystemException(
          QStringLiteral("Cannot open file for writing in place: ") + errnoText(error), path,
          QStringLiteral("This user may write the file ") + quoted(path) +
              QStringLiteral(" but not read it; it belongs to another user, so a save writes over it in place and "
                             "needs both. The file ") +
              quoted(path) + QStringLiteral(" was not changed."),
          error);
    }
    throw FileSystemException(QStringLiteral("Cannot open file for writing: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, false), error);
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    dropCopy();
    throw FileSystemException(QStringLiteral("Cannot write file: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, false), error);
  }
  if (!S_ISREG(st.st_mode)) {
    dropCopy();
    throw FileSystemException::notARegularFile(path, st.st_mode);
  }
  // What the file holds now, to put back should the write fail.
  QByteArray old(qsizetype(st.st_size), Qt::Uninitialized);
  error = readFully(fd, old.data(), old.size(), 0);
  if (error != 0) {
    dropCopy();
    throw FileSystemException(QStringLiteral("Cannot read file: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, false), error);
  }
  error = writeOverAndSync(fd, bytes);
  if (error != 0) {
    const int restored = writeOverAndSync(fd, old);
    if (restored == 0) {
      dropCopy();
      throw FileSystemException(QStringLiteral("Cannot write file: ") + errnoText(error), path,
                                FileSystemException::saveFailureWords(error, path, false), error);
    }
    const QString keptPath = QFile::decodeName(copy);
    logger().severe(QStringLiteral("Writing over the file failed (") + errnoText(error) +
                    QStringLiteral(") and so did putting its old bytes back (") + errnoText(restored) +
                    QStringLiteral("); the saved database is in ") + keptPath);
    throw FileSystemException(
        QStringLiteral("Cannot write file: ") + errnoText(error), path,
        QStringLiteral("The file ") + quoted(path) + QStringLiteral(" could not be written (") + causeText(error) +
            QStringLiteral(") and may now be damaged. The saved database is in ") + quoted(keptPath) +
            QLatin1Char('.'),
        error);
  }
  struct stat written {};
  if (::fstat(fd, &written) != 0) written = st;
  dropCopy();
  logger().info(QStringLiteral("Saved over the file in place, keeping its owner, group and access list: ") + path);
  return stampOf(written);
}

LocalFileStamp FileSourceLocal::writeWholeFileAtomically(const QString& linkPath, const QByteArray& bytes,
                                                         std::optional<QFileDevice::Permissions> permissions,
                                                         const ReplaceCheck& beforeReplace) {
  ignoreFileSizeSignal();
  // A database opened through a symbolic link is saved into the file the link
  // points to: the rename replaces that file, and the link stays a link.
  const QString path = writeTargetOf(linkPath);
  // Copies left by a save that was killed between writing and renaming.
  removeStaleTemporaryFiles(path);
  const QByteArray native = QFile::encodeName(path);
  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat existing {};
  const bool exists = ::stat(native.constData(), &existing) == 0;
  if (permissions) {
    mode = toMode(*permissions);
  } else if (exists) {
    mode = existing.st_mode & 07777;
  }
  QByteArray temp = temporaryFileTemplate(path);
  const int fd = ::mkstemps(temp.data(), int(kTempSuffixLength));
  if (fd < 0) {
    const int error = errno;
    // The new copy is made beside the file: its folder refused.
    throw FileSystemException(QStringLiteral("Cannot open file for writing: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, true), error);
  }
  // Whether the new copy may take the file's place: only with everything
  // that decides who may open the file. Else it is written over in place.
  bool replace = true;
  if (exists && S_ISREG(existing.st_mode)) {
    if (!permissions) {
      // Before the mode, which a change of owner clears of its set-id bits.
      replace = giveIdentityOf(native, existing, fd);
      if (!replace) {
        logger().info(QStringLiteral("A new copy cannot take the owner, group or access list of the file; it is "
                                     "written over in place: ") +
                      path);
      }
    } else if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      // Given permissions: the file keeps its owner and group where this
      // user may give them.
      const uid_t owner = ::geteuid() == 0 ? existing.st_uid : uid_t(-1);
      if (::fchown(fd, owner, existing.st_gid) != 0 && owner != uid_t(-1)) {
        logger().warning(QStringLiteral("Cannot keep the owner of the file: ") + errnoText(errno) +
                         QStringLiteral(", ") + path);
      }
    }
  }
  // A copy that is not to take the file's place (its group may be another)
  // is the saving user's alone.
  int error = ::fchmod(fd, replace ? mode : (S_IRUSR | S_IWUSR)) == 0 ? 0 : errno;
  if (error != 0) {
    ::close(fd);
    ::unlink(temp.constData());
    throw FileSystemException(QStringLiteral("Cannot restrict file permissions: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, false), error);
  }
  error = writeAllAndSync(fd, bytes);
  struct stat written {};
  if (error == 0 && ::fstat(fd, &written) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && !replace) return writeInPlace(path, temp, bytes, beforeReplace);
  if (error == 0 && beforeReplace) {
    // As late as possible: only the rename follows.
    try {
      beforeReplace(path);
    } catch (...) {
      ::unlink(temp.constData());
      throw;
    }
  }
  bool renaming = false;
  if (error == 0) {
    renaming = true;
    if (::rename(temp.constData(), native.constData()) != 0) error = errno;
  }
  if (error != 0) {
    ::unlink(temp.constData());
    // A refused rename is the folder's (or its sticky bit's) refusal.
    throw FileSystemException(QStringLiteral("Cannot write file: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, renaming), error);
  }
  return stampOf(written);
}

bool FileSourceLocal::writeNewFile(const QString& path, const QByteArray& bytes) {
  ignoreFileSizeSignal();
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST) return false;
    throw FileSystemException(QStringLiteral("Cannot create file: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, true), error);
  }
  int error = writeAllAndSync(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(native.constData());
    throw FileSystemException(QStringLiteral("Cannot write file: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, false), error);
  }
  return true;
}

QCoro::Task<void> FileSourceLocal::accessFile(FileCallback callback) const {
  // 1. Mobile document picker.
  if ((ZentrelPlatform::isIOS() || ZentrelPlatform::isAndroid()) && _filePickerIdentifier) {
    const auto info = filePickerInfo();
    const QString identifier = info ? info->identifier : *_filePickerIdentifier;
    auto picker = LocalFilePlatform::documentPicker();
    DocumentPickerAccess::Reader reader = [identifier, &callback](PickerFileInfo current,
                                                                  QString copy) -> QCoro::Task<void> {
      logger().finest(QStringLiteral("Got uri: ") + current.uri.value_or(QStringLiteral("null")));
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
    if (QFileInfo(resolved).absoluteFilePath() != absolutePath()) {
      logger().warning(
          QStringLiteral("Stored secure bookmark resolves to a different file than we originally opened. ") +
          resolved + QStringLiteral(" vs. ") + _file);
    }
    const bool started = co_await bookmarks->startAccessingSecurityScopedResource(resolved);
    logger().fine(QStringLiteral("startAccessingSecurityScopedResource: ") +
                  (started ? QStringLiteral("true") : QStringLiteral("false")));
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
      if (!QFile::rename(inData, candidate)) {
        throw FileSystemException(QStringLiteral("Cannot move file to ") + candidate, inData);
      }
      co_await callback(candidate);
      co_return;
    }
    co_await callback(_file);
    co_return;
  }
  // 4. The stored path.
  co_await callback(_file);
}

namespace {

// The file's bytes and stamp, read and digested off the window's thread (a
// large database takes a noticeable time at both); the digest is the copy's
// too. The read may block for as long as the file system does: it has a
// thread of its own, and a cancelled load lets go at once (the read ends on
// its own, its bytes dropped).
QCoro::Task<FileContent> readCopyOffThread(QString path, CancellationPtr cancellation) {
  // Named, not temporaries of the co_await expression (which the compiler
  // may destroy twice).
  auto job = [path]() {
    LocalFileStamp stamp;
    QByteArray bytes = FileSourceLocal::readWholeFile(path, stamp);
    QByteArray digest = stamp.sha256;
    return FileContent(std::move(bytes), stamp.toMetadata(), FileContentSource::origin, std::move(digest));
  };
  QCoro::Task<FileContent> reading = runBlocking(std::move(job), BlockingWait{std::move(cancellation), nullptr, std::nullopt});
  FileContent copy = co_await std::move(reading);
  co_return copy;
}

}  // namespace

QCoro::AsyncGenerator<FileContent> FileSourceLocal::load() {
  auto keepAlive = weak_from_this().lock();
  std::optional<FileContent> copy;
  const CancellationPtr cancellation = loadCancellation();
  FileCallback read = [&copy, cancellation](QString file) -> QCoro::Task<void> {
    QCoro::Task<FileContent> reading = readCopyOffThread(std::move(file), cancellation);
    copy = co_await std::move(reading);
  };
  co_await accessFile(std::move(read));
  if (copy) {
    co_yield *copy;
  }
}

QCoro::Task<std::optional<FileMetadata>> FileSourceLocal::write(
    QByteArray bytes, std::optional<FileMetadata> previousMetadata) {
  auto keepAlive = weak_from_this().lock();
  if (_filePickerIdentifier) {
    logger().finer(QStringLiteral("Writing into file with file picker."));
    const auto info = filePickerInfo();
    const QString identifier = info ? info->identifier : *_filePickerIdentifier;
    const QString baseName = displayNameFromPath() + QStringLiteral(".kdbx");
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
  // The copy these bytes were derived from; without one (a new place, a copy
  // the picker handed over) nothing is compared.
  const std::optional<LocalFileStamp> expected = LocalFileStamp::fromMetadata(previousMetadata);
  std::optional<LocalFileStamp> written;
  FileCallback writeDirectly = [&bytes, &expected, &written](QString file) -> QCoro::Task<void> {
    // Refused before anything is written, and once more right before the
    // new copy takes the file's place.
    mayReplace(writeTargetOf(file));
    const ReplaceCheck unchanged = [&expected](const QString& path) {
      mayReplace(path);
      if (expected) checkUnchanged(path, *expected);
    };
    LocalFileStamp stamp = writeWholeFileAtomically(file, bytes, std::nullopt, unchanged);
    stamp.sha256 = LocalFileStamp::digest(bytes);
    written = std::move(stamp);
    co_return;
  };
  co_await accessFile(std::move(writeDirectly));
  std::optional<FileMetadata> metadata;
  if (written) metadata = written->toMetadata();
  co_return metadata;
}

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

QCoro::Task<void> FileSourceLocal::createFileInNewTempDirectory(QString baseName, FileCallback callback) {
  QString name = outsideFileName(baseName);
  if (name.size() > 30) {
    name = name.left(30);
  }
  const QString tempDir = co_await PathUtils::instance().getTemporaryDirectory();
  if (tempDir.isEmpty()) {
    // Never fall back to the working directory.
    throw FileSystemException(QStringLiteral("No temporary directory"), tempDir);
  }
  const QString folder = QDir(tempDir).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
  if (!QDir().mkpath(folder)) {
    throw FileSystemException(QStringLiteral("Cannot create directory"), folder);
  }
  std::exception_ptr error;
  try {
    const QString file = QDir(folder).filePath(name);
    co_await callback(file);
  } catch (...) {
    error = std::current_exception();
  }
  if (!QDir(folder).removeRecursively()) {
    logger().warning(QStringLiteral("Error while deleting temp dir."),
                     std::make_exception_ptr(FileSystemException(QStringLiteral("Cannot delete directory"), folder)));
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

}  // namespace zentrel
