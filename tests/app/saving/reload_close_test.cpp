// Reloading with merge, closing, locking, the entry lookup and new entries.

#include <gtest/gtest.h>

#include <QFileInfo>

#include "../registry/registry_test_support.h"
#include "app/utils/path_utils.h"
#include "kdbx/internal/kdbx_envelope.h"

using namespace zentrel;
using namespace zentrel::registrytest;

namespace {

// Reload tests drain the registry's status stream into one value that holds the statuses and the
// error, so a test can check how far a reload came before it failed. Most of them start from a
// cloud database with one unsaved edit and check that the edit's mark outlives whatever the reload
// does. The close tests compare closing for good with locking, by the disposed databases, the
// quick unlock entry and the temporary files. The lookup tests check which open database an entry
// is found in or created in.
struct Reloaded {
  std::vector<ReloadStatus> statuses;
  std::exception_ptr error;
};

// Reads a reload stream to its end, or stops after `max` statuses.
QCoro::Task<Reloaded> drainReload(QCoro::AsyncGenerator<ReloadStatus> gen, int max = -1) {
  Reloaded out;
  // Catching inside the coroutine keeps the statuses read so far. A reload that fails while
  // decrypting gives {downloading, decrypting} together with the error, where a thrown exception
  // would lose the list.
  try {
    for (auto it = co_await gen.begin(); it != gen.end(); co_await ++it) {
      out.statuses.push_back(*it);
      // Checked after the status is stored, so a max of 1 returns exactly one status; the default
      // of -1 reads to the end. After the break the generator is destroyed where it is suspended,
      // as when a listener goes away.
      if (max >= 0 && static_cast<int>(out.statuses.size()) >= max) break;
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

Reloaded reload(Fixture& fx, const KdbxOpenedFile& record, int max = -1) {
  // Blocks until the stream is drained. A failed reload does not throw here, so callers have to
  // look at the error themselves.
  return zentrel::test::wait(drainReload(fx.bloc->reload(record), max));
}

bool contains(const kdbx::KdbxDirtySet& set, const std::shared_ptr<kdbx::KdbxNode>& node) {
  // Compares pointers, not contents: the very object that was edited must still be marked, and an
  // equal copy would not count.
  return std::find(set.begin(), set.end(), node) != set.end();
}

// A cloud database opened from its remote copy, with one local edit.
struct EditedCloudDatabase {
  // Declared before the source and the record because members are initialised in this order and
  // the record's initialiser reads both. Tests also derive the changed remote copies from these
  // bytes.
  QByteArray original;
  std::shared_ptr<FileSourceCloudStorage> source;
  KdbxOpenedFile record;
  // A copy of the marks taken right after the edit, so later changes to the database's own set do
  // not alter what the tests compare with.
  kdbx::KdbxDirtySet edits;

  explicit EditedCloudDatabase(Fixture& fx)
      : original(fx.newDatabase("Cloud")), source(fx.cloudFile(AppDataBloc::createUuid())), record([&] {
          // The remote copy must be in place before the opening, which downloads it.
          fx.provider->remote = original;
          return fx.open(source);
        }()) {
    addEntry(record.kdbxFile(), "Local");
    edits = record.kdbxFile()->dirtyObjects();
    // With no edits the loops over them in the tests would check nothing and still pass.
    EXPECT_FALSE(edits.empty());
  }
};

}  // namespace

TEST(ReloadTest, UnchangedSourceKeepsEditsMarked) {
  Fixture fx;
  EditedCloudDatabase db(fx);
  const auto result = reload(fx, db.record);
  ASSERT_FALSE(result.error);
  // The stream ends without a decrypting status: an unchanged copy is recognised from the download
  // alone.
  EXPECT_EQ(result.statuses, (std::vector<ReloadStatus>{ReloadStatus::downloading, ReloadStatus::didNotChange}));
  for (const auto& edit : db.edits) EXPECT_TRUE(contains(db.record.kdbxFile()->dirtyObjects(), edit));
  EXPECT_EQ(fx.provider->saves, 0);
  EXPECT_EQ(titles(*db.record.kdbxFile()), QStringList{"Local"});
}

TEST(ReloadTest, ListenerStoppingEarlyKeepsEditsMarked) {
  Fixture fx;
  EditedCloudDatabase db(fx);
  // Drops the stream at its first status, while the reload is still under way. The marks must
  // survive that, or the edit would count as saved without having been written.
  const auto result = reload(fx, db.record, 1);
  EXPECT_EQ(result.statuses, std::vector<ReloadStatus>{ReloadStatus::downloading});
  for (const auto& edit : db.edits) EXPECT_TRUE(contains(db.record.kdbxFile()->dirtyObjects(), edit));
}

TEST(ReloadTest, ChangedRemoteIsMergedAndNothingUploaded) {
  Fixture fx;
  EditedCloudDatabase db(fx);
  fx.provider->remote = fx.withEntry(db.original, "Remote");
  fx.provider->revision = 2;
  ScopedLogCapture logs;
  // Taken before the reload, to show below that the merge leaves the record's content at the copy
  // the database was opened from.
  const OpenedKdbxFiles before = fx.bloc->openedFiles();
  const auto result = reload(fx, db.record);
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.statuses, (std::vector<ReloadStatus>{ReloadStatus::downloading, ReloadStatus::decrypting,
                                                        ReloadStatus::merged}));
  const auto file = db.record.kdbxFile();
  QStringList merged = titles(*file);
  // Sorted so that the check does not depend on the order in which the merge adds entries.
  merged.sort();
  EXPECT_EQ(merged, (QStringList{"Local", "Remote"}));
  // The merge brings the remote entry in but writes nothing back, so the local edit still has to
  // be saved.
  EXPECT_TRUE(file->isDirty());
  EXPECT_EQ(fx.provider->saves, 0);
  EXPECT_EQ(logs.find("kdbx_bloc", LogLevel::INFO, "starting merge.").size(), 1u);
  EXPECT_EQ(logs.find("kdbx_bloc", LogLevel::INFO, "\n\nDONE MERGE\n\n\n\n").size(), 1u);
  // Same record in place; the database object itself was merged.
  ASSERT_EQ(fx.bloc->openedFiles().length(), 1u);
  EXPECT_EQ(fx.bloc->openedFiles().values()[0].kdbxFile(), file);
  EXPECT_EQ(fx.bloc->openedFiles().values()[0].fileContent(), before.values()[0].fileContent());

  // The merged database is based on revision 2 now: saving it succeeds.
  zentrel::test::wait(fx.bloc->saveFile(file));
  // The save was accepted on top of revision 2 and raised it to 3. Had the base stayed at revision
  // 1, it would have ended in a storage conflict.
  EXPECT_EQ(fx.provider->revision, 3);
  QStringList saved = titles(*fx.readBack(fx.provider->remote));
  saved.sort();
  EXPECT_EQ(saved, (QStringList{"Local", "Remote"}));

  // A second reload compares with the copy the database was opened from, so it
  // decrypts and merges again.
  const auto again = reload(fx, db.record);
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.statuses.back(), ReloadStatus::merged);
}

// A file whose groups and entries carry no UUID (a careless tool wrote it)
// opens, and a reload after another program added an entry merges it into
// the same groups: nothing doubles, nothing is lost.
TEST(ReloadTest, FileWithoutUuidsOpensAndMergesWithoutDoubling) {
  Fixture fx;
  // Wraps hand-written XML straight into the encrypted envelope. Going through a database object
  // would give the groups and entries UUIDs, which this file must lack. The groups and the first
  // entry are the same in each version, so the merge can recognise them.
  const auto fileOf = [&](const QByteArray& extraEntry) {
    const QByteArray times = "<Times><CreationTime>2021-03-04T05:06:07Z</CreationTime></Times>";
    const QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><DatabaseName>NoIds</DatabaseName></Meta>"
        "<Root><Group><Name>NoIds</Name>" + times + "<Group><Name>Email</Name>" + times +
        "<Entry>" + times + "<String><Key>Title</Key><Value>GMail</Value></String></Entry>" + extraEntry +
        "</Group></Group></Root></KeePassFile>";
    kdbx::KdbxHeader header = kdbx::KdbxHeader::createV4();
    kdbx::dbtest::useAesKdf(header, 100);
    return zentrel::test::wait(kdbx::writeKdbxEnvelope(header, xml, password("pw"), fx.format().argon2()));
  };
  auto source = fx.localFile("noids", fileOf({}));
  const KdbxOpenedFile record = fx.open(source);
  const auto file = record.kdbxFile();
  EXPECT_EQ(fx.bloc->fileForKdbxFile(*file).fileSource()->uuid(), source->uuid());
  // The UUIDs given while reading do not count as an edit.
  EXPECT_FALSE(file->isDirty());
  addEntry(file, "Local");

  // Another program adds an entry; the file still has no UUIDs.
  QFile other(fx.path("noids"));
  // Opening for writing empties the file, so the new version replaces the old one completely.
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.write(fileOf("<Entry><Times><CreationTime>2022-01-01T00:00:00Z</CreationTime></Times>"
                     "<String><Key>Title</Key><Value>Outlook</Value></String></Entry>"));
  // Flushes what is still buffered; the reload would otherwise read an incomplete file.
  other.close();
  const auto result = reload(fx, record);
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.statuses.back(), ReloadStatus::merged);
  QStringList groups;
  for (const auto& g : file->rootGroup()->getAllGroups()) groups << g->name().get().value_or(QString());
  // Not sorted here: the list holds the child group first and then the root group itself. A group
  // that was not recognised would show up as a second "Email".
  EXPECT_EQ(groups, (QStringList{"Email", "NoIds"}));
  QStringList merged = titles(*file);
  merged.sort();
  EXPECT_EQ(merged, (QStringList{"GMail", "Local", "Outlook"}));

