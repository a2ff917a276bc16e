// Saving writes the document straight from the live tree: the bytes must be
// exactly those of the generated document serialised, for files of both
// versions, upgraded files, history, odd characters, attributes and
// attachments of every kind.

#include <gtest/gtest.h>

#include "database_test_support.h"
#include "kdbx/crypto/protected_salt_generator.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/kdbx_document.h"

namespace kdbx {
namespace {

using namespace dbtest;

const QByteArray kPeerXml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<KeePassFile><Meta><Generator>peer</Generator></Meta><Root>
<Group><UUID>eMormBjUSbaaVsctMVQEGQ==</UUID><Name>Root</Name>
<Group><UUID>AAECAwQFBgcICQoLDA0ODw==</UUID><Name>Bank &amp; Co</Name>
<Entry><UUID>EBESExQVFhcYGRobHB0eHw==</UUID>
<String><Key>Title</Key><Value>Acme &lt;main&gt;</Value></String>
<String><Key>Password</Key><Value ProtectInMemory="True">S3cret! äö</Value></String>
<String><Key>Quote</Key><Value>"a" 'b' &gt; c</Value></String>
<CustomData><Item><Key>k</Key><Value>v</Value></Item></CustomData>
</Entry></Group></Group></Root></KeePassFile>
)";

// Both writers on the same tree, each with its own stream from one key.
void expectSameDocument(KdbxFile& file, const char* what) {
  const QByteArray key = ByteUtils::randomBytes(64);
  const auto encryption = file.header().innerRandomStreamEncryption();
  auto forDocument = ProtectedSaltGenerator::forEncryption(encryption, key);
  auto forLiveTree = ProtectedSaltGenerator::forEncryption(encryption, key);
  const QByteArray expected = KdbxBody::serialize(*file.body().generateXml(*forDocument));
  const QByteArray written = file.body().writeXml(*forLiveTree);
  EXPECT_EQ(written.toStdString(), expected.toStdString()) << what;
}

std::shared_ptr<KdbxFile> peerFile(Peer& peer) {
  peer.write(QStringLiteral("in.xml"), kPeerXml);
  const QString db = peer.path(QStringLiteral("db.kdbx"));
  peer.run({QStringLiteral("import"), QStringLiteral("-q"), QStringLiteral("-p"), peer.path(QStringLiteral("in.xml")), db},
           "pw\npw\n");
  peer.write(QStringLiteral("file.txt"), QByteArray("attached\0bytes", 14));
  peer.run({QStringLiteral("attachment-import"), QStringLiteral("-q"), db, QStringLiteral("Bank & Co/Acme <main>"),
            QStringLiteral("file.txt"), peer.path(QStringLiteral("file.txt"))},
           "pw\n");
  peer.run({QStringLiteral("edit"), QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("Acme & Sons"), db,
            QStringLiteral("Bank & Co/Acme <main>")},
           "pw\n");
  return await(format().read(peer.read(QStringLiteral("db.kdbx")), password(QStringLiteral("pw"))));
}

TEST(LiveTreeWriterTest, PeerFileAsReadAndUpgraded) {
  Peer peer;
  auto file = peerFile(peer);
  ASSERT_EQ(file->header().version().major, 4);  // entry custom data makes it 4.0
  expectSameDocument(*file, "as read");
  auto entry = file->rootGroup()->groups().at(0)->entries().at(0);
  ASSERT_FALSE(entry->history().empty());
  entry->setString(KdbxKey("Extra"), secret(QStringLiteral("")));
  expectSameDocument(*file, "changed, with a new history version");
}

TEST(LiveTreeWriterTest, Version3FileUpgradedKeepsItsBytes) {
  Peer peer;
  const QString db = peer.path(QStringLiteral("v3.kdbx"));
  peer.run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"), db}, "pw\npw\n");
  peer.run({QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("al & <ice>"),
            QStringLiteral("-p"), db, QStringLiteral("Mail")},
           "pw\nsecret\n");
  auto file = await(format().read(peer.read(QStringLiteral("v3.kdbx")), password(QStringLiteral("pw"))));
  ASSERT_EQ(file->header().version().major, 3);
  expectSameDocument(*file, "3.x as read");
  file->upgrade(4);
  expectSameDocument(*file, "upgraded: times still in the text form");
}

// A 3.x file writes its attachments into Meta, each streamed through gzip
// into Base64 (or XORed with the stream when protected): the same bytes as
// the generated document, for empty ones and for ones of many gzip chunks.
TEST(LiveTreeWriterTest, Version3AttachmentsInMeta) {
  Peer peer;
  const QString db = peer.path(QStringLiteral("v3.kdbx"));
  peer.run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"), db}, "pw\npw\n");
  peer.run({QStringLiteral("add"), QStringLiteral("-q"), db, QStringLiteral("Files")}, "pw\n");
  auto file = await(format().read(peer.read(QStringLiteral("v3.kdbx")), password(QStringLiteral("pw"))));
  ASSERT_EQ(file->header().version().major, 3);
  auto e = file->rootGroup()->entries().at(0);
  const QByteArray random = ByteUtils::randomBytes(700 * 1024);
  QByteArray lines;
  while (lines.size() < 900 * 1024) lines += "<line>" + QByteArray::number(lines.size()) + " of some text</line>\n";
  const struct {
    const char* name;
    QByteArray bytes;
    bool isProtected;
  } attachments[] = {
      {"small", QByteArray("attached\0bytes", 14), false},
      {"empty", "", false},
      {"random", random, false},
      {"text", lines, false},
      {"secret", "hidden", true},
      {"empty secret", "", true},
      {"large secret", random.left(300 * 1024 + 1), true},
  };
  for (const auto& a : attachments) {
    e->setBinary(KdbxKey(QString::fromLatin1(a.name)), KdbxBinary::create(a.bytes, a.isProtected, false));
  }
  e->setString(KdbxKeyCommon::password(), secret(QStringLiteral("after the attachments")));
  expectSameDocument(*file, "3.x with attachments in Meta");
  auto back = await(format().read(await(file->save()), password(QStringLiteral("pw"))));
  auto entry = back->rootGroup()->entries().at(0);
  for (const auto& a : attachments) {
    SCOPED_TRACE(a.name);
    const KdbxBinaryPtr b = entry->getBinary(KdbxKey(QString::fromLatin1(a.name)));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->toByteArray(), a.bytes);
    EXPECT_EQ(b->isProtected(), a.isProtected);
  }
  EXPECT_EQ(text(entry->getString(KdbxKeyCommon::password())), QStringLiteral("after the attachments"));
}

