// A database shared with others through its group or its access list (POSIX
// ACL) is saved by any of them without changing who may open it: the owner,
// the group, the mode and every user and group named in the list keep the
// access they had. The saves run as two unprivileged users (numeric ids, no
// accounts needed), so the tests need root; the file is then checked as the
// other user.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/storage/file_source_local.h"
#include "qt_printers.h"
#include "sources_test_support.h"

using namespace zentrel;
using namespace zentrel::testing;

namespace shared_access_test {

// The ids of the people in these tests; nobody on a test machine has them.
constexpr uid_t kAlice = 52301;
constexpr uid_t kBob = 52302;
constexpr gid_t kAliceGroup = 52301;
constexpr gid_t kBobGroup = 52302;
constexpr gid_t kTeam = 52310;

struct User {
  const char* name;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // besides gid
};

const User kAliceInTeam{"alice", kAlice, kAliceGroup, {kTeam}};
const User kAliceAlone{"alice", kAlice, kAliceGroup, {}};
const User kBobInTeam{"bob", kBob, kBobGroup, {kTeam}};
const User kBobAlone{"bob", kBob, kBobGroup, {}};
const User kRoot{"root", 0, 0, {}};
// Named nowhere but where a case says so.
const User kCarol{"carol", 52303, 52303, {}};

// The whole process acts as the user (its effective ids and groups) until
// the guard ends; the real and saved ids stay root's, to switch back.
class ActingAs {
 public:
  explicit ActingAs(const User& user) : _active(user.uid != 0) {
    if (!_active) return;
    std::vector<gid_t> groups{user.gid};
    groups.insert(groups.end(), user.groups.begin(), user.groups.end());
    EXPECT_EQ(::setgroups(groups.size(), groups.data()), 0) << std::strerror(errno);
    EXPECT_EQ(::setegid(user.gid), 0) << std::strerror(errno);
    EXPECT_EQ(::seteuid(user.uid), 0) << std::strerror(errno);
  }
  ~ActingAs() {
    if (!_active) return;
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
    const gid_t root = 0;
    EXPECT_EQ(::setgroups(1, &root), 0);
  }
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