  // Saved, the file holds the UUIDs it was read with.
  zentrel::test::wait(fx.bloc->saveFile(file));
  const auto saved = fx.readBack(fx.readFile(fx.path("noids")));
  EXPECT_EQ(saved->rootGroup()->uuid(), file->rootGroup()->uuid());
  EXPECT_EQ(saved->rootGroup()->groups().at(0)->uuid(), file->rootGroup()->groups().at(0)->uuid());
}

TEST(ReloadTest, RekeyedRemoteFailsAndKeepsEditsAndBase) {
  Fixture fx;
  EditedCloudDatabase db(fx);
  // The remote copy now opens with "other" while the database open here still has the key for
  // "pw", so the download succeeds and the decryption fails.
  fx.provider->remote = fx.rekeyed(db.original, "pw", "other");
  fx.provider->revision = 2;
  const auto result = reload(fx, db.record);
  EXPECT_EQ(result.statuses, (std::vector<ReloadStatus>{ReloadStatus::downloading, ReloadStatus::decrypting}));
  ASSERT_TRUE(result.error);
  // The stored error is thrown again because its type can be tested only by catching it.
  EXPECT_TRUE(throwsType<kdbx::KdbxInvalidKeyException>([&] { std::rethrow_exception(result.error); }));
  const auto file = db.record.kdbxFile();
  for (const auto& edit : db.edits) EXPECT_TRUE(contains(file->dirtyObjects(), edit));
  EXPECT_EQ(titles(*file), QStringList{"Local"});
  // Still based on revision 1: the save detects the remote change.
  EXPECT_TRUE(throwsType<StorageConflictException>([&] { zentrel::test::wait(fx.bloc->saveFile(file)); }));
  EXPECT_TRUE(file->isDirty());
}

