// Merging a second copy of a database into the open one. Every scenario runs
// on two copies of one fixture (made here, or made by keepassxc-cli): the
// scenario changes either copy under a fake clock, the incoming copy is saved
// and read again (a freshly read copy), and the merge runs at t(100). Common
// checks for every scenario: no log line of the merge carries a field value;
// a failed merge leaves the open database as it was; a merged database keeps
// its content through a save and a read.

#include <functional>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "merge_test_support.h"

namespace kdbx {
namespace {

using namespace mergetest;

// The state that one test run shares between its steps. MergeScenarioTest reads both copies from
// the same fixture bytes, so their objects have equal UUIDs, then hands the World to a scenario's
// prepare, replaces the incoming copy by its re-read bytes, merges, and hands the same World to
// verify together with an Outcome. What prepare must remember for verify goes into uuids and
// counts, because object pointers into the incoming copy are out of date once that copy has been
// read again.
struct World {
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<KdbxFile> local;
  std::shared_ptr<KdbxFile> incoming;
  // Filled after prepare has run, so mergeAgain() is of use in verify only; in prepare the bytes
  // are still empty.
  QByteArray incomingBytes;
  // Save and read the incoming copy before the merge (off: the very fixture bytes).
  bool resaveIncoming = true;
  // The digest of the local copy just before the merge, taken after prepare's own changes. A
  // failed merge and a merge without changes are both measured against it.
  QString before;
  // UUIDs noted in prepare under labels of the scenario's choice. They find an object again after
  // a rename, when a lookup by name no longer would.
  std::map<QString, KdbxUuid> uuids;
  // Sizes noted in prepare, so that verify can check growth ("one more than before") without
  // knowing how many items a fixture starts with.
  std::map<QString, std::size_t> counts;

  // Both copies live under this one clock, so the order of at() calls in prepare decides which
  // copy's change is the later one.
  void at(int seconds) const { clock->set(t(seconds)); }
  // Looks the entry up by its title on every call. The result is thus right even after a scenario
  // has replaced local by a re-read copy, where a pointer kept from before would still show the
  // old one.
  std::shared_ptr<KdbxEntry> localEntry(const char* title) const {
    return require(findEntry(*local, QString::fromUtf8(title)));
  }
  std::shared_ptr<KdbxEntry> incomingEntry(const char* title) const {
    return require(findEntry(*incoming, QString::fromUtf8(title)));
  }
  std::shared_ptr<KdbxGroup> localGroup(const char* name) const {
    return require(findGroup(*local, QString::fromUtf8(name)));
  }
  std::shared_ptr<KdbxGroup> incomingGroup(const char* name) const {
    return require(findGroup(*incoming, QString::fromUtf8(name)));
  }
  // A merge of another fresh copy of the same incoming bytes.
  MergeContext mergeAgain() const {
    // Reads the bytes anew and leaves the incoming object of the first merge alone, so a second
    // merge starts from the same input as the first.
    auto copy = readDb(incomingBytes);
    return local->merge(*copy);
  }