 private:
  bool _active;
};

// --- access lists, as the kernel keeps them in "system.posix_acl_access" ---

enum AclTag : uint16_t { userObj = 0x01, namedUser = 0x02, groupObj = 0x04, namedGroup = 0x08, mask = 0x10, other = 0x20 };
constexpr uint32_t kNoId = 0xFFFFFFFFu;

struct AclEntry {
  uint16_t tag;
  uint16_t perm;  // 4 read, 2 write, 1 execute
  uint32_t id = kNoId;
  friend bool operator==(const AclEntry&, const AclEntry&) = default;
  friend void PrintTo(const AclEntry& e, std::ostream* os) {
    *os << "{tag " << e.tag << ", perm " << e.perm << ", id " << (e.id == kNoId ? -1 : int64_t(e.id)) << "}";
  }
};
using Acl = std::vector<AclEntry>;

const char kAclName[] = "system.posix_acl_access";
const char kDefaultAclName[] = "system.posix_acl_default";

QByteArray encodeAcl(const Acl& acl) {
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

Acl decodeAcl(const QByteArray& bytes) {
  Acl acl;
  for (qsizetype at = 4; at + 8 <= bytes.size(); at += 8) {
    AclEntry e{};
    std::memcpy(&e.tag, bytes.constData() + at, 2);
    std::memcpy(&e.perm, bytes.constData() + at + 2, 2);
    std::memcpy(&e.id, bytes.constData() + at + 4, 4);
    acl.push_back(e);
  }
  return acl;
}

// The file's value of the attribute, or none.
std::optional<QByteArray> attributeOf(const QString& path, const char* name) {
  const QByteArray native = QFile::encodeName(path);
  const ssize_t size = ::getxattr(native.constData(), name, nullptr, 0);
  if (size < 0) return std::nullopt;
  QByteArray value(qsizetype(size), '\0');
  if (::getxattr(native.constData(), name, value.data(), size_t(size)) != size) return std::nullopt;
  return value;
}

Acl aclOf(const QString& path) {
  const std::optional<QByteArray> value = attributeOf(path, kAclName);
  return value ? decodeAcl(*value) : Acl{};
}

void setAttribute(const QString& path, const char* name, const QByteArray& value) {
  ASSERT_EQ(::setxattr(QFile::encodeName(path).constData(), name, value.constData(), size_t(value.size()), 0), 0)
      << name << ": " << std::strerror(errno);
}

// rw for the owner and the named user, nothing for the group and others.
Acl fileAclFor(uid_t named) {
  return {{userObj, 6}, {namedUser, 6, named}, {groupObj, 0}, {mask, 6}, {other, 0}};
}

// --- the files -------------------------------------------------------------

struct Status {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  friend bool operator==(const Status&, const Status&) = default;
  friend void PrintTo(const Status& s, std::ostream* os) {
    *os << s.owner << ":" << s.group << " " << std::oct << s.mode << std::dec;
  }
};

Status statusOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return Status{st.st_uid, st.st_gid, st.st_mode & 07777};
}

void setStatus(const QString& path, const Status& status) {
  const QByteArray native = QFile::encodeName(path);
  ASSERT_EQ(::chown(native.constData(), status.owner, status.group), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(native.constData(), status.mode), 0) << std::strerror(errno);
}

// What the user can do with the file: "rw", "r", "w" or "".
QString accessOf(const User& user, const QString& path) {
  ActingAs as(user);
  const QByteArray native = QFile::encodeName(path);
  QString access;
  if (::faccessat(AT_FDCWD, native.constData(), R_OK, AT_EACCESS) == 0) access += 'r';
  if (::faccessat(AT_FDCWD, native.constData(), W_OK, AT_EACCESS) == 0) access += 'w';
  return access;
}

// The bytes as the user reads them, "<refused>" when the user may not.
QByteArray readAs(const User& user, const QString& path) {
  ActingAs as(user);
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray("<refused>");
  return f.readAll();
}

// A folder below the temporary one that every user may pass through (the
// temporary folder itself may be root's alone), holding "shared" with
// "shared/db.kdbx".
struct Place {
  QTemporaryDir top;
  QString folder = top.filePath(QStringLiteral("shared"));
  QString file = folder + QStringLiteral("/db.kdbx");
  Place() {
    EXPECT_EQ(::chmod(QFile::encodeName(top.path()).constData(), 0755), 0);
    EXPECT_TRUE(QDir().mkdir(folder));
    writeFile(file, "the old database");
  }
  QStringList entries() const {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  }
};

// Whether every folder above the temporary one lets others pass.
bool othersReachTheTemporaryFolder(const QString& path, QString& blocking) {
  for (QDir dir(path); ; ) {
    struct stat st {};
    if (::stat(QFile::encodeName(dir.absolutePath()).constData(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      blocking = dir.absolutePath();
      return false;
    }
    if (dir.isRoot() || !dir.cdUp()) return true;
  }
}

#define REQUIRE_ROOT_AND_REACHABLE_TEMP(place)                                                         \
  do {                                                                                                 \
    if (::geteuid() != 0) GTEST_SKIP() << "saving as two other users needs root";                      \
    QString blocking;                                                                                  \
    if (!othersReachTheTemporaryFolder((place).top.path(), blocking)) {                                \
      GTEST_SKIP() << "other users cannot reach the temporary folder: " << blocking.toStdString();     \
    }                                                                                                  \
  } while (false)

// A save as the source saves, of the copy read before: "saved", or the
// words of its error.
QString saveAs(const User& user, const QString& path, const QByteArray& bytes) {
  const FileMetadata read = localFileStamp(path);
  ActingAs as(user);
  auto source = std::make_shared<FileSourceLocal>(path, QStringLiteral("shared"));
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

// --- shared files saved by each of their users ------------------------------

struct SharedCase {
  const char* name;
  Status folder;
  std::optional<Acl> folderAcl;         // the folder's access list
  std::optional<Acl> folderDefaultAcl;  // what new files in it are given
  Status file;
  std::optional<Acl> fileAcl;
  User saver;
  // Who else must keep the access they had, and what that is.
  User other;
  const char* otherAccess;
  friend void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }
};

class SharedFileSaveTest : public ::testing::TestWithParam<SharedCase> {};

// The save succeeds; afterwards the file has the new bytes, the same owner,
// group, mode and access list, the other user still reads the new bytes and
// no copy is left beside it.
TEST_P(SharedFileSaveTest, KeepsWhoMayOpenTheFile) {
  const SharedCase& c = GetParam();
  Place place;
  REQUIRE_ROOT_AND_REACHABLE_TEMP(place);
  setStatus(place.folder, c.folder);
  if (c.folderAcl) setAttribute(place.folder, kAclName, encodeAcl(*c.folderAcl));
  if (c.folderDefaultAcl) setAttribute(place.folder, kDefaultAclName, encodeAcl(*c.folderDefaultAcl));
  setStatus(place.file, c.file);
  if (c.fileAcl) setAttribute(place.file, kAclName, encodeAcl(*c.fileAcl));
  setAttribute(place.file, "user.origin", "kept");
  // Attributes only the superuser sees and sets.
  if (c.saver.uid == 0) setAttribute(place.file, "trusted.origin", "kept too");
  const Status before = statusOf(place.file);
  const Acl aclBefore = aclOf(place.file);
  const QString otherBefore = accessOf(c.other, place.file);
  ASSERT_EQ(otherBefore, QString::fromLatin1(c.otherAccess));
  const QString saverBefore = accessOf(c.saver, place.file);
  const QString carolBefore = accessOf(kCarol, place.file);

  EXPECT_EQ(saveAs(c.saver, place.file, "the new database"), QStringLiteral("saved"));

  EXPECT_EQ(readFile(place.file), "the new database");
  EXPECT_EQ(statusOf(place.file), before);
  EXPECT_EQ(aclOf(place.file), aclBefore);
  EXPECT_EQ(attributeOf(place.file, "user.origin"), std::optional<QByteArray>("kept"));
  if (c.saver.uid == 0) {
    EXPECT_EQ(attributeOf(place.file, "trusted.origin"), std::optional<QByteArray>("kept too"));
  }
  EXPECT_EQ(accessOf(c.other, place.file), otherBefore);
  EXPECT_EQ(accessOf(c.saver, place.file), saverBefore);
  EXPECT_EQ(accessOf(kCarol, place.file), carolBefore);
  if (otherBefore.contains('r')) {
    EXPECT_EQ(readAs(c.other, place.file), "the new database");
  }
  EXPECT_EQ(place.entries(), QStringList{"db.kdbx"});
  // And saved once more by the other one, where the other one may write it.
  if (otherBefore == QLatin1String("rw")) {
    EXPECT_EQ(saveAs(c.other, place.file, "saved back"), QStringLiteral("saved"));
    EXPECT_EQ(readAs(c.saver, place.file), "saved back");
    EXPECT_EQ(statusOf(place.file), before);
    EXPECT_EQ(aclOf(place.file), aclBefore);
    EXPECT_EQ(place.entries(), QStringList{"db.kdbx"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shares, SharedFileSaveTest,
    ::testing::Values(
        // A team folder (new files take its group) and a team file: saved by
        // the member who does not own it, then by its owner.
        SharedCase{"GroupFileSavedByAMember", {kAlice, kTeam, 02770}, {}, {}, {kAlice, kTeam, 0660}, {},
                   kBobInTeam, kAliceInTeam, "rw"},
        // Alice's own file, shared with Bob by its access list (and the
        // folder's): Bob saves it, then Alice.
        SharedCase{"AclFileSavedByTheNamedUser",
                   {kAlice, kAliceGroup, 0770},
                   Acl{{userObj, 7}, {namedUser, 7, kBob}, {groupObj, 7}, {mask, 7}, {other, 0}},
                   {},
                   {kAlice, kAliceGroup, 0660},
                   fileAclFor(kBob),
                   kBobAlone,
                   kAliceAlone,
                   "rw"},
        // Alice saves a file whose group she is not in (given to it by
        // someone else): the group keeps its read access.
        SharedCase{"OwnerOutsideTheFilesGroup", {kAlice, kAliceGroup, 0755}, {}, {}, {kAlice, kTeam, 0640}, {},
                   kAliceAlone, kBobInTeam, "r"},
        // A folder with the sticky bit, as /tmp: only a file's owner may
        // replace it there.
        SharedCase{"GroupFileInAStickyFolder", {0, 0, 01777}, {}, {}, {kAlice, kTeam, 0660}, {}, kBobInTeam,
                   kAliceInTeam, "rw"},
        // A folder whose default list would give every new file to Carol:
        // the file saved keeps its own access, which leaves her out.
        SharedCase{"FolderDefaultAclIsNotTaken",
                   {kAlice, kAliceGroup, 0755},
                   {},
                   Acl{{userObj, 7}, {namedUser, 6, kCarol.uid}, {groupObj, 5}, {mask, 7}, {other, 5}},
                   {kAlice, kTeam, 0640},
                   {},
                   kAliceInTeam,
                   kBobInTeam,
                   "r"},
        // The superuser saves Alice's shared file.
        SharedCase{"AclFileSavedByRoot",
                   {kAlice, kAliceGroup, 0770},
                   Acl{{userObj, 7}, {namedUser, 7, kBob}, {groupObj, 7}, {mask, 7}, {other, 0}},
                   {},
                   {kAlice, kAliceGroup, 0660},
                   fileAclFor(kBob),
                   kRoot,
                   kBobAlone,
                   "rw"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bob may write Alice's file (its list names him) but not create files in
// its folder: the save is refused in words and the file is left as it was.
TEST(SharedFileSave, AFolderThatRefusesNewFilesIsToldAndTheFileStays) {
  Place place;
  REQUIRE_ROOT_AND_REACHABLE_TEMP(place);
  setStatus(place.folder, {kAlice, kAliceGroup, 0755});
  setStatus(place.file, {kAlice, kAliceGroup, 0660});
  setAttribute(place.file, kAclName, encodeAcl(fileAclFor(kBob)));
  ASSERT_EQ(accessOf(kBobAlone, place.file), QStringLiteral("rw"));
  EXPECT_EQ(saveAs(kBobAlone, place.file, "the new database"),
            "The folder " + q(place.folder) +
                " does not let this user create or replace files in it (permission denied); a save writes the new "
                "copy beside the file first. The file " +
                q(place.file) + " was not changed.");
  EXPECT_EQ(readFile(place.file), "the old database");
  EXPECT_EQ(aclOf(place.file), fileAclFor(kBob));
  EXPECT_EQ(place.entries(), QStringList{"db.kdbx"});
}

// A write over the file that fails half-way (here at a file-size limit met
// after the new copy was made) puts the old bytes back: the file holds the
// old database, whole, and nothing is left beside it.
TEST(SharedFileSave, AWriteOverTheFileThatFailsPutsTheOldBytesBack) {
  Place place;
  REQUIRE_ROOT_AND_REACHABLE_TEMP(place);
  setStatus(place.folder, {kAlice, kTeam, 02770});
  setStatus(place.file, {kAlice, kTeam, 0660});
  const QByteArray bigger(1 << 20, 'n');
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  bool limited = false;
  QString words;
  {
    ActingAs bob(kBobInTeam);
    // Right before the file is written: the copy beside it is complete.
    const FileSourceLocal::ReplaceCheck limit = [&](const QString&) {
      rlimit small = old;
      small.rlim_cur = 64 << 10;
      limited = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    };
    try {
      FileSourceLocal::writeWholeFileAtomically(place.file, bigger, std::nullopt, limit);
      words = QStringLiteral("saved");
    } catch (const FileSystemException& e) {
      words = e.userText();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
  }
  ASSERT_TRUE(limited);
  EXPECT_EQ(words, "The database is larger than this system lets a file grow. The file " + q(place.file) +
                       " was not changed.");
  const QByteArray now = readFile(place.file);
  EXPECT_TRUE(now == "the old database") << now.size() << " bytes: " << now.left(40).toStdString();
  EXPECT_EQ(statusOf(place.file), (Status{kAlice, kTeam, 0660}));
  EXPECT_EQ(place.entries(), QStringList{"db.kdbx"});
}

// The copy a save in place keeps beside the file meanwhile is named after
// the file, in sight, is never taken for an interrupted save's leftover, and
// is found again when the file cannot be read.
TEST(SharedFileSave, TheKeptCopyIsNamedAfterTheFileAndNeverRemovedAsALeftover) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("db.kdbx"));
  const QByteArray pattern = FileSourceLocal::keptCopyTemplate(file);
  EXPECT_EQ(pattern, QFile::encodeName(dir.path()) + "/db.kdbx.zentrel-copy-XXXXXX.kdbx");
  const QString kept = dir.filePath(QStringLiteral("db.kdbx.zentrel-copy-a1B2c3.kdbx"));
  writeFile(kept, "the saved database");
  struct timespec times[2] = {};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(kept).constData(), times, 0), 0);  // long ago
  EXPECT_EQ(FileSourceLocal::removeStaleTemporaryFiles(file), 0);
  EXPECT_TRUE(QFileInfo::exists(kept));
  // Found beside the file (the newest of them), and told in words; other
  // names are no such copy.
  writeFile(dir.filePath(QStringLiteral("db.kdbx.zentrel-copy-a1B2c.kdbx")), "x");
  writeFile(dir.filePath(QStringLiteral("other.kdbx.zentrel-copy-a1B2c3.kdbx")), "x");
  EXPECT_EQ(FileSourceLocal::keptCopyBeside(file), std::optional<QString>(kept));
  const QString newer = dir.filePath(QStringLiteral("db.kdbx.zentrel-copy-zzzzzz.kdbx"));
  writeFile(newer, "saved later");
  EXPECT_EQ(FileSourceLocal::keptCopyBeside(file), std::optional<QString>(newer));
  EXPECT_EQ(FileSourceLocal::keptCopyWords(file),
            std::optional<QString>("A save of this file was cut short; the database it saved is in " + q(newer) + "."));
  EXPECT_EQ(FileSourceLocal::keptCopyBeside(dir.filePath(QStringLiteral("other.kdbx"))),
            std::optional<QString>(dir.filePath(QStringLiteral("other.kdbx.zentrel-copy-a1B2c3.kdbx"))));
  EXPECT_EQ(FileSourceLocal::keptCopyBeside(dir.filePath(QStringLiteral("db"))), std::nullopt);
  EXPECT_EQ(FileSourceLocal::keptCopyWords(dir.filePath(QStringLiteral("none.kdbx"))), std::nullopt);
  // A very long name is cut as the temporary copy's is.
  const QString longName = dir.filePath(QString(300, QLatin1Char('n')) + QStringLiteral(".kdbx"));
  EXPECT_LE(QFileInfo(QFile::decodeName(FileSourceLocal::keptCopyTemplate(longName))).fileName().size(), 255);
}

}  // namespace shared_access_test
