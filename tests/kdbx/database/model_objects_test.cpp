// Entries, groups, metadata and the file's database operations, on a database
// made in memory.

#include <functional>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "database_test_support.h"

namespace kdbx {
namespace {

using namespace dbtest;

// Gives each test its own new database, held as live objects and never saved to bytes. A version
// in an entry's history is stored at the first change after a serialisation, so tests call
// serialise() between steps to set one expected version apart from the next, and to get clean
// objects whose dirty flags then show what a refused operation touched.
class DatabaseModelTest : public ::testing::Test {
 protected:
  // MetadataChangesMarkFileChanged calls this by hand once per row, so it has to stay repeatable:
  // it replaces file and root and must not count on being the first call.
  void SetUp() override {
    file = format().create(password(QStringLiteral("pw")), QStringLiteral("My DB"));
    root = file->rootGroup();
  }

  // The title is set on an entry that has never been serialised, so it stores no version:
  // history() is still empty afterwards. The entry is left dirty, which
  // DirtySetTracksGroupsEntriesAndMetadata relies on.
  std::shared_ptr<KdbxEntry> newEntry(const QString& title) {
    auto e = file->createEntry(root);
    e->setString(KdbxKeyCommon::title(), plain(title));
    return e;
  }

  // Serialises the tree (as a save does), so that objects are clean again.
  void serialise() {
    // The XML is thrown away; the calls matter for what they do to the dirty flags. Metadata is
    // written by its own call, so leaving that one out would leave it out of the clean state.
    // Tests that look at the file's dirty set call file->onSaved() afterwards as well.
    pugi::xml_document doc;
    root->toXml(doc);
    file->meta()->toXml(doc);
  }

  std::shared_ptr<KdbxFile> file;
  std::shared_ptr<KdbxGroup> root;
};

TEST_F(DatabaseModelTest, NewDatabaseHasNameRootAndDefaults) {
  EXPECT_EQ(root->name().get(), QStringLiteral("My DB"));
  EXPECT_EQ(file->meta()->databaseName().get(), QStringLiteral("My DB"));
  EXPECT_EQ(root->icon().get(), KdbxIcon::Folder);
  EXPECT_EQ(root->isExpanded().get(), true);
  // An empty optional is a third state beside true and false: the group itself gives no setting.
  // The recycle bin, by contrast, is expected to hold an explicit false.
  EXPECT_FALSE(root->enableAutoType().get().has_value());
  // A new database counts as unchanged although it has never been written.
  EXPECT_FALSE(file->isDirty());
  EXPECT_EQ(file->header().version(), KdbxVersion(4, 0));

  // Meta children in the order of a new database.
  std::vector<std::string> names;
  // Names are collected in document order and compared as a vector, so an extra, missing or moved
  // element fails the test.
  for (auto c : file->meta()->node().children()) names.emplace_back(c.name());
  const std::vector<std::string> expected{
      "DatabaseName", "DatabaseNameChanged", "DatabaseDescription", "DatabaseDescriptionChanged",
      "DefaultUserName", "DefaultUserNameChanged", "Generator", "SettingsChanged",
      "MasterKeyChanged", "RecycleBinChanged", "HistoryMaxItems", "HistoryMaxSize"};
  EXPECT_EQ(names, expected);
}

TEST_F(DatabaseModelTest, SetStringIgnoresCaseOfKeyAndKeepsFirstSpelling) {
  auto e = newEntry(QStringLiteral("a"));
  e->setString(KdbxKey("title"), plain(QStringLiteral("b")));
  // "title" finds the field stored as "Title": the value is replaced in place of adding a second
  // field, and the key object already in the list keeps its spelling.
  ASSERT_EQ(e->stringEntries().size(), 1u);
  EXPECT_EQ(e->stringEntries()[0].first.key(), QStringLiteral("Title"));
  EXPECT_EQ(text(e->getString(KdbxKey("TITLE"))), QStringLiteral("b"));
}

TEST_F(DatabaseModelTest, HistorySnapshotOncePerSerialisation) {
  auto e = newEntry(QStringLiteral("one"));
  serialise();
  EXPECT_TRUE(e->history().empty());
  // The first change after a serialisation stores the entry as it was, with title "one". The
  // password change that follows finds the entry already dirty and joins the same new version, so
  // two changes give one history item.
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("two")));
  e->setString(KdbxKeyCommon::password(), secret(QStringLiteral("s3cret")));
  ASSERT_EQ(e->history().size(), 1u);
  EXPECT_EQ(text(e->history()[0]->getString(KdbxKeyCommon::title())), QStringLiteral("one"));
  EXPECT_TRUE(e->history()[0]->isHistoryEntry());
  // The UUID is shared between an entry and its versions, so it cannot tell them apart;
  // isHistoryEntry() does.
  EXPECT_EQ(e->history()[0]->uuid(), e->uuid());
  serialise();
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("three")));
  ASSERT_EQ(e->history().size(), 2u);
  // Versions are appended, oldest first: index 0 still holds "one", and the newest, "two", is at
  // index 1.
  EXPECT_EQ(text(e->history()[1]->getString(KdbxKeyCommon::title())), QStringLiteral("two"));
  // The snapshot shares the protected value object.
  EXPECT_EQ(e->history()[1]->getString(KdbxKeyCommon::password()).get(),
            e->getString(KdbxKeyCommon::password()).get());
  // Unchanged value: no snapshot, nothing changes.
  serialise();
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("three")));
  // Removing a string that is not there is accepted silently and leaves the entry clean, unlike
  // removeBinary(), which throws StateError for an unknown name.
  e->removeString(KdbxKey("absent"));
  EXPECT_EQ(e->history().size(), 2u);
  EXPECT_FALSE(e->isDirty());
  // Plain to protected with the same text is a change.
  e->setString(KdbxKeyCommon::title(), secret(QStringLiteral("three")));
  // No serialise() is needed before this change: the two calls above changed nothing, so the entry
  // was still clean and this counts as a first change, taking the history from 2 to 3.
  EXPECT_EQ(e->history().size(), 3u);
}

