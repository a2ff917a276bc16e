// Saving: fresh seeds per save, the per-file save lock, failed key
// derivations, changes made while a save runs, and the document forms of
// protected attachments and custom icons.

#include <functional>
#include <vector>

#include <QTimer>
#include <gtest/gtest.h>

#include "database_test_support.h"
#include "kdbx/internal/kdbx_envelope.h"

namespace kdbx {
namespace {

using namespace dbtest;

std::shared_ptr<KdbxFile> smallDatabase(const KdbxFormat& fmt) {
  auto file = fmt.create(password(QStringLiteral("pw")), QStringLiteral("Save"));
  auto e = file->createEntry(file->rootGroup());
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("t")));
  e->setString(KdbxKeyCommon::password(), secret(QStringLiteral("same secret")));
  return file;
}

QString decryptedXml(const QByteArray& bytes) {
  auto content = await(readKdbxEnvelope(bytes, password(QStringLiteral("pw")),
                                        std::make_shared<Argon2Runner>(QStringList{pluginDir()})));
  return content.xml();
}

TEST(SavePipelineTest, NewDatabaseSavedAndReadBack) {
  auto file = smallDatabase(format());
  const QByteArray bytes = await(file->save());
  auto back = await(format().read(bytes, password(QStringLiteral("pw"))));
  EXPECT_EQ(back->header().version(), KdbxVersion(4, 0));
  EXPECT_EQ(back->rootGroup()->name().get(), QStringLiteral("Save"));
  EXPECT_EQ(back->meta()->databaseName().get(), QStringLiteral("Save"));
  EXPECT_EQ(back->meta()->generator().get(), QStringLiteral("Zentrel"));
  EXPECT_FALSE(back->isDirty());
  const QString xml = decryptedXml(bytes);
  EXPECT_TRUE(xml.startsWith(QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?><KeePassFile><Meta>")));
  EXPECT_TRUE(xml.contains(QStringLiteral("<DeletedObjects />")) || xml.contains(QStringLiteral("<DeletedObjects/>")));
  EXPECT_FALSE(xml.contains(QStringLiteral("<Binaries")));
}

TEST(SavePipelineTest, TwoSavesDifferInBytesNotInContent) {
  auto file = smallDatabase(format());
  const QByteArray a = await(file->save());
  const QByteArray b = await(file->save());
  EXPECT_NE(a, b);
  auto ra = await(format().read(a, password(QStringLiteral("pw"))));
  auto rb = await(format().read(b, password(QStringLiteral("pw"))));
  for (const auto& r : {ra, rb}) {
    auto e = r->rootGroup()->entries().at(0);
    EXPECT_EQ(text(e->getString(KdbxKeyCommon::password())), QStringLiteral("same secret"));
  }
  // The protected value's cipher text differs between the two files.
  const QString xa = decryptedXml(a), xb = decryptedXml(b);
  const auto cipherOf = [](const QString& xml) {
    const qsizetype at = xml.indexOf(QStringLiteral("Protected=\"True\">"));
    return xml.mid(at, 60);
  };
  EXPECT_NE(cipherOf(xa), cipherOf(xb));
}

TEST(SavePipelineTest, ConcurrentSavesRunOneAfterTheOther) {
  auto argon2 = std::make_shared<ControlledArgon2>();
  KdbxFormat fmt(argon2);
  auto file = smallDatabase(fmt);
  int waitingAtStart = -1;
  argon2->onStart = [&]() { waitingAtStart = int(file->saveLock().waiting()); };
  auto first = file->save();
  auto second = file->save();
  EXPECT_TRUE(file->saveLock().isLocked());
  EXPECT_EQ(file->saveLock().waiting(), 1u);
  const QByteArray a = await(std::move(first));
  const QByteArray b = await(std::move(second));
  EXPECT_FALSE(file->saveLock().isLocked());
  EXPECT_EQ(argon2->calls, 2);
  // The second derivation started only once the first save had finished.
  EXPECT_EQ(waitingAtStart, 0);
  EXPECT_NE(a, b);
  for (const auto& bytes : {a, b}) {
    auto r = await(fmt.read(bytes, password(QStringLiteral("pw"))));
    EXPECT_EQ(r->rootGroup()->entryCount(), 1u);
  }
}

TEST(SavePipelineTest, FailedDerivationReleasesLockAndKeepsDirtySet) {
  KdbxFormat fmt = format();
  auto file = smallDatabase(fmt);
  ASSERT_TRUE(file->isDirty());
  const std::size_t before = file->dirtyObjects().size();
  // Parallelism 0: the derivation refuses to run.
  VarDictionary kdf = file->header().readKdfParameters();
  const VarDictionary good = kdf;
  kdf.set(ValueType::typeUInt32, QStringLiteral("P"), VarValue(uint32_t(0)));
  file->header().writeKdfParameters(kdf);
  const QString error = await(errorOf(file->save()));
  EXPECT_TRUE(error.startsWith(QStringLiteral("KdbxUnsupportedException"))) << error.toStdString();
  EXPECT_FALSE(file->saveLock().isLocked());
  EXPECT_TRUE(file->isDirty());
  EXPECT_EQ(file->dirtyObjects().size(), before);
  file->header().writeKdfParameters(good);
  const QByteArray bytes = await(file->save());
  EXPECT_FALSE(file->isDirty());
  EXPECT_EQ(await(fmt.read(bytes, password(QStringLiteral("pw"))))->rootGroup()->entryCount(), 1u);
}

// Mend: an edit made while a save runs its key derivation stays marked changed.
TEST(SavePipelineTest, EditDuringDerivationStaysDirty) {
  // A 3.x database: its XML is generated before the derivation.
  auto file = smallDatabase(format());
  const QByteArray v4 = await(file->save());
  Peer peer;
  peer.run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"),
            peer.path(QStringLiteral("v31.kdbx"))},
           "pw\npw\n");
  auto v3 = await(format().read(peer.read(QStringLiteral("v31.kdbx")), password(QStringLiteral("pw"))));
  auto early = v3->createEntry(v3->rootGroup());
  early->setString(KdbxKeyCommon::title(), plain(QStringLiteral("early")));
  auto late = v3->createEntry(v3->rootGroup());
  late->setString(KdbxKeyCommon::title(), plain(QStringLiteral("before")));

  auto saving = v3->save();  // runs up to the derivation, then waits for it
  ASSERT_TRUE(v3->saveLock().isLocked());
  late->setString(KdbxKeyCommon::title(), plain(QStringLiteral("during")));
  const QByteArray bytes = await(std::move(saving));

  ASSERT_EQ(v3->dirtyObjects().size(), 1u);
  EXPECT_EQ(v3->dirtyObjects()[0].get(), late.get());
  auto saved = await(format().read(bytes, password(QStringLiteral("pw"))));
  EXPECT_EQ(text(saved->rootGroup()->entries().at(1)->getString(KdbxKeyCommon::title())),
            QStringLiteral("before"));
  (void)v4;
}

