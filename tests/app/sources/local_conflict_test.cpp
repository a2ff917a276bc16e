// A save of a local file never writes over what another program wrote since
// the copy it was derived from was read or written here: it fails with a
// storage conflict and leaves the file as the other program left it. A file
// only touched or put back with the same bytes is written (one that is gone
// is told: local_modes_test).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/storage/file_source_local.h"
#include "app/storage/storage_exception.h"
#include "sources_test_support.h"

using namespace zentrel;
using namespace zentrel::testing;

namespace {

const QString kConflictText = QStringLiteral(
    "The file was changed by another program since it was opened here. Reload it to merge both, then save again.");

QStringList entries(const QString& dir) {
  return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// Sets the file's modification time `seconds` from now.
void setModified(const QString& path, int seconds) {
  struct timespec times[2] = {};
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) + seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Overwrites the file's bytes where it is (same inode), as an editor that
// writes in place does, a little later than the copy read here.
void rewriteInPlace(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_EQ(f.write(bytes), bytes.size());
  ASSERT_TRUE(f.resize(bytes.size()));
  f.close();
  setModified(path, 2);
}

// Writes a new file and renames it over the old one (a new inode), as most
// programs save.
void replaceByRename(const QString& path, const QByteArray& bytes) {
  const QString next = path + ".other-program";
  writeFile(next, bytes);
  ASSERT_EQ(std::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()), 0);
}

QString conflictOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const StorageConflictException& e) {
    EXPECT_EQ(e.type, StorageExceptionType::conflict);
    return e.details;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a conflict: " << e.what();
  }
  return QString();
}

}  // namespace

TEST(LocalConflictTest, AChangeByAnotherProgramIsNeverOverwritten) {
  const QByteArray ours = "database as read here";  // 21 bytes
  struct Case {
    const char* name;
    std::function<void(const QString& path)> outside;
    bool conflict;
    QByteArray afterwards;  // the file's bytes after the save
  };
  const QByteArray theirs = "database their change";  // same size, other bytes
  const std::vector<Case> cases = {
      {"nothing changed", [](const QString&) {}, false, "saved here"},
      {"only touched", [](const QString& p) { setModified(p, 2); }, false, "saved here"},
      {"the same bytes put back as a new file", [&](const QString& p) { replaceByRename(p, ours); }, false,
       "saved here"},
      {"rewritten in place, same size", [&](const QString& p) { rewriteInPlace(p, theirs); }, true, theirs},
      {"replaced, same size", [&](const QString& p) { replaceByRename(p, theirs); }, true, theirs},
      {"grown", [&](const QString& p) { rewriteInPlace(p, ours + " and more"); }, true, ours + " and more"},
      {"emptied", [](const QString& p) { rewriteInPlace(p, QByteArray()); }, true, QByteArray()},
  };
  // Once based on the copy read, once on the copy this source wrote last.
  for (const bool afterOwnSave : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (afterOwnSave ? ", after a save here" : ", after the read"));
      QTemporaryDir dir;
      const QString path = dir.filePath("db.kdbx");
      writeFile(path, ours);
      setModified(path, -60);
      auto s = std::make_shared<FileSourceLocal>(path, "c1");
      awaitTask(s->contentPreCache());
      if (afterOwnSave) {
        awaitTask(s->contentWrite(ours));
        EXPECT_EQ(s->lastContent()->metadata(), localFileStamp(path));
      }
      const FileContent before = *s->lastContent();

      c.outside(path);
      if (!c.conflict) {
        const FileContent written = awaitTask(s->contentWrite("saved here"));
        EXPECT_EQ(readFile(path), c.afterwards);
        EXPECT_EQ(written.metadata(), localFileStamp(path));
        EXPECT_EQ(entries(dir.path()), QStringList{"db.kdbx"});
        continue;
      }
      EXPECT_EQ(conflictOf([&] { awaitTask(s->contentWrite("saved here")); }), kConflictText);
      EXPECT_EQ(readFile(path), c.afterwards);
      EXPECT_EQ(*s->lastContent(), before);
      EXPECT_EQ(entries(dir.path()), QStringList{"db.kdbx"}) << "the new bytes are gone";
      // Refused again until the file is read anew; then the save writes.
      EXPECT_EQ(conflictOf([&] { awaitTask(s->contentWrite("saved here")); }), kConflictText);
      awaitTask(s->contentPreCache());
      awaitTask(s->contentWrite("saved after reading"));
      EXPECT_EQ(readFile(path), "saved after reading");
    }
  }
}

TEST(LocalConflictTest, AWriteToANewPlaceComparesNothing) {
  QTemporaryDir dir;
  const QString path = dir.filePath("chosen.kdbx");
  writeFile(path, "a file the user chose to replace");
  // No memory copy, an empty map (a copy handed over by the picker), a
  // metadata map of another kind: nothing to compare with.
  const std::vector<std::optional<FileMetadata>> previous = {std::nullopt, FileMetadata{},
                                                             FileMetadata{{"rev", 3}}};
  for (const auto& metadata : previous) {
    auto s = std::make_shared<FileSourceLocal>(path, "n1");
    awaitTask(s->contentWrite("written", metadata));
    EXPECT_EQ(readFile(path), "written");
    writeFile(path, "a file the user chose to replace");
  }
}

