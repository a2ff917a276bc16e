// Where an object ends up is decided apart from its values: by the later
// LocationChanged of the two copies, and the merged object carries that very
// time with its place. Two copies, A2 and B2, of one database: each moved some
// objects on 1 March and edited others (moved in the other copy) on 15 March.
// After this program merges them, in either direction, KeePass 2's
// "Synchronize" and keepassxc-cli's merge of the result into either copy keep
// every move, the recycling included, and every later edit.

#include <gtest/gtest.h>

#include "merge_peer_support.h"

namespace kdbx {
namespace {

using namespace mergetest;

// One object of the fixture: where it must end up and what it must hold.
struct Expected {
  const char* title;     // an entry's title, or a group's name in the result
  bool isGroup;
  const char* group;     // the name of the group that must hold it
  const char* password;  // entries: the password of the later edit
};

const std::vector<Expected>& expectations() {
  static const std::vector<Expected> list{
      // Moved on A2, edited on B2 later.
      {"e7", false, "Work", "pw-e7-b2"},
      {"P7 B2", true, "Work", nullptr},
      // Moved on B2, edited on A2 later.
      {"e10", false, "Work", "pw-e10-a2"},
      {"P10 A2", true, "Work", nullptr},
      // Recycled on B2, edited on A2 later: it stays in the recycle bin.
      {"e12", false, "Trash", "pw-e12-a2"},
  };
  return list;
}

class MergeLocationPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    clock->set(on("2024-01-01T00:00:00Z"));
    auto base = format().create(fixtureCredentials(), QStringLiteral("Locations"));
    useAesKdf(base->header(), 1000);
    auto personal = base->createGroup(base->rootGroup(), QStringLiteral("Personal"));
    base->createGroup(base->rootGroup(), QStringLiteral("Work"));
    base->getRecycleBinOrCreate();
    for (const char* title : {"e7", "e10", "e12"}) {
      auto e = base->createEntry(personal);
      e->setString(KdbxKeyCommon::title(), plain(QString::fromLatin1(title)));
      e->setString(KdbxKeyCommon::password(), secret(QStringLiteral("pw-january")));
      hex[QString::fromLatin1(title)] = hexOf(e->uuid());
    }
    uuids["P7"] = base->createGroup(personal, QStringLiteral("P7"))->uuid();
    uuids["P10"] = base->createGroup(personal, QStringLiteral("P10"))->uuid();
    const QByteArray baseBytes = saveDb(base);

    auto a2 = readDb(baseBytes);
    clock->set(moved);
    a2->move(findEntry(*a2, QStringLiteral("e7")), findGroup(*a2, QStringLiteral("Work")));
    a2->move(a2->findGroupByUuid(uuids["P7"]), findGroup(*a2, QStringLiteral("Work")));
    clock->set(edited);
    setPassword(*a2, "e10", "pw-e10-a2");
    setPassword(*a2, "e12", "pw-e12-a2");
    a2->findGroupByUuid(uuids["P10"])->name().set(QStringLiteral("P10 A2"));
    a2Bytes = saveDb(a2);

    auto b2 = readDb(baseBytes);
    clock->set(moved);
    b2->move(findEntry(*b2, QStringLiteral("e10")), findGroup(*b2, QStringLiteral("Work")));
    b2->move(b2->findGroupByUuid(uuids["P10"]), findGroup(*b2, QStringLiteral("Work")));
    b2->deleteEntry(findEntry(*b2, QStringLiteral("e12")));
    clock->set(edited);
    setPassword(*b2, "e7", "pw-e7-b2");
    b2->findGroupByUuid(uuids["P7"])->name().set(QStringLiteral("P7 B2"));
    b2Bytes = saveDb(b2);

    clock->set(on("2024-04-02T02:16:00Z"));
  }

  static void setPassword(KdbxFile& file, const char* title, const char* value) {
    findEntry(file, QString::fromLatin1(title))
        ->setString(KdbxKeyCommon::password(), secret(QString::fromLatin1(value)));
  }

  // Every object of expectations() in KeePass 2's print-out of `db`.
  void expectEveryMoveAndEdit(const QByteArray& db) {
    const QByteArray shown = merges.dump(db);
    for (const auto& x : expectations()) {
      SCOPED_TRACE(x.title);
      const QString holder = QLatin1Char('/') + QString::fromLatin1(x.group);
      if (x.isGroup) {
        EXPECT_TRUE(groupPath(shown, QString::fromLatin1(x.title)).endsWith(holder + QLatin1Char('/') + x.title))
            << shown.toStdString();
        continue;
      }
      const EntryState e = entryState(shown, hex.at(QString::fromLatin1(x.title)));
      EXPECT_TRUE(e.group.endsWith(holder)) << e;
      EXPECT_EQ(fieldValue(e, QStringLiteral("Password")).toStdString(), x.password) << e;
    }
  }

  const KdbxDateTime moved = on("2024-03-01T09:00:00Z");
  const KdbxDateTime edited = on("2024-03-15T09:00:00Z");
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Clock::Override useClock{clock};
  PeerMerges merges;
  std::map<QString, QString> hex;
  std::map<QString, KdbxUuid> uuids;
  QByteArray a2Bytes;
  QByteArray b2Bytes;
};

TEST_F(MergeLocationPeers, ThePlaceComesWithItsOwnTimeInEitherDirection) {
  for (const auto& [name, local, incoming] :
       {std::tuple{"A2 into B2", b2Bytes, a2Bytes}, std::tuple{"B2 into A2", a2Bytes, b2Bytes}}) {
    SCOPED_TRACE(name);
    auto file = readDb(local);
    file->merge(*readDb(incoming));
    for (const char* title : {"e7", "e10", "e12"}) {
      SCOPED_TRACE(title);
      auto e = findEntry(*file, QString::fromLatin1(title));
      ASSERT_TRUE(e);
      EXPECT_EQ(timeText(e->times().locationChanged().get()).toStdString(), timeText(moved).toStdString());
      EXPECT_EQ(timeText(e->times().lastModificationTime().get()).toStdString(), timeText(edited).toStdString());
    }
    for (const char* key : {"P7", "P10"}) {
      SCOPED_TRACE(key);
      auto g = file->findGroupByUuid(uuids.at(QString::fromLatin1(key)));
      EXPECT_EQ(pathOf(g).section(QLatin1Char('/'), 1, 1).toStdString(), "Work");
      EXPECT_EQ(timeText(g->times().locationChanged().get()).toStdString(), timeText(moved).toStdString());
      EXPECT_EQ(timeText(g->times().lastModificationTime().get()).toStdString(), timeText(edited).toStdString());
    }
    expectEveryMoveAndEdit(saveDb(file));
  }
}

TEST_F(MergeLocationPeers, PeersSyncingTheResultIntoEitherCopyKeepEveryMove) {
  for (const auto& [name, local, incoming] :
       {std::tuple{"A2 into B2", b2Bytes, a2Bytes}, std::tuple{"B2 into A2", a2Bytes, b2Bytes}}) {
    const QByteArray merged = merges.ours(local, incoming);
    for (const auto& [copyName, copy] : {std::pair{"A2", a2Bytes}, std::pair{"B2", b2Bytes}}) {
      SCOPED_TRACE(std::string(name) + ", then into " + copyName);
      {
        SCOPED_TRACE("KeePass 2");
        expectEveryMoveAndEdit(merges.keePass(copy, merged));
      }
      {
        SCOPED_TRACE("keepassxc-cli");
        expectEveryMoveAndEdit(merges.keepassxc(copy, merged));
      }
    }
  }
}

}  // namespace
}  // namespace kdbx