  // Throws where an ASSERT macro could not be used, since those need a function returning void.
  // The calls in prepare and verify lie outside the try block around the merge, so a missing
  // object ends the test as a failure and is not taken for a failed merge.
  template <typename T>
  static std::shared_ptr<T> require(std::shared_ptr<T> p) {
    if (!p) throw std::runtime_error("fixture object not found");
    return p;
  }
};

// The kinds of failure a scenario can tell apart. No scenario expects "other", so an unforeseen
// exception does not pass for a deliberate refusal.
enum class Failure { none, unsupported, state, other };

// What came of the merge: either a context with failure none, or no context, the failure kind and
// its text. Verify functions of merges that should succeed assert on the context first and print
// the error, which gives the reason in the test output.
struct Outcome {
  std::optional<MergeContext> context;
  Failure failure = Failure::none;
  QString error;
};

// One row of the table. The name is kept as a bare pointer and so must be a string literal or live
// as long; it also becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
struct Scenario {
  const char* name;
  std::function<void(World&)> prepare;
  std::function<void(World&, Outcome&)> verify;
};

// Icon i of the many-icons scenario.
KdbxCustomIcon manyIcon(int i, const char* data, bool named) {
  // The UUID is built from i so that both copies can make the same icon independently. The low
  // byte goes first: i = 300 is 0x012C, which gives the bytes 2C 01 00 00 followed by twelve times
  // the letter i.
  QByteArray id(16, 'i');
  for (int b = 0; b < 4; ++b) id[b] = char(i >> (8 * b));
  // The image bytes carry the side and the number, such as "local7" or "incoming7", so a test can
  // tell whose image survived for a UUID that both sides have.
  return KdbxCustomIcon{KdbxUuid::fromBytes(id), QByteArray(data) + QByteArray::number(i),
                        named ? std::optional<QString>(QStringLiteral("icon %1").arg(i)) : std::nullopt, std::nullopt};
}

QString userName(const std::shared_ptr<KdbxEntry>& e) { return text(e->getString(KdbxKeyCommon::userName())); }
void setUser(const std::shared_ptr<KdbxEntry>& e, const char* value) {
  e->setString(KdbxKeyCommon::userName(), plain(QString::fromUtf8(value)));
}
// Keeps the order of the history, so comparing the list checks both which versions are there and
// in what order.
QStringList userNames(const std::vector<std::shared_ptr<KdbxEntry>>& history) {
  QStringList out;
  for (const auto& h : history) out << userName(h);
  return out;
}
void setPassword(const std::shared_ptr<KdbxEntry>& e, const char* value) {
  // Stored as a protected value, like the fixture's own password.
  e->setString(KdbxKeyCommon::password(), secret(QString::fromUtf8(value)));
}
QString password(const std::shared_ptr<KdbxEntry>& e) { return text(e->getString(KdbxKeyCommon::password())); }

// The local copy sets Acme's password at t(10) (saved or not); the incoming
// copy moves Acme to Email at t(20) and sets its user name there.
Scenario movedAndEditedLater(const char* name, bool saveLocalEdit) {
  // The name and the flag vary, the expected result does not: an edit that was saved and one still
  // unsaved must both end up in the history in the same way.
  return {name,
          [saveLocalEdit](World& w) {
            w.at(10);
            setPassword(w.localEntry("Acme"), "val-pw-local");
            // Saving and reading back makes the t(10) edit a stored version, and the local copy
            // starts the merge without unsaved changes. Without this step Acme is still dirty when
            // the merge replaces its values.
            if (saveLocalEdit) w.local = readDb(saveDb(w.local));
            w.at(20);
            // The move and the edit share t(20), so the incoming copy is later than the local one
            // both for the place and for the values.
            w.incoming->move(w.incomingEntry("Acme"), w.incomingGroup("Email"));
            setUser(w.incomingEntry("Acme"), "val-carol");
          },
          [](World& w, Outcome& o) {
            ASSERT_TRUE(o.context) << o.error.toStdString();
            auto acme = w.localEntry("Acme");
            EXPECT_EQ(acme->parent(), w.localGroup("Email"));
            // The incoming version as a whole: its user name and its password.
            EXPECT_EQ(userName(acme), QStringLiteral("val-carol"));
            // The password set locally at t(10) must not be mixed into the winner. Entries are not
            // merged field by field; the later version replaces the earlier one as a whole.
            EXPECT_EQ(password(acme), QStringLiteral("val-pw-acme"));
            // With the times it had there: its edit and its move.
            EXPECT_EQ(acme->times().lastModificationTime().get(), t(20));
            EXPECT_EQ(acme->times().locationChanged().get(), t(20));
            // The replaced local version is kept once, with the time of its edit.
            ASSERT_EQ(userNames(acme->history()), (QStringList{"val-bobby", "val-bob", "val-bob"}));
            // Two versions named val-bob are expected because the local edit changed only the
            // password: the first is the fixture's version, the last is the local one of t(10).
            // The password and the time tell them apart.
            EXPECT_EQ(password(acme->history().back()), QStringLiteral("val-pw-local"));
            EXPECT_EQ(acme->history().back()->times().lastModificationTime().get(), t(10));
            const QStringList changes = changesOf(*o.context, acme);
            // value() answers an empty string for an index that is not there, so a short list
            // fails the check and does not crash the test.
            EXPECT_EQ(changes.value(0), QStringLiteral("moved to another group"));
            EXPECT_TRUE(changes.value(1).startsWith(QStringLiteral("strings changed: "))) << changes.join('|').toStdString();
          }};
}

// Compares addresses and not UUIDs, since a history version has the same UUID as the entry it
// belongs to.
bool isHistoryOf(KdbxFile& file, const KdbxNode* node) {
  for (auto& e : file.rootGroup()->getAllEntries()) {
    for (auto& h : e->history()) {
      if (h.get() == node) return true;
    }
  }
  return false;
}

// The table of scenarios. Fixture facts used throughout: Acme lies in Bank with user name val-bob,
// password val-pw-acme and one older version val-bobby; GMail lies in Email. Changes made at a
// higher at() number are later, and both copies are alike apart from what prepare does.
std::vector<Scenario> scenarios() {
  return {
      {"IncomingChangeIsTaken",
       [](World& w) {
         // The simplest case: only the incoming copy changed, so its version wins without any
         // conflict.
         w.at(10);
         setUser(w.incomingEntry("Acme"), "val-carol");
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto acme = w.localEntry("Acme");
         EXPECT_EQ(userName(acme), QStringLiteral("val-carol"));
         auto pw = acme->getString(KdbxKeyCommon::password());
         ASSERT_TRUE(pw);
         // Protection has to survive the copy from one file to the other, not just the text.
         EXPECT_TRUE(pw->isProtected());
         EXPECT_EQ(pw->getText(), QStringLiteral("val-pw-acme"));
         // The previous local version joined the history; the incoming
         // snapshot of the same version was not added a second time.
         EXPECT_EQ(userNames(acme->history()), (QStringList{"val-bobby", "val-bob"}));
         // The incoming version's own times, not the time of the merge.
         EXPECT_EQ(acme->times().lastModificationTime().get(), t(10));
         EXPECT_EQ(acme->times().lastAccessTime().get(), t(10));
         EXPECT_TRUE(acme->isDirty());
         // Only the field that differs is listed; the password, equal in both copies, is not named
         // as changed.
         EXPECT_EQ(changesOf(*o.context, acme), QStringList{"strings changed: KdbxKey{key: UserName}"});
         EXPECT_EQ(o.context->debugChanges(), QStringLiteral("KdbxEntry{uuid=") + acme->uuid().uuid() +
                                                  QStringLiteral(",name=Acme}\n    strings changed: KdbxKey{key: UserName}"));
         EXPECT_EQ(o.context->changes().size(), 1u);
         // The merge must not mark entries that it left alone.
         EXPECT_FALSE(w.localEntry("GMail")->isDirty());
         // Equal sizes even though just one object changed: objects without a difference are
         // counted as merged too.
         EXPECT_EQ(o.context->merged().size(), o.context->objectIndex().size());
       }},
      {"LocalChangeIsKeptAndMergingAgainAddsNothing",
       [](World& w) {
         // The mirror case, where only the local copy changed and the merge has nothing to take.
         w.at(20);
         setUser(w.localEntry("Acme"), "val-dave");
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto acme = w.localEntry("Acme");
         EXPECT_EQ(userName(acme), QStringLiteral("val-dave"));
         // The incoming version is the one the edit already kept.
         EXPECT_EQ(userNames(acme->history()), (QStringList{"val-bobby", "val-bob"}));
         EXPECT_TRUE(o.context->changes().empty()) << o.context->debugChanges().toStdString();
         // Merging the same bytes again must add no further version. Otherwise the history would
         // grow with every synchronisation.
         auto again = w.mergeAgain();
         EXPECT_EQ(acme->history().size(), 2u);
         EXPECT_TRUE(again.changes().empty());
       }},
      {"BothChangedLocalLaterKeepsIncomingInHistoryOnce",
       [](World& w) {
         // A real conflict: the incoming edit at t(10) loses to the local one at t(20), but it
         // must not be lost, so it is expected in the history.
         w.at(10);
         setUser(w.incomingEntry("Acme"), "val-carol");
         w.at(20);
         setUser(w.localEntry("Acme"), "val-dave");
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto acme = w.localEntry("Acme");
         EXPECT_EQ(userName(acme), QStringLiteral("val-dave"));
         ASSERT_EQ(userNames(acme->history()), (QStringList{"val-bobby", "val-bob", "val-carol"}));
         auto incomingVersion = acme->history().back();
         // The losing version has become a history version of the local entry: it carries that
         // entry's UUID and keeps its own time of t(10).
         EXPECT_TRUE(incomingVersion->isHistoryEntry());
         EXPECT_EQ(incomingVersion->uuid(), acme->uuid());
         EXPECT_EQ(incomingVersion->times().lastModificationTime().get(), t(10));
         // Only live objects belong in the list of dirty ones; a version that was just put into
         // the history must not turn up there.
         for (const auto& d : w.local->dirtyObjects()) EXPECT_FALSE(isHistoryOf(*w.local, d.get()));
         auto again = w.mergeAgain();
         EXPECT_EQ(acme->history().size(), 3u);
         EXPECT_TRUE(again.changes().empty());
       }},
      {"SameTimeTakesOnlyMissingHistory",
       [](World& w) {
         w.at(5);
         // Gives the incoming Acme one more old version while its current values stay the same as
         // the local ones.
         auto acme = w.incomingEntry("Acme");
         auto older = acme->cloneInto(acme->parent(), true);
         setUser(older, "val-older");
         // The version is dated explicitly, since verify expects this time in the text of the
         // change.
         older->times().lastModificationTime().set(t(5));
         acme->addHistoryEntry(older);
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto acme = w.localEntry("Acme");
         // The current values stay as they were, and only the version that was missing here is
         // added behind val-bobby.
         EXPECT_EQ(userName(acme), QStringLiteral("val-bob"));
         EXPECT_EQ(userNames(acme->history()), (QStringList{"val-bobby", "val-older"}));
         EXPECT_EQ(changesOf(*o.context, acme),
                   QStringList{QStringLiteral("merge in history ") + DateTimeUtils::toDisplayString(t(5))});
         // Taking over a history version alone does not mark the entry as dirty.
         EXPECT_TRUE(nothingDirty(*w.local));
       }},
      {"NewSubtreeAndEntryAreCreated",
       [](World& w) {
         w.at(10);
         // A new group inside a new group, with entries in it: the merge has to create the parents
         // before what they hold.
         auto& in = *w.incoming;
         auto added = in.createGroup(in.rootGroup(), QStringLiteral("New"));
         auto sub = in.createGroup(added, QStringLiteral("Sub"));
         auto inside = in.createEntry(sub);
         inside->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Inside")));
         setUser(inside, "val-in");
         inside->setString(KdbxKeyCommon::password(), secret(QStringLiteral("val-pw-in")));
         // The attachment is content that the local copy does not have yet, so the pool of
         // binaries there must grow by one.
         inside->createBinary(QByteArrayLiteral("val-attachment"), QStringLiteral("a.txt"));
         // A child this model has no accessor for travels with the entry.
         pugi::xml_node item = inside->node().append_child("CustomData").append_child("Item");
         item.append_child("Key").text().set("plugin-key");
         item.append_child("Value").text().set("val-plugin");
         // A protected title never shows in the merge's log lines.
         auto hidden = in.createEntry(sub);
         hidden->setString(KdbxKeyCommon::title(), secret(QStringLiteral("val-hidden-title")));
         auto fresh = in.createEntry(w.incomingGroup("Bank"));
         fresh->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Fresh draft")));
         pugi::xml_document scratch;
         // Writes the entry out once while it is still the draft, so that the title change at
         // t(11) leaves the draft behind as a version of its own. Verify expects exactly that one
         // history version.
         fresh->toXml(scratch);
         w.at(11);
         fresh->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Fresh")));
         w.uuids = {{"New", added->uuid()}, {"Sub", sub->uuid()}, {"Inside", inside->uuid()}, {"Fresh", fresh->uuid()}};
         // The size is noted before the merge because a fixture may already have binaries in its
         // pool.
         w.counts["pool"] = w.local->ctx()->binaries().size();
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto added = w.localGroup("New");
         auto sub = w.localGroup("Sub");
         // Created objects keep the UUID of the incoming copy. With new UUIDs, the next merge
         // would not recognise them and would add them again.
         EXPECT_EQ(added->uuid(), w.uuids.at("New"));
         EXPECT_EQ(added->parent(), w.local->rootGroup());
         EXPECT_EQ(sub->uuid(), w.uuids.at("Sub"));
         EXPECT_EQ(sub->parent(), added);
         auto inside = w.localEntry("Inside");
         EXPECT_EQ(inside->uuid(), w.uuids.at("Inside"));
         EXPECT_EQ(inside->parent(), sub);
         EXPECT_EQ(userName(inside), QStringLiteral("val-in"));
         auto pw = inside->getString(KdbxKeyCommon::password());
         ASSERT_TRUE(pw);
         EXPECT_TRUE(pw->isProtected());
         EXPECT_EQ(pw->getText(), QStringLiteral("val-pw-in"));
         EXPECT_EQ(inside->times().lastModificationTime().get(), t(10));
         // Read straight from the XML node, since there is no accessor for this child.
         EXPECT_STREQ(inside->node().child("CustomData").child("Item").child("Value").text().get(), "val-plugin");
         // Inside and the entry with the protected title.
         EXPECT_EQ(sub->entryCount(), 2u);
         ASSERT_EQ(inside->binaryEntries().size(), 1u);
         const auto& pool = w.local->ctx()->binaries();
         ASSERT_EQ(pool.size(), w.counts.at("pool") + 1);
         // The entry refers to the very object in the local pool, and not to one that belongs to
         // the incoming file.
         EXPECT_EQ(pool.back(), inside->binaryEntries()[0].second);
         EXPECT_EQ(pool.back()->toByteArray(), QByteArrayLiteral("val-attachment"));
         int binaryChanges = 0;
         for (const auto& c : o.context->changes()) {
           if (c.debug && c.debug->startsWith(QStringLiteral("adding new binary"))) {
             ++binaryChanges;
             // The number is the size in bytes: "val-attachment" has 14 characters.
             EXPECT_EQ(*c.debug, QStringLiteral("adding new binary 14"));
             // The pool belongs to the database and not to one entry, so the change is reported on
             // the body.
             EXPECT_EQ(c.object.get(), &w.local->body());
           }
         }
         EXPECT_EQ(binaryChanges, 1);
         auto fresh = w.localEntry("Fresh");
         EXPECT_EQ(fresh->uuid(), w.uuids.at("Fresh"));
         EXPECT_EQ(fresh->parent(), w.localGroup("Bank"));
         ASSERT_EQ(fresh->history().size(), 1u);
         EXPECT_TRUE(fresh->history()[0]->isHistoryEntry());
         // A created entry brings its history along, with the versions marked as history.
         EXPECT_EQ(text(fresh->history()[0]->getString(KdbxKeyCommon::title())), QStringLiteral("Fresh draft"));
         EXPECT_EQ(w.localGroup("Bank")->entryCount(), 2u);
         // The fixture's Acme and GMail plus the three new entries.
         EXPECT_EQ(w.local->rootGroup()->getAllEntries().size(), 5u);
         // Getting new children does not make a group newer than the
         // incoming copy's version of it.
         EXPECT_EQ(w.localGroup("Bank")->times().lastModificationTime().get(), t(10));
         EXPECT_EQ(w.local->rootGroup()->times().lastModificationTime().get(), t(10));
         for (const auto& object : std::vector<std::shared_ptr<KdbxNode>>{added, sub, inside, fresh}) {
           EXPECT_TRUE(changesOf(*o.context, object).contains(QStringLiteral("(was created)")))
               << mergeDescription(object).toStdString();
           EXPECT_TRUE(object->isDirty());
         }
         EXPECT_TRUE(w.local->isDirty());
       }},
      {"IncomingMoveWithLaterLocationIsFollowed",
       [](World& w) {
         w.at(10);
         // Only the place changes, and the incoming copy's move is the only one.
         w.incoming->move(w.incomingEntry("GMail"), w.incomingGroup("Bank"));
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto gmail = w.localEntry("GMail");
         EXPECT_EQ(gmail->parent(), w.localGroup("Bank"));
         EXPECT_EQ(w.localGroup("Email")->entryCount(), 0u);
         EXPECT_TRUE(changesOf(*o.context, gmail).contains(QStringLiteral("moved to another group")));
       }},
      {"LocalMoveWithLaterLocationStays",
       [](World& w) {
         w.at(10);
         // Both copies moved GMail: the incoming one to Bank at t(10), the local one into the
         // recycle bin at t(20). The later place wins, so the recycled entry is not brought back.
         w.incoming->move(w.incomingEntry("GMail"), w.incomingGroup("Bank"));
         w.at(20);
         w.local->deleteEntry(w.localEntry("GMail"));
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto gmail = w.localEntry("GMail");
         ASSERT_TRUE(w.local->recycleBin());
         EXPECT_EQ(gmail->parent(), w.local->recycleBin());
         EXPECT_FALSE(changesOf(*o.context, gmail).contains(QStringLiteral("moved to another group")));
       }},
      movedAndEditedLater("IncomingMoveAndLaterEditAreTaken", true),
      movedAndEditedLater("IncomingMoveAndLaterEditAreTakenOverAnUnsavedEdit", false),
      {"LaterLocalEditIsKeptWhenTheIncomingCopyMovedAndEditedEarlier",
       [](World& w) {
         w.at(10);
         // Place and values are decided separately here. The incoming move of t(10) is the only
         // move and is followed, while the local edit of t(20) beats the incoming edit of t(10).
         w.incoming->move(w.incomingEntry("Acme"), w.incomingGroup("Email"));
         setUser(w.incomingEntry("Acme"), "val-carol");
         w.at(20);
         setPassword(w.localEntry("Acme"), "val-pw-local");
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto acme = w.localEntry("Acme");
         EXPECT_EQ(acme->parent(), w.localGroup("Email"));
         EXPECT_EQ(userName(acme), QStringLiteral("val-bob"));
         EXPECT_EQ(password(acme), QStringLiteral("val-pw-local"));
         // In order: the fixture's old version, the version that the local edit replaced, and the
         // losing incoming version.
         ASSERT_EQ(userNames(acme->history()), (QStringList{"val-bobby", "val-bob", "val-carol"}));
         EXPECT_EQ(acme->history().back()->times().lastModificationTime().get(), t(10));
         // The place came with the incoming copy's time of the move.
         EXPECT_EQ(acme->times().locationChanged().get(), t(10));
         EXPECT_EQ(acme->times().lastModificationTime().get(), t(20));
         // Since the time of the move came along with the place, both copies now agree on it and
         // the second merge finds nothing to move.
         auto again = w.mergeAgain();
         EXPECT_EQ(acme->history().size(), 3u);
         EXPECT_TRUE(again.changes().empty()) << again.debugChanges().toStdString();
       }},
      {"IncomingMoveAndLaterRenameOfAGroupAreTaken",
       [](World& w) {
         w.at(10);
         // The group is renamed on the incoming side, so verify finds it by its UUID, which is the
         // same in both copies.
         w.uuids.emplace("Email", w.localGroup("Email")->uuid());
         w.localGroup("Email")->notes().set(QStringLiteral("val-local-notes"));
         w.at(20);
         auto email = w.incomingGroup("Email");
         w.incoming->move(email, w.incomingGroup("Bank"));
         email->name().set(QStringLiteral("Mail"));
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto email = w.local->findGroupByUuid(w.uuids.at("Email"));
         EXPECT_EQ(email->parent(), w.localGroup("Bank"));
         EXPECT_EQ(email->name().get(), QStringLiteral("Mail"));
         // As with entries, the later version of a group wins as a whole: the notes written here
         // at t(10) are replaced although the incoming copy only changed the name.
         EXPECT_NE(email->notes().get(), QStringLiteral("val-local-notes"));
         EXPECT_EQ(email->times().lastModificationTime().get(), t(20));
         const QStringList changes = changesOf(*o.context, email);
         EXPECT_TRUE(changes.contains(QStringLiteral("moved to another group"))) << changes.join('|').toStdString();
         EXPECT_TRUE(changes.contains(QStringLiteral("Name"))) << changes.join('|').toStdString();
       }},
      {"LaterLocalRenameIsKeptWhenTheIncomingCopyMovedTheGroupEarlier",
       [](World& w) {
         w.at(10);
         auto email = w.incomingGroup("Email");
         w.incoming->move(email, w.incomingGroup("Bank"));
         email->name().set(QStringLiteral("Mail"));
         w.at(20);
         // Noted before the rename, because the lookup by the name Email fails afterwards.
         w.uuids.emplace("Email", w.localGroup("Email")->uuid());
         w.localGroup("Email")->name().set(QStringLiteral("Inbox"));
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto email = w.local->findGroupByUuid(w.uuids.at("Email"));
         // The incoming place and the local name stand side by side, each with its own time: t(10)
         // for the move and t(20) for the rename.
         EXPECT_EQ(email->parent(), w.localGroup("Bank"));
         EXPECT_EQ(email->name().get(), QStringLiteral("Inbox"));
         EXPECT_EQ(email->times().locationChanged().get(), t(10));
         EXPECT_EQ(email->times().lastModificationTime().get(), t(20));
       }},
      {"LaterIncomingEditKeepsTheLocalMoveAndItsTime",
       [](World& w) {
         w.at(10);
         // The reverse split: the local copy has the later place, the incoming copy the later
         // values. Taking over the incoming version together with all its times would wrongly set
         // back the time of the local move.
         w.local->move(w.localEntry("GMail"), w.localGroup("Bank"));
         w.at(20);
         setUser(w.incomingEntry("GMail"), "val-carol");
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto gmail = w.localEntry("GMail");
         EXPECT_EQ(gmail->parent(), w.localGroup("Bank"));
         EXPECT_EQ(userName(gmail), QStringLiteral("val-carol"));
         // Not the incoming copy's older time of the place it left.
         EXPECT_EQ(gmail->times().locationChanged().get(), t(10));
         EXPECT_EQ(gmail->times().lastModificationTime().get(), t(20));
       }},
      {"LaterIncomingRenameKeepsTheLocalMoveOfTheGroupAndItsTime",
       [](World& w) {
         w.at(10);
         // Noted before the merge, which gives the group the incoming name Mail.
         w.uuids.emplace("Email", w.localGroup("Email")->uuid());
         w.local->move(w.localGroup("Email"), w.localGroup("Bank"));
         w.at(20);
         w.incomingGroup("Email")->name().set(QStringLiteral("Mail"));
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto email = w.local->findGroupByUuid(w.uuids.at("Email"));
         // The same rule for groups: the rename of t(20) is taken, while the place and its time of
         // t(10) remain the local ones.
         EXPECT_EQ(email->parent(), w.localGroup("Bank"));
         EXPECT_EQ(email->name().get(), QStringLiteral("Mail"));
         EXPECT_EQ(email->times().locationChanged().get(), t(10));
         EXPECT_EQ(email->times().lastModificationTime().get(), t(20));
       }},
      {"FollowingAnIncomingMoveStampsNothing",
       [](World& w) {
         w.at(10);
         w.incoming->move(w.incomingEntry("GMail"), w.incomingGroup("Bank"));
         w.at(20);
         setUser(w.localEntry("GMail"), "val-dave");
         // Starts the merge from a clean copy, so that objects found dirty afterwards were marked
         // by the merge and not by the edit above.
         w.local = readDb(saveDb(w.local));
         // Counted after the edit and the save, so the version that the edit itself left behind is
         // already included.
         w.counts["history"] = w.localEntry("GMail")->history().size();
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto gmail = w.localEntry("GMail");
         EXPECT_EQ(gmail->parent(), w.localGroup("Bank"));
         EXPECT_EQ(userName(gmail), QStringLiteral("val-dave"));
         EXPECT_EQ(gmail->times().lastModificationTime().get(), t(20));
         // The clock stands at t(100) during the merge. A move that stamped the current time would
         // show up here and would then look like a newer move to other copies.
         EXPECT_EQ(gmail->times().locationChanged().get(), t(10));
         // The move added no version of its own; the incoming one is kept.
         EXPECT_EQ(gmail->history().size(), w.counts.at("history") + 1);
         EXPECT_EQ(gmail->history().back()->times().lastModificationTime().get(), t(10));
         // Both groups have the incoming copy's times, not the merge's.
         EXPECT_EQ(w.localGroup("Bank")->times().lastModificationTime().get(), t(10));
         EXPECT_EQ(w.localGroup("Email")->times().lastModificationTime().get(), t(10));
         for (const auto& object : std::vector<std::shared_ptr<KdbxNode>>{gmail, w.localGroup("Bank"), w.localGroup("Email")}) {
           // Although no time of the merge is written, the objects differ from the saved file and
           // have to be marked for saving.
           EXPECT_TRUE(object->isDirty()) << mergeDescription(object).toStdString();
         }
       }},
      {"GroupsNestedTheOtherWayRoundKeepTheTree",
       [](World& w) {
         w.at(10);
         // Judged by times alone, Bank would follow this move into Email, as the local copy never
         // moved Bank. But Email lies in Bank here since t(20), and the two together would form a
         // ring cut off from the root.
         w.incoming->move(w.incomingGroup("Bank"), w.incomingGroup("Email"));
         w.at(20);
         w.local->move(w.localGroup("Email"), w.localGroup("Bank"));
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto bank = w.localGroup("Bank");
         EXPECT_EQ(bank->parent(), w.local->rootGroup());
         EXPECT_EQ(w.localGroup("Email")->parent(), bank);
         // The root, Bank and Email: nobody got lost or was listed twice.
         EXPECT_EQ(w.local->rootGroup()->getAllGroups().size(), 3u);
         EXPECT_TRUE(changesOf(*o.context, bank).isEmpty());
       }},
      {"MissingLocationTimeCountsAsOlder",
       [](World& w) {
         w.at(10);
         // GMail: only the incoming copy has a time, so it moves.
         w.incoming->move(w.incomingEntry("GMail"), w.incomingGroup("Bank"));
         w.localEntry("GMail")->times().locationChanged().set(std::nullopt);
         // Acme: neither copy has one, so it stays.
         w.incoming->move(w.incomingEntry("Acme"), w.incomingGroup("Email"));
         w.incomingEntry("Acme")->times().locationChanged().set(std::nullopt);
         w.localEntry("Acme")->times().locationChanged().set(std::nullopt);
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         // A known time beats a missing one, so GMail follows. With both missing there is no later
         // side, and Acme keeps its local place.
         EXPECT_EQ(w.localEntry("GMail")->parent(), w.localGroup("Bank"));
         EXPECT_EQ(w.localEntry("Acme")->parent(), w.localGroup("Bank"));
       }},
      {"MetadataFollowsLaterIncomingTimes",
       [](World& w) {
         w.at(5);
         // Key "k" is set on both sides to see which value wins; the keys that only one side has
         // must both survive.
         w.local->meta()->customData().set(QStringLiteral("k"), QStringLiteral("val-local"));
         w.local->meta()->customData().set(QStringLiteral("local-only"), QStringLiteral("val-y"));
         w.at(10);
         auto& meta = *w.incoming->meta();
         meta.databaseName().set(QStringLiteral("Renamed"));
         meta.databaseDescription().set(QStringLiteral("Incoming notes"));
         // The bin is made in the incoming copy at t(10), so verify can check that the group, its
         // UUID and the time of the setting all arrive.
         w.uuids["Trash"] = w.incoming->getRecycleBinOrCreate()->uuid();
         const KdbxUuid icon = KdbxUuid::random();
         w.uuids["icon"] = icon;
         meta.addCustomIcon(KdbxCustomIcon{icon, QByteArrayLiteral("PNG1"), std::nullopt, std::nullopt});
         meta.customData().set(QStringLiteral("k"), QStringLiteral("val-incoming"));
         meta.customData().set(QStringLiteral("only-in"), QStringLiteral("val-x"));
         // Set by hand so that the incoming settings are the later ones; the next scenario turns
         // this order round.
         meta.settingsChanged().set(t(10));
         w.at(20);
         // Only the description is changed here at t(20). It must stay local while the name from
         // t(10) is taken, which shows that the two are compared by separate times.
         w.local->meta()->databaseDescription().set(QStringLiteral("Local notes"));
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto& meta = *w.local->meta();
         EXPECT_EQ(meta.databaseName().get(), QStringLiteral("Renamed"));
         EXPECT_EQ(meta.databaseNameChanged().get(), t(10));
         EXPECT_EQ(meta.databaseDescription().get(), QStringLiteral("Local notes"));
         EXPECT_EQ(meta.databaseDescriptionChanged().get(), t(20));
         EXPECT_EQ(meta.recycleBinUUID().get(), w.uuids.at("Trash"));
         EXPECT_EQ(meta.recycleBinEnabled().get(), true);
         EXPECT_EQ(meta.recycleBinChanged().get(), t(10));
         // The UUID in the settings is not enough: the group it points to must exist in the local
         // tree as well.
         ASSERT_TRUE(w.local->recycleBin());
         EXPECT_EQ(w.local->recycleBin()->uuid(), w.uuids.at("Trash"));
         ASSERT_TRUE(meta.customIcon(w.uuids.at("icon")));
         EXPECT_EQ(meta.customIcon(w.uuids.at("icon"))->data, QByteArrayLiteral("PNG1"));
         EXPECT_EQ(meta.customData().get(QStringLiteral("k")), QStringLiteral("val-incoming"));
         EXPECT_EQ(meta.customData().get(QStringLiteral("only-in")), QStringLiteral("val-x"));
         EXPECT_EQ(meta.customData().get(QStringLiteral("local-only")), QStringLiteral("val-y"));
         EXPECT_EQ(meta.settingsChanged().get(), t(10));
       }},
      {"OlderIncomingSettingsAddOnlyMissingData",
       [](World& w) {
         w.at(10);
         w.incoming->meta()->customData().set(QStringLiteral("k"), QStringLiteral("val-incoming"));
         w.incoming->meta()->customData().set(QStringLiteral("extra"), QStringLiteral("val-x"));
         // With settings of t(10) against t(20) the local copy is the later one, so its value for
         // "k" stays and only the missing key "extra" is added.
         w.incoming->meta()->settingsChanged().set(t(10));
         w.at(20);
         w.local->meta()->customData().set(QStringLiteral("k"), QStringLiteral("val-local"));
         w.local->meta()->settingsChanged().set(t(20));
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto& meta = *w.local->meta();
         EXPECT_EQ(meta.customData().get(QStringLiteral("k")), QStringLiteral("val-local"));
         EXPECT_EQ(meta.customData().get(QStringLiteral("extra")), QStringLiteral("val-x"));
         // Never turned back to the older incoming time.
         EXPECT_EQ(meta.settingsChanged().get(), t(20));
       }},
      {"IncomingDeletionIsRecordedAndDeletesNothing",
       [](World& w) {
         w.at(10);
         auto ctx = w.incoming->ctx();
         // Adds only the record of the deletion; GMail itself stays in the incoming tree, and
         // verify shows that it also stays in the local one.
         ctx->addDeletedObject(KdbxDeletedObject::create(ctx, w.incomingEntry("GMail")->uuid()));
         w.counts["deleted"] = w.local->ctx()->deletedObjects().size();
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto gmail = w.localEntry("GMail");
         const auto& deleted = w.local->ctx()->deletedObjects();
         ASSERT_EQ(deleted.size(), w.counts.at("deleted") + 1);
         EXPECT_EQ(deleted.back()->uuid().get(), gmail->uuid());
         // The time the other copy deleted it, not the time of the merge.
         EXPECT_EQ(deleted.back()->deletionTime().get(), t(10));
         EXPECT_EQ(changesOf(*o.context, gmail), QStringList{"was deleted."});
         EXPECT_EQ(gmail->parent(), w.localGroup("Email"));
         auto again = w.mergeAgain();
         // deleted is a reference to the live list, so this sees the state after the second merge:
         // a record that is already known is not added again.
         EXPECT_EQ(deleted.size(), w.counts.at("deleted") + 1);
         EXPECT_TRUE(again.changes().empty());
       }},
      {"IncomingDeletionOfAnEntryEditedLaterLeavesNoRecord",
       [](World& w) {
         w.at(10);
         auto ctx = w.incoming->ctx();
         ctx->addDeletedObject(KdbxDeletedObject::create(ctx, w.incomingEntry("GMail")->uuid()));
         w.counts["deleted"] = w.local->ctx()->deletedObjects().size();
         w.at(20);
         // The edit at t(20) is later than the deletion at t(10), so the entry counts as alive and
         // the record is not taken over.
         setUser(w.localEntry("GMail"), "val-edited");
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto gmail = w.localEntry("GMail");
         EXPECT_EQ(userName(gmail), QStringLiteral("val-edited"));
         EXPECT_EQ(w.local->ctx()->deletedObjects().size(), w.counts.at("deleted"));
         EXPECT_TRUE(changesOf(*o.context, gmail).empty());
         // The second merge brings the same old record once more and must turn it down again.
         w.mergeAgain();
         EXPECT_EQ(w.local->ctx()->deletedObjects().size(), w.counts.at("deleted"));
       }},
      {"LocalDeletionRecordGoesWhenTheIncomingCopyEditedTheEntryLater",
       [](World& w) {
         // Here the entry was deleted at t(10) (leaving a record); the other copy edited it at t(20).
         w.at(10);
         auto gmail = w.localEntry("GMail");
         w.uuids["gmail"] = gmail->uuid();
         auto ctx = w.local->ctx();
         // The record is added by hand because internalRemoveEntry below only takes the entry out
         // of its group. Together they give a final deletion, where deleteEntry would have moved
         // GMail to the recycle bin.
         ctx->addDeletedObject(KdbxDeletedObject::create(ctx, gmail->uuid()));
         gmail->parent()->internalRemoveEntry(gmail);
         w.at(20);
         setUser(w.incomingEntry("GMail"), "val-edited");
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         // The edit at t(20) outweighs the deletion at t(10): the entry is back with its old UUID,
         // and no record may go on calling it deleted.
         auto gmail = w.localEntry("GMail");
         EXPECT_EQ(gmail->uuid(), w.uuids.at("gmail"));
         EXPECT_EQ(userName(gmail), QStringLiteral("val-edited"));
         for (const auto& d : w.local->ctx()->deletedObjects()) EXPECT_NE(d->uuid().get(), gmail->uuid());
       }},
      {"DirtyLocalEntryKeepsItsUnsavedVersion",
       [](World& w) {
         w.at(5);
         // Not saved before the merge, so these values exist only in memory. When the incoming
         // edit of t(10) replaces them, the history is the one place left that can keep them.
         setUser(w.localEntry("Acme"), "val-unsaved");
         w.at(10);
         setUser(w.incomingEntry("Acme"), "val-carol");
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         auto acme = w.localEntry("Acme");
         EXPECT_EQ(userName(acme), QStringLiteral("val-carol"));
         EXPECT_EQ(userNames(acme->history()), (QStringList{"val-bobby", "val-bob", "val-unsaved"}));
         EXPECT_EQ(acme->history().back()->times().lastModificationTime().get(), t(5));
       }},
      {"OtherDatabaseFails",
       [](World& w) {
         // A newly created database has a root group with a UUID of its own, which is how the
         // merge tells that the two files are not copies of one another.
         w.incoming = format().create(fixtureCredentials(), QStringLiteral("Other"));
         useAesKdf(w.incoming->header(), 1000);
       },
       [](World&, Outcome& o) {
         EXPECT_EQ(o.failure, Failure::unsupported);
         EXPECT_EQ(o.error,
                   QStringLiteral("KdbxUnsupportedException{hint: Root groups of source and dest file do not match.}"));
       }},
      {"IncomingEntryUuidTwiceFails",
       [](World& w) {
         w.at(10);
         // The new group and the edit of Acme are valid changes. They are here so that a merge
         // which applied some of them before noticing the duplicate would alter the digest and
         // fail the all-or-nothing check.
         w.incoming->createGroup(w.incoming->rootGroup(), QStringLiteral("New"));
         setUser(w.incomingEntry("Acme"), "val-carol");
         auto copy = w.incoming->createEntry(w.incomingGroup("Email"));
         copy->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Copy")));
         copy->forceSetUuid(w.incomingEntry("Acme")->uuid());
         w.uuids["dup"] = copy->uuid();
       },
       [](World& w, Outcome& o) {
         EXPECT_EQ(o.failure, Failure::state);
         EXPECT_TRUE(o.error.contains(QStringLiteral("more than once"))) << o.error.toStdString();
         // The message has to name the UUID, so that the user can find the two entries.
         EXPECT_TRUE(o.error.contains(w.uuids.at("dup").uuid())) << o.error.toStdString();
       }},
      {"IncomingGroupAndEntryWithOneUuidFails",
       [](World& w) {
         w.at(10);
         auto clash = w.incoming->createGroup(w.incoming->rootGroup(), QStringLiteral("Clash"));
         // UUIDs must be unique across groups and entries together, not just within one kind.
         clash->forceSetUuid(w.incomingEntry("GMail")->uuid());
       },
       [](World&, Outcome& o) {
         EXPECT_EQ(o.failure, Failure::state);
         EXPECT_TRUE(o.error.contains(QStringLiteral("more than once"))) << o.error.toStdString();
       }},
      {"GroupHereEntryThereFails",
       [](World& w) {
         w.at(10);
         auto bank = w.incomingGroup("Bank");
         const KdbxUuid bankUuid = bank->uuid();
         // Bank gives up its UUID first. Otherwise the incoming copy would hold it twice and fail
         // as a duplicate, before the comparison between the two copies is reached.
         bank->forceSetUuid(KdbxUuid::random());
         auto clash = w.incoming->createEntry(w.incomingGroup("Email"));
         clash->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Clash")));
         clash->forceSetUuid(bankUuid);
       },
       [](World&, Outcome& o) {
         EXPECT_EQ(o.failure, Failure::state);
         EXPECT_TRUE(o.error.contains(QStringLiteral("is a group in one copy and an entry in the other")))
             << o.error.toStdString();
       }},
      {"UnreadableIncomingFieldFails",
       [](World& w) {
         w.at(10);
         setUser(w.incomingEntry("Acme"), "val-carol");
         w.incoming->createGroup(w.incoming->rootGroup(), QStringLiteral("New"));
         // Written into the XML node directly, past the typed accessor. The bad field sits in
         // GMail while the valid changes are to Acme and a new group, so stopping halfway would
         // leave traces in the local copy.
         xmlSetText(w.incomingEntry("GMail")->node().child("IconID"), QStringLiteral("999"));
       },
       [](World&, Outcome& o) {
         EXPECT_EQ(o.failure, Failure::state);
         EXPECT_TRUE(o.error.contains(QStringLiteral("IconID"))) << o.error.toStdString();
       }},
      // Thousands of icons on both sides, half of them in both: the union,
      // the open copy's own first (its images kept), then the new ones in
      // their order with their names.
      {"ManyIconsMergeIntoTheirUnion",
       [](World& w) {
         w.at(10);
         // Local icons are 0 to 2999 and incoming ones 1500 to 4499. The 1500 from 1500 to 2999
         // are in both, so the union has 3000 + 3000 - 1500 = 4500.
         for (int i = 0; i < 3000; ++i) w.local->meta()->addCustomIcon(manyIcon(i, "local", false));
         for (int i = 1500; i < 4500; ++i) w.incoming->meta()->addCustomIcon(manyIcon(i, "incoming", true));
       },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         const KdbxMeta& meta = *w.local->meta();
         ASSERT_EQ(meta.customIcons().size(), 4500u);
         int wrong = 0, firstWrong = -1;
         for (int i = 0; i < 4500; ++i) {
           // Icon 2000 is in both and must stay "local2000" without a name; icon 3500 is new and
           // must be "incoming3500" with the name "icon 3500".
           const KdbxCustomIcon expected = manyIcon(i, i < 3000 ? "local" : "incoming", i >= 3000);
           const KdbxCustomIcon& listed = meta.customIcons()[std::size_t(i)];
           // Checks the lookup by UUID next to the list, so that the two cannot drift apart
           // unnoticed.
           const std::optional<KdbxCustomIcon> found = meta.customIcon(expected.uuid);
           if (listed.uuid != expected.uuid || listed.data != expected.data || listed.name != expected.name ||
               !found || found->data != expected.data) {
             // Mismatches are counted and reported once, with the first index, where a check per
             // icon could print thousands of failures.
             if (wrong++ == 0) firstWrong = i;
           }
         }
         EXPECT_EQ(wrong, 0) << "first at " << firstWrong;
         // Icon 4000 came in through the merge. Refusing to add it again shows that icons added
         // that way are known to the duplicate check too.
         EXPECT_FALSE(w.local->meta()->addCustomIcon(manyIcon(4000, "again", false)));
       }},
      {"IdenticalCopyChangesNothing", [](World& w) { w.resaveIncoming = false; },
       [](World& w, Outcome& o) {
         ASSERT_TRUE(o.context) << o.error.toStdString();
         // The incoming copy is the fixture as read, without a save in between, so there is no
         // difference at all that the merge could report.
         EXPECT_TRUE(o.context->changes().empty()) << o.context->debugChanges().toStdString();
         EXPECT_TRUE(nothingDirty(*w.local));
         EXPECT_EQ(digest(*w.local), w.before);
         EXPECT_EQ(o.context->merged().size(), o.context->objectIndex().size());
       }},
  };
}

using Param = std::tuple<FixtureKind, Scenario>;

// Runs one scenario on one kind of fixture. The test body does what all scenarios have in common,
// and the scenario's two functions supply the changes and the expectations.
class MergeScenarioTest : public ::testing::TestWithParam<Param> {};

TEST_P(MergeScenarioTest, Merge) {
  const auto& [kind, scenario] = GetParam();
  World w;
  w.clock = std::make_shared<FakeClock>(t(-200));
  // Takes effect before the fixture is made and the copies are read, and lasts until the end of
  // the test, so verify and its second merges still run at t(100).
  Clock::Override useClock(w.clock);
  const QByteArray fixture = kind == FixtureKind::ours ? ourFixture(*w.clock) : peerFixture();
  ASSERT_FALSE(fixture.isEmpty());
  w.at(0);
  w.local = readDb(fixture);
  w.incoming = readDb(fixture);
  ASSERT_TRUE(findEntry(*w.local, QStringLiteral("Acme")));
  // The lists of versions that the scenarios expect start from this single old version; a fixture
  // with another history would make them all fail in a confusing way.
  ASSERT_EQ(findEntry(*w.local, QStringLiteral("Acme"))->history().size(), 1u);
  scenario.prepare(w);
  // Later than all changes made by prepare and earlier than the merge, so a time stamped while
  // saving could not be mistaken for either.
  w.at(90);
  if (w.resaveIncoming) {
    w.incomingBytes = saveDb(w.incoming);
    w.incoming = readDb(w.incomingBytes);
  } else {
    w.incomingBytes = fixture;
  }
  w.before = digest(*w.local);
  // Prepare may leave unsaved changes behind, so the state is remembered here and compared later;
  // a failed merge has to preserve it, whether clean or dirty.
  const bool cleanBefore = nothingDirty(*w.local);

  // No scenario expects this time in its result, so any object stamped with the time of the merge
  // fails the checks of its times.
  w.at(100);
  Outcome outcome;
  {
    // Lives only in this block, so the lines it collects are those written during the merge and
    // not those of prepare or verify.
    ScopedLogSink logs;
    try {
      // If merge throws, nothing is put into the context, and its absence is what marks the
      // failure below.
      outcome.context.emplace(w.local->merge(*w.incoming));
    } catch (const KdbxUnsupportedException& e) {
      outcome.failure = Failure::unsupported;
      outcome.error = e.toString();
    } catch (const StateError& e) {
      outcome.failure = Failure::state;
      outcome.error = e.toString();
    } catch (const std::exception& e) {
      outcome.failure = Failure::other;
      outcome.error = QString::fromUtf8(e.what());
    }
    for (const auto& line : logs.messages()) {
      // Secret-like values in the fixtures and scenarios start with "val-", so one search covers
      // them. A new scenario must use the same prefix for its field values, or a leak of them goes
      // unnoticed here.
      EXPECT_FALSE(line.contains(QStringLiteral("val-"))) << line.toStdString();
    }
  }
  if (!outcome.context) {
    // All or nothing: the open database is exactly as it was.
    EXPECT_EQ(digest(*w.local), w.before);
    EXPECT_EQ(nothingDirty(*w.local), cleanBefore);
  }
  // Runs after the common check of a failed merge and may change the local copy itself, for
  // example by merging again.
  scenario.verify(w, outcome);
  // A failed ASSERT in verify leaves only that function, so the test would go on here. The save
  // and read are skipped then, to keep the first failure as the one that is reported.
  if (outcome.context && !HasFatalFailure()) {
    auto back = readDb(saveDb(w.local));
    // Compares with the local copy as verify left it, so the result of a second merge goes through
    // the save and read as well.
    EXPECT_EQ(digest(*back), digest(*w.local));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Merge, MergeScenarioTest,
    ::testing::Combine(::testing::Values(FixtureKind::ours, FixtureKind::peer), ::testing::ValuesIn(scenarios())),
    [](const ::testing::TestParamInfo<Param>& info) {
      // Gives names such as IncomingChangeIsTaken followed by the name of the fixture kind, so a
      // single scenario can be picked with a test filter.
      return std::string(std::get<1>(info.param).name) + "_" + fixtureName(std::get<0>(info.param));
    });

}  // namespace
}  // namespace kdbx