TEST(LocalConflictTest, TheCheckComesRightBeforeTheRename) {
  QTemporaryDir dir;
  const QString path = dir.filePath("db.kdbx");
  writeFile(path, "as read");
  setModified(path, -60);
  LocalFileStamp stamp;
  FileSourceLocal::readWholeFile(path, stamp);
  // The new bytes are in their temporary file, hidden and of the save's own
  // form, when the file is compared; a change found then keeps the file.
  QStringList seen;
  auto check = [&](const QString& p) {
    seen = entries(dir.path());
    replaceByRename(p, "changed meanwhile");
    FileSourceLocal::checkUnchanged(p, stamp);
  };
  EXPECT_THROW(FileSourceLocal::writeWholeFileAtomically(path, "new bytes", std::nullopt, check),
               StorageConflictException);
  ASSERT_EQ(seen.size(), 2) << seen.join(' ').toStdString();
  EXPECT_TRUE(QRegularExpression("^\\.db\\.kdbx\\.zentrel-save-[A-Za-z0-9]{6}\\.tmp$").match(seen[0]).hasMatch())
      << seen[0].toStdString();
  EXPECT_EQ(readFile(path), "changed meanwhile");
  EXPECT_EQ(entries(dir.path()), QStringList{"db.kdbx"});
}

// A database opened through a symbolic link (a link into a synced folder,
// say): the save replaces the file the link points to and the link stays,
// also through a second link; the change check reads that file too.
TEST(LocalConflictTest, ASaveThroughASymbolicLinkKeepsTheLink) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkpath("synced"));
  const QString target = dir.filePath("synced/db.kdbx");
  const QString link = dir.filePath("db.kdbx");
  const QString second = dir.filePath("again.kdbx");
  writeFile(target, "as read");
  setModified(target, -60);
  ASSERT_TRUE(QFile::link("synced/db.kdbx", link));
  ASSERT_TRUE(QFile::link("db.kdbx", second));
  for (const QString& opened : {link, second}) {
    auto s = std::make_shared<FileSourceLocal>(opened, "linked");
    const auto first = awaitTask(s->contentWrite("first save")).metadata();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(second).isSymLink());
    EXPECT_EQ(readFile(target), "first save");
    // The stamp is that of the file written: the next save passes its check.
    const auto next = awaitTask(s->contentWrite("second save", first)).metadata();
    EXPECT_EQ(readFile(target), "second save");
    // Another program's change behind the link is found.
    replaceByRename(target, "changed elsewhere");
    EXPECT_EQ(conflictOf([&]() { awaitTask(s->contentWrite("third save", next)); }), kConflictText);
    EXPECT_EQ(readFile(target), "changed elsewhere");
    EXPECT_EQ(entries(dir.path()), (QStringList{"again.kdbx", "db.kdbx", "synced"}));
    EXPECT_EQ(entries(dir.filePath("synced")), QStringList{"db.kdbx"});
  }
  // A link whose file is gone: the file is made where it points.
  ASSERT_TRUE(QFile::remove(target));
  awaitTask(std::make_shared<FileSourceLocal>(link, "dangling")->contentWrite("made anew"));
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_EQ(readFile(target), "made anew");
}

TEST(LocalConflictTest, AVeryLongFileNameIsSavedAndItsLeftoverFound) {
  QTemporaryDir dir;
  // 250 bytes of UTF-8: the temporary name is cut to stay within 255 bytes,
  // and the cut falls inside a two-byte character, which goes whole.
  const QString name = "a" + QString(121, QChar(0x00E9)) + "xy.kdbx";
  ASSERT_EQ(name.toUtf8().size(), 250);
  const QString path = dir.filePath(name);
  writeFile(path, "old");
  const QByteArray pattern = FileSourceLocal::temporaryFileTemplate(path);
  const QByteArray form = pattern.mid(pattern.lastIndexOf('/') + 1);
  EXPECT_LE(form.size(), 255);
  EXPECT_TRUE(QString::fromUtf8(form).endsWith(".zentrel-save-XXXXXX.tmp"));
  EXPECT_TRUE(QString::fromUtf8(form).toUtf8() == form) << "no character cut in two";

  auto s = std::make_shared<FileSourceLocal>(path, "long");
  awaitTask(s->contentWrite("new"));
  EXPECT_EQ(readFile(path), "new");
  // A leftover of that form, old enough, goes at the next save.
  QByteArray leftover = form;
  leftover.replace("XXXXXX", "Ab12Cd");
  const QString leftoverPath = dir.filePath(QFile::decodeName(leftover));
  writeFile(leftoverPath, "left");
  setModified(leftoverPath, -120);
  awaitTask(s->contentWrite("newer"));
  EXPECT_FALSE(QFileInfo::exists(leftoverPath));
  EXPECT_EQ(entries(dir.path()), QStringList{name});
}
