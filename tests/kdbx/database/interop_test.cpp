// Interoperability with keepassxc-cli in both directions: files it writes open
// here with their content, and files written here open there with the same
// content.

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "database_test_support.h"

namespace kdbx {
namespace {

using namespace dbtest;

// QByteArrayLiteral takes the length from the literal itself, so the zero byte in the middle is
// kept; a QByteArray built from a plain char pointer would end there. The newline and the 0xff
// byte would show up any handling of the data as text.
const QByteArray kAttachment = QByteArrayLiteral("attachment bytes\n\x00\x01\xff end");

// The import command gets no format version from the tests. CustomData inside an entry is the only
// thing that differs between the two forms of this text, and the tests expect a 4.x file with it
// and a 3.x file without it.
QByteArray importXml(bool withCustomData) {
  // Passwords stand here in clear text; ProtectInMemory only asks that the value be held as
  // protected, and the tests check that PIN comes back protected and Branch does not. The password
  // has non-ASCII letters, so a wrong text encoding fails the comparison.
  QByteArray xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<KeePassFile><Meta><Generator>peer</Generator></Meta><Root>
<Group><UUID>eMormBjUSbaaVsctMVQEGQ==</UUID><Name>Root</Name>
<Group><UUID>AAECAwQFBgcICQoLDA0ODw==</UUID><Name>Bank</Name>
<Entry><UUID>EBESExQVFhcYGRobHB0eHw==</UUID>
<String><Key>Title</Key><Value>Acme</Value></String>
<String><Key>UserName</Key><Value>bob</Value></String>
<String><Key>Password</Key><Value ProtectInMemory="True">S3cret! äö</Value></String>
<String><Key>PIN</Key><Value ProtectInMemory="True">1234</Value></String>
<String><Key>Branch</Key><Value>Main St</Value></String>
)";
  // The first part of the text leaves the Acme entry open, so this block must be added before its
  // closing tag in the next part; otherwise it would not belong to the entry.
  if (withCustomData) xml += "<CustomData><Item><Key>k</Key><Value>v</Value></Item></CustomData>\n";
  // Bank comes before Email, and the tests rely on that order when they take groups by index.
  xml += R"(</Entry></Group>
<Group><UUID>ICEiIyQlJicoKSorLC0uLw==</UUID><Name>Email</Name>
<Entry><UUID>MDEyMzQ1Njc4OTo7PD0+Pw==</UUID><String><Key>Title</Key><Value>GMail</Value></String>
<String><Key>Password</Key><Value ProtectInMemory="True">mailpw</Value></String></Entry>
</Group></Group></Root></KeePassFile>
)";
  return xml;
}

// One peer file to make: its format version and the parts of its composite key. At least one of
// usePassword and useKeyFile has to be true. The name becomes the suffix of the test name.
struct PeerCase {
  const char* name;
  bool v4;
  bool usePassword;
  bool useKeyFile;
};

class FromPeerTest : public ::testing::TestWithParam<PeerCase> {};

