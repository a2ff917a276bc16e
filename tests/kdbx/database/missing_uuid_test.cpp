// Files whose groups or entries carry no UUID (written by a careless tool):
// they open whole, each object with a UUID that every read of the same file
// gives again, and keepassxc-cli reads the same tree from them.

#include <set>

#include <gtest/gtest.h>

#include "database_test_support.h"
#include "kdbx/internal/kdbx_envelope.h"

namespace kdbx {
namespace {

using namespace dbtest;

// Which element of the fixture loses its UUID, and how.
enum class Loses { rootGroup, childGroup, nestedGroup, entry, historyEntry, emptyGroupUuid, allObjects };

struct MissingCase {
  const char* name;
  Loses loses;
};

const char kTimes[] =
    "<Times><CreationTime>2021-03-04T05:06:07Z</CreationTime>"
    "<LastModificationTime>2021-03-04T05:06:07Z</LastModificationTime></Times>";

// A 4.0 file (AES-KDF, few rounds) of the given XML text.
QByteArray fileOf(const QByteArray& xml) {
  KdbxHeader header = KdbxHeader::createV4();
  useAesKdf(header, 100);
  return await(writeKdbxEnvelope(header, xml, password(QStringLiteral("pw")), format().argon2()));
}

QByteArray database(const QByteArray& rootName, const QByteArray& content) {
  return QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><Generator>a tool</Generator>"
                    "<DatabaseName>") +
         rootName + "</DatabaseName></Meta><Root>" + content + "</Root></KeePassFile>";
}

// Root "Ids" > "Email" (entry "GMail 2" with its past state "GMail", then
// group "Work"), and "Bank"; the UUID of the case's object left out.
QByteArray fixture(Loses loses) {
  const auto id = [loses](Loses who, const char* uuid) -> QByteArray {
    if (loses == who || loses == Loses::allObjects) return {};
    if (who == Loses::childGroup && loses == Loses::emptyGroupUuid) return "<UUID></UUID>";
    return QByteArray("<UUID>") + uuid + "</UUID>";
  };
  const auto title = [](const char* t) { return QByteArray("<String><Key>Title</Key><Value>") + t + "</Value></String>"; };
  const QByteArray pw = "<String><Key>Password</Key><Value>mail secret</Value></String>";
  return fileOf(database(
      "Ids", "<Group>" + id(Loses::rootGroup, "7Xb7oaqMRF6Yf1LhWkl0Qw==") + "<Name>Ids</Name>" + kTimes +
                 "<Group>" + id(Loses::childGroup, "AAECAwQFBgcICQoLDA0ODw==") + "<Name>Email</Name>" + kTimes +
                 "<Entry>" + id(Loses::entry, "EBESExQVFhcYGRobHB0eHw==") + kTimes + title("GMail 2") + pw +
                 "<History><Entry>" + id(Loses::historyEntry, "EBESExQVFhcYGRobHB0eHw==") + kTimes +
                 title("GMail") + pw + "</Entry></History></Entry>" +
                 "<Group>" + id(Loses::nestedGroup, "ICEiIyQlJicoKSorLC0uLw==") + "<Name>Work</Name>" + kTimes +
                 "</Group></Group>" +
                 "<Group><UUID>MDEyMzQ1Njc4OTo7PD0+Pw==</UUID><Name>Bank</Name>" + kTimes + "</Group></Group>"));
}

// "path of group names: uuid" for every group and entry, in tree order.
QStringList uuids(KdbxFile& file) {
  QStringList out;
  for (const auto& g : file.rootGroup()->getAllGroups()) out << g->name().get().value_or(QString()) + ": " + g->uuid().uuid();
  for (const auto& e : file.rootGroup()->getAllEntries()) out << text(e->getString(KdbxKeyCommon::title())) + ": " + e->uuid().uuid();
  return out;
}

class MissingUuidTest : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingUuidTest, OpensWholeWithStableUuids) {
  const QByteArray bytes = fixture(GetParam().loses);
  auto first = await(format().read(bytes, password(QStringLiteral("pw"))));
  auto second = await(format().read(bytes, password(QStringLiteral("pw"))));

