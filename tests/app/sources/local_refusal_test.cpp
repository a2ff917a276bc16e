// A local file the user may not write is never replaced, and every refusal of
// the file system is told in words that name the file or the folder that
// refused: a read-only file (of this user or another, for root too), a
// folder that refuses the new copy, a folder or a named pipe where the file
// was, a full disk, a missing or unreadable file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/storage/file_source_local.h"
#include "other_user.h"
#include "qt_printers.h"
#include "sources_test_support.h"

using namespace zentrel;
using namespace zentrel::testing;
using zentrel::test::OtherUser;

namespace {

struct Status {
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  ino_t inode = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

Status statusOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return Status{st.st_mode & 07777, st.st_uid, st.st_gid, st.st_ino};
}

void setMode(const QString& path, mode_t mode) {
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

// A folder every user may reach and write (the temporary folder is root's
// alone), holding the database "db.kdbx".
struct SharedFolder {
  QTemporaryDir dir;
  QString file = dir.filePath(QStringLiteral("db.kdbx"));
  SharedFolder() {
    setMode(dir.path(), 0777);
    writeFile(file, "the old database");
  }
  QStringList entries() const { return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); }
};

// The save of a copy read before, as the registry saves: the words of its
// error ("saved" when it succeeded).
QString saveWords(const QString& path, const QByteArray& bytes = "the new database") {
  auto source = std::make_shared<FileSourceLocal>(path, QStringLiteral("refusal"));
  std::optional<FileMetadata> read;
  if (QFileInfo(path).isFile()) read = localFileStamp(path);
  try {
    awaitTask(source->write(bytes, read));
    return QStringLiteral("saved");
  } catch (const FileSystemException& e) {
    return e.userText();
  } catch (const std::exception& e) {
    return QStringLiteral("other: ") + QString::fromUtf8(e.what());
  }
}

QString q(const QString& path) { return QLatin1Char('"') + path + QLatin1Char('"'); }

}  // namespace

// Who saves a 0444 file, and whose it is.
struct ReadOnlyCase {
  const char* name;
  bool asOtherUser;   // the save runs as "nobody", else as the test's own user
  bool fileOfOther;   // the file belongs to the other of the two
};

class ReadOnlyFileTest : public ::testing::TestWithParam<ReadOnlyCase> {};

// A 0444 file is refused with "The file is read-only." and left as it was:
// its bytes, its mode, its owner and its inode (not renamed over), and no
// temporary file stays beside it. Root, who passes every permission check,
// is refused too.
TEST_P(ReadOnlyFileTest, IsNeverReplaced) {
  const ReadOnlyCase c = GetParam();
  if (!OtherUser::available()) GTEST_SKIP() << "the other user needs root";
  SharedFolder folder;
  // The file of the saving user, or of the other one.
  if (c.asOtherUser != c.fileOfOther) OtherUser::give(folder.file);
  setMode(folder.file, 0444);
  const Status before = statusOf(folder.file);
  QString words;
  {
    std::optional<OtherUser> other;
    if (c.asOtherUser) other.emplace();
    words = saveWords(folder.file);
  }
  EXPECT_EQ(words, QStringLiteral("The file is read-only. Nothing was written to ") + q(folder.file) + ".");
  EXPECT_EQ(readFile(folder.file), "the old database");
  EXPECT_EQ(statusOf(folder.file), before);
  EXPECT_EQ(folder.entries(), QStringList{"db.kdbx"});
}