TEST(LiveTreeWriterTest, NewDatabaseWithAwkwardContent) {
  auto file = format().create(password(QStringLiteral("pw")), QStringLiteral("A & B <c>"));
  auto group = file->createGroup(file->rootGroup(), QStringLiteral("\"quoted\" 'group'"));
  auto nested = file->createGroup(group, QStringLiteral("nested"));
  auto e = file->createEntry(nested);
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("ctl\x01\x1f tab\t cr\r lf\n & < > \" ' ]]>")));
  e->setString(KdbxKeyCommon::userName(), plain(QString::fromUtf8("ünï 😀 \xe2\x80\xa8")));
  e->setString(KdbxKey("With NUL"), plain(QStringLiteral("before") + QChar(0) + QStringLiteral("after")));
  e->setString(KdbxKey("Only NUL"), plain(QString(QChar(0))));
  e->setString(KdbxKey("Empty"), plain(QString()));
  e->setString(KdbxKey("Empty secret"), secret(QString()));
  e->setString(KdbxKeyCommon::password(), secret(QStringLiteral("p & <w>")));
  e->renameKey(KdbxKey("absent"), KdbxKey("Renamed"));  // a field without a value
  e->setString(KdbxKey(""), plain(QStringLiteral("empty key")));
  e->createBinary(QByteArray("pooled"), QStringLiteral("a.bin"));
  e->setBinary(KdbxKey("inline"), KdbxBinary::create(QByteArray("inline bytes"), false, true));
  e->setBinary(KdbxKey("inline secret"), KdbxBinary::create(QByteArray("hidden"), true, true));
  e->setBinary(KdbxKey("pooled secret"), KdbxBinary::create(QByteArray("pool hidden"), true, false));
  e->node().append_attribute("Note").set_value("a \"b\" & <c> 'd'\t");
  e->node().append_child("Unknown").append_child(pugi::node_pcdata).set_value("kept < as is");
  expectSameDocument(*file, "new");
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("second")));
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("third")));
  expectSameDocument(*file, "after a change: one history version");
  // The save itself reads back with the same values.
  auto back = await(format().read(await(file->save()), password(QStringLiteral("pw"))));
  auto entry = back->rootGroup()->groups().at(0)->groups().at(0)->entries().at(0);
  EXPECT_EQ(text(entry->getString(KdbxKeyCommon::password())), QStringLiteral("p & <w>"));
  EXPECT_EQ(text(entry->getString(KdbxKey("With NUL"))), QStringLiteral("before"));
  EXPECT_EQ(entry->history().size(), 1u);
}