TEST_F(DatabaseModelTest, HistoryEntryXmlHasNoHistoryLiveEntryAlways) {
  auto e = newEntry(QStringLiteral("x"));
  pugi::xml_document doc;
  auto live = e->toXml(doc);
  // The History element is written even while the entry has no versions yet.
  EXPECT_TRUE(live.child("History"));
  // The toXml() call above has left the entry clean, as a save would, so this change stores a
  // version. Without it the history would stay empty and the assertion on its size would stop the
  // test.
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("y")));
  ASSERT_EQ(e->history().size(), 1u);
  auto hist = e->history()[0]->toXml(doc);
  EXPECT_FALSE(hist.child("History"));
  // Children order: Times, Strings, (Binaries), History at the end.
  auto live2 = e->toXml(doc);
  EXPECT_STREQ(live2.last_child().name(), "History");
}

// Mend: renaming onto another existing field fails and changes nothing.
TEST_F(DatabaseModelTest, RenameKeyOntoExistingFieldFails) {
  auto e = newEntry(QStringLiteral("t"));
  e->setString(KdbxKey("Custom"), plain(QStringLiteral("c")));
  e->setString(KdbxKey("Other"), plain(QStringLiteral("o")));
  // Starting from a clean entry makes a half-done rename visible: had renameKey() touched the
  // entry before throwing, a version or a dirty flag would show below.
  serialise();
  // The second and third targets differ from the existing keys "Other" and "Title" in case alone,
  // so the clash has to be found by comparing keys without case.
  for (const char* target : {"Other", "other", "TITLE"}) {
    EXPECT_THROW(e->renameKey(KdbxKey("Custom"), KdbxKey(target)), StateError) << target;
  }
  EXPECT_EQ(text(e->getString(KdbxKey("Other"))), QStringLiteral("o"));
  EXPECT_EQ(text(e->getString(KdbxKey("Custom"))), QStringLiteral("c"));
  EXPECT_EQ(text(e->getString(KdbxKeyCommon::title())), QStringLiteral("t"));
  EXPECT_TRUE(e->history().empty());
  EXPECT_FALSE(e->isDirty());

  // Renaming to a new name moves the field to the end; a case-only rename re-spells it.
  e->renameKey(KdbxKey("Custom"), KdbxKey("Renamed"));
  EXPECT_EQ(e->stringEntries().back().first.key(), QStringLiteral("Renamed"));
  // The fields now stand as Title, Other, Renamed. Finding "OTHER" at the back shows that a
  // case-only rename moves the field too, giving Title, Renamed, OTHER. Old and new key are equal
  // when case is ignored, so the clash check must not count the field being renamed.
  e->renameKey(KdbxKey("Other"), KdbxKey("OTHER"));
  EXPECT_EQ(e->stringEntries().back().first.key(), QStringLiteral("OTHER"));
  EXPECT_EQ(text(e->getString(KdbxKey("other"))), QStringLiteral("o"));
}

