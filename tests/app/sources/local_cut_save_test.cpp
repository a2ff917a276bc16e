// A save that writes over a shared file in place (the saver cannot give a
// new copy the file's owner) and is killed on its way leaves a copy its
// owner can open, and only the right one is named: killed while writing
// over the file, inside its header, once its copy was named, and at the
// copy's removal. A later good save removes what is left; an empty copy is
// never named. The saves run in a child process as another user (numeric
// ids, no accounts), so the tests need root.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/storage/file_source_local.h"
#include "qt_printers.h"
#include "sources_test_support.h"

using namespace zentrel;
using namespace zentrel::testing;

namespace local_cut_save_test {

constexpr uid_t kAlice = 52311;
constexpr uid_t kBob = 52312;
constexpr gid_t kAliceGroup = 52311;
constexpr gid_t kBobGroup = 52312;
constexpr gid_t kTeam = 52320;

struct Person {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};
const Person kAliceInTeam{kAlice, kAliceGroup, {kAliceGroup, kTeam}};
const Person kBobInTeam{kBob, kBobGroup, {kBobGroup, kTeam}};

// The whole process acts as the person until the guard ends.
class ActingAs {
 public:
  explicit ActingAs(const Person& p) {
    EXPECT_EQ(::setgroups(p.groups.size(), p.groups.data()), 0);
    EXPECT_EQ(::setegid(p.gid), 0);
    EXPECT_EQ(::seteuid(p.uid), 0);
  }
  ~ActingAs() {
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
    const gid_t root = 0;
    EXPECT_EQ(::setgroups(1, &root), 0);
  }
};

QByteArray readAs(const Person& p, const QString& path) {
  ActingAs as(p);
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray("<refused>");
  return f.readAll();
}

std::optional<QString> namedCopyFor(const Person& p, const QString& path) {
  ActingAs as(p);
  return FileSourceLocal::keptCopyWords(path);
}

std::optional<QString> keptCopyFor(const Person& p, const QString& path) {
  ActingAs as(p);
  return FileSourceLocal::keptCopyBeside(path);
}

QStringList entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Bytes as a database has them: the signature, then what differs.
QByteArray database(char fill, qsizetype size) {
  QByteArray bytes = QByteArray::fromHex("03d9a29a67fb4bb5");
  bytes += QByteArray(size - bytes.size(), fill);
  return bytes;
}

// A team folder of Alice's that every member may write, holding Alice's
// team file "db.kdbx" (0660).
struct TeamPlace {
  QTemporaryDir top;
  QString folder = top.filePath(QStringLiteral("team"));
  QString file = folder + QStringLiteral("/db.kdbx");
  QByteArray old = database('o', 3000);
  TeamPlace() {
    EXPECT_EQ(::chmod(QFile::encodeName(top.path()).constData(), 0755), 0);
    EXPECT_TRUE(QDir().mkdir(folder));
    writeFile(file, old);
    for (const QString& p : {folder, file}) {
      EXPECT_EQ(::chown(QFile::encodeName(p).constData(), kAlice, kTeam), 0);
    }
    EXPECT_EQ(::chmod(QFile::encodeName(folder).constData(), 02770), 0);
    EXPECT_EQ(::chmod(QFile::encodeName(file).constData(), 0660), 0);
  }
};

// Saves the bytes over the file as the person in a child process that is
// killed (SIGKILL) at the step (at `done` bytes for the write over the
// file, in pieces of 16 bytes). True when the child died so.
bool saveKilledAt(const Person& p, const QString& file, const QByteArray& bytes, FileSourceLocal::SaveStep step,
                  qint64 done = 0) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(p.groups.size(), p.groups.data()) != 0 || ::setgid(p.gid) != 0 || ::setuid(p.uid) != 0) {
      ::_exit(2);
    }
    FileSourceLocal::setSaveProbe({[step, done](FileSourceLocal::SaveStep at, qint64 written) {
                                     if (at == step && written >= done) ::raise(SIGKILL);
                                   },
                                   16});
    try {
      FileSourceLocal::writeWholeFileAtomically(file, bytes);
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(3);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "saving as two other users needs root"

// File times come from the kernel's coarse clock (a few milliseconds a
// tick), and a save keeps the copies stamped in its own tick: they may be
// those of a save running beside it. A good save that follows a cut one
// within the same tick is no case a user meets; the tests let a tick pass.
void letTheClockTick() { ::usleep(20000); }

struct CutCase {
  const char* name;
  FileSourceLocal::SaveStep step;
  qint64 done;
  bool named;  // whether a copy is to be named afterwards
  friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
};

class CutSaveTest : public ::testing::TestWithParam<CutCase> {};

// Bob saves Alice's team file and is killed at the step. Alice is told of a
// copy only where the file does not hold the save, and she can read the
// copy: it holds Bob's save whole, with the file's group and mode. Her
// next good save removes it; nothing is named afterwards.
TEST_P(CutSaveTest, TheOwnerOpensTheNamedCopyAndALaterSaveRemovesIt) {
  REQUIRE_ROOT();
  const CutCase& c = GetParam();
  TeamPlace place;
  const QByteArray saved = database('n', 4000);
  ASSERT_TRUE(saveKilledAt(kBobInTeam, place.file, saved, c.step, c.done));

  const std::optional<QString> copy = keptCopyFor(kAliceInTeam, place.file);
  if (!c.named) {
    EXPECT_EQ(copy, std::nullopt);
    EXPECT_EQ(namedCopyFor(kAliceInTeam, place.file), std::nullopt);
    EXPECT_EQ(readAs(kAliceInTeam, place.file), saved);
  } else {
    ASSERT_TRUE(copy.has_value());
    EXPECT_NE(readAs(kAliceInTeam, place.file), saved);
    EXPECT_EQ(readAs(kAliceInTeam, *copy), saved);
    EXPECT_EQ(namedCopyFor(kAliceInTeam, place.file),
              std::optional<QString>("A save of this file was cut short; the database it saved is in \"" + *copy +
                                     "\"."));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(*copy).constData(), &st), 0);
    EXPECT_EQ(st.st_gid, kTeam);
    EXPECT_EQ(st.st_mode & 0077, mode_t(0060));
  }

  // Alice saves what she opened (the copy, or the file): a good save.
  letTheClockTick();
  {
    ActingAs alice(kAliceInTeam);
    FileSourceLocal::writeWholeFileAtomically(place.file, database('a', 3500));
  }
  EXPECT_EQ(keptCopyFor(kAliceInTeam, place.file), std::nullopt);
  EXPECT_EQ(namedCopyFor(kBobInTeam, place.file), std::nullopt);
  for (const QString& name : entries(place.folder)) {
    EXPECT_FALSE(name.contains(QStringLiteral("zentrel-copy"))) << name.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, CutSaveTest,
    ::testing::Values(CutCase{"DuringTheWrite", FileSourceLocal::SaveStep::writingOver, 2000, true},
                      // After the 5th 16-byte write, inside the header.
                      CutCase{"InsideTheHeader", FileSourceLocal::SaveStep::writingOver, 80, true},
                      // The copy has its name, its first name is still there.
                      CutCase{"AtTheCopysRename", FileSourceLocal::SaveStep::copyNamed, 0, true},
                      // The file holds the whole save: nothing to name.
                      CutCase{"AtTheCopysRemoval", FileSourceLocal::SaveStep::fileWritten, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two cuts, then a good save by Bob himself: only copies of saves after the
// last good one are ever named, and the good save leaves none.
TEST(CutSave, AGoodSaveRemovesTheCopiesOfEarlierCutSaves) {
  REQUIRE_ROOT();
  TeamPlace place;
  ASSERT_TRUE(saveKilledAt(kBobInTeam, place.file, database('1', 4000), FileSourceLocal::SaveStep::writingOver, 160));
  letTheClockTick();
  const QByteArray second = database('2', 4100);
  ASSERT_TRUE(saveKilledAt(kBobInTeam, place.file, second, FileSourceLocal::SaveStep::writingOver, 160));
  // The newer of the two is named.
  const std::optional<QString> copy = keptCopyFor(kAliceInTeam, place.file);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(readAs(kAliceInTeam, *copy), second);
  letTheClockTick();
  {
    ActingAs bob(kBobInTeam);
    FileSourceLocal::writeWholeFileAtomically(place.file, database('g', 4200));
  }
  EXPECT_EQ(readAs(kAliceInTeam, place.file), database('g', 4200));
  EXPECT_EQ(keptCopyFor(kAliceInTeam, place.file), std::nullopt);
  EXPECT_EQ(entries(place.folder), QStringList{"db.kdbx"});
}

// What becomes of the copy a cut save kept, before the next good save of
// the file.
struct AfterCut {
  const char* name;
  // Done to the copy (at `copy`) as Alice, before her good save.
  void (*change)(const QString& copy);
  // Whether the copy is open here (in a database of this program).
  bool openHere;
  bool removed;  // whether the good save removes it
  friend void PrintTo(const AfterCut& c, std::ostream* os) { *os << c.name; }
};

void leaveAlone(const QString&) {}
// Worked in by another program that writes files over in place.
void writtenOverInPlace(const QString& copy) {
  QFile f(copy);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  f.seek(100);
  f.write("worked in");
}
// Saved by a program that replaces files (a new file renamed over it), with
// the same size.
void replacedByRename(const QString& copy) {
  const QByteArray bytes = readFile(copy);
  const QString temp = copy + QStringLiteral(".new");
  writeFile(temp, QByteArray(bytes).replace(200, 9, "worked in"));
  ASSERT_EQ(::rename(QFile::encodeName(temp).constData(), QFile::encodeName(copy).constData()), 0);
}
// Only its time changed (opened and saved unchanged by a program that
// touches what it saves).
void touched(const QString& copy) { ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(copy).constData(), nullptr, 0), 0); }

class KeptCopyAfterCutTest : public ::testing::TestWithParam<AfterCut> {};

// Bob's save is cut short and keeps its copy; Alice works in the copy (or
// opens it here), then saves the file itself: the copy goes only when it is
// this program's and nobody changed or opened it since; one that stays is
// whole, never emptied.
TEST_P(KeptCopyAfterCutTest, AGoodSaveRemovesOnlyAnUnchangedCopyNotOpenHere) {
  REQUIRE_ROOT();
  const AfterCut& c = GetParam();
  TeamPlace place;
  ASSERT_TRUE(saveKilledAt(kBobInTeam, place.file, database('n', 4000), FileSourceLocal::SaveStep::writingOver, 160));
  const std::optional<QString> copy = keptCopyFor(kAliceInTeam, place.file);
  ASSERT_TRUE(copy.has_value());
  letTheClockTick();
  {
    ActingAs alice(kAliceInTeam);
    c.change(*copy);
  }
  const QByteArray inCopy = readFile(*copy);
  if (c.openHere) {
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(*copy).constData(), &st), 0);
    FileSourceLocal::setOpenLocalFiles({{*copy, quint64(st.st_dev), quint64(st.st_ino)}});
  }
  struct Closed {
    ~Closed() { FileSourceLocal::setOpenLocalFiles({}); }
  } closed;
  letTheClockTick();
  {
    ActingAs alice(kAliceInTeam);
    FileSourceLocal::writeWholeFileAtomically(place.file, database('a', 3500));
  }
  EXPECT_EQ(!QFileInfo::exists(*copy), c.removed) << entries(place.folder).join(' ').toStdString();
  if (!c.removed) {
    EXPECT_EQ(readFile(*copy), inCopy) << "a copy that stays is kept whole";
  }
  // Whatever stays is older than the good save: nothing is named.
  EXPECT_EQ(keptCopyFor(kAliceInTeam, place.file), std::nullopt);
  EXPECT_EQ(namedCopyFor(kBobInTeam, place.file), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, KeptCopyAfterCutTest,
    ::testing::Values(AfterCut{"Unchanged", leaveAlone, false, true},
                      AfterCut{"WrittenOverInPlace", writtenOverInPlace, false, false},
                      AfterCut{"ReplacedByRename", replacedByRename, false, false},
                      AfterCut{"OnlyItsTimeChanged", touched, false, false},
                      AfterCut{"OpenHere", leaveAlone, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A file named like a kept copy that no save of this program made stays
// through a good save; so does one its saver may not remove (a folder with
// the sticky bit), whole.
TEST(CutSave, CopiesNotOursOrNotOursToRemoveStayWhole) {
  REQUIRE_ROOT();
  TeamPlace place;
  const QString foreign = place.folder + QStringLiteral("/db.kdbx.zentrel-copy-F0r31g.kdbx");
  writeFile(foreign, database('f', 900));
  ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), kAlice, kTeam), 0);
  // Bob's cut save in a sticky folder that is not Alice's: she may not
  // remove his copy (she may write it).
  ASSERT_EQ(::chown(QFile::encodeName(place.folder).constData(), 0, kTeam), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(place.folder).constData(), 03770), 0);
  ASSERT_TRUE(saveKilledAt(kBobInTeam, place.file, database('n', 4000), FileSourceLocal::SaveStep::writingOver, 160));
  const std::optional<QString> bobs = keptCopyFor(kAliceInTeam, place.file);
  ASSERT_TRUE(bobs.has_value());
  const QByteArray inBobs = readFile(*bobs);
  letTheClockTick();
  {
    ActingAs alice(kAliceInTeam);
    FileSourceLocal::writeWholeFileAtomically(place.file, database('a', 3500));
  }
  EXPECT_EQ(readFile(foreign), database('f', 900));
  EXPECT_EQ(readFile(*bobs), inBobs) << "a copy that could not be removed was changed";
  EXPECT_EQ(keptCopyFor(kAliceInTeam, place.file), std::nullopt);
}