// Text in every place a document may hold it: before an object's first
// child, split around a dropped comment, as CDATA, mixed with child elements,
// emptied by a character reference to NUL, nested, and a time still in the
// text form in a 4.x file.
TEST(LiveTreeWriterTest, TextInEveryPlaceIsWrittenBack) {
  const QByteArray xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><DatabaseName>n</DatabaseName></Meta>"
      "<Root><Group>lead<UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID><Name>Root</Name>"
      "<Times><LastModificationTime>2020-01-02T03:04:05Z</LastModificationTime></Times>"
      "<Entry>before<UUID>EBESExQVFhcYGRobHB0eHw==</UUID><Times/>"
      "<String><Key>Title</Key><Value><![CDATA[a <b> & c]]></Value></String>"
      "<String><Key>Split</Key><Value>one<!-- dropped -->two</Value></String>"
      "<Unknown>a<b>c</b>d<![CDATA[e]]></Unknown><Nul>&#0;</Nul><Tags></Tags>"
      "<AutoType><Enabled>True</Enabled><Association><Window>w &amp; x</Window></Association></AutoType></Entry></Group></Root></KeePassFile>";
  KdbxHeader header = KdbxHeader::createV4();
  useAesKdf(header, 100);
  const QByteArray bytes = await(writeKdbxEnvelope(header, xml, password(QStringLiteral("pw")), format().argon2()));
  auto file = await(format().read(bytes, password(QStringLiteral("pw"))));
  auto entry = file->rootGroup()->entries().at(0);
  EXPECT_EQ(text(entry->getString(KdbxKeyCommon::title())), QStringLiteral("a <b> & c"));
  EXPECT_EQ(text(entry->getString(KdbxKey("Split"))), QStringLiteral("onetwo"));
  EXPECT_EQ(file->rootGroup()->name().get(), QStringLiteral("Root"));
  expectSameDocument(*file, "as read");

  const auto written = [&]() {
    auto salt = ProtectedSaltGenerator::forEncryption(file->header().innerRandomStreamEncryption(),
                                                      ByteUtils::randomBytes(64));
    return file->body().writeXml(*salt).toStdString();
  };
  std::string out = written();
  EXPECT_NE(out.find("<Group>lead<UUID>"), std::string::npos) << out;
  EXPECT_NE(out.find("<Entry>before<UUID>"), std::string::npos) << out;
  EXPECT_NE(out.find("<Value>a &lt;b&gt; &amp; c</Value>"), std::string::npos) << out;
  EXPECT_NE(out.find("<Value>onetwo</Value>"), std::string::npos) << out;
  EXPECT_NE(out.find("<Unknown>a<b>c</b>d<![CDATA[e]]></Unknown>"), std::string::npos) << out;
  EXPECT_EQ(out.find("2020-01-02T03:04:05"), std::string::npos) << "4.x files hold Base64 times: " << out;

  // A value set over a text read from the file replaces it.
  file->rootGroup()->name().set(QStringLiteral("New"));
  expectSameDocument(*file, "renamed");
  out = written();
  EXPECT_NE(out.find("<Name>New</Name>"), std::string::npos) << out;
  EXPECT_EQ(out.find("RootNew"), std::string::npos) << out;
  EXPECT_EQ(out.find("<Name>Root"), std::string::npos) << out;

  // The history copy of a changed entry keeps the text too.
  entry->setString(KdbxKeyCommon::title(), plain(QStringLiteral("changed")));
  ASSERT_EQ(entry->history().size(), 1u);
  expectSameDocument(*file, "with a history copy");
  out = written();
  const auto first = out.find("<Entry>before<UUID>");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("<Entry>before<UUID>", first + 1), std::string::npos) << out;
}