TEST(CloseTest, CloseAllFilesForGoodOrAsALock) {
  for (const bool clear : {true, false}) {
    SCOPED_TRACE(clear ? "close for good" : "lock");
    Fixture fx;
    auto a = fx.localFile("a", fx.newDatabase("A"));
    auto b = fx.localFile("b", fx.newDatabase("B"));
    // Only this database is opened for quick unlock, which is what tells the two apart after a
    // lock.
    const auto fileA = fx.open(a, "pw", true).kdbxFile();
    const auto fileB = fx.open(b).kdbxFile();
    ASSERT_TRUE(fx.store->entries.contains(QuickUnlockStorage::entryName()));
    std::vector<std::size_t> published;
    Subscription sub = fx.bloc->openedFilesChanged().listen(
        [&](const OpenedKdbxFiles& v) { published.push_back(v.length()); });
    // Drops whatever was delivered while subscribing, so that the list holds just what the closing
    // publishes.
    published.clear();

    zentrel::test::wait(fx.bloc->closeAllFiles(clear));
    EXPECT_TRUE(fileA->isDisposed());
    EXPECT_TRUE(fileB->isDisposed());
    // Both databases go in one step: a single value with length 0, and not {1, 0} as closing them
    // one by one would give.
    EXPECT_EQ(published, std::vector<std::size_t>{0});
    EXPECT_TRUE(fx.bloc->openedFiles().isEmpty());
    EXPECT_EQ(fx.store->entries.contains(QuickUnlockStorage::entryName()), !clear);
    EXPECT_EQ(fx.bloc->hasQuickUnlockOpen(), !clear);
    if (!clear) {
      // The lock keeps what quick unlock needs to reopen the same databases.
      EXPECT_EQ(zentrel::test::wait(fx.bloc->reopenQuickUnlock()), 1);
      EXPECT_EQ(fx.bloc->openedFiles().entries()[0].first->uuid(), a->uuid());
    }
  }
}

