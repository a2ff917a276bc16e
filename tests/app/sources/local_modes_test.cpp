// Disks that keep no Unix modes (FAT through FUSE, shares whose server
// decides them) answer chmod with ENOSYS, EPERM or EOPNOTSUPP: a database
// there is saved without modes, unless that would let more people read it
// than before. A file moved or deleted while it is open is not made anew
// without a word. The superuser's save keeps the file's trusted attributes.
// The disk is a FUSE file system of the test's own (root and /dev/fuse).

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/storage/file_source_local.h"
#include "qt_printers.h"
#include "sources_test_support.h"
#include "stall_fs.h"

using namespace zentrel;
using namespace zentrel::testing;

namespace local_modes_test {

QString q(const QString& path) { return QLatin1Char('"') + path + QLatin1Char('"'); }

mode_t modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return st.st_mode & 07777;
}

QStringList entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// A save as the source saves, of the copy read before: "saved", or the words
// of its error.
QString save(const QString& path, const QByteArray& bytes, std::optional<FileMetadata> read) {
  auto source = std::make_shared<FileSourceLocal>(path, QStringLiteral("modes"));
  try {
    awaitTask(source->write(bytes, read));
    return QStringLiteral("saved");
  } catch (const FileSystemException& e) {
    return e.userText();
  } catch (const std::exception& e) {
    return QStringLiteral("other: ") + QString::fromUtf8(e.what());
  }
}

#define REQUIRE_MOUNT(fs) ASSERT_TRUE((fs).mounted()) << (fs).error().toStdString()

class NoModesTest : public ::testing::TestWithParam<int> {};

// The file is saved, replaced as on any disk; a new one (Save As there) is
// made too; nothing is left beside them.
TEST_P(NoModesTest, ADiskThatRefusesChmodIsSavedTo) {
  test::StallFs fs;
  REQUIRE_MOUNT(fs);
  const QString path = fs.mountPoint() + QStringLiteral("/db.kdbx");
  writeFile(path, "the old database");
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
  fs.refuseModes(GetParam());
  const FileMetadata read = localFileStamp(path);

  EXPECT_EQ(save(path, "the new database", read), QStringLiteral("saved"));
  EXPECT_EQ(readFile(path), "the new database");
  EXPECT_EQ(modeOf(path), mode_t(0644));
  // Saved again on the copy just written.
  auto source = std::make_shared<FileSourceLocal>(path, QStringLiteral("again"));
  awaitTask(source->contentPreCache());
  awaitTask(source->contentWrite("saved once more"));
  EXPECT_EQ(readFile(path), "saved once more");

  const QString made = fs.mountPoint() + QStringLiteral("/made.kdbx");
  EXPECT_EQ(save(made, "saved as", std::nullopt), QStringLiteral("saved"));
  EXPECT_EQ(readFile(made), "saved as");
  EXPECT_EQ(entries(fs.mountPoint()), (QStringList{"db.kdbx", "made.kdbx"}));
}

INSTANTIATE_TEST_SUITE_P(Refusals, NoModesTest, ::testing::Values(ENOSYS, EPERM, EOPNOTSUPP),
                         [](const auto& info) {
                           return std::string(info.param == ENOSYS ? "ENOSYS"
                                              : info.param == EPERM ? "EPERM"
                                                                    : "EOPNOTSUPP");
                         });

// A file only its owner may read, on a disk that gives every new file 0644:
// the new copy would be readable by everyone, so the save is refused in
// words and the file stays as it was.
TEST(NoModes, ASaveThatWouldLetMorePeopleReadIsRefused) {
  test::StallFs fs;
  REQUIRE_MOUNT(fs);
  const QString path = fs.mountPoint() + QStringLiteral("/db.kdbx");
  writeFile(path, "the old database");
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
  const FileMetadata read = localFileStamp(path);
  fs.refuseModes(ENOSYS);

  EXPECT_EQ(save(path, "the new database", read),
            "The disk that holds the folder " + q(fs.mountPoint()) +
                " cannot keep who may read a file: a new copy there could be read by more people than the file "
                "now. The file " +
                q(path) + " was not changed.");
  EXPECT_EQ(readFile(path), "the old database");
  EXPECT_EQ(modeOf(path), mode_t(0600));
  EXPECT_EQ(entries(fs.mountPoint()), QStringList{"db.kdbx"});
}

// Moved or deleted since it was read: told in words, nothing written at the
// old path; a save to the path chosen anew (Save As) writes it.
TEST(GoneFile, AFileMovedOrDeletedWhileOpenIsToldBeforeAnythingIsWritten) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "deleted");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db.kdbx"));
    writeFile(path, "the database");
    auto source = std::make_shared<FileSourceLocal>(path, QStringLiteral("gone"));
    awaitTask(source->contentPreCache());
    const FileContent before = *source->lastContent();
    if (moved) {
      ASSERT_TRUE(QFile::rename(path, dir.filePath(QStringLiteral("elsewhere.kdbx"))));
    } else {
      ASSERT_TRUE(QFile::remove(path));
    }
    QString words;
    try {
      awaitTask(source->contentWrite("the edited database"));
      words = QStringLiteral("saved");
    } catch (const FileSystemException& e) {
      words = e.userText();
    }
    EXPECT_EQ(words, "The file " + q(path) +
                         " no longer exists: it was moved, renamed or deleted since it was opened. Nothing was "
                         "written. Save As saves the database, at that path again or elsewhere.");
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(*source->lastContent(), before);
    EXPECT_EQ(entries(dir.path()), moved ? QStringList{"elsewhere.kdbx"} : QStringList{});
    // Save As to the same path: a new source, nothing to compare with.
    auto chosen = std::make_shared<FileSourceLocal>(path, QStringLiteral("chosen"));
    awaitTask(chosen->contentWrite("the edited database"));
    EXPECT_EQ(readFile(path), "the edited database");
  }
}

// The superuser saves a file with trusted attributes (which only it can see
// and set) beside user ones: all of them stay on the file.
TEST(RootSave, KeepsTheTrustedAttributes) {
  if (::geteuid() != 0) GTEST_SKIP() << "trusted attributes are the superuser's";
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("db.kdbx"));
  writeFile(path, "the old database");
  const QByteArray native = QFile::encodeName(path);
  ASSERT_EQ(::setxattr(native.constData(), "trusted.zentrel-test", "kept", 4, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::setxattr(native.constData(), "user.zentrel-test", "also", 4, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::chown(native.constData(), 52301, 52301), 0);
  EXPECT_EQ(save(path, "the new database", localFileStamp(path)), QStringLiteral("saved"));
  EXPECT_EQ(readFile(path), "the new database");
  char value[16] = {};
  EXPECT_EQ(::getxattr(native.constData(), "trusted.zentrel-test", value, sizeof(value)), 4) << std::strerror(errno);
  EXPECT_STREQ(value, "kept");
  std::memset(value, 0, sizeof(value));
  EXPECT_EQ(::getxattr(native.constData(), "user.zentrel-test", value, sizeof(value)), 4);
  EXPECT_STREQ(value, "also");
  struct stat st {};
  ASSERT_EQ(::stat(native.constData(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_t(52301));
}

}  // namespace local_modes_test