// A 3.1 file made from an XML text, encrypted with the envelope writer; the
// callback builds the XML with the writer's protected-value stream.
QByteArray makeV31(const std::function<QByteArray(ProtectedSaltGenerator&)>& xmlFor) {
  Peer peer;
  peer.run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"),
            peer.path(QStringLiteral("v31.kdbx"))},
           "pw\npw\n");
  auto content = await(readKdbxEnvelope(peer.read(QStringLiteral("v31.kdbx")), password(QStringLiteral("pw")),
                                        nullptr));
  KdbxHeader header = content.header;
  KdbxEnvelopeWriter writer(header, password(QStringLiteral("pw")), nullptr);
  auto salt = writer.createProtectedSaltGenerator();
  return await(writer.finish(xmlFor(*salt)));
}

QString xored(ProtectedSaltGenerator& salt, QByteArray bytes) {
  salt.process(reinterpret_cast<uint8_t*>(bytes.data()), size_t(bytes.size()));
  return ByteUtils::encodeBase64(bytes);
}

// Mend: protected attachments are decrypted at their place in the stream.
// A derivation that finishes without returning to the event loop (a fixed
// key: enough for a save and a read with the same instance).
class InstantArgon2 final : public Argon2 {
 public:
  QCoro::Task<Botan::secure_vector<uint8_t>> argon2Async(Argon2Arguments) override {
    co_return Botan::secure_vector<uint8_t>(32, 7);
  }
};