TEST(CloseTest, ClosingTheOnlyQuickUnlockDatabaseDeletesTheEntry) {
  Fixture fx;
  auto a = fx.localFile("a", fx.newDatabase("A"));
  auto b = fx.localFile("b", fx.newDatabase("B"));
  const auto fileA = fx.open(a, "pw", true).kdbxFile();
  const auto fileB = fx.open(b).kdbxFile();
  zentrel::test::wait(fx.bloc->close(fileB));
  EXPECT_TRUE(fileB->isDisposed());
  // Closing the other database leaves the stored entry in place with this one still listed; the
  // entry goes with the last database in it.
  EXPECT_EQ(fx.store->quickUnlockUuids(), QStringList{a->uuid()});
  zentrel::test::wait(fx.bloc->close(fileA));
  EXPECT_FALSE(fx.store->entries.contains(QuickUnlockStorage::entryName()));
  EXPECT_FALSE(fx.bloc->hasQuickUnlockOpen());
  EXPECT_TRUE(fx.bloc->openedFiles().isEmpty());
  // The test's pointer keeps the closed object alive, but the registry no longer knows it, so a
  // second close is refused and not ignored.
  EXPECT_EQ(errorText([&] { zentrel::test::wait(fx.bloc->close(fileA)); }), "Missing file source for kdbxFile.");
}

