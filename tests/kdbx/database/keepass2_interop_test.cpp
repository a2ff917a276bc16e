// Interoperability with KeePass 2 (its own library, driven by a small program
// of ours) and keepassxc-cli: what KeePass 2 prints of a database is the same
// before and after a save here, for files either peer wrote, and after an
// upgrade from 3.x to 4.0.

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <gtest/gtest.h>

#include "database_test_support.h"
#include "keepass2_peer.h"

namespace kdbx {
namespace {

using namespace dbtest;
using zentrel::test::KeePass2Peer;

// The peer's print-out without the first group line, which names the root
// group after the file name.
QByteArray dumpOf(const QString& path) { return KeePass2Peer::dump(path, QStringLiteral("pw")); }

QByteArray saveHere(const QByteArray& bytes, bool upgrade, int* majorRead = nullptr) {
  auto file = await(format().read(bytes, password(QStringLiteral("pw"))));
  if (majorRead) *majorRead = file->header().version().major;
  if (upgrade) file->upgrade(4);
  return await(file->save());
}

struct Fixture {
  const char* name;
  int keepass2Version;  // 3 or 4: written by KeePass 2; 0: written by keepassxc-cli
  bool keepassxc40;     // keepassxc-cli: 4.0 (entry custom data) instead of 3.1
};

class KeePass2RoundTrip : public ::testing::TestWithParam<Fixture> {
 protected:
  // Writes the fixture and returns its path.
  QString makeFixture() {
    const Fixture f = GetParam();
    const QString db = peer.path(QStringLiteral("fixture.kdbx"));
    if (f.keepass2Version) {
      KeePass2Peer::create(db, QStringLiteral("pw"), f.keepass2Version);
      return db;
    }
    // keepassxc-cli: fields Foo and foo on an entry and its history item, an
    // empty protected password.
    QByteArray xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<KeePassFile><Meta><Generator>peer</Generator></Meta><Root>
<Group><UUID>eMormBjUSbaaVsctMVQEGQ==</UUID><Name>Root</Name>
<Group><UUID>AAECAwQFBgcICQoLDA0ODw==</UUID><Name>Bank</Name>
<Entry><UUID>EBESExQVFhcYGRobHB0eHw==</UUID>
<Times><LastModificationTime>2024-05-01T10:00:00Z</LastModificationTime><CreationTime>2024-01-01T10:00:00Z</CreationTime></Times>
<String><Key>Title</Key><Value>Acme</Value></String>
<String><Key>Foo</Key><Value>upper two</Value></String>
<String><Key>foo</Key><Value ProtectInMemory="True">lower two</Value></String>
<String><Key>Password</Key><Value ProtectInMemory="True">second</Value></String>
)";
    if (f.keepassxc40) xml += "<CustomData><Item><Key>k</Key><Value>v</Value></Item></CustomData>\n";
    xml += R"(<History><Entry><UUID>EBESExQVFhcYGRobHB0eHw==</UUID>
<Times><LastModificationTime>2024-02-01T10:00:00Z</LastModificationTime><CreationTime>2024-01-01T10:00:00Z</CreationTime></Times>
<String><Key>Title</Key><Value>Acme</Value></String>
<String><Key>Foo</Key><Value>upper one</Value></String>
<String><Key>foo</Key><Value ProtectInMemory="True">lower one</Value></String>
<String><Key>Password</Key><Value ProtectInMemory="True">first</Value></String>
</Entry></History></Entry>
<Entry><UUID>MDEyMzQ1Njc4OTo7PD0+Pw==</UUID><String><Key>Title</Key><Value>Empty</Value></String>
<String><Key>Password</Key><Value ProtectInMemory="True"></Value></String></Entry>
</Group></Group></Root></KeePassFile>
)";
    peer.write(QStringLiteral("in.xml"), xml);
    peer.run({QStringLiteral("import"), QStringLiteral("-q"), QStringLiteral("-p"),
              peer.path(QStringLiteral("in.xml")), db},
             "pw\npw\n");
    return db;
  }

  Peer peer;
};