// The copy named is one newer than the file's last good save, also when an
// older copy (worked in since, so kept) is still beside it; after a good
// save written over in place, the older copies are not named either.
TEST(CutSave, OnlyACopyNewerThanTheLastGoodSaveIsNamed) {
  REQUIRE_ROOT();
  TeamPlace place;
  ASSERT_TRUE(saveKilledAt(kBobInTeam, place.file, database('1', 4000), FileSourceLocal::SaveStep::writingOver, 160));
  const std::optional<QString> older = keptCopyFor(kAliceInTeam, place.file);
  ASSERT_TRUE(older.has_value());
  {
    ActingAs alice(kAliceInTeam);
    writtenOverInPlace(*older);
  }
  letTheClockTick();
  // A good save by Bob: written over in place (he cannot give a new copy
  // Alice's ownership).
  {
    ActingAs bob(kBobInTeam);
    FileSourceLocal::writeWholeFileAtomically(place.file, database('g', 4200));
  }
  ASSERT_TRUE(QFileInfo::exists(*older));
  EXPECT_EQ(keptCopyFor(kAliceInTeam, place.file), std::nullopt);
  // A later cut save: its copy is named, not the older one.
  letTheClockTick();
  const QByteArray second = database('2', 4100);
  ASSERT_TRUE(saveKilledAt(kBobInTeam, place.file, second, FileSourceLocal::SaveStep::writingOver, 160));
  const std::optional<QString> newer = keptCopyFor(kAliceInTeam, place.file);
  ASSERT_TRUE(newer.has_value());
  EXPECT_NE(*newer, *older);
  EXPECT_EQ(readAs(kAliceInTeam, *newer), second);
  // And after a good save by rename (Alice's file, made anew), none.
  letTheClockTick();
  {
    ActingAs alice(kAliceInTeam);
    FileSourceLocal::writeWholeFileAtomically(place.file, database('h', 4300));
  }
  EXPECT_FALSE(QFileInfo::exists(*newer));
  ASSERT_TRUE(QFileInfo::exists(*older));
  EXPECT_EQ(keptCopyFor(kAliceInTeam, place.file), std::nullopt);
}

