// Local files that are not regular files, too large, written under a file-size
// limit or onto a full file system: clear errors at once, the process lives,
// and new files are private to the user.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/storage/file_source_local.h"
#include "sources_test_support.h"

using namespace zentrel;
using namespace zentrel::testing;

namespace {

mode_t fileModeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return st.st_mode & 07777;
}

QString readError(const QString& path, qint64 maxSize = FileSourceLocal::maxDatabaseSize) {
  try {
    FileSourceLocal::readWholeFile(path, maxSize);
    return QStringLiteral("read");
  } catch (const FileSystemException& e) {
    return e.message;
  }
}

}  // namespace

// A FIFO without a writer, a directory and an endless device are refused at
// once (a FIFO would block the reader for good, /dev/zero fill the memory).
TEST(LocalFileHardening, NonRegularFilesAreRefusedAtOnce) {
  QTemporaryDir dir;
  const QString fifo = dir.filePath(QStringLiteral("pipe.kdbx"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  for (const QString& path : {fifo, dir.path(), QStringLiteral("/dev/zero")}) {
    EXPECT_EQ(readError(path), path + QStringLiteral(" is not a regular file"));
    auto source = std::make_shared<FileSourceLocal>(path, QStringLiteral("nr"));
    auto drained = awaitTask(drain(source->content()));
    EXPECT_TRUE(drained.copies.empty());
    ASSERT_TRUE(drained.error);
  }
}

TEST(LocalFileHardening, FilesAboveTheLimitAreRefused) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("big.kdbx"));
  writeFile(path, QByteArray(5000, 'x'));
  EXPECT_EQ(readError(path, 4096), path + QStringLiteral(" is too large (5000 bytes)"));
  EXPECT_EQ(FileSourceLocal::readWholeFile(path, 5000), QByteArray(5000, 'x'));
  EXPECT_EQ(FileSourceLocal::maxDatabaseSize, qint64(2) << 30);
}

TEST(LocalFileHardening, NewFilesAreMode0600AndExistingOnesKeepTheirMode) {
  QTemporaryDir dir;
  const mode_t oldMask = ::umask(022);
  const QString fresh = dir.filePath(QStringLiteral("new.kdbx"));
  FileSourceLocal::writeWholeFileAtomically(fresh, "bytes");
  EXPECT_EQ(fileModeOf(fresh), 0600u);
  const QString created = dir.filePath(QStringLiteral("created.kdbx"));
  EXPECT_TRUE(FileSourceLocal::writeNewFile(created, "bytes"));
  EXPECT_EQ(fileModeOf(created), 0600u);
  EXPECT_FALSE(FileSourceLocal::writeNewFile(created, "other"));
  EXPECT_EQ(readFile(created), "bytes");
  const QString shared = dir.filePath(QStringLiteral("shared.kdbx"));
  writeFile(shared, "old");
  ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0644), 0);
  FileSourceLocal::writeWholeFileAtomically(shared, "new");
  EXPECT_EQ(fileModeOf(shared), 0644u);
  ::umask(oldMask);
}

// Under a file-size limit (the signal left at its default, as a user's
// `ulimit -f` does) a save fails with the system's cause and the process lives.
TEST(LocalFileHardening, FileSizeLimitFailsTheWriteWithoutKillingTheProcess) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("db.kdbx"));
  writeFile(path, "old content");
  std::signal(SIGXFSZ, SIG_DFL);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit limit = old;
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  QString error;
  auto source = std::make_shared<FileSourceLocal>(path, QStringLiteral("fs"));
  try {
    awaitTask(source->contentWrite(QByteArray(1 << 20, 'n')));
  } catch (const FileSystemException& e) {
    error = e.message;
  }
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(error, QStringLiteral("Cannot write file: File too large"));
  EXPECT_EQ(readFile(path), "old content");
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("db.kdbx")});
}

// A full file system names its cause.
TEST(LocalFileHardening, FullFileSystemSaysNoSpaceLeftOnDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  QTemporaryDir dir;
  ASSERT_EQ(::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0, "size=64k"), 0)
      << std::strerror(errno);
  const QString path = dir.filePath(QStringLiteral("db.kdbx"));
  writeFile(path, "old content");
  QString error;
  try {
    FileSourceLocal::writeWholeFileAtomically(path, QByteArray(1 << 20, 'n'));
  } catch (const FileSystemException& e) {
    error = e.message;
  }
  EXPECT_EQ(error, QStringLiteral("Cannot write file: No space left on device"));
  EXPECT_EQ(readFile(path), "old content");
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("db.kdbx")});
  ::umount(QFile::encodeName(dir.path()).constData());
}