// Mend: a protected title shows its text.
TEST_F(DatabaseModelTest, LabelOfProtectedTitleIsItsText) {
  auto e = file->createEntry(root);
  e->setString(KdbxKeyCommon::title(), secret(QStringLiteral("Bank")));
  EXPECT_EQ(e->label(), QStringLiteral("Bank"));

  // label() takes the title, then the URL, and is empty when both are; debugLabel() goes one step
  // further to the user name. With user "bob" alone, label() is nullopt and debugLabel() is "bob".
  // A title of one space is not empty, so it wins over the URL "u".
  struct Case {
    QString title, url, user;
    std::optional<QString> label, debugLabel;
  };
  const std::vector<Case> cases{
      {QString(), QStringLiteral("https://x"), QString(), QStringLiteral("https://x"), QStringLiteral("https://x")},
      {QString(), QString(), QStringLiteral("bob"), std::nullopt, QStringLiteral("bob")},
      {QStringLiteral(" "), QStringLiteral("u"), QString(), QStringLiteral(" "), QStringLiteral(" ")},
  };
  for (const auto& c : cases) {
    auto x = file->createEntry(root);
    x->setString(KdbxKeyCommon::title(), plain(c.title));
    x->setString(KdbxKeyCommon::url(), plain(c.url));
    x->setString(KdbxKeyCommon::userName(), plain(c.user));
    EXPECT_EQ(x->label(), c.label);
    EXPECT_EQ(x->debugLabel(), c.debugLabel);
  }
}

TEST_F(DatabaseModelTest, AttachmentNamesAreUnique) {
  auto e = newEntry(QStringLiteral("att"));
  e->createBinary("1", QStringLiteral("report"));
  e->createBinary("2", QStringLiteral("report"));
  e->createBinary("3", QStringLiteral("a.b.c"));
  e->createBinary("4", QStringLiteral("A.B.C"));
  e->createBinary("5", QStringLiteral("C:\\Users\\me\\x.png"));
  std::vector<QString> keys;
  for (const auto& [k, b] : e->binaryEntries()) keys.push_back(k.key());
  // A taken name gets a counter before its last dot: "A.B.C" clashes with "a.b.c" when case is
  // ignored and becomes "A.B1.C". A name without a dot gets ".ext" as well, so the second "report"
  // becomes "report1.ext". Of a Windows path the part after the last backslash is kept.
  EXPECT_EQ(keys, (std::vector<QString>{"report", "report1.ext", "a.b.c", "A.B1.C", "x.png"}));
  EXPECT_EQ(file->ctx()->binaries().size(), 5u);
  EXPECT_THROW(e->removeBinary(KdbxKey("nope")), StateError);
  // The name is matched without case. The attachment leaves the entry, but its content stays in
  // the context's list, which still counts five afterwards.
  e->removeBinary(KdbxKey("REPORT"));
  EXPECT_EQ(e->binaryEntries().size(), 4u);
  EXPECT_EQ(file->ctx()->binaries().size(), 5u);
}

// A history item shares its entry's list of attachments until one of them
// changes it: every change of the entry leaves the items as they were.
TEST_F(DatabaseModelTest, HistoryItemsKeepTheAttachmentsTheyWereTakenWith) {
  auto e = newEntry(QStringLiteral("att"));
  e->createBinary("1", QStringLiteral("one"));
  e->createBinary("2", QStringLiteral("two"));
  // Flattens the attachments to one string such as "one=1,two=2", so that a comparison covers
  // names, contents and order together.
  const auto names = [](const KdbxEntry& entry) {
    QStringList out;
    for (const auto& [key, binary] : entry.binaryEntries()) out << key.key() + QLatin1Char('=') + binary->toByteArray();
    return out.join(QLatin1Char(','));
  };
  // The steps build on one another and run in this order. From "one=1,two=2" they add three,
  // replace the content of one and remove two, which gives "one=1b,three=3". The last step changes
  // just the title, to show that a version stored for another reason also keeps the right
  // attachments.
  const std::vector<std::function<void()>> changes = {
      [&]() { e->createBinary("3", QStringLiteral("three")); },
      [&]() { e->setBinary(KdbxKey(QStringLiteral("one")), KdbxBinary::create(QByteArray("1b"), false)); },
      [&]() { e->removeBinary(KdbxKey(QStringLiteral("two"))); },
      [&]() { e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("renamed"))); },
  };
  std::vector<QString> seen{names(*e)};
  for (const auto& change : changes) {
    // Cleans the entry before each change so that each one stores its own version. Without this
    // the four changes would share a single history item.
    serialise();
    change();
    seen.push_back(names(*e));
  }
  EXPECT_EQ(seen.back(), QStringLiteral("one=1b,three=3"));
  ASSERT_EQ(e->history().size(), changes.size());
  // seen has one element more than the history: seen[i] is the state just before change i, which
  // is what the version stored by that change must still show after all the later ones.
  for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(names(*e->history()[i]), seen[i]) << i;
}