// An empty copy (left by a save cut short between making a name and
// filling it) is never named; a whole one beside it is.
TEST(CutSave, AnEmptyCopyIsNeverNamed) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("db.kdbx"));
  writeFile(file, database('o', 100).first(50));
  const QString empty = dir.filePath(QStringLiteral("db.kdbx.zentrel-copy-Em9tY1.kdbx"));
  writeFile(empty, QByteArray());
  EXPECT_EQ(FileSourceLocal::keptCopyBeside(file), std::nullopt);
  const QString whole = dir.filePath(QStringLiteral("db.kdbx.zentrel-copy-Wh0le1.kdbx"));
  writeFile(whole, database('o', 100));
  // The empty one is the newer of the two (both newer than the file).
  struct timespec later[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(empty).constData(), later, 0), 0);
  EXPECT_EQ(FileSourceLocal::keptCopyBeside(file), std::optional<QString>(whole));
}

// A copy its reader may not open (a disk without access lists, a copy of an
// older program) says whose it is and who may read it.
TEST(CutSave, ACopyTheReaderMayNotOpenSaysWhoseItIs) {
  REQUIRE_ROOT();
  TeamPlace place;
  writeFile(place.file, database('d', 100).first(40));
  const QString copy = place.folder + QStringLiteral("/db.kdbx.zentrel-copy-B0b0b0.kdbx");
  writeFile(copy, database('n', 100));
  ASSERT_EQ(::chown(QFile::encodeName(copy).constData(), kBob, kBobGroup), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(copy).constData(), 0600), 0);
  EXPECT_EQ(namedCopyFor(kAliceInTeam, place.file),
            std::optional<QString>("A save of this file was cut short; the database it saved is in \"" + copy +
                                   "\". That copy belongs to the user with the number 52312 and may be read by the "
                                   "user with the number 52312 alone."));
  // Bob, who may read it, is told only where it is.
  EXPECT_EQ(namedCopyFor(kBobInTeam, place.file),
            std::optional<QString>("A save of this file was cut short; the database it saved is in \"" + copy +
                                   "\"."));
}

}  // namespace local_cut_save_test
