#include "app/storage/file_source_local.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUrl>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <botan/hash.h>
#include <qcoro/qcorofuture.h>

#include "app/storage/storage_exception.h"
#include "app/utils/path_utils.h"
#include "base/async.h"
#include "base/logging.h"
#include "base/off_thread.h"
#include "base/zentrel_platform.h"
#include "kdbx/crypto/digest.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_utils.h"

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
  // A name whose bytes are no UTF-8 text reached the program with its
  // undecodable bytes replaced (by the file dialog, the command line), so
  // that no file goes by it: the words say so, not that the file is gone.
  if ((error == ENOENT || error == ENOTDIR) && path.contains(QChar::ReplacementCharacter)) {
    return QStringLiteral("The file ") + quoted(path) +
           QStringLiteral(" cannot be opened by this name: its name (or the name of a folder on its path) holds bytes "
                          "that are not UTF-8 text, shown here as \uFFFD, and this program reaches files by names in "
                          "UTF-8 only. Rename it to a name in UTF-8 text and open it again.");
  }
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

FileSystemException FileSystemException::gone(const QString& path) {
  return FileSystemException(QStringLiteral("File no longer exists"), path,
                             QStringLiteral("The file ") + quoted(path) +
                                 QStringLiteral(" no longer exists: it was moved, renamed or deleted since it was "
                                                "opened. Nothing was written. Save As saves the database, at that "
                                                "path again or elsewhere."),
                             ENOENT);
}

FileSystemException FileSystemException::modesNotKept(const QString& path) {
  return FileSystemException(QStringLiteral("The disk keeps no modes"), path,
                             QStringLiteral("The disk that holds the folder ") + quoted(folderOf(path)) +
                                 QStringLiteral(" cannot keep who may read a file: a new copy there could be read "
                                                "by more people than the file now.") +
                                 QStringLiteral(" The file ") + quoted(path) + QStringLiteral(" was not changed."),
                             EACCES);
}

FileSystemException FileSystemException::notAnswering(const QString& path, Stopped stopped) {
  QString then;
  switch (stopped) {
    case Stopped::save:
      then = QStringLiteral(" The database is not saved: its changes are kept here, and Save As saves them "
                            "elsewhere.");
      break;
    case Stopped::newDatabase:
      then = QStringLiteral(" The new database was not created there.");
      break;
    case Stopped::reading:
      then = QStringLiteral(" The file ") + quoted(path) + QStringLiteral(" cannot be read now.");
      break;
  }
  return FileSystemException(QStringLiteral("The disk does not answer"), path,
                             QStringLiteral("The disk that holds the folder ") + quoted(folderOf(path)) +
                                 QStringLiteral(" does not answer.") + then,
                             ETIMEDOUT);
}

FileSystemException FileSystemException::stillWriting(const QString& path, bool inPlace, const QString& keptCopy,
                                                      std::shared_ptr<UnfinishedSave> unfinished) {
  QString words = QStringLiteral("The disk that holds the folder ") + quoted(folderOf(path)) +
                  QStringLiteral(" stopped answering while ");
  if (inPlace) {
    words += QStringLiteral("the file ") + quoted(path) +
             QStringLiteral(" was being written over. The save is still writing: it ends when the disk answers");
    if (!keptCopy.isEmpty()) {
      words += QStringLiteral(", and until then the database it saves is also in ") + quoted(keptCopy);
    }
    words += QLatin1Char('.');
  } else {
    words += QStringLiteral("the saved copy was taking the place of the file ") + quoted(path) +
             QStringLiteral(". The save is still writing: it ends when the disk answers.");
  }
  words += QStringLiteral(" The changes stay marked as unsaved here, and Save As saves them elsewhere.");
  FileSystemException e(QStringLiteral("The disk stopped answering while the file was being replaced"), path, words,
                        ETIMEDOUT);
  e.unfinished = std::move(unfinished);
  return e;
}

namespace detail {

FileSystemException notAnsweringAfter(const QString& path, std::chrono::milliseconds bound,
                                      FileSystemException::Stopped stopped) {
  logger().severe(QStringLiteral("The disk does not answer; given up after %1 ms: ").arg(qint64(bound.count())) +
                  path);
  // Named by its path alone: nothing more is asked of that disk here.
  return FileSystemException::notAnswering(path, stopped);
}

}  // namespace detail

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

// How much of a file is read (and digested) at a time: between two pieces the
// read looks at its cancellation flag, so that a cancelled open lets go of a
// large file within a piece's time (about 10 ms) instead of reading and
// digesting it to its end (seconds for a file of hundreds of MiB). Large
// enough that the pieces cost nothing next to the copying and the digest.
constexpr qsizetype kReadPiece = qsizetype(1) << 20;

// Reads the whole regular file; `st` is its status taken before the read.
// `hash`, when given, is fed each piece right after it was read (while it is
// still in the processor's cache). A set `cancel` ends the read between two
// pieces with OperationCancelledException.
QByteArray readRegularFile(const QString& path, qint64 maxSize, struct stat& st, Botan::HashFunction* hash,
                           const CancelFlag& cancel) {
  if (isSet(cancel)) throw OperationCancelledException();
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
    if (isSet(cancel)) throw OperationCancelledException();
    if (done == bytes.size()) {
      // The file may have grown since; read on up to the limit.
      if (done > maxSize) {
        throw FileSystemException(path + QStringLiteral(" is too large (more than %1 bytes)").arg(maxSize), path,
                                  tooLarge);
      }
      bytes.resize(std::min<qsizetype>(std::max<qsizetype>(done * 2, 4096), qsizetype(maxSize) + 1));
      if (done == bytes.size()) break;
    }
    const size_t want = size_t(std::min(bytes.size() - done, kReadPiece));
    const ssize_t n = ::read(fd, bytes.data() + done, want);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      throw FileSystemException(QStringLiteral("Cannot read file: ") + errnoText(error), path,
                                FileSystemException::readFailureWords(error, path), error);
    }
    if (n == 0) break;
    if (hash) hash->update(reinterpret_cast<const uint8_t*>(bytes.constData() + done), size_t(n));
    done += n;
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

QByteArray FileSourceLocal::readWholeFile(const QString& path, qint64 maxSize, const CancelFlag& cancel) {
  struct stat st {};
  return readRegularFile(path, maxSize, st, nullptr, cancel);
}

QByteArray FileSourceLocal::readWholeFile(const QString& path, LocalFileStamp& stamp, qint64 maxSize,
                                          const CancelFlag& cancel) {
  struct stat st {};
  const auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  QByteArray bytes = readRegularFile(path, maxSize, st, hash.get(), cancel);
  stamp = stampOf(st);
  const Botan::secure_vector<uint8_t> sum = hash->final();
  stamp.sha256 = QByteArray(reinterpret_cast<const char*>(sum.data()), qsizetype(sum.size())).toHex();
  return bytes;
}