TEST_F(DatabaseModelTest, GroupTreeOrdersAndBreadcrumbs) {
  auto a = file->createGroup(root, QStringLiteral("A"));
  auto a1 = file->createGroup(a, QStringLiteral("A1"));
  auto b = file->createGroup(root, QStringLiteral("B"));
  auto a11 = file->createGroup(a1, QStringLiteral("A11"));
  auto all = root->getAllGroups();
  std::vector<QString> names;
  for (auto& g : all) names.push_back(*g->name().get());
  // Children come before their parent and the group asked comes last. The groups were made in the
  // order A, A1, B, A11, so the expected list cannot be mistaken for the order of creation.
  EXPECT_EQ(names, (std::vector<QString>{"A11", "A1", "A", "B", "My DB"}));
  auto crumbs = a11->breadcrumbs();
  // The path runs from the root down and includes the group itself: My DB, A, A1, A11.
  ASSERT_EQ(crumbs.size(), 4u);
  EXPECT_EQ(crumbs.front(), root);
  EXPECT_TRUE(root->getAllEntries().empty());
  // Adding an object whose parent is another group fails.
  auto stray = KdbxGroup::create(file->ctx(), QStringLiteral("S"), a);
  EXPECT_THROW(b->addGroup(stray), StateError);
}

TEST_F(DatabaseModelTest, RecycleBinCreatedOnceAndReused) {
  auto e1 = newEntry(QStringLiteral("1"));
  auto e2 = newEntry(QStringLiteral("2"));
  file->createGroup(root, QStringLiteral("Other"));
  // Asking for the bin just looks it up and gives null when there is none; it is deleteEntry()
  // that creates one.
  EXPECT_EQ(file->recycleBin(), nullptr);
  file->deleteEntry(e1);
  auto bin = file->recycleBin();
  ASSERT_NE(bin, nullptr);
  // The new bin is appended after the groups already there, here after "Other".
  EXPECT_EQ(root->groups().back(), bin);
  EXPECT_EQ(bin->name().get(), QStringLiteral("Trash"));
  EXPECT_EQ(bin->icon().get(), KdbxIcon::TrashBin);
  EXPECT_EQ(bin->enableAutoType().get(), false);
  EXPECT_EQ(bin->enableSearching().get(), false);
  EXPECT_EQ(file->meta()->recycleBinEnabled().get(), true);
  EXPECT_EQ(file->meta()->recycleBinUUID().get(), bin->uuid());
  // Deleting moves the same entry object under the bin, so pointers held by a caller stay valid
  // and now report the bin as parent.
  EXPECT_EQ(e1->parent(), bin);
  file->deleteEntry(e2);
  EXPECT_EQ(file->recycleBin(), bin);
  EXPECT_EQ(bin->entries(), (std::vector<std::shared_ptr<KdbxEntry>>{e1, e2}));
  // "Other" and one bin: the second deletion reused the first bin. The entries inside stand in the
  // order they were deleted.
  EXPECT_EQ(root->groupCount(), 2u);
}

// Mend: the recycle bin follows the metadata.
TEST_F(DatabaseModelTest, RecycleBinFollowsMetadata) {
  auto e1 = newEntry(QStringLiteral("1"));
  auto e2 = newEntry(QStringLiteral("2"));
  file->deleteEntry(e1);
  auto first = file->recycleBin();
  auto other = file->createGroup(root, QStringLiteral("Elsewhere"));
  file->meta()->recycleBinUUID().set(other->uuid());  // as a merge or an edit would
  // The bin is whichever group the metadata names by UUID. "Elsewhere" was made as an ordinary
  // group, and a pointer to the first bin kept from the earlier deletion would send e2 to the
  // wrong place.
  file->deleteEntry(e2);
  EXPECT_EQ(e2->parent(), other);
  EXPECT_EQ(file->recycleBin(), other);
  // Pointing back at the first bin: used again, no third bin.
  file->meta()->recycleBinUUID().set(first->uuid());
  auto e3 = newEntry(QStringLiteral("3"));
  file->deleteEntry(e3);
  EXPECT_EQ(e3->parent(), first);
  // The first bin and "Elsewhere" are the only groups under the root after three deletions.
  EXPECT_EQ(root->groupCount(), 2u);
}

TEST_F(DatabaseModelTest, RecycleBinNamingMissingGroupMakesNewOne) {
  file->meta()->recycleBinUUID().set(KdbxUuid::random());
  // A UUID that no group has is treated like no bin at all: the lookup gives null instead of
  // failing. The next deletion then makes a bin and overwrites the dangling UUID with the new one.
  EXPECT_EQ(file->recycleBin(), nullptr);
  auto e = newEntry(QStringLiteral("x"));
  file->deleteEntry(e);
  auto bin = file->recycleBin();
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(file->meta()->recycleBinUUID().get(), bin->uuid());
}

