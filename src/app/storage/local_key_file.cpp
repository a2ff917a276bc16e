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
#include <QtConcurrent/QtConcurrentRun>

#include <botan/secmem.h>
#include <qcoro/qcorofuture.h>

#include "app/storage/file_source_local.h"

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

namespace {

struct KeyFileRead {
  std::optional<kdbx::KeyFileCredentials> key;
  std::exception_ptr error;
};

QCoro::Task<kdbx::KeyFileCredentials> readOnWorker(QString path, CancelFlag cancel) {
  auto job = [path = std::move(path), cancel = std::move(cancel)]() {
    KeyFileRead read;
    try {
      read.key.emplace(LocalKeyFile::read(path, cancel));
    } catch (...) {
      read.error = std::current_exception();
    }
    return read;
  };
  QFuture<KeyFileRead> future = QtConcurrent::run(std::move(job));
  KeyFileRead read = co_await future;
  if (read.error) std::rethrow_exception(read.error);
  kdbx::KeyFileCredentials key = std::move(*read.key);
  co_return key;
}

}  // namespace

QCoro::Task<kdbx::KeyFileCredentials> LocalKeyFile::readInBackground(QString path, CancellationPtr cancellation) {
  QCoro::Task<kdbx::KeyFileCredentials> reading = readOnWorker(std::move(path), flagOf(cancellation));
  auto waiting = unlessCancelled(std::move(reading), cancellation);
  kdbx::KeyFileCredentials key = co_await waiting;
  co_return key;
}

}  // namespace zentrel
