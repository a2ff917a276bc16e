// A merged database, saved here, opens in keepassxc-cli with the merged
// content: an entry changed in the incoming copy (its old version in the
// history), a new group subtree with an entry holding a protected password and
// an attachment, a move, and the database name.

#include <gtest/gtest.h>

#include "merge_test_support.h"

namespace kdbx {
namespace {

using namespace mergetest;

// One World of steps for either fixture kind: a second copy read from the same bytes is edited at
// t(10), saved and read back, merged into the first copy at t(100), and the saved result goes to
// keepassxc-cli. The checks read only what the tool prints or exports, so they cover the bytes
// written to disk and not just the objects in memory.
class MergePeerTest : public ::testing::TestWithParam<FixtureKind> {};

TEST_P(MergePeerTest, MergedDatabaseOpensInPeer) {
  auto clock = std::make_shared<FakeClock>(t(-200));
  Clock::Override useClock(clock);
  const QByteArray fixture = GetParam() == FixtureKind::ours ? ourFixture(*clock) : peerFixture();
  ASSERT_FALSE(fixture.isEmpty());
  clock->set(t(0));
  auto local = readDb(fixture);
  auto changed = readDb(fixture);

  clock->set(t(10));
  findEntry(*changed, QStringLiteral("Acme"))
      ->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("val-carol")));
  auto added = changed->createGroup(changed->rootGroup(), QStringLiteral("New"));
  auto sub = changed->createGroup(added, QStringLiteral("Sub"));
  auto inside = changed->createEntry(sub);
  inside->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Inside")));
  inside->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("val-in")));
  inside->setString(KdbxKeyCommon::password(), secret(QStringLiteral("val-pw-in")));
  // QByteArrayLiteral takes the length from the literal itself, so the zero byte does not cut the
  // data short. The space after \x01 ends the escape; without it the "e" of "end" would be read as
  // another hex digit.
  const QByteArray attachment = QByteArrayLiteral("merged attachment\n\x00\x01 end");
  inside->createBinary(attachment, QStringLiteral("a.bin"));
  changed->move(findEntry(*changed, QStringLiteral("GMail")), findGroup(*changed, QStringLiteral("Bank")));
  changed->meta()->databaseName().set(QStringLiteral("Merged DB"));
  // Merging a copy that went through a save means the attachment arrives from a file, as it would
  // from another device.
  auto incoming = readDb(saveDb(changed));

  clock->set(t(100));
  const MergeContext context = local->merge(*incoming);
  EXPECT_FALSE(context.changes().empty());
  const QByteArray bytes = saveDb(local);

  Peer peer;
  peer.write(QStringLiteral("merged.kdbx"), bytes);
  const QString db = peer.path(QStringLiteral("merged.kdbx"));
  const auto show = [&](const char* path) {
    return peer.run({QStringLiteral("show"), QStringLiteral("-q"), QStringLiteral("-s"), QStringLiteral("--all"), db,
                     QString::fromUtf8(path)},
                    "test\n");
  };
  // The user name is the one set at t(10), while the password, which the edit did not touch, must
  // still be there.
  const QByteArray acme = show("Bank/Acme");
  EXPECT_TRUE(acme.contains("UserName: val-carol")) << acme.toStdString();
  EXPECT_TRUE(acme.contains("Password: val-pw-acme")) << acme.toStdString();
  // GMail started in Email, so finding it under Bank is the check of the move.
  const QByteArray gmail = show("Bank/GMail");
  EXPECT_TRUE(gmail.contains("UserName: val-alice")) << gmail.toStdString();
  const QByteArray in = show("New/Sub/Inside");
  EXPECT_TRUE(in.contains("UserName: val-in")) << in.toStdString();
  EXPECT_TRUE(in.contains("Password: val-pw-in")) << in.toStdString();
  // The attachment is exported to a file and compared byte for byte, zero byte included.
  peer.run({QStringLiteral("attachment-export"), QStringLiteral("-q"), db, QStringLiteral("New/Sub/Inside"),
            QStringLiteral("a.bin"), peer.path(QStringLiteral("out.bin"))},
           "test\n");
  EXPECT_EQ(peer.read(QStringLiteral("out.bin")), attachment);
  const QByteArray xml = peer.run(
      {QStringLiteral("export"), QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("xml"), db}, "test\n");
  EXPECT_TRUE(xml.contains("<DatabaseName>Merged DB</DatabaseName>"));
  // The version that the incoming change replaced is in Acme's history.
  EXPECT_TRUE(xml.contains("<Value>val-bob</Value>"));
  EXPECT_TRUE(xml.contains("<Value>val-carol</Value>"));
}

// Running both kinds shows that the result does not depend on which program wrote the starting
// database.
INSTANTIATE_TEST_SUITE_P(Merge, MergePeerTest, ::testing::Values(FixtureKind::ours, FixtureKind::peer),
                         [](const auto& info) { return std::string(fixtureName(info.param)); });

}  // namespace
}  // namespace kdbx