// Mend: no cycles, no deleting or moving the root.
TEST_F(DatabaseModelTest, MoveIntoOwnSubtreeOrDeleteRootFails) {
  auto a = file->createGroup(root, QStringLiteral("A"));
  auto a1 = file->createGroup(a, QStringLiteral("A1"));
  // Clean objects to start from, so that the isDirty() checks below would catch a refused move
  // that had already detached or stamped something.
  serialise();
  EXPECT_THROW(file->move(a, a), StateError);
  EXPECT_THROW(file->move(a, a1), StateError);
  EXPECT_THROW(file->deleteGroup(root), StateError);
  EXPECT_THROW(file->move(root, a), StateError);
  EXPECT_EQ(a->parent(), root);
  EXPECT_EQ(a1->parent(), a);
  EXPECT_EQ(root->groupCount(), 1u);
  EXPECT_FALSE(a->isDirty());
  EXPECT_FALSE(root->isDirty());
  // The refused deleteGroup(root) must not have created a bin on its way to the error.
  EXPECT_EQ(file->recycleBin(), nullptr);
  // The recycle bin cannot be deleted into itself.
  auto e = newEntry(QStringLiteral("x"));
  // Deleting an entry is what brings the bin into being; before this, recycleBin() is null and
  // there would be nothing to try the next call on.
  file->deleteEntry(e);
  EXPECT_THROW(file->deleteGroup(file->recycleBin()), StateError);
  // A legal move appends at the end and stamps LocationChanged.
  auto b = file->createGroup(root, QStringLiteral("B"));
  file->move(a1, b);
  EXPECT_EQ(a1->parent(), b);
  EXPECT_EQ(b->groups().back(), a1);
  EXPECT_EQ(a->groupCount(), 0u);
}

TEST_F(DatabaseModelTest, DirtySetTracksGroupsEntriesAndMetadata) {
  EXPECT_FALSE(file->isDirty());
  std::vector<std::size_t> seen;
  // The listener gets the whole set of dirty objects, not the one just added, so the sizes
  // recorded are totals.
  auto sub = file->listenDirtyObjects([&](const KdbxDirtySet& s) { seen.push_back(s.size()); });
  auto e = newEntry(QStringLiteral("x"));
  EXPECT_TRUE(file->isDirty());
  // Notices have to be drained before seen is read. Only the last one is compared, so the test
  // does not depend on how many were sent along the way.
  drainEvents();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), file->dirtyObjects().size());
  serialise();
  // Serialising cleans the objects, and onSaved() then settles the file's own set. The emptied set
  // is announced too, as a notice of size 0.
  file->onSaved();
  EXPECT_FALSE(file->isDirty());
  drainEvents();
  EXPECT_EQ(seen.back(), 0u);
}

// Mend: metadata changes make the file changed.
TEST_F(DatabaseModelTest, MetadataChangesMarkFileChanged) {
  struct Change {
    // Printed when an expectation fails, as the loop would otherwise not tell which row it was.
    const char* what;
    std::function<void(KdbxMeta&)> apply;
  };
  const std::vector<Change> changes{
      {"name", [](KdbxMeta& m) { m.databaseName().set(QStringLiteral("Renamed")); }},
      {"description", [](KdbxMeta& m) { m.databaseDescription().set(QStringLiteral("d")); }},
      {"user", [](KdbxMeta& m) { m.defaultUserName().set(QStringLiteral("u")); }},
      {"bin", [](KdbxMeta& m) { m.recycleBinEnabled().set(false); }},
      {"icon", [](KdbxMeta& m) { m.addCustomIcon({KdbxUuid::random(), QByteArray("png"), {}, {}}); }},
      {"custom data", [](KdbxMeta& m) { m.customData().set(QStringLiteral("k"), QStringLiteral("v")); }},
  };
  for (const auto& c : changes) {
    // A fresh database for each row: a change left over from the row before would make the file
    // dirty and hide a row that fails to.
    SetUp();
    serialise();
    file->onSaved();
    ASSERT_FALSE(file->isDirty());
    c.apply(*file->meta());
    drainEvents();
    EXPECT_TRUE(file->isDirty()) << c.what;
  }
}

TEST_F(DatabaseModelTest, DatabaseNameStampsChangeTimeOnlyOnChange) {
  // The database was made in SetUp(), before this clock took over, so its first change time is not
  // one of the fake times. Moving the clock to 2021 before setting the same name makes an unwanted
  // stamp show as a difference.
  auto clock = std::make_shared<FakeClock>(DateTimeUtils::fromFields({2020, 1, 1, 0, 0, 0, 0}));
  Clock::Override o(clock);
  auto& meta = *file->meta();
  const auto before = meta.databaseNameChanged().get();
  clock->set(DateTimeUtils::fromFields({2021, 6, 1, 0, 0, 0, 0}));
  // set() reports whether the value changed: false for the name already held, true for a new one.
  // The change time follows that result.
  EXPECT_FALSE(meta.databaseName().set(QStringLiteral("My DB")));
  EXPECT_EQ(meta.databaseNameChanged().get(), before);
  EXPECT_TRUE(meta.databaseName().set(QStringLiteral("New")));
  EXPECT_EQ(meta.databaseNameChanged().get(), clock->now());
}