// A change whose notification is still queued when a save that never yields
// runs is saved, and leaves nothing marked changed afterwards.
TEST(SavePipelineTest, ChangeQueuedBeforeASaveIsSavedAndNotLeftMarked) {
  KdbxFormat fmt(std::make_shared<InstantArgon2>());
  auto file = smallDatabase(fmt);
  await(file->save());
  drainEvents();
  ASSERT_FALSE(file->isDirty());
  file->meta()->customData().set(QStringLiteral("counter"), QStringLiteral("1"));
  const QByteArray bytes = await(file->save());
  drainEvents();
  EXPECT_FALSE(file->isDirty());
  auto back = await(fmt.read(bytes, password(QStringLiteral("pw"))));
  EXPECT_EQ(back->meta()->customData().get(QStringLiteral("counter")), std::optional<QString>(QStringLiteral("1")));
}

TEST(SavePipelineTest, ProtectedAttachmentsReadThroughStream) {
  const QByteArray bytes = makeV31([](ProtectedSaltGenerator& salt) {
    // Document order: Meta's pooled binary, then the entry's inline one, then the password.
    const QString pooled = xored(salt, QByteArray("pooled secret"));
    const QString inlined = xored(salt, QByteArray("inline secret"));
    const QString pw = salt.encryptToBase64(QStringLiteral("pw after"));
    return (QStringLiteral(
                "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><Binaries>"
                "<Binary ID=\"0\" Protected=\"True\">\n  %1\n</Binary></Binaries></Meta><Root><Group>"
                "<UUID>eMormBjUSbaaVsctMVQEGQ==</UUID><Name>R</Name><Times/><Entry>"
                "<UUID>EBESExQVFhcYGRobHB0eHw==</UUID><Times/>"
                "<Binary><Key>a</Key><Value Ref=\"0\"/></Binary>"
                "<Binary><Key>b</Key><Value Protected=\"True\">%2</Value></Binary>"
                "<String><Key>Password</Key><Value Protected=\"True\">%3</Value></String>"
                "</Entry></Group></Root></KeePassFile>")
                .arg(pooled, inlined, pw))
        .toUtf8();
  });
  auto file = await(format().read(bytes, password(QStringLiteral("pw"))));
  auto e = file->rootGroup()->entries().at(0);
  EXPECT_EQ(e->getBinary(KdbxKey("a"))->toByteArray(), QByteArray("pooled secret"));
  EXPECT_TRUE(e->getBinary(KdbxKey("a"))->isProtected());
  EXPECT_EQ(e->getBinary(KdbxKey("b"))->toByteArray(), QByteArray("inline secret"));
  EXPECT_TRUE(e->getBinary(KdbxKey("b"))->isInline());
  EXPECT_EQ(text(e->getString(KdbxKeyCommon::password())), QStringLiteral("pw after"));

  // Written back and read again: the same.
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("changed")));
  auto again = await(format().read(await(file->save()), password(QStringLiteral("pw"))));
  auto e2 = again->rootGroup()->entries().at(0);
  EXPECT_EQ(e2->getBinary(KdbxKey("a"))->toByteArray(), QByteArray("pooled secret"));
  EXPECT_EQ(e2->getBinary(KdbxKey("b"))->toByteArray(), QByteArray("inline secret"));
  EXPECT_EQ(text(e2->getString(KdbxKeyCommon::password())), QStringLiteral("pw after"));
  EXPECT_EQ(text(e2->history().at(0)->getString(KdbxKeyCommon::password())), QStringLiteral("pw after"));
}

