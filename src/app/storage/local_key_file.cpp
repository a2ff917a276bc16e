#include "app/storage/local_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <QDir>
#include <QFile>

#include <botan/secmem.h>

#include "app/storage/file_source_local.h"
#include "base/off_thread.h"

namespace zentrel {

namespace {

QString systemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

FileSystemException readFailure(const QString& path, int error) {
  return FileSystemException(QStringLiteral("Cannot read key file: ") + systemText(error), path,
                             FileSystemException::readFailureWords(error, path), error);
}

FileSystemException notAKeyFile(const QString& path, mode_t mode) {
  const char* kind = S_ISDIR(mode)    ? "a folder"
                     : S_ISFIFO(mode) ? "a named pipe"
                     : S_ISSOCK(mode) ? "a socket"
                     : (S_ISCHR(mode) || S_ISBLK(mode)) ? "a device"
                                                        : "no regular file";
  return FileSystemException(QStringLiteral("Key file is ") + QString::fromLatin1(kind), path,
                             LocalKeyFile::notAKeyFileWords(path));
}

}  // namespace

QString LocalKeyFile::notAKeyFileWords(const QString& path) {
  return QLatin1Char('"') + QDir::toNativeSeparators(path) +
         QStringLiteral("\" is not a file that can be read as a key file.");
}

kdbx::KeyFileCredentials LocalKeyFile::read(const QString& path, const CancelFlag& cancel) {
  const QByteArray native = QFile::encodeName(path);
  // What the path leads to is looked at before it is opened: opening a named
  // pipe waits for a writer, opening a device may act on it.
  struct stat st {};
  if (::stat(native.constData(), &st) != 0) throw readFailure(path, errno);
  if (!S_ISREG(st.st_mode)) throw notAKeyFile(path, st.st_mode);
  // Without waiting, should something else stand there by now.
  const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw readFailure(path, errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) throw readFailure(path, errno);
  if (!S_ISREG(st.st_mode)) throw notAKeyFile(path, st.st_mode);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  kdbx::KeyFileReader reader;
  // The file's bytes pass through a buffer that is wiped when dropped.
  Botan::secure_vector<uint8_t> piece(static_cast<size_t>(kPieceSize));
  for (;;) {
    if (isSet(cancel)) throw OperationCancelledException();
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      throw readFailure(path, error);
    }
    if (n == 0) break;
    reader.add(QByteArrayView(reinterpret_cast<const char*>(piece.data()), qsizetype(n)));
  }
  if (isSet(cancel)) throw OperationCancelledException();
  return reader.finish();
}

// The read may block for as long as the file system does (a network mount
// whose server stopped): it runs on a thread of its own, and a cancelled wait
// lets go at once.
QCoro::Task<kdbx::KeyFileCredentials> LocalKeyFile::readInBackground(QString path, CancellationPtr cancellation) {
  auto job = [path = std::move(path), cancel = flagOf(cancellation)]() { return LocalKeyFile::read(path, cancel); };
  QCoro::Task<kdbx::KeyFileCredentials> reading =
      runBlocking(std::move(job), BlockingWait{std::move(cancellation), nullptr, std::nullopt});
  kdbx::KeyFileCredentials key = co_await std::move(reading);
  co_return key;
}

}  // namespace zentrel