TEST_F(DatabaseModelTest, UpgradeAcceptsOnlyFour) {
  // Written as try and catch because the message is checked as well as the type. FAIL() is reached
  // only if upgrade(3) returns normally.
  try {
    file->upgrade(3);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Must be majorVersion 4"));
  }
}

TEST_F(DatabaseModelTest, DisposedFileRefusesChanges) {
  bool done = false;
  // The second callback is called when the stream of dirty sets ends, which dispose() must bring
  // about so that listeners do not wait on a closed file.
  auto sub = file->listenDirtyObjects([](const KdbxDirtySet&) {}, [&]() { done = true; });
  file->dispose();
  EXPECT_TRUE(done);
  // newEntry() both creates an entry and sets its title, so this holds if either step refuses.
  EXPECT_THROW(newEntry(QStringLiteral("late")), StateError);
}

// Taking back an editor's values that went into an entry with a save that
// never reached the file: the entry gets what it held before (fields, icon,
// times, history, changed state) and a later save writes nothing of them;
// what changed after them stays. A save that did not reach the file leaves
// its objects changed, so the next change stores no second version.
class TakeBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = format().create(password(QStringLiteral("pw")), QStringLiteral("Take back"));
    // A low round count keeps key derivation short, since these tests save the database again and
    // again and some read it back.
    useAesKdf(file->header(), 100);
    entry = file->createEntry(file->rootGroup());
    entry->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Mail")));
    entry->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("old-user")));
    entry->setString(KdbxKeyCommon::password(), secret(QStringLiteral("old-secret")));
    saved = await(format().save(file));
    drainEvents();
    // The tests start from an entry that is saved, clean and without versions. If either assertion
    // failed, their history counts would mean nothing.
    ASSERT_FALSE(entry->isDirty());
    ASSERT_TRUE(entry->history().empty());
  }

  // The editor's save: its values go in, then the database is written, and
  // the write fails (the bloc marks the written objects changed again).
  KdbxEntry::Revision commitThenFailToWrite(const std::function<void()>& values) {
    const KdbxDirtySet before = file->dirtyObjects();
    values();
    // Taken after the values went in and before the save, so it describes the entry just as the
    // editor left it. Callers take the matching earlier revision themselves before calling.
    const KdbxEntry::Revision after = entry->revision();
    // Copied before the save, because a save leaves the objects clean and there would be no list
    // left of what it wrote.
    const KdbxDirtySet changed = file->dirtyObjects();
    await(format().save(file));
    for (const auto& object : changed) {
      // Two records have to be put back: markUnsaved() sets the state of the object itself, and
      // dirtyObject() enters it in the file's set again.
      object->markUnsaved();
      file->dirtyObject(object);
    }
    drainEvents();
    return after;
  }

  // The entry of the same UUID in the bytes read back.
  std::shared_ptr<KdbxEntry> readBack(const QByteArray& bytes) {
    auto read = await(format().read(bytes, password(QStringLiteral("pw"))));
    // Reading makes new objects, so the entry is found by UUID and not by pointer.
    for (const auto& e : read->rootGroup()->getAllEntries()) {
      if (e->uuid() == entry->uuid()) return e;
    }
    // ADD_FAILURE() does not leave the function, hence the null result; callers assert on it
    // before using the entry.
    ADD_FAILURE() << "the entry is not in the file";
    return nullptr;
  }

  std::shared_ptr<KdbxFile> file;
  std::shared_ptr<KdbxEntry> entry;
  QByteArray saved;
};