// Mend: custom icons keep Name, LastModificationTime and unknown children.
TEST(SavePipelineTest, CustomIconsKeepTheirChildren) {
  const QByteArray bytes = makeV31([](ProtectedSaltGenerator&) {
    return QByteArray(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><CustomIcons><Icon>"
        "<UUID>ICEiIyQlJicoKSorLC0uLw==</UUID><Data>iVBORw==</Data><Name>Logo</Name>"
        "<LastModificationTime>2021-03-04T05:06:07Z</LastModificationTime><Extra a=\"1\">x</Extra>"
        "</Icon></CustomIcons></Meta><Root><Group><UUID>eMormBjUSbaaVsctMVQEGQ==</UUID><Name>R</Name>"
        "<Times/></Group></Root></KeePassFile>");
  });
  auto file = await(format().read(bytes, password(QStringLiteral("pw"))));
  ASSERT_EQ(file->meta()->customIcons().size(), 1u);
  EXPECT_EQ(file->meta()->customIcons()[0].name, QStringLiteral("Logo"));
  file->meta()->databaseName().set(QStringLiteral("changed"));
  const QString xml = decryptedXml(await(file->save()));
  EXPECT_TRUE(xml.contains(QStringLiteral(
      "<Icon><UUID>ICEiIyQlJicoKSorLC0uLw==</UUID><Data>iVBORw==</Data><Name>Logo</Name>"
      "<LastModificationTime>2021-03-04T05:06:07Z</LastModificationTime><Extra a=\"1\">x</Extra></Icon>")))
      << xml.toStdString();
}

TEST(SavePipelineTest, BadDocumentsFailClearly) {
  const QByteArray twoRoots = makeV31([](ProtectedSaltGenerator&) {
    return QByteArray("<KeePassFile><Meta/><Root><Group><UUID>eMormBjUSbaaVsctMVQEGQ==</UUID><Times/></Group></Root>"
                      "<Root/></KeePassFile>");
  });
  EXPECT_EQ(await(errorOf(format().read(twoRoots, password(QStringLiteral("pw"))))),
            QStringLiteral("KdbxCorruptedFileException{message: Too many elements Root}"));
  const QByteArray badRef = makeV31([](ProtectedSaltGenerator&) {
    return QByteArray("<KeePassFile><Meta/><Root><Group><UUID>eMormBjUSbaaVsctMVQEGQ==</UUID><Times/>"
                      "<Entry><UUID>EBESExQVFhcYGRobHB0eHw==</UUID><Times/><Binary><Key>a</Key><Value Ref=\"2\"/>"
                      "</Binary></Entry></Group></Root></KeePassFile>");
  });
  EXPECT_EQ(await(errorOf(format().read(badRef, password(QStringLiteral("pw"))))),
            QStringLiteral("KdbxCorruptedFileException{message: Unable to find binary with id 2}"));
  const QByteArray notXml = makeV31([](ProtectedSaltGenerator&) { return QByteArray("<KeePassFile><Meta>"); });
  EXPECT_TRUE(await(errorOf(format().read(notXml, password(QStringLiteral("pw")))))
                  .startsWith(QStringLiteral("KdbxCorruptedFileException")));
}

// A database written in pieces (a slice of 0 ms: a pause every few objects)
// with `count` entries in group "A" and an empty group "B" after it.
struct SlicedDatabase {
  std::shared_ptr<KdbxFile> file;
  std::shared_ptr<KdbxGroup> a, b;
};

