// Saves of a local file while one call into its disk does not answer and
// every other call does (one request stuck on a network mount): by rename
// and in place (a share that lets nobody give a new copy the file's owner),
// with the stall in each step of the save. The wait of the first save ends
// at its bound; a second save follows at once; then the disk answers. The
// file is then either the old one whole or the save the user was told was
// saved (or still writing), never a save told "not saved", and never over a
// save told "saved". A save that went on after its wait ended is this
// program's own: the next save, based on the same copy, is no conflict.

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "app/storage/file_source_local.h"
#include "app/storage/storage_exception.h"
#include "base/async.h"
#include "sources_test_support.h"
#include "stall_fs.h"

using namespace zentrel;
using namespace zentrel::testing;
using zentrel::test::ResumeAtEnd;
using zentrel::test::StallFs;

namespace one_call_stall_test {

struct SaveBound {
  explicit SaveBound(std::chrono::milliseconds bound) { FileSourceLocal::setSaveBound(bound); }
  ~SaveBound() { FileSourceLocal::setSaveBound(std::nullopt); }
};

// How a save ended for the user.
enum class Told { saved, notSaved, stillWriting, other };

struct Ended {
  Told told = Told::other;
  QString words;
  std::optional<FileMetadata> metadata;
  std::shared_ptr<UnfinishedSave> unfinished;
};

Ended save(FileSourceLocal& source, const QByteArray& bytes, std::optional<FileMetadata> base) {
  Ended e;
  try {
    e.metadata = awaitTask(source.write(bytes, std::move(base)));
    e.told = Told::saved;
  } catch (const FileSystemException& x) {
    e.words = x.userText();
    e.unfinished = x.unfinished;
    if (x.unfinished) {
      e.told = Told::stillWriting;
    } else if (x.osError == ETIMEDOUT && e.words.contains(QStringLiteral("The database is not saved"))) {
      e.told = Told::notSaved;
    }
  } catch (const std::exception& x) {
    e.words = QString::fromUtf8(x.what());
  }
  return e;
}

const char* toldText(Told t) {
  switch (t) {
    case Told::saved: return "saved";
    case Told::notSaved: return "not saved";
    case Told::stillWriting: return "still writing";
    default: return "something else";
  }
}

bool isTemporary(const std::string& path) { return path.find(".zentrel-save-") != std::string::npos; }
bool isKeptCopy(const std::string& path) { return path.find(".zentrel-copy-") != std::string::npos; }

// Picks the call to stall.
using Pick = std::function<std::function<bool(const StallFs::CallInfo&)>()>;

// The first call of that kind on the database's file itself.
Pick onTheFile(StallFs::Call call) {
  return [call]() { return [call](const StallFs::CallInfo& c) { return c.call == call && c.path == "/db.kdbx"; }; };
}
// The first call of that kind on the new copy written beside it.
Pick onTheNewCopy(StallFs::Call call) {
  return [call]() {
    return [call](const StallFs::CallInfo& c) { return c.call == call && (isTemporary(c.path) || isKeptCopy(c.path)); };
  };
}
// The rename over the file.
Pick theRename() {
  return []() { return [](const StallFs::CallInfo& c) { return c.call == StallFs::Call::rename && c.to == "/db.kdbx"; }; };
}
// The last stat of the file, right before it is replaced: the first after
// the new copy was synced.
Pick theLastStat() {
  return []() {
    auto synced = std::make_shared<bool>(false);
    return [synced](const StallFs::CallInfo& c) {
      if (c.call == StallFs::Call::fsync && (isTemporary(c.path) || isKeptCopy(c.path))) *synced = true;
      return *synced && c.call == StallFs::Call::getattr && c.path == "/db.kdbx";
    };
  };
}

struct StallCase {
  const char* name;
  bool inPlace;
  Pick pick;
  // What the first save is told at its bound; whether the second one, made
  // while the call still waits, is saved.
  Told first;
  bool secondSaved;
  friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

class OneCallStallTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(OneCallStallTest, TheFileIsTheOldOneOrASaveTheUserWasToldOf) {
  const StallCase& c = GetParam();
  StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  ResumeAtEnd resumeAtEnd{fs};
  SaveBound bound(std::chrono::milliseconds(800));
  const QString backing = fs.backing() + QStringLiteral("/db.kdbx");
  const QByteArray old = QByteArray("the old database, whole: ") + QByteArray(3000, 'o');
  writeFile(backing, old);
  if (c.inPlace) {
    // Another user's file on a share that keeps owners to itself: a new
    // copy cannot take the file's owner, so the file is written over.
    ASSERT_EQ(::chown(QFile::encodeName(backing).constData(), 52311, 52311), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(backing).constData(), 0666), 0);
    fs.refuseOwners(EPERM);
  }
  const QString path = fs.mountPoint() + QStringLiteral("/db.kdbx");
  const FileMetadata base = localFileStamp(path);
  auto source = std::make_shared<FileSourceLocal>(path, QStringLiteral("u1"));
  const QByteArray first = QByteArray("the first save: ") + QByteArray(4000, 'a');
  const QByteArray second = QByteArray("the second save: ") + QByteArray(5000, 'b');

