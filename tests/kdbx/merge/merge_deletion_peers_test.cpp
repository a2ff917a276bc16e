// An entry deleted in one copy and edited later in the other: the edit
// survives our merge, and then a KeePass 2 "Synchronize" and a keepassxc-cli
// merge over our result (in both directions for KeePass 2) keep it too.

#include <gtest/gtest.h>

#include "keepass2_peer.h"
#include "merge_test_support.h"

namespace kdbx {
namespace {

using namespace mergetest;
using zentrel::test::KeePass2Peer;

KdbxDateTime on(const char* iso) { return DateTimeUtils::parseIso8601(QString::fromLatin1(iso)); }

TEST(MergeDeletionPeers, EditAfterTheDeletionSurvivesEveryPeer) {
  auto clock = std::make_shared<FakeClock>(on("2026-02-02T10:00:00Z"));
  Clock::Override useClock(clock);
  auto base = format().create(fixtureCredentials(), QStringLiteral("Shared"));
  useAesKdf(base->header(), 1000);
  auto docs = base->createGroup(base->rootGroup(), QStringLiteral("Docs"));
  auto scan = base->createEntry(docs);
  scan->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Scan")));
  scan->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("val-february")));
  const KdbxUuid uuid = scan->uuid();
  const QByteArray baseBytes = saveDb(base);

  // The other copy deletes the entry in March (and keeps a record of it).
  clock->set(on("2026-03-10T10:00:00Z"));
  auto deleting = readDb(baseBytes);
  auto gone = findEntry(*deleting, QStringLiteral("Scan"));
  ASSERT_TRUE(gone);
  gone->parent()->internalRemoveEntry(gone);
  deleting->ctx()->addDeletedObject(KdbxDeletedObject::create(deleting->ctx(), uuid));
  const QByteArray theirs = saveDb(deleting);

  // This copy edits it in April and merges the other copy in May.
  clock->set(on("2026-04-14T10:00:00Z"));
  auto local = readDb(baseBytes);
  findEntry(*local, QStringLiteral("Scan"))->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("val-april")));
  clock->set(on("2026-05-20T10:00:00Z"));
  local->merge(*readDb(theirs));
  auto kept = findEntry(*local, QStringLiteral("Scan"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(text(kept->getString(KdbxKeyCommon::userName())), QStringLiteral("val-april"));
  for (const auto& d : local->ctx()->deletedObjects()) EXPECT_NE(d->uuid().get(), uuid);
  const QByteArray ours = saveDb(local);

  Peer files;
  const QString theirsPath = files.path(QStringLiteral("theirs.kdbx"));
  const QString oursPath = files.path(QStringLiteral("ours.kdbx"));
  const QByteArray edited = "field UserName [plain] = val-april";

  // KeePass 2 synchronizes its copy with ours ...
  files.write(QStringLiteral("theirs.kdbx"), theirs);
  files.write(QStringLiteral("ours.kdbx"), ours);
  KeePass2Peer::run({QStringLiteral("sync"), theirsPath, oursPath, QStringLiteral("test")});
  const QByteArray theirsAfter = KeePass2Peer::dump(theirsPath, QStringLiteral("test"));
  EXPECT_TRUE(theirsAfter.contains(edited)) << theirsAfter.toStdString();
  // ... and ours with its copy.
  files.write(QStringLiteral("theirs.kdbx"), theirs);
  KeePass2Peer::run({QStringLiteral("sync"), oursPath, theirsPath, QStringLiteral("test")});
  const QByteArray oursAfter = KeePass2Peer::dump(oursPath, QStringLiteral("test"));
  EXPECT_TRUE(oursAfter.contains(edited)) << oursAfter.toStdString();

  // keepassxc-cli merges ours into its copy.
  files.write(QStringLiteral("theirs.kdbx"), theirs);
  files.write(QStringLiteral("ours.kdbx"), ours);
  files.run({QStringLiteral("merge"), QStringLiteral("-q"), QStringLiteral("-s"), theirsPath, oursPath}, "test\n");
  const QByteArray shown = files.run(
      {QStringLiteral("show"), QStringLiteral("-q"), QStringLiteral("-s"), theirsPath, QStringLiteral("Docs/Scan")},
      "test\n");
  EXPECT_TRUE(shown.contains("UserName: val-april")) << shown.toStdString();
}

}  // namespace
}  // namespace kdbx