SlicedDatabase slicedDatabase(int count) {
  KdbxFormat fmt = format();
  fmt.setSaveSlice(std::chrono::milliseconds(0));
  SlicedDatabase db;
  db.file = fmt.create(password(QStringLiteral("pw")), QStringLiteral("Sliced"));
  useAesKdf(db.file->header());
  db.a = db.file->createGroup(db.file->rootGroup(), QStringLiteral("A"));
  db.b = db.file->createGroup(db.file->rootGroup(), QStringLiteral("B"));
  for (int i = 0; i < count; ++i) {
    auto e = db.file->createEntry(db.a);
    e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("entry %1").arg(i)));
    e->setString(KdbxKeyCommon::password(), secret(QStringLiteral("pw %1").arg(i)));
  }
  return db;
}

std::vector<QString> titlesOf(const KdbxGroup& group) {
  std::vector<QString> titles;
  for (const auto& e : group.entries()) titles.push_back(text(e->getString(KdbxKeyCommon::title())));
  return titles;
}

// Saves the file while this thread's event loop turns; `eachTurn` runs after
// every turn the save is still running. Gives the saved bytes.
QByteArray saveTurningTheLoop(KdbxFile& file, const std::function<void()>& eachTurn = {}) {
  bool done = false;
  QByteArray bytes;
  auto run = [&]() -> QCoro::Task<void> {
    bytes = co_await file.save();
    done = true;
  };
  auto task = run();
  while (!done) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (!done && eachTurn) eachTurn();
  }
  return bytes;
}

// A large database is written from the event loop in pieces: the loop runs
// while the save writes, and the file holds everything, in order.
TEST(SavePipelineTest, LargeDocumentIsWrittenInPiecesFromTheEventLoop) {
  auto db = slicedDatabase(400);
  const std::vector<QString> expected = titlesOf(*db.a);
  int turns = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&]() { ++turns; });
  ticker.start(0);
  // The derivation runs on a worker: the turns are counted until the save
  // is done.
  const QByteArray bytes = saveTurningTheLoop(*db.file);
  ticker.stop();
  EXPECT_GT(turns, 4);
  EXPECT_FALSE(db.file->isDirty());
  auto back = await(format().read(bytes, password(QStringLiteral("pw"))));
  const auto groups = back->rootGroup()->groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(titlesOf(*groups[0]), expected);
  EXPECT_EQ(text(groups[0]->entries().back()->getString(KdbxKeyCommon::password())), QStringLiteral("pw 399"));
  EXPECT_TRUE(groups[1]->entries().empty());
}

// Mend: a change made while the document is written in pieces does not give
// a file with the state of before in one part and of after in another (an
// entry moved from a group already written to one still to come would be in
// the file twice): the document is written again, with the change.
TEST(SavePipelineTest, ChangeBetweenPiecesIsSavedWhole) {
  auto db = slicedDatabase(400);
  auto moved = db.a->entries().front();
  auto retitled = db.a->entries().back();
  const KdbxUuid movedUuid = moved->uuid();
  bool changed = false;
  // Every entry is new, so changed until written: the first entry clean
  // while the save runs means the writing has passed it and paused.
  const QByteArray bytes = saveTurningTheLoop(*db.file, [&]() {
    if (changed || moved->isDirty()) return;
    db.file->move(moved, db.b);
    retitled->setString(KdbxKeyCommon::title(), plain(QStringLiteral("changed while saving")));
    changed = true;
  });
  ASSERT_TRUE(changed) << "the save never paused while writing";
  EXPECT_FALSE(db.file->isDirty());
  auto back = await(format().read(bytes, password(QStringLiteral("pw"))));
  int copies = 0;
  for (const auto& e : back->rootGroup()->getAllEntries()) copies += e->uuid() == movedUuid ? 1 : 0;
  EXPECT_EQ(copies, 1);
  const auto groups = back->rootGroup()->groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]->entries().size(), 399u);
  ASSERT_EQ(groups[1]->entries().size(), 1u);
  EXPECT_EQ(groups[1]->entries()[0]->uuid(), movedUuid);
  EXPECT_EQ(text(groups[0]->entries().back()->getString(KdbxKeyCommon::title())), QStringLiteral("changed while saving"));
}

}  // namespace
}  // namespace kdbx