INSTANTIATE_TEST_SUITE_P(Users, ReadOnlyFileTest,
                         ::testing::Values(ReadOnlyCase{"RootOwnFile", false, false},
                                           ReadOnlyCase{"RootFileOfAnother", false, true},
                                           ReadOnlyCase{"UserOwnFile", true, false},
                                           ReadOnlyCase{"UserFileOfAnother", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What may be written is written: a file with a write bit for root, a file
// of one's own for a user; root's save keeps the owner and group of another
// user's file (the new copy takes its place).
TEST(LocalRefusal, WritableFilesAreSavedAndKeepTheirOwner) {
  if (!OtherUser::available()) GTEST_SKIP() << "the other user needs root";
  SharedFolder folder;
  OtherUser::give(folder.file);
  setMode(folder.file, 0640);
  EXPECT_EQ(saveWords(folder.file), QStringLiteral("saved"));
  EXPECT_EQ(readFile(folder.file), "the new database");
  const Status byRoot = statusOf(folder.file);
  EXPECT_EQ(byRoot.owner, OtherUser::uid());
  EXPECT_EQ(byRoot.group, OtherUser::gid());
  EXPECT_EQ(byRoot.mode, 0640u);
  {
    OtherUser other;
    EXPECT_EQ(saveWords(folder.file, "saved by its owner"), QStringLiteral("saved"));
  }
  EXPECT_EQ(readFile(folder.file), "saved by its owner");
  EXPECT_EQ(statusOf(folder.file).owner, OtherUser::uid());
}

// What stands in the way of a save, and the words that name it.
struct RefusalCase {
  const char* name;
  bool asOtherUser;
  // Prepares the folder (given the file's path); the file exists before.
  std::function<void(const QString& file)> prepare;
  // The expected words, given the file's path and its folder.
  std::function<QString(const QString& file, const QString& folder)> words;
  bool fileStays;  // the old bytes are still there afterwards
};

class SaveRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SaveRefusalTest, NamesTheCauseAndWritesNothing) {
  const RefusalCase& c = GetParam();
  if (c.asOtherUser && !OtherUser::available()) GTEST_SKIP() << "the other user needs root";
  SharedFolder folder;
  if (c.asOtherUser) OtherUser::give(folder.file);
  const auto source = std::make_shared<FileSourceLocal>(folder.file, QStringLiteral("refusal"));
  // The copy the save is based on, read before the change below.
  const FileMetadata read = localFileStamp(folder.file);
  c.prepare(folder.file);
  QString words;
  {
    std::optional<OtherUser> other;
    if (c.asOtherUser) other.emplace();
    try {
      awaitTask(source->write("the new database", read));
      words = QStringLiteral("saved");
    } catch (const FileSystemException& e) {
      words = e.userText();
    } catch (const std::exception& e) {
      words = QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
  }
  if (QFileInfo::exists(folder.dir.path())) setMode(folder.dir.path(), 0777);
  EXPECT_EQ(words, c.words(folder.file, folder.dir.path()));
  if (c.fileStays) {
    EXPECT_EQ(readFile(folder.file), "the old database");
  }
  for (const QString& name : folder.entries()) EXPECT_FALSE(name.endsWith(".tmp")) << name.toStdString();
}

const QString kUnchanged = QStringLiteral(" The file %1 was not changed.");

INSTANTIATE_TEST_SUITE_P(
    Causes, SaveRefusalTest,
    ::testing::Values(
        // The folder refuses the new copy; the file itself may be written.
        RefusalCase{"ReadOnlyFolder", true,
                    [](const QString& file) { setMode(QFileInfo(file).absolutePath(), 0555); },
                    [](const QString& file, const QString& folder) {
                      return "The folder " + q(folder) +
                             " does not let this user create or replace files in it (permission denied); a save "
                             "writes the new copy beside the file first." +
                             kUnchanged.arg(q(file));
                    },
                    true},
        RefusalCase{"FolderAtThePath", false,
                    [](const QString& file) {
                      QFile::remove(file);
                      QDir().mkdir(file);
                    },
                    [](const QString& file, const QString&) {
                      return q(file) + " is no longer a regular file: it is now a folder. Nothing was written.";
                    },
                    false},
        RefusalCase{"NamedPipeAtThePath", false,
                    [](const QString& file) {
                      QFile::remove(file);
                      ::mkfifo(QFile::encodeName(file).constData(), 0600);
                    },
                    [](const QString& file, const QString&) {
                      return q(file) +
                             " is no longer a regular file: it is now a named pipe (FIFO). Nothing was written.";
                    },
                    false},
        RefusalCase{"FolderGone", false,
                    [](const QString& file) { QDir(QFileInfo(file).absolutePath()).removeRecursively(); },
                    [](const QString& file, const QString& folder) {
                      return "The folder " + q(folder) + " no longer exists." + kUnchanged.arg(q(file));
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO or a folder at the path with no copy to compare with (a save as
// onto it) is refused in the same words.
TEST(LocalRefusal, SomethingElseThanAFileIsNeverReplacedByASaveAs) {
  QTemporaryDir dir;
  const QString fifo = dir.filePath(QStringLiteral("pipe.kdbx"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  EXPECT_EQ(saveWords(fifo), q(fifo) + " is no longer a regular file: it is now a named pipe (FIFO). Nothing was written.");
  EXPECT_EQ(saveWords(dir.path()), q(dir.path()) + " is no longer a regular file: it is now a folder. Nothing was written.");
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(fifo).constData(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A full disk names the folder whose disk is full.
TEST(LocalRefusal, AFullDiskIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  QTemporaryDir dir;
  ASSERT_EQ(::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0, "size=64k"), 0)
      << std::strerror(errno);
  const QString path = dir.filePath(QStringLiteral("db.kdbx"));
  writeFile(path, "the old database");
  EXPECT_EQ(saveWords(path, QByteArray(1 << 20, 'n')),
            "There is no space left on the disk that holds the folder " + q(dir.path()) + "." + kUnchanged.arg(q(path)));
  EXPECT_EQ(readFile(path), "the old database");
  ::umount(QFile::encodeName(dir.path()).constData());
}

// Opening: a file that is gone, a folder, a file this user may not read, a
// folder this user may not open.
TEST(LocalRefusal, ReadFailuresAreToldInWords) {
  SharedFolder folder;
  const auto readWords = [](const QString& path) {
    try {
      FileSourceLocal::readWholeFile(path);
      return QStringLiteral("read");
    } catch (const FileSystemException& e) {
      return e.userText();
    }
  };
  const QString gone = folder.dir.filePath(QStringLiteral("gone.kdbx"));
  EXPECT_EQ(readWords(gone), "The file " + q(gone) + " does not exist. It may have been moved, renamed or deleted.");
  EXPECT_EQ(readWords(folder.dir.path()), q(folder.dir.path()) + " is a folder, not a database file.");
  if (!OtherUser::available()) return;
  setMode(folder.file, 0600);
  const QString closed = folder.dir.filePath(QStringLiteral("closed"));
  ASSERT_TRUE(QDir().mkdir(closed));
  const QString inside = closed + QStringLiteral("/db.kdbx");
  writeFile(inside, "x");
  setMode(closed, 0700);
  OtherUser other;
  EXPECT_EQ(readWords(folder.file), "This user may not read the file " + q(folder.file) + " (permission denied).");
  EXPECT_EQ(readWords(inside), "This user may not open the folder " + q(closed) +
                                   " (permission denied), so the file in it cannot be read.");
}

// A file whose name holds bytes that are not UTF-8 text reaches the program
// under a name with those bytes replaced: opening it says why it cannot be
// opened by that name, in the file's name and in a folder's, never that the
// file does not exist; a missing file of a name in UTF-8 text is missing.
TEST(LocalRefusal, ANameWithBytesThatAreNotUtf8IsToldWhyItCannotBeOpened) {
  QTemporaryDir dir;
  const QByteArray folder = QFile::encodeName(dir.path());
  const auto readWords = [](const QString& path) {
    try {
      FileSourceLocal::readWholeFile(path);
      return QStringLiteral("read");
    } catch (const FileSystemException& e) {
      return e.userText();
    }
  };
  const QString why = QStringLiteral(
      " cannot be opened by this name: its name (or the name of a folder on its path) holds bytes that are not UTF-8 "
      "text, shown here as \uFFFD, and this program reaches files by names in UTF-8 only. Rename it to a name in "
      "UTF-8 text and open it again.");
  struct Case {
    QByteArray made;    // the bytes of the file made
    QByteArray folder;  // a folder to make first, or none
  };
  for (const Case& c : {Case{"/Caf\xe9.kdbx", {}}, Case{"/\xff\xfe.kdbx", {}},
                        Case{"/Archiv \xe4/db.kdbx", "/Archiv \xe4"}}) {
    if (!c.folder.isEmpty()) {
      ASSERT_EQ(::mkdir((folder + c.folder).constData(), 0700), 0);
    }
    const QByteArray raw = folder + c.made;
    const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << raw.toStdString();
    ASSERT_EQ(::write(fd, "database", 8), 8);
    ::close(fd);
    // As the file dialog or the command line hands the name over.
    const QString path = QFile::decodeName(raw);
    ASSERT_TRUE(path.contains(QChar::ReplacementCharacter));
    EXPECT_EQ(readWords(path), "The file " + q(path) + why) << raw.toStdString();
  }
  const QString plain = dir.filePath(QStringLiteral("Café.kdbx"));
  EXPECT_EQ(readWords(plain), "The file " + q(plain) + " does not exist. It may have been moved, renamed or deleted.");
}