TEST(EntryLookupTest, FindsEntriesOfOpenDatabasesOnly) {
  Fixture fx;
  const auto fileA = fx.open(fx.localFile("a", fx.withEntry(fx.newDatabase("A"), "InA"))).kdbxFile();
  const auto fileB = fx.open(fx.localFile("b", fx.withEntry(fx.newDatabase("B"), "InB"))).kdbxFile();
  const auto inA = fileA->rootGroup()->getAllEntries().at(0);
  const auto inB = fileB->rootGroup()->getAllEntries().at(0);
  EXPECT_EQ(fx.bloc->findEntryByUuid(inA->uuid().uuid()), inA);
  EXPECT_EQ(fx.bloc->findEntryByUuid(inB->uuid().uuid()), inB);
  EXPECT_EQ(fx.bloc->findEntryByUuid("no such uuid"), nullptr);

  // Entries added after the lookup was built show after it is cleared.
  const auto added = fx.bloc->createEntry(fileB);
  // The lookup is built by an earlier search and not extended by createEntry, so a miss here means
  // only that the lookup is older than the entry.
  EXPECT_EQ(fx.bloc->findEntryByUuid(added->uuid().uuid()), nullptr);
  fx.bloc->clearEntryByUuidLookup();
  EXPECT_EQ(fx.bloc->findEntryByUuid(added->uuid().uuid()), added);

  // A closed database's entries are never handed out.
  zentrel::test::wait(fx.bloc->close(fileA));
  // No explicit clearing is needed here: closing a database must itself drop the lookup, or it
  // would hand out an entry of a disposed database.
  EXPECT_EQ(fx.bloc->findEntryByUuid(inA->uuid().uuid()), nullptr);
  EXPECT_EQ(fx.bloc->findEntryByUuid(inB->uuid().uuid()), inB);
}

TEST(EntryLookupTest, CreateEntryPicksTheDatabase) {
  Fixture fx;
  EXPECT_EQ(errorText([&] { fx.bloc->createEntry(); }), "No kdbxfiles are open. Specify a file.");
  const auto fileA = fx.open(fx.localFile("a", fx.newDatabase("A"))).kdbxFile();
  const auto fileB = fx.open(fx.localFile("b", fx.newDatabase("B"))).kdbxFile();
  // The group lies in the second database, so the result differs from the default, which is the
  // first one opened.
  const auto group = fileB->createGroup(fileB->rootGroup(), "Sub");

  const auto first = fx.bloc->createEntry();
  EXPECT_EQ(first->file(), fileA);
  EXPECT_EQ(first->parent(), fileA->rootGroup());
  // With no file given, the database follows from the group.
  const auto inGroup = fx.bloc->createEntry(nullptr, group);
  EXPECT_EQ(inGroup->file(), fileB);
  EXPECT_EQ(inGroup->parent(), group);
  EXPECT_EQ(group->getAllEntries().size(), 1u);
  EXPECT_TRUE(fileB->isDirty());
}

namespace {

// The directory operations of the application below one temporary folder.
class FolderPathUtils : public PathUtilsDefault {
 public:
  QString root() const { return _root.path(); }

 protected:
  // These three keep the application's folders apart below one root, so a test can look at the
  // temporary folder on its own.
  QString retrieveAppDataDirectory() override { return _root.path() + "/data"; }
  QString retrieveApplicationDocumentsDirectory() override { return _root.path() + "/docs"; }
  QString retrieveTemporaryDirectory() override { return _root.path() + "/tmp"; }

 private:
  // Removes the whole tree when this object is destroyed, so it must live as long as any path
  // below it is used.
  QTemporaryDir _root;
};

}  // namespace

// Attachments written for other programs hold clear data: locking (and
// closing) all databases removes them.
TEST(CloseTest, LockingAllFilesRemovesTemporaryFiles) {
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "close for good" : "lock");
    Fixture fx;
    auto paths = std::make_shared<FolderPathUtils>();
    ASSERT_TRUE(QDir().mkpath(paths->root() + "/tmp"));
    // closeAllFiles is given no paths, so this override must still be in force when it runs, or it
    // would clean up in another place.
    PathUtils::Override pathsOverride(paths);
    fx.open(fx.localFile("a", fx.newDatabase("A")));
    const QString attachment = zentrel::test::wait(paths->saveToTempDirectory("clear text", "notes.txt"));
    ASSERT_TRUE(QFileInfo::exists(attachment));

    zentrel::test::wait(fx.bloc->closeAllFiles(clear));
    EXPECT_FALSE(QFileInfo::exists(attachment));
    // Each attachment gets a folder of its own below the temporary one. That folder goes too,
    // while the temporary folder itself stays for the next attachment.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(attachment).path()));
    EXPECT_TRUE(QFileInfo::exists(paths->root() + "/tmp"));
  }
}