  fs.stallOneCall(c.pick(), 20000);
  const Ended a = save(*source, first, base);
  ASSERT_TRUE(fs.oneCallCame()) << "the save never made the call to stall: " << a.words.toStdString();
  EXPECT_EQ(a.told, c.first) << toldText(a.told) << ": " << a.words.toStdString();
  if (a.told == Told::stillWriting) {
    EXPECT_TRUE(a.words.contains(QStringLiteral(" stopped answering while ")) &&
                a.words.contains(QStringLiteral("The save is still writing: it ends when the disk answers")))
        << a.words.toStdString();
    EXPECT_EQ(a.words.contains(QStringLiteral(".zentrel-copy-")), c.inPlace) << a.words.toStdString();
  }
  // The user saves again (what was not saved is still unsaved) while the one
  // call still waits.
  const Ended b = save(*source, second, base);
  EXPECT_EQ(b.told == Told::saved, c.secondSaved) << toldText(b.told) << ": " << b.words.toStdString();
  if (!c.secondSaved) {
    EXPECT_EQ(b.told, Told::notSaved) << b.words.toStdString();
  }

  // The disk answers: everything it held ends.
  fs.resume();
  ASSERT_TRUE(test::waitUntil([&]() { return fs.waiting() == 0; }, 10000));
  if (a.unfinished) {
    const std::optional<FileMetadata> landed = awaitTask(a.unfinished->outcome());
    EXPECT_TRUE(landed.has_value()) << "the save still writing did not end whole";
  }
  const auto leftovers = [&]() {
    QStringList left;
    for (const QString& name : QDir(fs.backing()).entryList(QDir::Files | QDir::Hidden)) {
      if (name != QStringLiteral("db.kdbx")) left << name;
    }
    return left;
  };
  EXPECT_TRUE(test::waitUntil([&]() { return leftovers().isEmpty(); }, 10000)) << leftovers().join(' ').toStdString();
  EXPECT_FALSE(fs.overstayed());

  const QByteArray now = readFile(backing);
  const QByteArray expected = b.told == Told::saved ? second : a.told == Told::stillWriting ? first : old;
  EXPECT_TRUE(now == expected) << "the file holds " << now.left(20).toStdString() << "… (" << now.size()
                               << " bytes); first save told " << toldText(a.told) << ", second told "
                               << toldText(b.told);
  EXPECT_TRUE(now == old || (now == first && a.told == Told::stillWriting) || (now == second && b.told == Told::saved))
      << "the file holds a save the user was told did not happen";