// The peer builds the file in three steps (import, attach, rename), then the library opens it with
// the same credentials. The rename comes last because both commands address the entry as
// Bank/Acme, a path that no longer exists afterwards.
TEST_P(FromPeerTest, PeerDatabaseOpensWithContent) {
  const PeerCase c = GetParam();
  Peer peer;
  peer.write(QStringLiteral("in.xml"), importXml(c.v4));
  // 100 bytes fit neither the 32-byte raw form nor the 64-digit hex form of a key file, so both
  // programs have to arrive at the same hash of the whole content.
  const QByteArray keyFile = ByteUtils::randomBytes(100);
  peer.write(QStringLiteral("k.key"), keyFile);
  const QString db = peer.path(QStringLiteral("db.kdbx"));
  peer.write(QStringLiteral("file.txt"), kAttachment);

  // Creating and opening take different options for the same credentials: import has to be told to
  // set a password, while the later commands ask for one unless told not to. Hence two argument
  // lists that are filled side by side.
  QStringList importArgs{QStringLiteral("import"), QStringLiteral("-q")};
  QStringList openArgs{QStringLiteral("-q")};
  QByteArray input;
  if (c.usePassword) {
    importArgs << QStringLiteral("-p");
    input = "pw\n";
  } else {
    openArgs << QStringLiteral("--no-password");
  }
  if (c.useKeyFile) {
    importArgs << QStringLiteral("--set-key-file") << peer.path(QStringLiteral("k.key"));
    openArgs << QStringLiteral("-k") << peer.path(QStringLiteral("k.key"));
  }
  importArgs << peer.path(QStringLiteral("in.xml")) << db;
  // A new password is typed twice, entry and repetition; the later commands read it once from
  // `input`. With a key file alone nothing is sent.
  peer.run(importArgs, c.usePassword ? QByteArray("pw\npw\n") : QByteArray());
  peer.run(QStringList{QStringLiteral("attachment-import")} + openArgs +
               QStringList{db, QStringLiteral("Bank/Acme"), QStringLiteral("file.txt"),
                           peer.path(QStringLiteral("file.txt"))},
           input);
  // Changing the title makes the peer put the previous state into the entry's history, which is
  // what the history checks below look for.
  peer.run(QStringList{QStringLiteral("edit")} + openArgs +
               QStringList{QStringLiteral("-t"), QStringLiteral("Acme Corp"), db, QStringLiteral("Bank/Acme")},
           input);

  const QByteArray bytes = peer.read(QStringLiteral("db.kdbx"));
  // A part that is not used is passed as nullopt rather than as an empty value. The key file goes
  // in as a view, which does not own its bytes; keyFile lives until the end of the test.
  auto credentials = Credentials::composite(
      c.usePassword ? std::optional<ProtectedValue>(ProtectedValue::fromString(QStringLiteral("pw")))
                    : std::nullopt,
      c.useKeyFile ? std::optional<QByteArrayView>(keyFile) : std::nullopt);
  auto file = await(format().read(bytes, credentials));
  EXPECT_EQ(file->header().version().major, c.v4 ? 4 : 3);

  auto groups = file->rootGroup()->groups();
  // The size checks stop the test here, because the index accesses that follow would run past the
  // end of a shorter list.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]->name().get(), QStringLiteral("Bank"));
  EXPECT_EQ(groups[1]->name().get(), QStringLiteral("Email"));
  ASSERT_EQ(groups[0]->entryCount(), 1u);
  auto acme = groups[0]->entries()[0];
  EXPECT_EQ(text(acme->getString(KdbxKeyCommon::title())), QStringLiteral("Acme Corp"));
  EXPECT_EQ(text(acme->getString(KdbxKeyCommon::userName())), QStringLiteral("bob"));
  ASSERT_TRUE(acme->getString(KdbxKeyCommon::password()));
  EXPECT_TRUE(acme->getString(KdbxKeyCommon::password())->isProtected());
  EXPECT_EQ(text(acme->getString(KdbxKeyCommon::password())), QStringLiteral("S3cret! äö"));
  // Both pointers are checked before they are dereferenced; a missing field ends the test instead
  // of crashing it.
  ASSERT_TRUE(acme->getString(KdbxKey("PIN")) && acme->getString(KdbxKey("Branch")));
  EXPECT_TRUE(acme->getString(KdbxKey("PIN"))->isProtected());
  EXPECT_EQ(text(acme->getString(KdbxKey("PIN"))), QStringLiteral("1234"));
  EXPECT_FALSE(acme->getString(KdbxKey("Branch"))->isProtected());
  EXPECT_EQ(text(acme->getString(KdbxKey("Branch"))), QStringLiteral("Main St"));
  ASSERT_EQ(acme->binaryEntries().size(), 1u);
  EXPECT_EQ(acme->binaryEntries()[0].first.key(), QStringLiteral("file.txt"));
  EXPECT_EQ(acme->binaryEntries()[0].second->toByteArray(), kAttachment);
  // Only the newest history entry is examined, so the test does not depend on how many snapshots
  // the peer took for the two commands.
  ASSERT_FALSE(acme->history().empty());
  EXPECT_EQ(text(acme->history().back()->getString(KdbxKeyCommon::title())), QStringLiteral("Acme"));
  // Protected values share one key stream in document order, so a reader that skipped or misplaced
  // a history value would get this password, or a later one such as mailpw below, garbled.
  EXPECT_EQ(text(acme->history().back()->getString(KdbxKeyCommon::password())),
            QStringLiteral("S3cret! äö"));
  auto gmail = groups[1]->entries()[0];
  EXPECT_EQ(text(gmail->getString(KdbxKeyCommon::password())), QStringLiteral("mailpw"));

  // Wrong credentials are reported as such.
  EXPECT_EQ(await(errorOf(format().read(bytes, password(QStringLiteral("wrong"))))),
            QStringLiteral("KdbxInvalidKeyException"));
}