void FileSourceLocal::ignoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

namespace {
FileSourceLocal::SaveProbe& saveProbe();
}  // namespace

void FileSourceLocal::setSaveProbe(SaveProbe probe) { saveProbe() = std::move(probe); }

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

// chmod answers so on a disk that keeps no Unix modes (FAT through FUSE, a
// share whose server decides them): a file just made there cannot be given
// one, whoever asks.
bool keepsNoModes(int error) { return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM; }

// Whether a file of status `now` lets someone read it whom a file of status
// `before` does not.
bool readableByMore(const struct stat& now, const struct stat& before) {
  if (before.st_mode & S_IROTH) return false;
  if (now.st_mode & S_IROTH) return true;
  return (now.st_mode & S_IRGRP) && (!(before.st_mode & S_IRGRP) || now.st_gid != before.st_gid);
}

// Gives the new copy `fd` of the file at `path` its mode; 0 or the errno of
// the refusal. Where the disk keeps no modes the copy stays as the disk made
// it, unless that lets more people read it than the file at `path` (status
// `before`; none for a new file, whose access the disk decides as for every
// file on it): then EACCES.
int giveMode(int fd, mode_t mode, const QString& path, const struct stat* before) {
  if (::fchmod(fd, mode) == 0) return 0;
  const int error = errno;
  if (!keepsNoModes(error)) return error;
  struct stat made {};
  if (::fstat(fd, &made) != 0) return error;
  if (before && readableByMore(made, *before)) {
    logger().warning(QStringLiteral("The disk keeps no modes (%1); its new copy (mode %2) could be read by more "
                                    "people than the file (mode %3), which is not replaced: ")
                         .arg(errnoText(error))
                         .arg(made.st_mode & 07777, 4, 8, QLatin1Char('0'))
                         .arg(before->st_mode & 07777, 4, 8, QLatin1Char('0')) +
                     path);
    return EACCES;
  }
  logger().info(QStringLiteral("The disk keeps no modes (%1); saved with the mode it gives (%2): ")
                    .arg(errnoText(error))
                    .arg(made.st_mode & 07777, 4, 8, QLatin1Char('0')) +
                path);
  return 0;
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
    name.truncate(kdbx::ByteUtils::wholeUtf8Prefix(QByteArrayView(name).first(room)));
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
      // Moved or deleted since it was read: a file the user took away is
      // not made anew without a word.
      logger().warning(QStringLiteral("The file is gone since it was read; it is not written anew: ") + path);
      if (!QFileInfo(folderOf(path)).isDir()) {
        throw FileSystemException(QStringLiteral("Folder no longer exists"), path,
                                  FileSystemException::saveFailureWords(error, path, true), error);
      }
      throw FileSystemException::gone(path);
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
    // tool): nothing to lose. The bytes compared are those of the file
    // `stat` saw: one put in its place meanwhile is a change.
    LocalFileStamp read;
    readWholeFile(path, read);
    if (read.inode == now.inode && read.device == now.device && read.size == now.size &&
        read.sha256 == expected.sha256) {
      return;
    }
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

// --- the access of a kept copy --------------------------------------------

// The access list as the kernel keeps it in "system.posix_acl_access":
// version 2, then entries of tag, permissions and id, sorted by tag and id.
constexpr char kAccessAclName[] = "system.posix_acl_access";
constexpr uint32_t kNoAclId = 0xFFFFFFFFu;
enum AclTag : uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

std::vector<AclEntry> decodeAcl(const QByteArray& bytes) {
  std::vector<AclEntry> acl;
  uint32_t version = 0;
  if (bytes.size() < 4) return acl;
  std::memcpy(&version, bytes.constData(), 4);
  if (version != 2) return acl;
  for (qsizetype at = 4; at + 8 <= bytes.size(); at += 8) {
    AclEntry e{};
    std::memcpy(&e.tag, bytes.constData() + at, 2);
    std::memcpy(&e.perm, bytes.constData() + at + 2, 2);
    std::memcpy(&e.id, bytes.constData() + at + 4, 4);
    acl.push_back(e);
  }
  return acl;
}

QByteArray encodeAcl(std::vector<AclEntry> acl) {
  std::sort(acl.begin(), acl.end(),
            [](const AclEntry& a, const AclEntry& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
  QByteArray out;
  const auto put = [&out](auto value) { out.append(reinterpret_cast<const char*>(&value), sizeof(value)); };
  put(uint32_t(2));
  for (const AclEntry& e : acl) {
    put(e.tag);
    put(e.perm);
    put(e.id);
  }
  return out;
}

// Gives the new copy `fd` of the file `path` (status `file`), which cannot
// take the file's owner, the access of the file: its group where this user
// may give it, and an access list that lets the file's owner, its group and
// everyone its own list names do with the copy what they may do with the
// file, nobody more. Without access lists on the disk, the mode alone, with
// no group bits where the group could not be given. Before any byte is
// written into it. 0 or the errno of a refusal (EACCES: the disk keeps no
// modes and would let more people read the copy than the file).
int giveAccessOfFile(int fd, const QByteArray& path, const struct stat& file, const QString& pathText) {
  struct stat copy {};
  if (::fstat(fd, &copy) != 0) return errno;
  bool groupGiven = copy.st_gid == file.st_gid;
  if (!groupGiven && ::fchown(fd, uid_t(-1), file.st_gid) == 0) groupGiven = true;
  std::vector<AclEntry> fileAcl;
  {
    std::optional<QByteArray> value;
    const auto get = [&](const char* n, void* v, size_t size) { return ::getxattr(path.constData(), n, v, size); };
    if (attributeValue(get, QByteArray(kAccessAclName), value) && value) fileAcl = decodeAcl(*value);
  }
  uint16_t ownerPerm = uint16_t((file.st_mode >> 6) & 7);
  uint16_t groupPerm = uint16_t((file.st_mode >> 3) & 7);
  const uint16_t otherPerm = uint16_t(file.st_mode & 7);
  uint16_t mask = 7;
  std::vector<AclEntry> named;
  for (const AclEntry& e : fileAcl) {
    if (e.tag == kUserObj) ownerPerm = e.perm;
    if (e.tag == kGroupObj) groupPerm = e.perm;
    if (e.tag == kMask) mask = e.perm;
    if (e.tag == kUser || e.tag == kGroup) named.push_back(e);
  }
  // What the entries the mask limits may do in fact.
  groupPerm &= mask;
  for (AclEntry& e : named) e.perm &= mask;
  const auto grant = [&named](uint16_t tag, uint32_t id, uint16_t perm) {
    for (AclEntry& e : named) {
      if (e.tag == tag && e.id == id) {
        e.perm |= perm;
        return;
      }
    }
    named.push_back(AclEntry{tag, perm, id});
  };
  if (copy.st_uid != file.st_uid) grant(kUser, file.st_uid, ownerPerm);
  if (!groupGiven) grant(kGroup, file.st_gid, groupPerm);
  // The copy's owner is named by the owner's entry.
  named.erase(std::remove_if(named.begin(), named.end(),
                             [&](const AclEntry& e) { return e.tag == kUser && e.id == copy.st_uid; }),
              named.end());
  std::vector<AclEntry> acl{{kUserObj, ownerPerm, kNoAclId}, {kGroupObj, groupGiven ? groupPerm : uint16_t(0), kNoAclId},
                            {kOther, otherPerm, kNoAclId}};
  if (!named.empty()) {
    uint16_t needed = groupGiven ? groupPerm : 0;
    for (const AclEntry& e : named) needed |= e.perm;
    acl.push_back(AclEntry{kMask, needed, kNoAclId});
    acl.insert(acl.end(), named.begin(), named.end());
  }
  const QByteArray value = encodeAcl(acl);
  if (::fsetxattr(fd, kAccessAclName, value.constData(), size_t(value.size()), 0) == 0) return 0;
  // No access lists here: the mode alone.
  const mode_t mode = mode_t(ownerPerm) << 6 | (groupGiven ? mode_t(groupPerm) << 3 : 0) | otherPerm;
  return giveMode(fd, mode, pathText, &file);
}

FileSourceLocal::SaveProbe& saveProbe() {
  static FileSourceLocal::SaveProbe probe;
  return probe;
}

void probeStep(FileSourceLocal::SaveStep step, qint64 done = 0) {
  if (saveProbe().step) saveProbe().step(step, done);
}

// --- kept copies: which this program made, which are open here ------------

// The mark a kept copy carries (where the disk keeps extended attributes):
// its inode, size and modification time as this program made it, so that a
// later save, of this run or another, knows it for its own and sees whether
// anyone changed it since.
constexpr char kKeptCopyMark[] = "user.zentrel.keptCopy";

struct MadeCopy {
  QByteArray path;
  quint64 device = 0;
  quint64 inode = 0;
  qint64 size = 0;
  qint64 modifiedNs = 0;
};

qint64 modifiedNsOf(const struct stat& st) { return qint64(st.st_mtim.tv_sec) * 1000000000 + qint64(st.st_mtim.tv_nsec); }

struct KeptCopies {
  std::mutex mutex;
  std::vector<MadeCopy> made;  // by this run
  std::vector<FileSourceLocal::OpenLocalFile> open;
  // The start of the last good save made here of each file (by its path).
  QHash<QByteArray, qint64> lastGoodSaveNs;
};

KeptCopies& keptCopies() {
  static KeptCopies k;
  return k;
}

QByteArray markText(const struct stat& st) {
  return QByteArray::number(quint64(st.st_ino)) + ' ' + QByteArray::number(qint64(st.st_size)) + ' ' +
         QByteArray::number(modifiedNsOf(st));
}

// Marks the copy open as `fd`, written whole, as this program's, and
// remembers it.
void rememberKeptCopy(int fd, const QByteArray& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const QByteArray mark = markText(st);
  // A disk without extended attributes keeps no mark: only this run knows
  // the copy then.
  ::fsetxattr(fd, kKeptCopyMark, mark.constData(), size_t(mark.size()), 0);
  std::lock_guard lock(keptCopies().mutex);
  keptCopies().made.push_back(MadeCopy{path, quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size),
                                       modifiedNsOf(st)});
}

void renamedKeptCopy(const QByteArray& from, const QByteArray& to) {
  std::lock_guard lock(keptCopies().mutex);
  for (MadeCopy& c : keptCopies().made) {
    if (c.path == from) c.path = to;
  }
}

void forgetKeptCopy(const QByteArray& path) {
  std::lock_guard lock(keptCopies().mutex);
  auto& made = keptCopies().made;
  made.erase(std::remove_if(made.begin(), made.end(), [&](const MadeCopy& c) { return c.path == path; }), made.end());
}

// Whether the copy at `path` (status `st`; opened by `dirFd` and `name`) is
// one this program kept and nobody changed since: it carries the mark of
// what it was made as, or this run made it so.
bool isOwnUnchangedCopy(int dirFd, const char* name, const QByteArray& path, const struct stat& st) {
  {
    std::lock_guard lock(keptCopies().mutex);
    for (const MadeCopy& c : keptCopies().made) {
      if (c.path == path && c.device == quint64(st.st_dev) && c.inode == quint64(st.st_ino) &&
          c.size == qint64(st.st_size) && c.modifiedNs == modifiedNsOf(st)) {
        return true;
      }
    }
  }
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char value[96] = {};
  const ssize_t n = ::fgetxattr(fd, kKeptCopyMark, value, sizeof(value) - 1);
  ::close(fd);
  return n > 0 && QByteArray(value, qsizetype(n)) == markText(st);
}

// Whether the file at `path` (status `st`) is the file of a database open
// here.
bool isOpenHere(const QByteArray& path, const struct stat& st) {
  const QString clean = QDir::cleanPath(QFile::decodeName(path));
  std::lock_guard lock(keptCopies().mutex);
  for (const FileSourceLocal::OpenLocalFile& f : keptCopies().open) {
    if (QDir::cleanPath(f.path) == clean) return true;
    if (f.inode != 0 && f.inode == quint64(st.st_ino) && f.device == quint64(st.st_dev)) return true;
  }
  return false;
}

// When the file at `path` came to be (a save by rename makes it anew), in
// nanoseconds since the epoch; 0 where the disk does not tell.
qint64 bornNs(const QByteArray& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.constData(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return 0;
  return qint64(sx.stx_btime.tv_sec) * 1000000000 + qint64(sx.stx_btime.tv_nsec);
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
// the first failure, or 0. `probe`: told after each piece written.
int writeOverAndSync(int fd, QByteArrayView bytes, bool probe = false) {
  qsizetype done = 0;
  const qsizetype piece = probe && saveProbe().pieceSize > 0 ? saveProbe().pieceSize : bytes.size();
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, size_t(std::min(piece, bytes.size() - done)), off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += n;
    if (probe) probeStep(FileSourceLocal::SaveStep::writingOver, done);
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

// Gives the whole copy at `copy` a name of the form `pattern` (six "X" for
// letters or digits) beside it, in one step: the name appears holding every
// byte, never empty. A hard link where the disk has them, else a rename that
// replaces nothing; only where neither is to be had, a name made first and
// the copy renamed over it. 0 and the name in `named`, or errno.
int nameKeptCopy(const QByteArray& copy, const QByteArray& pattern, QByteArray& named) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const qsizetype at = pattern.lastIndexOf(QByteArray(kTempRandomLength, 'X'));
  bool linked = true;
  bool renames = true;
  for (int attempt = 0; attempt < 100; ++attempt) {
    QByteArray name = pattern;
    for (qsizetype i = 0; i < kTempRandomLength; ++i) {
      name[at + i] = kLetters[QRandomGenerator::global()->bounded(int(sizeof(kLetters) - 1))];
    }
    if (linked) {
      if (::link(copy.constData(), name.constData()) == 0) {
        probeStep(FileSourceLocal::SaveStep::copyNamed);
        ::unlink(copy.constData());
        named = name;
        return 0;
      }
      if (errno == EEXIST) continue;
      if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK && errno != EXDEV) {
        return errno;
      }
      linked = false;
    }
    if (renames) {
      if (::renameat2(AT_FDCWD, copy.constData(), AT_FDCWD, name.constData(), RENAME_NOREPLACE) == 0) {
        named = name;
        return 0;
      }
      if (errno == EEXIST) continue;
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
      renames = false;
    }
    QByteArray made = pattern;
    const int fd = ::mkstemps(made.data(), int(qstrlen(kKeptCopySuffix)));
    if (fd < 0) return errno;
    ::close(fd);
    if (::rename(copy.constData(), made.constData()) != 0) {
      const int error = errno;
      ::unlink(made.constData());
      return error;
    }
    named = made;
    return 0;
  }
  return EEXIST;
}

// Removes the copies that saves cut short left beside the file at `path`
// (names of keptCopyTemplate's form, regular files) made before `before`,
// once the file holds a good save: only those this program kept and nobody
// changed since (a user may work in a copy the words named), none that is
// open here, and none is ever emptied. The others stay, in the log.
void removeKeptCopies(const QByteArray& path, const struct timespec& before) {
  const QByteArray pattern = FileSourceLocal::keptCopyTemplate(QFile::decodeName(path));
  const qsizetype slash = pattern.lastIndexOf('/');
  const QByteArray folder = pattern.left(std::max<qsizetype>(slash, 1));
  const QByteArray form = pattern.mid(slash + 1);
  const qsizetype suffixLength = qsizetype(qstrlen(kKeptCopySuffix));
  const qsizetype randomAt = form.size() - suffixLength - kTempRandomLength;
  DIR* dir = ::opendir(folder.constData());
  if (!dir) return;
  struct DirCloser {
    DIR* dir;
    ~DirCloser() { ::closedir(dir); }
  } closer{dir};
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const QByteArrayView name(entry->d_name);
    if (name.size() != form.size() || !name.startsWith(QByteArrayView(form).first(randomAt)) ||
        !name.endsWith(kKeptCopySuffix)) {
      continue;
    }
    const QByteArrayView random = name.sliced(randomAt, kTempRandomLength);
    if (!std::all_of(random.begin(), random.end(), isLetterOrDigit)) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec > before.tv_sec ||
        (st.st_mtim.tv_sec == before.tv_sec && st.st_mtim.tv_nsec >= before.tv_nsec)) {
      continue;  // a save running now keeps it
    }
    const QByteArray fullNative = folder + '/' + name.toByteArray();
    const QString full = QFile::decodeName(fullNative);
    if (isOpenHere(fullNative, st)) {
      logger().info(QStringLiteral("A copy a save cut short left is open here; it stays: ") + full);
      continue;
    }
    if (!isOwnUnchangedCopy(dirFd, entry->d_name, fullNative, st)) {
      logger().info(QStringLiteral("A copy a save cut short left was changed since, or not kept by this program; "
                                   "it stays: ") +
                    full);
      continue;
    }
    if (::unlinkat(dirFd, entry->d_name, 0) == 0) {
      forgetKeptCopy(fullNative);
      logger().info(QStringLiteral("Removed the copy a save cut short left, older than the file saved now: ") + full);
      continue;
    }
    logger().warning(QStringLiteral("Cannot remove the copy a save cut short left, older than the file saved now: ") +
                     full);
  }
}

// Remembers that the file at `path` holds a good save begun at `started`.
void goodSaveOf(const QByteArray& path, const struct timespec& started) {
  std::lock_guard lock(keptCopies().mutex);
  keptCopies().lastGoodSaveNs.insert(path, qint64(started.tv_sec) * 1000000000 + qint64(started.tv_nsec));
}

// Whether the files at `a` (status `aStatus`) and `b` hold the same bytes;
// false where either cannot be read.
bool sameBytes(const QByteArray& a, const QByteArray& b, const struct stat& aStatus) {
  struct stat bStatus {};
  if (::stat(b.constData(), &bStatus) != 0 || bStatus.st_size != aStatus.st_size) return false;
  const int fa = ::open(a.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fa < 0) return false;
  const int fb = ::open(b.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fb < 0) {
    ::close(fa);
    return false;
  }
  constexpr qsizetype kPiece = qsizetype(1) << 20;
  QByteArray pa(kPiece, Qt::Uninitialized);
  QByteArray pb(kPiece, Qt::Uninitialized);
  bool same = true;
  for (qint64 at = 0; same && at < qint64(aStatus.st_size); at += kPiece) {
    const qsizetype n = qsizetype(std::min<qint64>(kPiece, qint64(aStatus.st_size) - at));
    same = readFully(fa, pa.data(), n, off_t(at)) == 0 && readFully(fb, pb.data(), n, off_t(at)) == 0 &&
           std::memcmp(pa.constData(), pb.constData(), size_t(n)) == 0;
  }
  ::close(fa);
  ::close(fb);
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

void FileSourceLocal::setOpenLocalFiles(std::vector<OpenLocalFile> files) {
  std::lock_guard lock(keptCopies().mutex);
  keptCopies().open = std::move(files);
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
  // Copies older than the file's last good save hold nothing newer: older
  // than the file itself (a save by rename makes it anew), or than a good
  // save of it made here.
  const QByteArray target = QFile::encodeName(writeTargetOf(path));
  qint64 lastGoodNs = bornNs(target);
  {
    std::lock_guard lock(keptCopies().mutex);
    lastGoodNs = std::max(lastGoodNs, keptCopies().lastGoodSaveNs.value(target, 0));
  }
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
    // An empty copy holds no database.
    if (::lstat(QFile::encodeName(full).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
    // A save cut short after the file held all its bytes, before its copy
    // went: the file is that database already.
    if (sameBytes(QFile::encodeName(full), QFile::encodeName(writeTargetOf(path)), st)) continue;
    const qint64 ns = qint64(st.st_mtim.tv_sec) * 1000000000 + qint64(st.st_mtim.tv_nsec);
    if (ns < lastGoodNs) continue;
    if (!newest || ns > newestNs) {
      newest = full;
      newestNs = ns;
    }
  }
  return newest;
}

namespace {

QString userName(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid); pw && pw->pw_name) return QString::fromLocal8Bit(pw->pw_name);
  return QStringLiteral("with the number %1").arg(uid);
}

QString groupName(gid_t gid) {
  if (const group* gr = ::getgrgid(gid); gr && gr->gr_name) return QString::fromLocal8Bit(gr->gr_name);
  return QStringLiteral("with the number %1").arg(gid);
}

// Who may read the file of status `st` at `path`: its owner, then the users
// and groups its access list or mode lets read it.
QString readersOf(const QByteArray& path, const struct stat& st) {
  QStringList readers{QStringLiteral("the user ") + userName(st.st_uid)};
  std::vector<AclEntry> acl;
  {
    std::optional<QByteArray> value;
    const auto get = [&](const char* n, void* v, size_t size) { return ::getxattr(path.constData(), n, v, size); };
    if (attributeValue(get, QByteArray(kAccessAclName), value) && value) acl = decodeAcl(*value);
  }
  uint16_t mask = 7;
  for (const AclEntry& e : acl) {
    if (e.tag == kMask) mask = e.perm;
  }
  for (const AclEntry& e : acl) {
    if (!(e.perm & mask & 4)) continue;
    if (e.tag == kUser && e.id != st.st_uid) readers << QStringLiteral("the user ") + userName(e.id);
    if (e.tag == kGroup) readers << QStringLiteral("the group ") + groupName(e.id);
  }
  if (st.st_mode & S_IRGRP) readers << QStringLiteral("the group ") + groupName(st.st_gid);
  if (st.st_mode & S_IROTH) return QStringLiteral("everyone");
  if (readers.size() == 1) return readers.first() + QStringLiteral(" alone");
  const QString last = readers.takeLast();
  return readers.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

}  // namespace

std::optional<QString> FileSourceLocal::keptCopyWords(const QString& path) {
  const std::optional<QString> kept = keptCopyBeside(path);
  if (!kept) return std::nullopt;
  QString words = QStringLiteral("A save of this file was cut short; the database it saved is in ") + quoted(*kept) +
                  QLatin1Char('.');
  const QByteArray native = QFile::encodeName(*kept);
  struct stat st {};
  if (::faccessat(AT_FDCWD, native.constData(), R_OK, AT_EACCESS) != 0 && ::stat(native.constData(), &st) == 0) {
    // Made by another user who could not give it this user's access.
    words += QStringLiteral(" That copy belongs to the user ") + userName(st.st_uid) +
             QStringLiteral(" and may be read by ") + readersOf(native, st) + QLatin1Char('.');
  }
  return words;
}

LocalFileStamp FileSourceLocal::writeInPlace(const QString& path, QByteArray copy, const QByteArray& bytes,
                                             const ReplaceCheck& beforeReplace, const CommitGate& commit) {
  const QByteArray native = QFile::encodeName(path);
  const auto dropCopy = [&copy]() {
    ::unlink(copy.constData());
    forgetKeptCopy(copy);
  };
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
  probeStep(SaveStep::copyWritten);
  QByteArray kept;
  error = nameKeptCopy(copy, keptCopyTemplate(path), kept);
  if (error != 0) {
    dropCopy();
    throw FileSystemException(QStringLiteral("Cannot keep the new copy: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, true), error);
  }
  renamedKeptCopy(copy, kept);
  copy = kept;
  syncFolderOf(copy);
  const auto check = [&]() {
    if (!beforeReplace) return;
    try {
      beforeReplace(path);
    } catch (...) {
      dropCopy();
      throw;
    }
  };
  // The file is opened first and then judged: what the checks see at the
  // path must be the file held open, the one written over (not one another
  // program put in its place meanwhile).
  const int fd = ::open(native.constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    // A file gone, changed or no longer a file is told as such.
    check();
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
  if (beforeReplace) {
    check();
    struct stat there {};
    if (::stat(native.constData(), &there) != 0 || there.st_dev != st.st_dev || there.st_ino != st.st_ino) {
      dropCopy();
      logger().warning(QStringLiteral("Another file took the place of the file while it was checked; it is not "
                                      "written over: ") +
                       path);
      throw StorageConflictException(conflictDetails());
    }
  }
  // What the file holds now, to put back should the write fail.
  QByteArray old(qsizetype(st.st_size), Qt::Uninitialized);
  error = readFully(fd, old.data(), old.size(), 0);
  if (error != 0) {
    dropCopy();
    throw FileSystemException(QStringLiteral("Cannot read file: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, false), error);
  }
  // The last step before the first byte is written over the file.
  if (commit && !commit(true, QFile::decodeName(copy))) {
    dropCopy();
    throw FileSystemException(QStringLiteral("The save was given up before the file was written over"), path);
  }
  error = writeOverAndSync(fd, bytes, true);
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
  probeStep(SaveStep::fileWritten);
  dropCopy();
  logger().info(QStringLiteral("Saved over the file in place, keeping its owner, group and access list: ") + path);
  return stampOf(written);
}

LocalFileStamp FileSourceLocal::writeWholeFileAtomically(const QString& linkPath, const QByteArray& bytes,
                                                         std::optional<QFileDevice::Permissions> permissions,
                                                         const ReplaceCheck& beforeReplace, const CommitGate& commit) {
  ignoreFileSizeSignal();
  // A database opened through a symbolic link is saved into the file the link
  // points to: the rename replaces that file, and the link stays a link.
  const QString path = writeTargetOf(linkPath);
  // Copies left by a save that was killed between writing and renaming.
  removeStaleTemporaryFiles(path);
  // The copies of saves cut short before this one began go once it is done.
  struct timespec started {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &started);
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
  // A copy that is not to take the file's place is kept beside it while the
  // file is written over: it is given the access of the file (whoever may
  // open the file may open the copy, should the save be cut short), as far
  // as this user can give it, and nobody more.
  int error = replace ? giveMode(fd, mode, path, exists ? &existing : nullptr)
                      : giveAccessOfFile(fd, native, existing, path);
  if (error != 0) {
    ::close(fd);
    ::unlink(temp.constData());
    if (error == EACCES) throw FileSystemException::modesNotKept(path);
    throw FileSystemException(QStringLiteral("Cannot restrict file permissions: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, false), error);
  }
  error = writeAllAndSync(fd, bytes);
  struct stat written {};
  if (error == 0 && ::fstat(fd, &written) != 0) error = errno;
  // The copy kept beside the file while it is written over is marked as
  // this program's, as it is now.
  if (error == 0 && !replace) rememberKeptCopy(fd, temp);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0 && !replace) forgetKeptCopy(temp);
  if (error == 0 && !replace) {
    const LocalFileStamp stamp = writeInPlace(path, temp, bytes, beforeReplace, commit);
    goodSaveOf(native, started);
    removeKeptCopies(native, started);
    return stamp;
  }
  if (error == 0 && beforeReplace) {
    // As late as possible: only the rename follows.
    try {
      beforeReplace(path);
    } catch (...) {
      ::unlink(temp.constData());
      throw;
    }
  }
  // The last step before the rename.
  if (error == 0 && commit && !commit(false, QString())) {
    ::unlink(temp.constData());
    throw FileSystemException(QStringLiteral("The save was given up before its copy took the file's place"), path);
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
  goodSaveOf(native, started);
  removeKeptCopies(native, started);
  return stampOf(written);
}

namespace {

// The file this program made at a path: a later removal takes only that file,
// never one another program has put there since.
struct MadeFile {
  dev_t device = 0;
  ino_t inode = 0;
};

void removeIfStillMade(const QByteArray& native, const MadeFile& made) {
  struct stat st {};
  if (::lstat(native.constData(), &st) != 0) return;
  if (st.st_dev != made.device || st.st_ino != made.inode) {
    logger().warning(QStringLiteral("Another file took the place of the one made here; it stays: ") +
                     QFile::decodeName(native));
    return;
  }
  ::unlink(native.constData());
}

bool writeNewFileAt(const QString& path, const QByteArray& bytes, MadeFile* madeOut) {
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST) return false;
    throw FileSystemException(QStringLiteral("Cannot create file: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, true), error);
  }
  MadeFile made;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    made.device = st.st_dev;
    made.inode = st.st_ino;
  }
  int error = writeAllAndSync(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    removeIfStillMade(native, made);
    throw FileSystemException(QStringLiteral("Cannot write file: ") + errnoText(error), path,
                              FileSystemException::saveFailureWords(error, path, false), error);
  }
  if (madeOut) *madeOut = made;
  return true;
}

}  // namespace

bool FileSourceLocal::writeNewFile(const QString& path, const QByteArray& bytes) {
  ignoreFileSizeSignal();
  return writeNewFileAt(path, bytes, nullptr);
}

QCoro::Task<bool> FileSourceLocal::writeNewFileOffThread(QString path, QByteArray bytes,
                                                         FileSystemException::Stopped stopped) {
  // Who came first, the write or the caller giving up on it: a file made
  // after the caller was told that it was not is removed again.
  struct Race {
    enum { running, ended, givenUp };
    std::atomic<int> state{running};
    bool created = false;   // written before `state` leaves running
    std::exception_ptr failure;  // likewise
  };
  auto race = std::make_shared<Race>();
  auto job = [path, bytes, race]() {
    bool created = false;
    MadeFile made;
    try {
      ignoreFileSizeSignal();
      created = writeNewFileAt(path, bytes, &made);
    } catch (...) {
      race->failure = std::current_exception();
      int expected = Race::running;
      race->state.compare_exchange_strong(expected, Race::ended);
      throw;
    }
    race->created = created;
    int expected = Race::running;
    if (!race->state.compare_exchange_strong(expected, Race::ended) && created) {
      logger().warning(QStringLiteral("The disk answered after the new file was given up; removing it again: ") +
                       path);
      removeIfStillMade(QFile::encodeName(path), made);
    }
    return created;
  };
  const std::chrono::milliseconds bound = saveBound(bytes.size());
  // Named, not a temporary of the co_await expression.
  QCoro::Task<bool> writing = runBlocking(std::move(job), BlockingWait{nullptr, nullptr, bound});
  try {
    const bool created = co_await std::move(writing);
    co_return created;
  } catch (const OffThreadDeadlineException&) {
  }
  int expected = Race::running;
  if (race->state.compare_exchange_strong(expected, Race::givenUp)) {
    throw detail::notAnsweringAfter(path, bound, stopped);
  }
  // The write ended right at the bound: its answer holds.
  if (race->failure) std::rethrow_exception(race->failure);
  co_return race->created;
}

void FileSourceLocal::makeFolder(const QString& path) {
  const QString clean = QDir::cleanPath(QDir(path).absolutePath());
  QStringList missing;
  struct stat st {};
  for (QString p = clean; !p.isEmpty() && ::stat(QFile::encodeName(p).constData(), &st) != 0;) {
    missing.prepend(p);
    const QString up = QFileInfo(p).path();
    if (up == p) break;
    p = up;
  }
  for (const QString& folder : std::as_const(missing)) {
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      throw FileSystemException(QStringLiteral("Cannot create directory: ") + errnoText(error), folder,
                                QStringLiteral("The folder ") + quoted(folder) +
                                    QStringLiteral(" cannot be made: ") + causeText(error) + QLatin1Char('.'),
                                error);
    }
  }
  if (::stat(QFile::encodeName(clean).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw FileSystemException(QStringLiteral("Not a directory"), clean,
                              quoted(clean) + QStringLiteral(" is no folder."), ENOTDIR);
  }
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
  //    Looked at off the window's thread, as every call into the file
  //    system of an open or a save.
  if (ZentrelPlatform::isIOS()) {
    auto existing = [file = _file]() { return QFileInfo::exists(file); };
    QCoro::Task<bool> looking = onDisk(_file, 0, FileSystemException::Stopped::reading, std::move(existing));
    if (!co_await std::move(looking)) {
      logger().fine(QStringLiteral("iOS file ") + _file + QStringLiteral(" no longer exists, checking new paths"));
      const QString baseName = QFileInfo(_file).fileName();
      // The folder is made below, off the window's thread, if the file
      // moves into it.
      const QString docDir = co_await PathUtils::instance().getAppDocDirectory(false);
      const QString candidate = QDir(docDir).filePath(baseName);
      const QString dataDir = co_await PathUtils::instance().getAppDataDirectory();
      const QString inData = QDir(dataDir).filePath(baseName);
      // What is there: 0 the candidate, 1 only the file in the data folder, 2 neither.
      auto where = [candidate, inData]() { return QFileInfo::exists(candidate) ? 0 : QFileInfo::exists(inData) ? 1 : 2; };
      QCoro::Task<int> finding = onDisk(candidate, 0, FileSystemException::Stopped::reading, std::move(where));
      const int found = co_await std::move(finding);
      if (found == 0) {
        logger().fine(candidate + QStringLiteral(" exists."));
        co_await callback(candidate);
        co_return;
      }
      logger().fine(QStringLiteral("iOS file ") + _file + QStringLiteral(" no longer exists, checking ") + inData);
      if (found == 1) {
        logger().fine(QStringLiteral("... exists, moving to ") + candidate);
        auto moving = [inData, candidate, docDir]() {
          makeFolder(docDir);
          if (!QFile::rename(inData, candidate)) {
            throw FileSystemException(QStringLiteral("Cannot move file to ") + candidate, inData);
          }
        };
        QCoro::Task<void> moved = onDisk(inData, 0, FileSystemException::Stopped::reading, std::move(moving));
        co_await std::move(moved);
        co_await callback(candidate);
        co_return;
      }
      co_await callback(_file);
      co_return;
    }
  }
  // 4. The stored path.
  co_await callback(_file);
}

namespace {

// The file's bytes and stamp, read and digested off the window's thread (a
// large database takes a noticeable time at both); the digest is the copy's
// too. The read may block for as long as the file system does: it has a
// thread of its own, and a cancelled load lets go at once; the read itself
// stops at the next piece (or, blocked in the file system, when that call
// returns), its bytes dropped.
QCoro::Task<FileContent> readCopyOffThread(QString path, CancellationPtr cancellation) {
  // Named, not temporaries of the co_await expression (which the compiler
  // may destroy twice).
  auto job = [path, cancel = flagOf(cancellation)]() {
    LocalFileStamp stamp;
    QByteArray bytes = FileSourceLocal::readWholeFile(path, stamp, FileSourceLocal::maxDatabaseSize, cancel);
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

struct UnfinishedSave::State {
  enum Phase { preparing, committing, givenUp };

  State(QString path_, std::optional<LocalFileStamp> basedOn_) : path(std::move(path_)), basedOn(std::move(basedOn_)) {}

  const QString path;  // absolute, as the save names the file
  const std::optional<LocalFileStamp> basedOn;
  std::atomic<int> phase{preparing};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool inPlace = false;
  QString keptCopy;
  bool ended = false;
  std::optional<LocalFileStamp> landed;
  std::exception_ptr failure;

  // The writing side, right before it touches the file: false when the
  // wait was given up (it then leaves the file alone).
  bool commit(bool inPlaceNow, const QString& copy) {
    {
      std::lock_guard lock(mutex);
      inPlace = inPlaceNow;
      keptCopy = copy;
    }
    int expected = preparing;
    return phase.compare_exchange_strong(expected, committing);
  }
  // The waiting side at its bound: true when the save will not touch the
  // file any more.
  bool giveUp() {
    int expected = preparing;
    return phase.compare_exchange_strong(expected, givenUp);
  }
  void end(std::optional<LocalFileStamp> stamp, std::exception_ptr error) {
    {
      std::lock_guard lock(mutex);
      ended = true;
      landed = std::move(stamp);
      failure = std::move(error);
    }
    changed.notify_all();
  }
  std::tuple<bool, bool, QString> pending() const {
    std::lock_guard lock(mutex);
    return {ended, inPlace, keptCopy};
  }
  LocalFileStamp landedOrThrow() const {
    std::lock_guard lock(mutex);
    if (failure) std::rethrow_exception(failure);
    return *landed;
  }
  // Waits until it ended, `bound` at most (none: without end); whether it
  // ended.
  bool waitEnded(std::optional<std::chrono::milliseconds> bound) const {
    std::unique_lock lock(mutex);
    if (!bound) {
      changed.wait(lock, [this]() { return ended; });
      return true;
    }
    return changed.wait_for(lock, *bound, [this]() { return ended; });
  }
};

QString UnfinishedSave::path() const { return _state->path; }

bool UnfinishedSave::ended() const { return std::get<0>(_state->pending()); }

QCoro::Task<std::optional<FileMetadata>> UnfinishedSave::outcome() const {
  auto state = _state;
  auto waiting = [state]() -> std::optional<LocalFileStamp> {
    state->waitEnded(std::nullopt);
    std::lock_guard lock(state->mutex);
    return state->landed;
  };
  QCoro::Task<std::optional<LocalFileStamp>> ending = runBlocking(std::move(waiting), BlockingWait{});
  const std::optional<LocalFileStamp> landed = co_await std::move(ending);
  std::optional<FileMetadata> metadata;
  if (landed) metadata = landed->toMetadata();
  co_return metadata;
}

namespace {

// The saves of files whose waits ended while they replaced their file.
struct Unfinished {
  std::mutex mutex;
  std::vector<std::shared_ptr<UnfinishedSave::State>> saves;
};
Unfinished& unfinished() {
  static Unfinished u;
  return u;
}

// The last save of that file (absolute path) whose wait ended while it
// replaced the file (it may have ended since), or none.
std::shared_ptr<UnfinishedSave::State> unfinishedSaveOf(const QString& path) {
  std::lock_guard lock(unfinished().mutex);
  for (const auto& s : unfinished().saves) {
    if (s->path == path) return s;
  }
  return nullptr;
}

// Remembers the save as the last of its file whose wait ended early.
void rememberUnfinished(std::shared_ptr<UnfinishedSave::State> save) {
  std::lock_guard lock(unfinished().mutex);
  auto& saves = unfinished().saves;
  saves.erase(std::remove_if(saves.begin(), saves.end(), [&](const auto& s) { return s->path == save->path; }),
              saves.end());
  saves.push_back(std::move(save));
}

void forgetUnfinished(const std::shared_ptr<UnfinishedSave::State>& save) {
  std::lock_guard lock(unfinished().mutex);
  auto& saves = unfinished().saves;
  saves.erase(std::remove(saves.begin(), saves.end(), save), saves.end());
}

}  // namespace

QCoro::Task<std::optional<LocalFileStamp>> FileSourceLocal::earlierSaveOf(QString file, std::chrono::milliseconds bound,
                                                                          std::optional<LocalFileStamp> basedOn) {
  const std::shared_ptr<UnfinishedSave::State> earlier = unfinishedSaveOf(QFileInfo(file).absoluteFilePath());
  if (!earlier) co_return std::nullopt;
  if (!std::get<0>(earlier->pending())) {
    logger().info(QStringLiteral("An earlier save of the file has not ended; waiting for it: ") + file);
  }
  auto waiting = [earlier, bound]() { return earlier->waitEnded(bound); };
  QCoro::Task<bool> ending = runBlocking(std::move(waiting), BlockingWait{nullptr, nullptr, bound + std::chrono::seconds(1)});
  bool ended = false;
  try {
    ended = co_await std::move(ending);
  } catch (const OffThreadDeadlineException&) {
  }
  if (!ended) {
    logger().severe(QStringLiteral("An earlier save of the file still waits for its disk; this save is given up, "
                                   "nothing is saved: ") +
                    file);
    throw FileSystemException::notAnswering(file);
  }
  // The earlier save is this program's own: a save based on what it was
  // based on is based on what it wrote.
  forgetUnfinished(earlier);
  std::lock_guard lock(earlier->mutex);
  if (earlier->landed && basedOn && earlier->basedOn && *basedOn == *earlier->basedOn) co_return earlier->landed;
  co_return std::nullopt;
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
      // Off the window's thread like every other write of a save (the
      // temporary folder's disk may stop answering too). A copy given up
      // while its disk did not answer is never handed over; should the disk
      // answer later, the write removes its folder itself once it ended
      // (a removal started meanwhile could come before its last file).
      auto givenUp = std::make_shared<std::atomic<bool>>(false);
      auto job = [tempFile, bytes, givenUp]() {
        const ReplaceCheck stillWanted = [givenUp](const QString& path) {
          if (givenUp->load()) {
            throw FileSystemException(QStringLiteral("The save was given up while its disk did not answer"), path);
          }
        };
        try {
          writeWholeFileAtomically(tempFile, bytes, std::nullopt, stillWanted);
        } catch (...) {
          if (!givenUp->load()) throw;
        }
        if (givenUp->load()) QDir(QFileInfo(tempFile).path()).removeRecursively();
      };
      try {
        QCoro::Task<void> writing =
            onDisk(tempFile, bytes.size(), FileSystemException::Stopped::save, std::move(job));
        co_await std::move(writing);
      } catch (const FileSystemException& e) {
        if (e.osError == ETIMEDOUT) givenUp->store(true);
        throw;
      }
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
  std::optional<LocalFileStamp> expected = LocalFileStamp::fromMetadata(previousMetadata);
  std::optional<LocalFileStamp> written;
  FileCallback writeDirectly = [&bytes, &expected, &written](QString file) -> QCoro::Task<void> {
    const std::chrono::milliseconds bound = saveBound(bytes.size());
    // An earlier save of this file whose wait ended while it replaced the
    // file is waited for first (as long as this save may wait): a save
    // that starts before it ended could be replaced by it afterwards.
    QCoro::Task<std::optional<LocalFileStamp>> waitingForEarlier = earlierSaveOf(file, bound, expected);
    if (const std::optional<LocalFileStamp> landed = co_await std::move(waitingForEarlier)) expected = landed;
    // Every call into the file system runs off the window's thread, bounded:
    // a disk that stops answering (a network mount whose server went away)
    // freezes nothing, and the save is given up in words, the database still
    // unsaved, so that it can be saved elsewhere. The last step before the
    // file is touched (its rename, the first byte written over it) looks
    // whether the wait was given up: a save the user was told did not
    // happen never writes later. Once the file is being replaced the save
    // is not given up: the user is told that it is still writing.
    auto race = std::make_shared<UnfinishedSave::State>(QFileInfo(file).absoluteFilePath(), expected);
    auto job = [file, bytes, expected, race]() {
      try {
        // Refused before anything is written, and once more right before the
        // new copy takes the file's place.
        mayReplace(writeTargetOf(file));
        // A file moved or deleted since it was read is told before anything
        // is written (and another program's change found before the work of
        // a new copy).
        if (expected) checkUnchanged(writeTargetOf(file), *expected);
        const ReplaceCheck unchanged = [expected](const QString& path) {
          mayReplace(path);
          if (expected) checkUnchanged(path, *expected);
        };
        const CommitGate commit = [race](bool inPlace, const QString& keptCopy) {
          return race->commit(inPlace, keptCopy);
        };
        LocalFileStamp stamp = writeWholeFileAtomically(file, bytes, std::nullopt, unchanged, commit);
        stamp.sha256 = LocalFileStamp::digest(bytes);
        race->end(stamp, nullptr);
        return stamp;
      } catch (...) {
        race->end(std::nullopt, std::current_exception());
        throw;
      }
    };
    try {
      QCoro::Task<LocalFileStamp> writing = runBlocking(std::move(job), BlockingWait{nullptr, nullptr, bound});
      written = co_await std::move(writing);
      co_return;
    } catch (const OffThreadDeadlineException&) {
    }
    if (race->giveUp()) {
      logger().severe(QStringLiteral("The disk does not answer; the save is given up after %1 ms, nothing is "
                                     "saved: ")
                          .arg(qint64(bound.count())) +
                      file);
      // Named by its path alone: nothing more is asked of that disk here.
      throw FileSystemException::notAnswering(file);
    }
    // The file is being replaced: the save goes on, and a later save of the
    // file waits for it.
    const auto [ended, inPlace, keptCopy] = race->pending();
    if (ended) {
      // It ended right at the bound: its answer holds.
      written = race->landedOrThrow();
      co_return;
    }
    logger().severe(QStringLiteral("The disk stopped answering after %1 ms while the file was being replaced; the "
                                   "save goes on when it answers: ")
                        .arg(qint64(bound.count())) +
                    file);
    rememberUnfinished(race);
    throw FileSystemException::stillWriting(file, inPlace, keptCopy, std::make_shared<UnfinishedSave>(race));
  };
  co_await accessFile(std::move(writeDirectly));
  std::optional<FileMetadata> metadata;
  if (written) metadata = written->toMetadata();
  co_return metadata;
}

namespace {

std::mutex& boundMutex() {
  static std::mutex m;
  return m;
}
std::optional<std::chrono::milliseconds>& fixedSaveBound() {
  static std::optional<std::chrono::milliseconds> bound;
  return bound;
}
std::optional<std::chrono::steady_clock::time_point>& savesEndBy() {
  static std::optional<std::chrono::steady_clock::time_point> at;
  return at;
}

}  // namespace

std::chrono::milliseconds FileSourceLocal::saveBound(qint64 size) {
  std::lock_guard lock(boundMutex());
  // Enough for a large database on a slow disk: 15 s, and one more for each
  // MiB.
  std::chrono::milliseconds bound =
      fixedSaveBound().value_or(std::chrono::seconds(15) + std::chrono::seconds(size >> 20));
  if (savesEndBy()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*savesEndBy() -
                                                                            std::chrono::steady_clock::now());
    bound = std::max(std::chrono::milliseconds(0), std::min(bound, left));
  }
  return bound;
}

void FileSourceLocal::setSaveBound(std::optional<std::chrono::milliseconds> bound) {
  std::lock_guard lock(boundMutex());
  fixedSaveBound() = bound;
}

void FileSourceLocal::endSavesBy(std::optional<std::chrono::steady_clock::time_point> at) {
  std::lock_guard lock(boundMutex());
  savesEndBy() = at;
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
  // The folder is made and removed off the window's thread, as every call
  // into the file system of a save.
  auto making = [folder]() { makeFolder(folder); };
  QCoro::Task<void> made = onDisk(folder, 0, FileSystemException::Stopped::save, std::move(making));
  co_await std::move(made);
  std::exception_ptr error;
  try {
    const QString file = QDir(folder).filePath(name);
    co_await callback(file);
  } catch (...) {
    error = std::current_exception();
  }
  // Removed off the window's thread; a folder that cannot be removed, or
  // whose disk does not answer for a while (the removal then ends on its
  // own), is only logged. After work its disk did not answer, the removal
  // is started without waiting for it: the user has waited long enough.
  bool diskSilent = false;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const FileSystemException& e) {
    diskSilent = e.osError == ETIMEDOUT;
  } catch (...) {
  }
  auto removing = [folder]() {
    if (!QDir(folder).removeRecursively()) {
      throw FileSystemException(QStringLiteral("Cannot delete directory"), folder);
    }
  };
  QCoro::Task<void> removed = [](auto job) -> QCoro::Task<void> {
    try {
      QCoro::Task<void> removing = runBlocking(std::move(job), BlockingWait{nullptr, nullptr, std::chrono::seconds(2)});
      co_await std::move(removing);
    } catch (const std::exception& e) {
      logger().warning(QStringLiteral("Error while deleting temp dir."), e);
    }
  }(std::move(removing));
  if (diskSilent) {
    fireAndForget(std::move(removed));
  } else {
    co_await std::move(removed);
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

}  // namespace zentrel