// Every ASCII character (and some beyond) in the places the writer escapes
// itself: attribute values of object elements and of simple elements' parents,
// field keys and values (long ones cross the writer's buffer, with surrogate
// pairs and escapes at every offset), protected values of every length.
TEST(LiveTreeWriterTest, EveryCharacterInAttributesKeysAndValues) {
  std::string ascii;
  for (int c = 1; c < 128; ++c) ascii.push_back(char(c));
  const std::string attributeValue = ascii + "\xc3\xa4\xf0\x9f\x98\x80 end";
  QString allText;
  for (int c = 1; c < 128; ++c) allText.append(QChar(c));
  allText += QString::fromUtf8("\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80");
  const QString lone = QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b") + QChar(0xdc00) +
                       QStringLiteral("c") + QChar(0xd83d);  // the last one ends the text
  QString longMixed;
  for (int i = 0; i < 40000; ++i) longMixed += (i % 3 == 0) ? QString::fromUtf8("\xf0\x9f\x98\x80") : QStringLiteral("&x");
  const QString longOdd = QStringLiteral("<") + longMixed;

  auto file = format().create(password(QStringLiteral("pw")), QStringLiteral("chars"));
  auto group = file->createGroup(file->rootGroup(), QStringLiteral("g"));
  group->node().append_attribute("All").set_value(attributeValue.c_str());
  group->node().append_attribute("Empty").set_value("");
  auto e = file->createEntry(group);
  e->node().append_attribute("All").set_value(attributeValue.c_str());
  e->node().append_attribute("Second").set_value("'single' \"double\"");
  e->setString(KdbxKey(allText), plain(allText));
  e->setString(KdbxKey(lone), plain(lone));
  e->setString(KdbxKey("long"), plain(longMixed));
  e->setString(KdbxKey("long, odd"), plain(longOdd));
  e->setString(KdbxKey(QString::fromUtf8("\xf0\x9f\x98\x80")), plain(QString::fromUtf8("\xd0\xaf")));
  e->setString(KdbxKey("secret"), secret(allText));
  e->setString(KdbxKey("one"), secret(QStringLiteral("x")));
  e->setString(KdbxKey("two"), secret(QStringLiteral("xy")));
  e->setString(KdbxKey("empty"), secret(QString()));
  e->setString(KdbxKey("long secret"), secret(longMixed));
  e->setString(KdbxKey("long secret, odd"), secret(longOdd));
  expectSameDocument(*file, "new");
  // Twice: the history copy is written by the same code after the entry.
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("changed")));
  expectSameDocument(*file, "with history");
}

// Children of objects the writer keeps as they are: empty ones, text ones
// built in memory (an empty text too), ones with attributes and text, nested
// ones deeper than it writes itself, mixed content, comments and custom data.
TEST(LiveTreeWriterTest, KeptChildrenOfEveryShape) {
  auto file = format().create(password(QStringLiteral("pw")), QStringLiteral("shapes"));
  auto e = file->createEntry(file->rootGroup());
  pugi::xml_node el = e->node();
  pugi::xml_node item = el.append_child("CustomData").append_child("Item");
  item.append_child("Key").append_child(pugi::node_pcdata).set_value("key & <k>");
  item.append_child("Value").append_child(pugi::node_pcdata).set_value("value \"v\"");
  el.append_child("Empty");
  el.append_child("EmptyText").append_child(pugi::node_pcdata);
  el.append_child("Text").append_child(pugi::node_pcdata).set_value("a < b & c > d \x01");
  pugi::xml_node attributed = el.append_child("Attributed");
  attributed.append_attribute("A").set_value("<\"&'>\t\r\n");
  attributed.append_child(pugi::node_pcdata).set_value("text & more");
  pugi::xml_node deep = el.append_child("Deep");
  pugi::xml_node level = deep;
  for (int i = 0; i < 5; ++i) level = level.append_child("Level");
  level.append_child(pugi::node_pcdata).set_value("bottom <&>");
  deep.append_child("Sibling").append_child(pugi::node_pcdata).set_value("s");
  pugi::xml_node mixed = el.append_child("Mixed");
  mixed.append_child(pugi::node_pcdata).set_value("one & ");
  mixed.append_child("B").append_child(pugi::node_pcdata).set_value("two");
  mixed.append_child(pugi::node_comment).set_value(" note ");
  mixed.append_child(pugi::node_cdata).set_value("<three>");
  mixed.append_child("Empty");
  // Names of times outside Times: written as they are, in both versions.
  el.append_child("ExpiryTime").append_child(pugi::node_pcdata).set_value("not:a:time");
  expectSameDocument(*file, "new");
  auto back = await(format().read(await(file->save()), password(QStringLiteral("pw"))));
  expectSameDocument(*back, "read back");
}

}  // namespace
}  // namespace kdbx