TEST_F(TakeBackTest, ACleanEntryIsAsSavedAgainAndTheNextSaveHoldsNothingOfIt) {
  const auto modifiedBefore = entry->times().lastModificationTime().get();
  const KdbxEntry::Revision before = entry->revision();
  // The three values cover three ways back: a field that had another value, a field that did not
  // exist and must vanish, and the icon. Title and password are left alone.
  const KdbxEntry::Revision after = commitThenFailToWrite([&]() {
    entry->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("dig-app")));
    entry->setString(KdbxKeyCommon::url(), plain(QStringLiteral("https://typed.example")));
    entry->icon().set(KdbxIcon::World);
  });
  ASSERT_EQ(entry->history().size(), 1u);
  ASSERT_TRUE(entry->isDirty());

  // Listening starts after the failed write has been drained, so just the events of takeBack() are
  // recorded. Exactly one is expected, and it says the entry is clean.
  std::vector<bool> events;
  auto listening = entry->changes().listen([&](const ChangeEvent& e) { events.push_back(e.isDirty); });
  entry->takeBack(before, after);
  drainEvents();
  EXPECT_EQ(text(entry->getString(KdbxKeyCommon::userName())), QStringLiteral("old-user"));
  EXPECT_EQ(entry->getString(KdbxKeyCommon::url()), nullptr);
  EXPECT_EQ(entry->icon().get(), KdbxIcon::Key);
  EXPECT_EQ(text(entry->getString(KdbxKeyCommon::password())), QStringLiteral("old-secret"));
  // The version stored when the editor's first value went in is dropped as well; kept, it would be
  // a copy of the current state.
  EXPECT_TRUE(entry->history().empty());
  EXPECT_EQ(entry->times().lastModificationTime().get(), modifiedBefore);
  EXPECT_FALSE(entry->isDirty());
  EXPECT_EQ(events, std::vector<bool>{false});

  // The next change stores the saved version, and only that.
  entry->setString(KdbxKeyCommon::notes(), plain(QStringLiteral("later")));
  const QByteArray bytes = await(format().save(file));
  const auto written = readBack(bytes);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(text(written->getString(KdbxKeyCommon::userName())), QStringLiteral("old-user"));
  // The entry was clean again, so adding the notes stored one version: the saved state, with
  // "old-user" and no notes. "dig-app" appears in neither the entry nor its history.
  ASSERT_EQ(written->history().size(), 1u);
  EXPECT_EQ(text(written->history()[0]->getString(KdbxKeyCommon::userName())), QStringLiteral("old-user"));
  EXPECT_EQ(written->history()[0]->getString(KdbxKeyCommon::notes()), nullptr);
}

TEST_F(TakeBackTest, AnEntryChangedBeforeStaysChangedWithItsOwnVersion) {
  entry->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Mail renamed")));
  // The rename is the first change since the save and stores the version titled "Mail". The
  // editor's value later joins that same version, so takeBack() must leave this one in place.
  ASSERT_EQ(entry->history().size(), 1u);
  // Read after the rename, so the time to return to is that of the rename and not that of the last
  // save.
  const auto modifiedBefore = entry->times().lastModificationTime().get();
  const KdbxEntry::Revision before = entry->revision();
  const KdbxEntry::Revision after = commitThenFailToWrite(
      [&]() { entry->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("dig-app"))); });
  entry->takeBack(before, after);
  drainEvents();
  EXPECT_EQ(text(entry->getString(KdbxKeyCommon::userName())), QStringLiteral("old-user"));
  EXPECT_EQ(text(entry->getString(KdbxKeyCommon::title())), QStringLiteral("Mail renamed"));
  EXPECT_EQ(entry->times().lastModificationTime().get(), modifiedBefore);
  EXPECT_TRUE(entry->isDirty());
  ASSERT_EQ(entry->history().size(), 1u);
  EXPECT_EQ(text(entry->history()[0]->getString(KdbxKeyCommon::title())), QStringLiteral("Mail"));

  const auto written = readBack(await(format().save(file)));
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(text(written->getString(KdbxKeyCommon::userName())), QStringLiteral("old-user"));
  EXPECT_EQ(text(written->getString(KdbxKeyCommon::title())), QStringLiteral("Mail renamed"));
  ASSERT_EQ(written->history().size(), 1u);
  EXPECT_EQ(text(written->history()[0]->getString(KdbxKeyCommon::userName())), QStringLiteral("old-user"));
}

