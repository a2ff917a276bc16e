// Three copies of one database: B changed an entry and a group in March, C
// changed the same two today shortly after midnight, and A, unchanged, merges
// B a couple of hours later. The merge takes B's versions with the times they
// had in B, so that any later sync of C with the result, by either peer or by
// this program, in either direction, keeps C's newer edits; the merge's own
// time claims no edit.

#include <gtest/gtest.h>

#include "merge_peer_support.h"

namespace kdbx {
namespace {

using namespace mergetest;

// Every time of an object but its usage count, as text.
std::vector<std::string> timesOf(KdbxTimes& times) {
  std::vector<std::string> out;
  for (const auto& time : {times.creationTime().get(), times.lastModificationTime().get(),
                           times.lastAccessTime().get(), times.expiryTime().get(), times.locationChanged().get()}) {
    out.push_back(timeText(time).toStdString());
  }
  return out;
}

class MergeThreeCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    clock->set(on("2024-01-10T09:00:00Z"));
    // The shared start: "e3" in the group "Shared", and "Other" beside it.
    auto base = format().create(fixtureCredentials(), QStringLiteral("Three copies"));
    useAesKdf(base->header(), 1000);
    auto shared = base->createGroup(base->rootGroup(), QStringLiteral("Shared"));
    base->createGroup(base->rootGroup(), QStringLiteral("Other"));
    auto e3 = base->createEntry(shared);
    e3->setString(KdbxKeyCommon::title(), plain(QStringLiteral("e3")));
    e3->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("user-e3")));
    e3->setString(KdbxKeyCommon::password(), secret(QStringLiteral("pw-e3-january")));
    e3Hex = hexOf(e3->uuid());
    sharedUuid = shared->uuid();
    aBytes = saveDb(base);

    // B, in March: e3's password, the group's notes, and a new entry in the
    // group (which changes the group too).
    clock->set(on("2024-03-05T10:00:00Z"));
    auto b = readDb(aBytes);
    findEntry(*b, QStringLiteral("e3"))->setString(KdbxKeyCommon::password(), secret(QStringLiteral("pw-e3-march")));
    b->findGroupByUuid(sharedUuid)->notes().set(QStringLiteral("notes of March"));
    auto e4 = b->createEntry(b->findGroupByUuid(sharedUuid));
    e4->setString(KdbxKeyCommon::title(), plain(QStringLiteral("e4")));
    bBytes = saveDb(b);

    // C, today at midnight: e3's password, and the group renamed.
    clock->set(on("2024-04-02T00:00:00Z"));
    auto c = readDb(aBytes);
    findEntry(*c, QStringLiteral("e3"))->setString(KdbxKeyCommon::password(), secret(QStringLiteral("pw-e3-today")));
    c->findGroupByUuid(sharedUuid)->name().set(QStringLiteral("Shared today"));
    cBytes = saveDb(c);

    // A merges B at 02:16.
    clock->set(on("2024-04-02T02:16:00Z"));
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Clock::Override useClock{clock};
  PeerMerges merges;
  QString e3Hex;
  KdbxUuid sharedUuid;
  QByteArray aBytes;
  QByteArray bBytes;
  QByteArray cBytes;
};

TEST_F(MergeThreeCopies, TakenVersionsKeepTheirOwnTimes) {
  auto a = readDb(aBytes);
  auto b = readDb(bBytes);
  auto theirs = findEntry(*b, QStringLiteral("e3"));
  auto theirGroup = b->findGroupByUuid(sharedUuid);
  const auto entryTimes = timesOf(theirs->times());
  const auto groupTimes = timesOf(theirGroup->times());
  const std::string aModified = timeText(findEntry(*a, QStringLiteral("e3"))->times().lastModificationTime().get()).toStdString();

  a->merge(*b);

  auto e3 = findEntry(*a, QStringLiteral("e3"));
  EXPECT_EQ(text(e3->getString(KdbxKeyCommon::password())).toStdString(), "pw-e3-march");
  EXPECT_EQ(timesOf(e3->times()), entryTimes);
  // A's version went to the history with its own time.
  ASSERT_FALSE(e3->history().empty());
  EXPECT_EQ(text(e3->history().back()->getString(KdbxKeyCommon::password())).toStdString(), "pw-e3-january");
  EXPECT_EQ(timeText(e3->history().back()->times().lastModificationTime().get()).toStdString(), aModified);
  auto shared = a->findGroupByUuid(sharedUuid);
  EXPECT_EQ(shared->notes().get().value_or(QString()).toStdString(), "notes of March");
  // Getting the new entry e4 does not make the group newer than B's.
  EXPECT_EQ(timesOf(shared->times()), groupTimes);
  // Both are changed in the open file, so a save writes them.
  EXPECT_TRUE(e3->isDirty());
  EXPECT_TRUE(shared->isDirty());
  const auto& dirty = a->dirtyObjects();
  EXPECT_NE(std::find(dirty.begin(), dirty.end(), e3), dirty.end());
  EXPECT_NE(std::find(dirty.begin(), dirty.end(), shared), dirty.end());

  // Once the merge is over, an edit is stamped with its time again.
  clock->set(on("2024-04-02T02:20:00Z"));
  auto other = findGroup(*a, QStringLiteral("Other"));
  other->name().set(QStringLiteral("Other, renamed"));
  EXPECT_EQ(timeText(other->times().lastModificationTime().get()).toStdString(), "2024-04-02 02:20:00.000Z");
}

TEST_F(MergeThreeCopies, TheNewestEditIsCurrentAfterEverySyncWithTheThirdCopy) {
  const QByteArray merged = merges.ours(aBytes, bBytes);
  // KeePass 2 merging B into A itself: the reference.
  const QByteArray keePassMerged = merges.keePass(aBytes, bBytes);

  struct Result {
    const char* name;
    QByteArray bytes;
  };
  const std::vector<Result> results{
      {"KeePass 2, result into C", merges.keePass(cBytes, merged)},
      {"KeePass 2, C into result", merges.keePass(merged, cBytes)},
      {"keepassxc-cli, result into C", merges.keepassxc(cBytes, merged)},
      {"keepassxc-cli, C into result", merges.keepassxc(merged, cBytes)},
      {"ours, result into C", merges.ours(cBytes, merged)},
      {"ours, C into result", merges.ours(merged, cBytes)},
      {"KeePass 2's own merge, into C", merges.keePass(cBytes, keePassMerged)},
  };
  for (const auto& r : results) {
    SCOPED_TRACE(r.name);
    const QByteArray shown = merges.dump(r.bytes);
    const EntryState e3 = entryState(shown, e3Hex);
    EXPECT_EQ(fieldValue(e3, QStringLiteral("Password")).toStdString(), "pw-e3-today") << e3;
    EXPECT_TRUE(e3.group.endsWith(QStringLiteral("/Shared today"))) << e3;
    EXPECT_TRUE(shown.contains("field Title [plain] = e4")) << shown.toStdString();
  }
}

}  // namespace
}  // namespace kdbx