  // The next save, based on what the user was last told was saved (the
  // first save still writing is this program's own), is no conflict.
  const std::optional<FileMetadata> nextBase = b.told == Told::saved ? b.metadata : std::optional<FileMetadata>(base);
  const QByteArray third = QByteArray("the third save: ") + QByteArray(2000, 'c');
  const Ended t = save(*source, third, nextBase);
  EXPECT_EQ(t.told, Told::saved) << t.words.toStdString();
  EXPECT_EQ(readFile(backing), third);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OneCallStallTest,
    ::testing::Values(
        // By rename.
        StallCase{"RenameOverTheFile", false, theRename(), Told::stillWriting, false},
        StallCase{"LastStatBeforeTheRename", false, theLastStat(), Told::notSaved, true},
        StallCase{"WriteOfTheNewCopy", false, onTheNewCopy(StallFs::Call::write), Told::notSaved, true},
        StallCase{"FsyncOfTheNewCopy", false, onTheNewCopy(StallFs::Call::fsync), Told::notSaved, true},
        // (The kernel holds the folder while a file is made in it: the
        // second save waits for the same folder and is given up too.)
        StallCase{"CreateOfTheNewCopy", false, onTheNewCopy(StallFs::Call::create), Told::notSaved, false},
        StallCase{"FirstStatOfTheFile", false, onTheFile(StallFs::Call::getattr), Told::notSaved, true},
        StallCase{"ModeOfTheNewCopy", false, onTheNewCopy(StallFs::Call::chmod), Told::notSaved, true},
        // In place.
        StallCase{"InPlaceWriteOverTheFile", true, onTheFile(StallFs::Call::write), Told::stillWriting, false},
        StallCase{"InPlaceFsyncOfTheFile", true, onTheFile(StallFs::Call::fsync), Told::stillWriting, false},
        StallCase{"InPlaceLastStatBeforeWritingOver", true, theLastStat(), Told::notSaved, true},
        StallCase{"InPlaceWriteOfTheKeptCopy", true, onTheNewCopy(StallFs::Call::write), Told::notSaved, true},
        StallCase{"InPlaceOpenOfTheFile", true, onTheFile(StallFs::Call::open), Told::notSaved, true},
        // (The kernel holds the file's page while it is read, and the folder
        // while a name is made in it: the second save waits there too.)
        StallCase{"InPlaceReadOfTheOldBytes", true, onTheFile(StallFs::Call::read), Told::notSaved, false},
        StallCase{"InPlaceLinkNamingTheKeptCopy", true, onTheNewCopy(StallFs::Call::link), Told::notSaved, false},
        StallCase{"InPlaceFirstStatOfTheFile", true, onTheFile(StallFs::Call::getattr), Told::notSaved, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace one_call_stall_test

namespace one_call_stall_test {

// A save in place opens the file it writes over and then judges it: another
// program that puts its own file in the place while the save opens the file
// gets a conflict, and its file is never written over.
TEST(OneCallStall, AFilePutInThePlaceWhileASaveInPlaceOpensItIsNeverWrittenOver) {
  StallFs fs;
  ASSERT_TRUE(fs.mounted()) << fs.error().toStdString();
  ResumeAtEnd resumeAtEnd{fs};
  SaveBound bound(std::chrono::milliseconds(10000));
  const QString backing = fs.backing() + QStringLiteral("/db.kdbx");
  writeFile(backing, QByteArray("the old database, whole: ") + QByteArray(3000, 'o'));
  ASSERT_EQ(::chown(QFile::encodeName(backing).constData(), 52311, 52311), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(backing).constData(), 0666), 0);
  fs.refuseOwners(EPERM);
  const QString path = fs.mountPoint() + QStringLiteral("/db.kdbx");
  const FileMetadata base = localFileStamp(path);
  auto source = std::make_shared<FileSourceLocal>(path, QStringLiteral("u1"));

  fs.stallOneCall([](const StallFs::CallInfo& c) { return c.call == StallFs::Call::open && c.path == "/db.kdbx"; });
  auto ended = std::make_shared<std::optional<Ended>>();
  fireAndForget([](std::shared_ptr<FileSourceLocal> s, FileMetadata b,
                   std::shared_ptr<std::optional<Ended>> out) -> QCoro::Task<void> {
    Ended e;
    try {
      e.metadata = co_await s->write(QByteArray("this program's save: ") + QByteArray(4000, 'a'), b);
      e.told = Told::saved;
    } catch (const StorageConflictException&) {
      e.words = QStringLiteral("conflict");
    } catch (const std::exception& x) {
      e.words = QString::fromUtf8(x.what());
    }
    *out = e;
  }(source, base, ended));
  ASSERT_TRUE(fs.waitForStalledCall(10000)) << "the save never opened the file";
  // Another program saves by rename meanwhile.
  const QByteArray theirs = QByteArray("another program's save: ") + QByteArray(3000, 'x');
  writeFile(fs.backing() + QStringLiteral("/theirs.tmp"), theirs);
  ASSERT_EQ(::rename(QFile::encodeName(fs.backing() + QStringLiteral("/theirs.tmp")).constData(),
                     QFile::encodeName(backing).constData()),
            0);
  ASSERT_EQ(::chown(QFile::encodeName(backing).constData(), 52311, 52311), 0);
  fs.resume();
  ASSERT_TRUE(test::waitUntil([&]() { return ended->has_value(); }, 15000));
  EXPECT_EQ((*ended)->told, Told::other);
  EXPECT_EQ((*ended)->words, QStringLiteral("conflict"));
  EXPECT_TRUE(readFile(backing) == theirs) << "the other program's file was written over: "
                                           << readFile(backing).left(30).toStdString();
  EXPECT_EQ(QDir(fs.backing()).entryList(QDir::Files | QDir::Hidden), QStringList{"db.kdbx"});
}

}  // namespace one_call_stall_test