// The entry as it was is no change of its database any more: the database
// counts as changed only when something else changed too, and says so.
TEST_F(TakeBackTest, TheDatabaseStaysChangedOnlyForWhatElseChanged) {
  // Both rounds use the same file and entry, so each must leave them clean for the next. Here the
  // values are taken back straight away, without a failed write in between.
  for (const bool otherChanged : {false, true}) {
    SCOPED_TRACE(otherChanged ? "another entry changed" : "nothing else changed");
    auto other = file->createEntry(file->rootGroup());
    other->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Other")));
    await(format().save(file));
    drainEvents();
    ASSERT_FALSE(file->isDirty());
    if (otherChanged) other->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("changed")));
    std::vector<std::size_t> announced;
    auto listening = file->listenDirtyObjects([&](const KdbxDirtySet& set) { announced.push_back(set.size()); });
    const KdbxEntry::Revision before = entry->revision();
    entry->setString(KdbxKeyCommon::password(), secret(QStringLiteral("typed-secret")));
    const KdbxEntry::Revision after = entry->revision();
    drainEvents();
    ASSERT_TRUE(file->isDirtyObject(*entry));
    entry->takeBack(before, after);
    drainEvents();
    EXPECT_EQ(text(entry->getString(KdbxKeyCommon::password())), QStringLiteral("old-secret"));
    EXPECT_FALSE(entry->isDirty());
    EXPECT_FALSE(file->isDirtyObject(*entry));
    EXPECT_EQ(file->isDirty(), otherChanged);
    EXPECT_EQ(file->isDirtyObject(*other), otherChanged);
    ASSERT_FALSE(announced.empty());
    // The last announced set holds just the other entry, size 1, or nothing, size 0.
    EXPECT_EQ(announced.back(), otherChanged ? 1u : 0u);
    // Taking it back again changes nothing more.
    entry->takeBack(before, after);
    EXPECT_EQ(file->isDirty(), otherChanged);
    // Settles the other entry's change, so that this round leaves nothing dirty behind.
    await(format().save(file));
  }
}

// Changes after the editor's values stay; a value changed again is no
// longer the editor's and stays too.
TEST_F(TakeBackTest, LaterChangesStay) {
  const KdbxEntry::Revision before = entry->revision();
  const KdbxEntry::Revision after = commitThenFailToWrite([&]() {
    entry->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("dig-app")));
    entry->setString(KdbxKeyCommon::url(), plain(QStringLiteral("https://typed.example")));
  });
  entry->setString(KdbxKey("Added"), plain(QStringLiteral("a field")));
  entry->setString(KdbxKeyCommon::url(), plain(QStringLiteral("https://changed.again")));
  entry->takeBack(before, after);
  drainEvents();
  EXPECT_EQ(text(entry->getString(KdbxKeyCommon::userName())), QStringLiteral("old-user"));
  EXPECT_EQ(text(entry->getString(KdbxKey("Added"))), QStringLiteral("a field"));
  EXPECT_EQ(text(entry->getString(KdbxKeyCommon::url())), QStringLiteral("https://changed.again"));
  EXPECT_TRUE(entry->isDirty());
  // One version: the saved one (the second change after the failed save
  // stored none).
  ASSERT_EQ(entry->history().size(), 1u);
  EXPECT_EQ(text(entry->history()[0]->getString(KdbxKeyCommon::userName())), QStringLiteral("old-user"));
  EXPECT_EQ(entry->history()[0]->getString(KdbxKey("Added")), nullptr);

  const auto written = readBack(await(format().save(file)));
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(text(written->getString(KdbxKeyCommon::userName())), QStringLiteral("old-user"));
  // Checks the stored versions too: a value taken back from the entry could still reach the file
  // through its history.
  for (const auto& version : written->history()) {
    EXPECT_NE(text(version->getString(KdbxKeyCommon::userName())), QStringLiteral("dig-app"));
  }
}

// Moved in between: the values go back, the move and its time stay.
TEST_F(TakeBackTest, AMovedEntryKeepsItsNewPlace) {
  auto other = file->createGroup(file->rootGroup(), QStringLiteral("Other"));
  // Settles the new group first, so that the entry is clean when its earlier revision is taken.
  await(format().save(file));
  const KdbxEntry::Revision before = entry->revision();
  const KdbxEntry::Revision after = commitThenFailToWrite(
      [&]() { entry->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("dig-app"))); });
  file->move(entry, other);
  // Read after the move, whose stamp must survive although takeBack() otherwise restores the
  // entry's times.
  const auto moved = entry->times().locationChanged().get();
  entry->takeBack(before, after);
  EXPECT_EQ(text(entry->getString(KdbxKeyCommon::userName())), QStringLiteral("old-user"));
  EXPECT_EQ(entry->parent(), other);
  EXPECT_EQ(entry->times().locationChanged().get(), moved);
  // The values are back, but the move itself is still unsaved.
  EXPECT_TRUE(entry->isDirty());
}

TEST_F(TakeBackTest, AWriteThatFailedLeavesItsObjectsChanged) {
  entry->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("first")));
  ASSERT_EQ(entry->history().size(), 1u);
  // Copied while the entry is still in the set; the save below cleans it.
  const KdbxDirtySet changed = file->dirtyObjects();
  await(format().save(file));
  EXPECT_FALSE(entry->isDirty());
  for (const auto& object : changed) object->markUnsaved();
  EXPECT_TRUE(entry->isDirty());
  entry->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("second")));
  // Still one version. Without markUnsaved() the entry would look clean, and this change would
  // store "first", a state that never reached a file.
  EXPECT_EQ(entry->history().size(), 1u);
}

}  // namespace
}  // namespace kdbx
