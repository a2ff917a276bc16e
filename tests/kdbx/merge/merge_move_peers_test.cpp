// An entry and a group that one copy moved to another group and then edited,
// while the other copy edited them earlier where they were. Whoever merges,
// in whichever direction, the later edit wins and the objects end up where
// the moving copy put them: our merge agrees with KeePass 2's "Synchronize"
// and keepassxc-cli's merge of the same two copies, and a peer that merges
// our result into the moving copy keeps that copy's values.

#include <gtest/gtest.h>

#include "merge_peer_support.h"
#include "qt_printers.h"

namespace kdbx {
namespace {

using namespace mergetest;

class MergeMovePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    clock->set(on("2024-01-10T09:00:00Z"));
    // The shared start: "e8" and the group "Projects" in "Personal"; "Work" beside it.
    auto base = format().create(fixtureCredentials(), QStringLiteral("Shared"));
    useAesKdf(base->header(), 1000);
    auto personal = base->createGroup(base->rootGroup(), QStringLiteral("Personal"));
    base->createGroup(base->rootGroup(), QStringLiteral("Work"));
    auto projects = base->createGroup(personal, QStringLiteral("Projects"));
    auto e8 = base->createEntry(personal);
    e8->setString(KdbxKeyCommon::title(), plain(QStringLiteral("e8")));
    e8->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("user-e8")));
    e8->setString(KdbxKeyCommon::password(), secret(QStringLiteral("pw-e8")));
    e8->setString(KdbxKeyCommon::url(), plain(QStringLiteral("https://e8.example")));
    e8->setString(KdbxKeyCommon::notes(), plain(QStringLiteral("notes of e8")));
    entryHex = hexOf(e8->uuid());
    groupUuid = projects->uuid();
    const QByteArray baseBytes = saveDb(base);

    // A sets e8's password and the group's notes in February.
    clock->set(on("2024-02-15T09:00:00Z"));
    auto a = readDb(baseBytes);
    findEntry(*a, QStringLiteral("e8"))->setString(KdbxKeyCommon::password(), secret(QStringLiteral("pw-e8-feb")));
    a->findGroupByUuid(groupUuid)->notes().set(QStringLiteral("notes of February"));
    aBytes = saveDb(a);

    // B moves both to "Work" in March and changes them there.
    clock->set(on("2024-03-01T09:00:00Z"));
    auto b = readDb(baseBytes);
    auto work = findGroup(*b, QStringLiteral("Work"));
    auto moved = findEntry(*b, QStringLiteral("e8"));
    b->move(moved, work);
    moved->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("user-e8-march")));
    auto group = b->findGroupByUuid(groupUuid);
    b->move(group, work);
    group->name().set(QStringLiteral("Projects 2024"));
    bBytes = saveDb(b);

    clock->set(on("2024-04-02T09:00:00Z"));
  }

  QByteArray ours(const QByteArray& local, const QByteArray& incoming) { return merges.ours(local, incoming); }
  QByteArray keepassxcMerge(const QByteArray& local, const QByteArray& incoming) {
    return merges.keepassxc(local, incoming);
  }
  QByteArray keePassSync(const QByteArray& local, const QByteArray& incoming) {
    return merges.keePass(local, incoming);
  }
  QByteArray dump(const QByteArray& db) { return merges.dump(db); }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Clock::Override useClock{clock};
  PeerMerges merges;
  QString entryHex;
  KdbxUuid groupUuid;
  QByteArray aBytes;
  QByteArray bBytes;
};

TEST_F(MergeMovePeers, LaterEditOfAMovedEntryAndGroupWinsInEveryDirection) {
  struct Result {
    const char* name;
    QByteArray dump;
  };
  std::vector<Result> results;
  results.push_back({"ours, B into A", dump(ours(aBytes, bBytes))});
  results.push_back({"ours, A into B", dump(ours(bBytes, aBytes))});
  results.push_back({"keepassxc-cli, B into A", dump(keepassxcMerge(aBytes, bBytes))});
  results.push_back({"keepassxc-cli, A into B", dump(keepassxcMerge(bBytes, aBytes))});
  results.push_back({"KeePass 2, B into A", dump(keePassSync(aBytes, bBytes))});
  results.push_back({"KeePass 2, A into B", dump(keePassSync(bBytes, aBytes))});

  // B's version as a whole: its user name, and the password it still had.
  const QStringList expected{QStringLiteral("Notes [plain] = notes of e8"),
                             QStringLiteral("Password [protected] = pw-e8"),
                             QStringLiteral("Title [plain] = e8"),
                             QStringLiteral("URL [plain] = https://e8.example"),
                             QStringLiteral("UserName [plain] = user-e8-march")};
  for (const auto& r : results) {
    SCOPED_TRACE(r.name);
    const EntryState e8 = entryState(r.dump, entryHex);
    EXPECT_EQ(e8.fields, expected) << e8;
    EXPECT_TRUE(e8.group.endsWith(QStringLiteral("/Work"))) << e8;
    EXPECT_TRUE(groupPath(r.dump, QStringLiteral("Projects 2024")).endsWith(QStringLiteral("/Work/Projects 2024")))
        << r.dump.toStdString();
    EXPECT_TRUE(groupPath(r.dump, QStringLiteral("Projects")).isEmpty()) << r.dump.toStdString();
    // The same group and the same history versions (by their times) as
    // KeePass 2's result.
    const EntryState reference = entryState(results[4].dump, entryHex);
    EXPECT_EQ(e8.group, reference.group);
    EXPECT_EQ(e8.historyTimes, reference.historyTimes);
  }
}

TEST_F(MergeMovePeers, PeersMergingOurResultIntoTheMovingCopyKeepItsValues) {
  const QByteArray merged = ours(aBytes, bBytes);
  const EntryState before = entryState(dump(bBytes), entryHex);
  for (const auto& [name, result] : {std::pair{"keepassxc-cli", keepassxcMerge(bBytes, merged)},
                                     std::pair{"KeePass 2", keePassSync(bBytes, merged)}}) {
    SCOPED_TRACE(name);
    const QByteArray shown = dump(result);
    const EntryState e8 = entryState(shown, entryHex);
    EXPECT_EQ(e8.fields, before.fields) << e8;
    EXPECT_EQ(e8.group, before.group) << e8;
    EXPECT_FALSE(groupPath(shown, QStringLiteral("Projects 2024")).isEmpty()) << shown.toStdString();
  }
}

}  // namespace
}  // namespace kdbx