// Both format versions with each usable mix of credentials; the mix with neither part is left out.
// The lambda turns the case name into the test name, where only letters, digits and underscores
// are allowed.
INSTANTIATE_TEST_SUITE_P(
    Peer, FromPeerTest,
    ::testing::Values(PeerCase{"v31_password", false, true, false},
                      PeerCase{"v31_keyfile", false, false, true},
                      PeerCase{"v31_both", false, true, true},
                      PeerCase{"v40_password", true, true, false},
                      PeerCase{"v40_keyfile", true, false, true},
                      PeerCase{"v40_both", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The database written here, as keepassxc-cli shows it.
void expectPeerSeesContent(const Peer& peer, const QString& db, const QString& title) {
  const QByteArray ls = peer.run({QStringLiteral("ls"), QStringLiteral("-q"), QStringLiteral("-R"), db}, "pw\n");
  EXPECT_TRUE(ls.contains("Email/")) << ls.toStdString();
  EXPECT_TRUE(ls.contains(title.toUtf8())) << ls.toStdString();
  // The -s option prints protected values in clear text; without it the Password and Secret lines
  // below could not match.
  const QByteArray show = peer.run({QStringLiteral("show"), QStringLiteral("-q"), QStringLiteral("-s"),
                                    QStringLiteral("--all"), db, QStringLiteral("Email/") + title},
                                   "pw\n");
  for (const char* line : {"UserName: alice", "Password: p@ss w0rd ü", "Custom: custom value",
                           "Secret: hidden value", "URL: https://example.org"}) {
    EXPECT_TRUE(show.contains(line)) << line << "\n" << show.toStdString();
  }
  // The attachment goes through a file and is compared as raw bytes. fill() gave it the path
  // /tmp/note.bin, so finding it as note.bin also shows that the directory part was dropped.
  peer.run({QStringLiteral("attachment-export"), QStringLiteral("-q"), db,
            QStringLiteral("Email/") + title, QStringLiteral("note.bin"), peer.path(QStringLiteral("out.bin"))},
           "pw\n");
  EXPECT_EQ(peer.read(QStringLiteral("out.bin")), kAttachment);
  const QByteArray xml =
      peer.run({QStringLiteral("export"), QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("xml"), db}, "pw\n");
  EXPECT_TRUE(xml.contains("<History>")) << "no history";
  // fill() replaces the title Draft at once, so the word can come only from the history entry. A
  // caller must therefore not pass Draft as the title.
  EXPECT_TRUE(xml.contains("<Value>Draft</Value>")) << "history entry lost";
}

// Builds groups, an entry with standard, custom and protected fields, an
// attachment and one history entry.
void fill(KdbxFile& file, const QString& title) {
  auto root = file.rootGroup();
  // The names and values set from here on are repeated as literals in expectPeerSeesContent(), so
  // the two functions have to be changed together.
  auto email = file.createGroup(root, QStringLiteral("Email"));
  file.createGroup(email, QStringLiteral("Work"));
  auto e = file.createEntry(email);
  // The XML written here is thrown away; toXml() is called for its effect on the entry. With the
  // entry no longer counted as changed, the next setString() stores the Draft state as history,
  // and the ones after it add nothing more: one history entry in all, as NewDatabaseOpensInPeer
  // checks.
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Draft")));
  pugi::xml_document scratch;
  e->toXml(scratch);  // clean: the next change takes a snapshot
  e->setString(KdbxKeyCommon::title(), plain(title));
  e->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("alice")));
  e->setString(KdbxKeyCommon::password(), secret(QStringLiteral("p@ss w0rd ü")));
  e->setString(KdbxKeyCommon::url(), plain(QStringLiteral("https://example.org")));
  e->setString(KdbxKey("Custom"), plain(QStringLiteral("custom value")));
  e->setString(KdbxKey("Secret"), secret(QStringLiteral("hidden value")));
  e->createBinary(kAttachment, QStringLiteral("/tmp/note.bin"));
}

// One way to write a file. With aesKdf false the key derivation that create() put in the header
// stays, and the peer has to report it as Argon2.
struct WriteCase {
  const char* name;
  bool aesKdf;
  Cipher cipher;
};

class ToPeerTest : public ::testing::TestWithParam<WriteCase> {};

// Writes a new file with the chosen key derivation and cipher, then has both the peer and this
// library read the same bytes. An error made alike in writing and reading would pass the second
// check but not the first.
TEST_P(ToPeerTest, NewDatabaseOpensInPeer) {
  const WriteCase c = GetParam();
  auto file = format().create(password(QStringLiteral("pw")), QStringLiteral("Made here"));
  // Key derivation and cipher are header settings, so they have to be in place before save()
  // produces the bytes.
  if (c.aesKdf) useAesKdf(file->header(), 2000);
  useCipher(file->header(), c.cipher);
  fill(*file, QStringLiteral("GMail"));
  const QByteArray bytes = await(file->save());
  EXPECT_FALSE(file->isDirty());

  Peer peer;
  peer.write(QStringLiteral("db.kdbx"), bytes);
  const QString db = peer.path(QStringLiteral("db.kdbx"));
  const QByteArray info = peer.run({QStringLiteral("db-info"), QStringLiteral("-q"), db}, "pw\n");
  EXPECT_TRUE(info.contains(c.aesKdf ? "AES" : "Argon2")) << info.toStdString();
  expectPeerSeesContent(peer, db, QStringLiteral("GMail"));

  // And here.
  auto back = await(format().read(bytes, password(QStringLiteral("pw"))));
  // fill() makes a single entry, so the first one found is the one to check.
  auto entry = back->rootGroup()->getAllEntries().at(0);
  EXPECT_EQ(text(entry->getString(KdbxKey("Secret"))), QStringLiteral("hidden value"));
  EXPECT_EQ(entry->history().size(), 1u);
  EXPECT_EQ(back->meta()->databaseName().get(), QStringLiteral("Made here"));
}

INSTANTIATE_TEST_SUITE_P(Peer, ToPeerTest,
                         ::testing::Values(WriteCase{"argon2_aes", false, Cipher::aes},
                                           WriteCase{"argon2_chacha20", false, Cipher::chaCha20},
                                           WriteCase{"aeskdf_aes", true, Cipher::aes},
                                           WriteCase{"aeskdf_chacha20", true, Cipher::chaCha20}),
                         [](const auto& info) { return std::string(info.param.name); });

// Has the peer create an empty database and returns its bytes. The tests rely on db-create making
// a 3.x file, and PeerV31Test asserts it. The path is fixed, so use it once for each Peer.
QByteArray peerV31(const Peer& peer) {
  const QString db = peer.path(QStringLiteral("v31.kdbx"));
  peer.run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"), db}, "pw\npw\n");
  return peer.read(QStringLiteral("v31.kdbx"));
}

// One file object goes through both saves: first in its own 3.x format, then after upgrade(). The
// second half therefore also shows that a save leaves the object fit for further changes.
TEST(PeerV31Test, EditedAndSavedAs31ThenUpgradedTo40) {
  Peer peer;
  auto file = await(format().read(peerV31(peer), password(QStringLiteral("pw"))));
  ASSERT_EQ(file->header().version().major, 3);
  fill(*file, QStringLiteral("Edited"));

  const QByteArray v31 = await(file->save());
  peer.write(QStringLiteral("out31.kdbx"), v31);
  const QString db31 = peer.path(QStringLiteral("out31.kdbx"));
  EXPECT_TRUE(peer.run({QStringLiteral("db-info"), QStringLiteral("-q"), db31}, "pw\n").contains("AES"));
  expectPeerSeesContent(peer, db31, QStringLiteral("Edited"));

  // The header hash of the new header is in Meta.
  auto reread = await(format().read(v31, password(QStringLiteral("pw"))));
  EXPECT_TRUE(reread->meta()->headerHash().get().has_value());

  // The upgrade alone, with no change to the content, has to mark the file as changed; otherwise
  // an application that saves only changed files would lose it.
  file->upgrade(4);
  EXPECT_TRUE(file->isDirty());
  const QByteArray v40 = await(file->save());
  peer.write(QStringLiteral("out40.kdbx"), v40);
  const QString db40 = peer.path(QStringLiteral("out40.kdbx"));
  expectPeerSeesContent(peer, db40, QStringLiteral("Edited"));
  auto upgraded = await(format().read(v40, password(QStringLiteral("pw"))));
  EXPECT_EQ(upgraded->header().version(), KdbxVersion(4, 0));
  // The 4.x format keeps the header hash next to the header instead of in Meta, so the value that
  // the 3.1 save stored must be gone.
  EXPECT_FALSE(upgraded->meta()->headerHash().get().has_value());
  // Attachments move from the XML in 3.x to the inner header in 4.x, so the entry's reference has
  // to lead to the same bytes after the move.
  EXPECT_EQ(upgraded->rootGroup()->getAllEntries().at(0)->binaryEntries().at(0).second->toByteArray(),
            kAttachment);
}

// A peer file without Meta/CustomData opens clean, and a metadata change
// leaves nothing marked changed once saved.
TEST(PeerV31Test, OpensCleanAndAMetadataChangeIsCleanAfterSaving) {
  Peer peer;
  auto file = await(format().read(peerV31(peer), password(QStringLiteral("pw"))));
  // Events still waiting could change the state after it was looked at, so they are drained before
  // each isDirty() check, the one after saving included.
  drainEvents();
  EXPECT_FALSE(file->isDirty());
  file->meta()->databaseName().set(QStringLiteral("Renamed"));
  drainEvents();
  EXPECT_TRUE(file->isDirty());
  await(file->save());
  drainEvents();
  EXPECT_FALSE(file->isDirty());
}

// Attachments of several MiB (many blocks, many gzip chunks) in files of
// the peer, opened here, saved compressed or not, and exported by the peer
// byte for byte; our reader opens our save too.
struct LargeAttachmentCase {
  const char* name;
  bool v4;
  // Applies to the save made here, not to the file the peer creates: 1 is written to the header's
  // compression field when true, 0 when false.
  bool compressed;
};

class LargeAttachmentTest : public ::testing::TestWithParam<LargeAttachmentCase> {};

// The content passes through four steps: the peer attaches, the library reads, the library saves,
// and both read the result. The comparison right after the first read tells a reading error from a
// writing error.
TEST_P(LargeAttachmentTest, PeerExportsWhatWeSaved) {
  const LargeAttachmentCase c = GetParam();
  Peer peer;
  const QString db = peer.path(QStringLiteral("db.kdbx"));
  if (c.v4) {
    // The custom data leads to a 4.x file. The other branch starts from db-create, which gives
    // 3.x, and builds the same Bank/Acme path by hand so that the rest of the test can be shared.
    peer.write(QStringLiteral("in.xml"), importXml(true));
    peer.run({QStringLiteral("import"), QStringLiteral("-q"), QStringLiteral("-p"), peer.path(QStringLiteral("in.xml")), db},
             "pw\npw\n");
  } else {
    peer.run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"), db}, "pw\npw\n");
    peer.run({QStringLiteral("mkdir"), QStringLiteral("-q"), db, QStringLiteral("Bank")}, "pw\n");
    peer.run({QStringLiteral("add"), QStringLiteral("-q"), db, QStringLiteral("Bank/Acme")}, "pw\n");
  }
  // Random bytes (stored by the compressor), and text (compressed).
  const QByteArray random = ByteUtils::randomBytes(3 * 1024 * 1024 + 123);
  QByteArray lines;
  while (lines.size() < 2 * 1024 * 1024) lines += "line " + QByteArray::number(lines.size()) + " of the log\n";
  peer.write(QStringLiteral("random.bin"), random);
  peer.write(QStringLiteral("log.txt"), lines);
  for (const QString& name : {QStringLiteral("random.bin"), QStringLiteral("log.txt")}) {
    peer.run({QStringLiteral("attachment-import"), QStringLiteral("-q"), db, QStringLiteral("Bank/Acme"), name, peer.path(name)},
             "pw\n");
  }

  auto file = await(format().read(peer.read(QStringLiteral("db.kdbx")), password(QStringLiteral("pw"))));
  ASSERT_EQ(file->header().version().major, c.v4 ? 4 : 3);
  // The imported file also holds GMail, but Bank is the first group, so the first entry is Acme.
  auto acme = file->rootGroup()->getAllEntries().at(0);
  ASSERT_TRUE(acme->getBinary(KdbxKey("random.bin")) && acme->getBinary(KdbxKey("log.txt")));
  EXPECT_EQ(acme->getBinary(KdbxKey("random.bin"))->toByteArray(), random);
  EXPECT_EQ(acme->getBinary(KdbxKey("log.txt"))->toByteArray(), lines);
  // The new title is part of the path that the peer's export uses below, so a successful export
  // also shows that the peer opened the file saved here.
  acme->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Saved here")));
  // Set between reading and saving, so a file that was read with one setting can be written with
  // the other.
  file->header().setHeaderField(HeaderFields::CompressionFlags,
                                WriterHelper::singleUint32Bytes(c.compressed ? 1 : 0));
  const QByteArray saved = await(file->save());

  peer.write(QStringLiteral("saved.kdbx"), saved);
  for (const auto& [name, bytes] : {std::pair{QStringLiteral("random.bin"), random}, std::pair{QStringLiteral("log.txt"), lines}}) {
    SCOPED_TRACE(name.toStdString());
    // Both rounds use the same output path. Without the removal, a second export that wrote
    // nothing would leave the bytes of the first to be compared.
    QFile::remove(peer.path(QStringLiteral("out")));
    peer.run({QStringLiteral("attachment-export"), QStringLiteral("-q"), peer.path(QStringLiteral("saved.kdbx")),
              QStringLiteral("Bank/Saved here"), name, peer.path(QStringLiteral("out"))},
             "pw\n");
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both values, which are
    // megabytes long.
    EXPECT_TRUE(peer.read(QStringLiteral("out")) == bytes);
  }
  auto back = await(format().read(saved, password(QStringLiteral("pw"))));
  auto entry = back->rootGroup()->getAllEntries().at(0);
  EXPECT_TRUE(entry->getBinary(KdbxKey("random.bin"))->toByteArray() == random);
  EXPECT_TRUE(entry->getBinary(KdbxKey("log.txt"))->toByteArray() == lines);
}

INSTANTIATE_TEST_SUITE_P(Peer, LargeAttachmentTest,
                         ::testing::Values(LargeAttachmentCase{"v31_gzip", false, true},
                                           LargeAttachmentCase{"v31_uncompressed", false, false},
                                           LargeAttachmentCase{"v40_gzip", true, true},
                                           LargeAttachmentCase{"v40_uncompressed", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Mend: characters that XML 1.0 forbids are left out, so strict readers accept the file.
TEST(PeerV31Test, ForbiddenXmlCharactersAreDropped) {
  auto file = format().create(password(QStringLiteral("pw")), QStringLiteral("ctl"));
  auto e = file->createEntry(file->rootGroup());
  // The control characters 0x01 and 0x1f have to vanish without a substitute, which gives
  // BadTitle. Tab and newline in the user name are control characters too, but XML 1.0 allows
  // them, so they must survive.
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Bad\x01Title\x1f")));
  e->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("tab\tnew\nline")));
  const QByteArray bytes = await(file->save());
  Peer peer;
  peer.write(QStringLiteral("db.kdbx"), bytes);
  // The entry sits in the root group, so a plain listing without -R shows it. The peer has to
  // parse the whole XML to print it.
  const QByteArray ls = peer.run({QStringLiteral("ls"), QStringLiteral("-q"), peer.path(QStringLiteral("db.kdbx"))}, "pw\n");
  EXPECT_TRUE(ls.contains("BadTitle")) << ls.toStdString();
  auto back = await(format().read(bytes, password(QStringLiteral("pw"))));
  auto entry = back->rootGroup()->entries().at(0);
  EXPECT_EQ(text(entry->getString(KdbxKeyCommon::title())), QStringLiteral("BadTitle"));
  EXPECT_EQ(text(entry->getString(KdbxKeyCommon::userName())), QStringLiteral("tab\tnew\nline"));
}

// Mend: protected attachments are encrypted with the inner stream on writing,
// so the peer reads them and the protected values after them correctly.
TEST(PeerV31Test, ProtectedAttachmentsWrittenThroughStream) {
  Peer peer;
  auto file = await(format().read(peerV31(peer), password(QStringLiteral("pw"))));
  auto email = file->createGroup(file->rootGroup(), QStringLiteral("Email"));
  auto e = file->createEntry(email);
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Prot")));
  // The two attachments are both protected and differ in the last argument of create(): false for
  // the pooled one, true for the inline one. Both kinds have to pass through the key stream.
  e->setBinary(KdbxKey("pooled.bin"), KdbxBinary::create(kAttachment, true, false));
  e->setBinary(KdbxKey("inline.bin"), KdbxBinary::create(QByteArray("inline secret"), true, true));
  e->setString(KdbxKeyCommon::password(), secret(QStringLiteral("after the attachment")));
  const QByteArray bytes = await(file->save());
  peer.write(QStringLiteral("db.kdbx"), bytes);
  const QString db = peer.path(QStringLiteral("db.kdbx"));
  const QByteArray show = peer.run({QStringLiteral("show"), QStringLiteral("-q"), QStringLiteral("-s"), db,
                                    QStringLiteral("Email/Prot")},
                                   "pw\n");
  // Reader and writer must use up the same number of key stream bytes. If an attachment were
  // written without the stream, or out of turn, the peer would be at another position and show a
  // garbled password.
  EXPECT_TRUE(show.contains("Password: after the attachment")) << show.toStdString();
  peer.run({QStringLiteral("attachment-export"), QStringLiteral("-q"), db, QStringLiteral("Email/Prot"),
            QStringLiteral("pooled.bin"), peer.path(QStringLiteral("out.bin"))},
           "pw\n");
  // The peer exports just the pooled attachment; the inline one is checked below with this
  // library's own reader.
  EXPECT_EQ(peer.read(QStringLiteral("out.bin")), kAttachment);

  auto back = await(format().read(bytes, password(QStringLiteral("pw"))));
  auto entry = back->rootGroup()->getAllEntries().at(0);
  EXPECT_EQ(entry->getBinary(KdbxKey("pooled.bin"))->toByteArray(), kAttachment);
  // The protection mark has to come back as well as the bytes; if it were lost, the next save
  // would write the attachment unprotected.
  EXPECT_TRUE(entry->getBinary(KdbxKey("pooled.bin"))->isProtected());
  EXPECT_EQ(entry->getBinary(KdbxKey("inline.bin"))->toByteArray(), QByteArray("inline secret"));
  EXPECT_EQ(text(entry->getString(KdbxKeyCommon::password())), QStringLiteral("after the attachment"));
}

}  // namespace
}  // namespace kdbx