  // Every object has a UUID, each its own, and nothing counts as changed.
  const QStringList ids = uuids(*first);
  ASSERT_EQ(ids.size(), 5) << ids.join(", ").toStdString();
  std::set<QString> distinct;
  for (const auto& g : first->rootGroup()->getAllGroups()) distinct.insert(g->uuid().uuid());
  for (const auto& e : first->rootGroup()->getAllEntries()) {
    distinct.insert(e->uuid().uuid());
    ASSERT_EQ(e->history().size(), 1u);
    // A past state is the same entry: it keeps the entry's UUID.
    EXPECT_EQ(e->history().front()->uuid(), e->uuid());
    EXPECT_EQ(text(e->getString(KdbxKeyCommon::password())), QStringLiteral("mail secret"));
    EXPECT_EQ(text(e->history().front()->getString(KdbxKeyCommon::title())), QStringLiteral("GMail"));
  }
  EXPECT_EQ(distinct.size(), 5u);
  for (const QString& id : distinct) EXPECT_EQ(KdbxUuid(id).toBytes().size(), 16) << id.toStdString();
  EXPECT_FALSE(first->isDirty());
  EXPECT_TRUE(ids[0].startsWith("Work: ") && ids[1].startsWith("Email: ") && ids[2].startsWith("Bank: ") && ids[3].startsWith("Ids: ") &&
              ids[4].startsWith("GMail 2: "))
      << ids.join(", ").toStdString();

  // A second read of the same bytes gives the same UUIDs: a reload merges
  // into the open copy without doubling anything.
  EXPECT_EQ(uuids(*second), ids);
  first->merge(*second);
  EXPECT_EQ(uuids(*first), ids);

  // Once saved, the file holds them.
  auto saved = await(format().read(await(first->save()), password(QStringLiteral("pw"))));
  EXPECT_EQ(uuids(*saved), ids);
}

TEST_P(MissingUuidTest, PeerReadsTheSameTree) {
  Peer peer;
  peer.write(QStringLiteral("db.kdbx"), fixture(GetParam().loses));
  const QString listed = QString::fromUtf8(
      peer.run({QStringLiteral("ls"), QStringLiteral("-q"), QStringLiteral("-R"), peer.path(QStringLiteral("db.kdbx"))},
               "pw\n"));
  const QString flat = listed.simplified();
  EXPECT_TRUE(flat.contains(QStringLiteral("Email/ GMail 2 Work/"))) << listed.toStdString();
  EXPECT_TRUE(flat.contains(QStringLiteral("Bank/"))) << listed.toStdString();
}

const MissingCase kMissingUuidCases[] = {
    {"RootGroup", Loses::rootGroup},         {"ChildGroup", Loses::childGroup},
    {"NestedGroup", Loses::nestedGroup},     {"Entry", Loses::entry},
    {"HistoryEntry", Loses::historyEntry},   {"EmptyGroupUuid", Loses::emptyGroupUuid},
    {"AllObjects", Loses::allObjects},
};

INSTANTIATE_TEST_SUITE_P(Files, MissingUuidTest, ::testing::ValuesIn(kMissingUuidCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two root groups without UUID in two different databases are told apart.
TEST(MissingUuid, RootsOfTwoDatabasesDiffer) {
  const auto rootUuid = [](const QByteArray& name) {
    const QByteArray bytes = fileOf(database(name, "<Group><Name>" + name + "</Name>" + kTimes + "</Group>"));
    return await(format().read(bytes, password(QStringLiteral("pw"))))->rootGroup()->uuid();
  };
  EXPECT_EQ(rootUuid("Home"), rootUuid("Home"));
  EXPECT_NE(rootUuid("Home"), rootUuid("Work"));
}

// An object with two UUIDs cannot be told which it is: a damaged file.
TEST(MissingUuid, TwoUuidsAreADamagedFile) {
  const QByteArray bytes = fileOf(database(
      "Twice", QByteArray("<Group><UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID><Name>Twice</Name>") + kTimes +
                   "<Group><UUID>AAECAwQFBgcICQoLDA0ODw==</UUID><UUID>ICEiIyQlJicoKSorLC0uLw==</UUID>"
                   "<Name>Sub</Name>" + kTimes + "</Group></Group>"));
  try {
    await(format().read(bytes, password(QStringLiteral("pw"))));
    ADD_FAILURE() << "opened";
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_EQ(readErrorMessage(e), QStringLiteral("The file is damaged or incomplete (A group has two UUIDs.)"));
  }
}

}  // namespace
}  // namespace kdbx