TEST_P(KeePass2RoundTrip, SavedAndUpgradedFilesKeepWhatKeePass2Prints) {
  const QString fixture = makeFixture();
  const QByteArray before = dumpOf(fixture);
  ASSERT_FALSE(before.isEmpty());
  // Both fields of different letter case, on the entry and its history item;
  // the empty password protected.
  EXPECT_TRUE(before.contains("field Foo [plain] = upper two")) << before.toStdString();
  EXPECT_TRUE(before.contains("field foo [protected] = lower two")) << before.toStdString();
  EXPECT_TRUE(before.contains("field foo [protected] = lower one")) << before.toStdString();
  EXPECT_TRUE(before.contains("field Password [protected] = \n")) << before.toStdString();

  const QByteArray bytes = peer.read(QStringLiteral("fixture.kdbx"));
  int major = 0;
  peer.write(QStringLiteral("saved.kdbx"), saveHere(bytes, false, &major));
  EXPECT_EQ(dumpOf(peer.path(QStringLiteral("saved.kdbx"))), before);

  if (major == 3) {
    peer.write(QStringLiteral("upgraded.kdbx"), saveHere(bytes, true));
    EXPECT_EQ(dumpOf(peer.path(QStringLiteral("upgraded.kdbx"))), before);
    // Saved once more as 4.0.
    peer.write(QStringLiteral("again.kdbx"), saveHere(peer.read(QStringLiteral("upgraded.kdbx")), false));
    EXPECT_EQ(dumpOf(peer.path(QStringLiteral("again.kdbx"))), before);
    // keepassxc-cli sees both fields too.
    const QByteArray xml = peer.run({QStringLiteral("export"), QStringLiteral("-q"), QStringLiteral("-f"),
                                     QStringLiteral("xml"), peer.path(QStringLiteral("upgraded.kdbx"))},
                                    "pw\n");
    const QByteArray flat = QByteArray(xml).replace('\t', "").replace('\n', "");
    EXPECT_TRUE(flat.contains("<Key>Foo</Key><Value>upper two</Value>")) << xml.toStdString();
    EXPECT_TRUE(flat.contains("<Key>foo</Key><Value ProtectInMemory=\"True\">lower two</Value>"))
        << xml.toStdString();
    EXPECT_TRUE(xml.contains("lower one")) << xml.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, KeePass2RoundTrip,
                         ::testing::Values(Fixture{"keepass2_v31", 3, false}, Fixture{"keepass2_v40", 4, false},
                                           Fixture{"keepassxc_v31", 0, false}, Fixture{"keepassxc_v40", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A database whose payload spans many compression chunks (a few MB of entries
// and a large attachment) saved here: both peers read every entry and the
// attachment's exact bytes, from 3.1 and 4.0 files.
class ManyChunkSave : public ::testing::TestWithParam<int> {};

TEST_P(ManyChunkSave, BothPeersReadEverything) {
  Peer peer;
  KeePass2Peer::create(peer.path(QStringLiteral("fixture.kdbx")), QStringLiteral("pw"), GetParam());
  auto file = await(format().read(peer.read(QStringLiteral("fixture.kdbx")), password(QStringLiteral("pw"))));
  ASSERT_EQ(file->header().version().major, GetParam());
  auto bulk = file->createGroup(file->rootGroup(), QStringLiteral("Bulk"));
  constexpr int kEntries = 4000;
  for (int i = 0; i < kEntries; ++i) {
    auto e = file->createEntry(bulk);
    e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Entry %1").arg(i)));
    e->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("user%1@example.org").arg(i * 7919 % 10007)));
    e->setString(KdbxKeyCommon::password(), secret(QStringLiteral("pw-%1").arg(uint32_t(i) * 2654435761u, 0, 36)));
  }
  QByteArray big;
  for (uint32_t i = 0; big.size() < 3 * 1024 * 1024; ++i)
    big += "line " + QByteArray::number(i) + " " + QByteArray::number(i * 2654435761u, 16) + "\n";
  auto holder = file->createEntry(bulk);
  holder->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Holder")));
  holder->createBinary(big, QStringLiteral("/tmp/big.bin"));
  peer.write(QStringLiteral("saved.kdbx"), await(file->save()));
  const QString saved = peer.path(QStringLiteral("saved.kdbx"));

  const QByteArray dump = dumpOf(saved);
  EXPECT_EQ(dump.count("field Title [plain] = Entry "), kEntries);
  EXPECT_TRUE(dump.contains("field Password [protected] = pw-" +
                            QByteArray::number(uint32_t(kEntries - 1) * 2654435761u, 36) + "\n"));
  EXPECT_TRUE(dump.contains("attachment big.bin " + QByteArray::number(big.size()) + " " +
                            QCryptographicHash::hash(big, QCryptographicHash::Sha256).toHex()))
      << "attachment differs";

  peer.run({QStringLiteral("attachment-export"), QStringLiteral("-q"), saved, QStringLiteral("Bulk/Holder"),
            QStringLiteral("big.bin"), peer.path(QStringLiteral("big.out"))},
           "pw\n");
  EXPECT_TRUE(peer.read(QStringLiteral("big.out")) == big) << "attachment differs in keepassxc-cli";
  const QByteArray ls = peer.run({QStringLiteral("ls"), QStringLiteral("-q"), saved, QStringLiteral("Bulk")}, "pw\n");
  EXPECT_EQ(ls.count("Entry "), kEntries);
}

INSTANTIATE_TEST_SUITE_P(Versions, ManyChunkSave, ::testing::Values(3, 4),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// Reading keeps both spellings as fields of their own; lookups still find a
// field by a name in other letter case when only one matches.
TEST(CaseSensitiveFields, ReadKeepsBothAndLookupFallsBack) {
  Peer peer;
  const QString db = peer.path(QStringLiteral("k.kdbx"));
  KeePass2Peer::create(db, QStringLiteral("pw"), 4);
  auto file = await(format().read(peer.read(QStringLiteral("k.kdbx")), password(QStringLiteral("pw"))));
  std::shared_ptr<KdbxEntry> acme;
  for (const auto& e : file->rootGroup()->getAllEntries()) {
    if (text(e->getString(KdbxKeyCommon::title())) == QStringLiteral("Acme")) acme = e;
  }
  ASSERT_TRUE(acme);
  EXPECT_EQ(text(acme->getString(KdbxKey("Foo"))), QStringLiteral("upper two"));
  EXPECT_EQ(text(acme->getString(KdbxKey("foo"))), QStringLiteral("lower two"));
  EXPECT_FALSE(acme->getString(KdbxKey("FOO")));  // two candidates: no guess
  EXPECT_EQ(text(acme->getString(KdbxKey("password"))), QStringLiteral("second"));
  ASSERT_EQ(acme->history().size(), 1u);
  EXPECT_EQ(text(acme->history()[0]->getString(KdbxKey("foo"))), QStringLiteral("lower one"));
  // A rename onto a name taken in other letter case is refused.
  EXPECT_THROW(acme->renameKey(KdbxKey("UserName"), KdbxKey("FOO")), StateError);
}

}  // namespace
}  // namespace kdbx
