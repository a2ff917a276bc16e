// Reading hardened against altered 3.x headers, protected values in Meta,
// key derivations this library lacks, and the time form of upgraded files.

#include <functional>
#include <vector>

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "database_test_support.h"
#include "log_capture.h"
#include "kdbx/crypto/digest.h"
#include "kdbx/internal/kdbx_envelope.h"

namespace kdbx {
namespace {

using namespace dbtest;

QByteArray rounds64(uint64_t rounds) {
  QByteArray bytes;
  WriterHelper w(bytes);
  w.writeUint64(rounds);
  return bytes;
}

// The text form of what reading `bytes` ends with: "opened" or the error's type.
QString outcome(const QByteArray& bytes) {
  try {
    auto file = await(format().read(bytes, password(QStringLiteral("pw"))));
    return QStringLiteral("opened");
  } catch (const KdbxInvalidKeyException&) {
    return QStringLiteral("invalid key");
  } catch (const KdbxCorruptedFileException&) {
    return QStringLiteral("corrupted");
  } catch (const KdbxUnsupportedException&) {
    return QStringLiteral("unsupported");
  } catch (const std::exception& e) {
    return QStringLiteral("other: ") + QString::fromUtf8(e.what());
  }
}

// A 3.1 file written here (Meta/HeaderHash included) with few AES-KDF rounds
// and a protected password.
QByteArray ours31() {
  Peer peer;
  const QString db = peer.path(QStringLiteral("v31.kdbx"));
  peer.run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"), db}, "pw\npw\n");
  auto file = await(format().read(peer.read(QStringLiteral("v31.kdbx")), password(QStringLiteral("pw"))));
  EXPECT_EQ(file->header().version().major, 3);
  file->header().setHeaderField(HeaderFields::TransformRounds, rounds64(100));
  auto e = file->createEntry(file->rootGroup());
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Bank")));
  e->setString(KdbxKeyCommon::password(), secret(QStringLiteral("the protected value")));
  return await(file->save());
}

// Every single-bit flip in the outer header of a 3.1 file is refused; none
// opens (a changed protected-stream key would otherwise open with garbled
// protected values).
TEST(HeaderBitFlips, EveryFlipIn31HeaderIsRefused) {
  const QByteArray bytes = ours31();
  ASSERT_EQ(outcome(bytes), QStringLiteral("opened"));
  // Walk the fields to know the header length and where the rounds are.
  qsizetype pos = 12;
  qsizetype roundsAt = -1;
  for (;;) {
    const auto id = uint8_t(bytes[pos]);
    const qsizetype len = qsizetype(uint8_t(bytes[pos + 1])) | (qsizetype(uint8_t(bytes[pos + 2])) << 8);
    if (id == uint8_t(HeaderFields::TransformRounds)) roundsAt = pos + 3;
    pos += 3 + len;
    if (id == 0) break;
  }
  ASSERT_GT(roundsAt, 0);
  std::map<QString, int> counts;
  for (qsizetype i = 0; i < pos; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      // Raising the rounds past 2^20 only makes the derivation long (and the
      // key wrong): skipped to keep the table quick.
      if (i >= roundsAt + 2 && i < roundsAt + 8) continue;
      if (i == roundsAt + 1 && bit >= 4) continue;
      QByteArray flipped = bytes;
      flipped[i] = char(uint8_t(flipped[i]) ^ (1u << bit));
      const QString result = outcome(flipped);
      EXPECT_NE(result, QStringLiteral("opened")) << "byte " << i << " bit " << bit;
      EXPECT_FALSE(result.startsWith(QStringLiteral("other: std::bad_alloc"))) << i;
      ++counts[result.startsWith(QStringLiteral("other")) ? QStringLiteral("other") : result];
    }
  }
  EXPECT_GT(counts[QStringLiteral("corrupted")], 0);
}

TEST(HeaderBitFlips, HeaderHashMismatchIsCorruptedAndMissingHashStillOpens) {
  const QByteArray bytes = ours31();
  auto file = await(format().read(bytes, password(QStringLiteral("pw"))));
  ASSERT_TRUE(file->meta()->headerHash().get().has_value());

  // A changed ProtectedStreamKey: the key is still right, the hash is not.
  KdbxHeader header(KdbxHeader::signature1, KdbxHeader::signature2, KdbxVersion(3, 1), {});
  ReaderHelper reader(bytes);
  KdbxHeader read = KdbxHeader::read(reader);
  const QByteArray streamKey = read.requireField(HeaderFields::ProtectedStreamKey);
  const qsizetype at = bytes.indexOf(streamKey);
  ASSERT_GT(at, 0);
  QByteArray changed = bytes;
  changed[at] = char(uint8_t(changed[at]) ^ 0x01);
  try {
    await(format().read(changed, password(QStringLiteral("pw"))));
    FAIL() << "opened";
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_EQ(e.message, QStringLiteral("Header hash does not match."));
  }

  // Without Meta/HeaderHash the file opens.
  KdbxHeader plainHeader(KdbxHeader::signature1, KdbxHeader::signature2, KdbxVersion(3, 1), {});
  plainHeader.setHeaderField(HeaderFields::CipherID, CryptoConsts::aesUuid().toBytes());
  plainHeader.setHeaderField(HeaderFields::CompressionFlags, WriterHelper::singleUint32Bytes(1));
  plainHeader.setHeaderField(HeaderFields::TransformRounds, rounds64(100));
  plainHeader.setHeaderField(HeaderFields::InnerRandomStreamID, WriterHelper::singleUint32Bytes(2));
  const QByteArray xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><DatabaseName>n</DatabaseName></Meta>"
      "<Root><Group><UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID><Name>Root</Name><Times/></Group></Root></KeePassFile>";
  const QByteArray noHash =
      await(writeKdbxEnvelope(plainHeader, xml, password(QStringLiteral("pw")), format().argon2()));
  EXPECT_EQ(outcome(noHash), QStringLiteral("opened"));
}

// A 4.0 file with AES-KDF whose XML is given; `protect` values are put through
// the protected-value stream in order, replacing "@1", "@2", ... in the text.
QByteArray craft40(QByteArray xml, const QStringList& protect, const VarDictionary* kdf = nullptr) {
  KdbxHeader header = KdbxHeader::createV4();
  if (kdf) {
    header.writeKdfParameters(*kdf);
  } else {
    useAesKdf(header, 100);
  }
  KdbxEnvelopeWriter writer(header, password(QStringLiteral("pw")), format().argon2());
  auto stream = writer.createProtectedSaltGenerator();
  for (int i = 0; i < protect.size(); ++i) {
    xml.replace(QByteArray("@") + QByteArray::number(i + 1), stream->encryptToBase64(protect[i]).toUtf8());
  }
  await(writer.deriveKeys());
  return await(writer.finish(xml));
}

// A protected custom data value in Meta opens with its clear text and saves
// (and opens again) with the same value.
TEST(MetaProtectedValue, OpensAndSavesWithSameClearValue) {
  const QByteArray bytes = craft40(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><DatabaseName>n</DatabaseName>"
      "<CustomData><Item><Key>token</Key><Value Protected=\"True\">@1</Value></Item>"
      "<Item><Key>plain</Key><Value>p</Value></Item></CustomData></Meta>"
      "<Root><Group><UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID><Name>Root</Name><Times/><Entry>"
      "<UUID>EBESExQVFhcYGRobHB0eHw==</UUID><Times/><String><Key>Password</Key><Value Protected=\"True\">@2</Value>"
      "</String></Entry></Group></Root></KeePassFile>",
      {QStringLiteral("meta secret"), QStringLiteral("entry secret")});
  auto file = await(format().read(bytes, password(QStringLiteral("pw"))));
  EXPECT_EQ(file->meta()->customData().get(QStringLiteral("token")), QStringLiteral("meta secret"));
  EXPECT_EQ(file->meta()->customData().get(QStringLiteral("plain")), QStringLiteral("p"));
  file->meta()->databaseName().set(QStringLiteral("changed"));
  const QByteArray saved = await(file->save());
  auto back = await(format().read(saved, password(QStringLiteral("pw"))));
  EXPECT_EQ(back->meta()->customData().get(QStringLiteral("token")), QStringLiteral("meta secret"));
  EXPECT_EQ(text(back->rootGroup()->entries().at(0)->getString(KdbxKeyCommon::password())),
            QStringLiteral("entry secret"));
  // Twice, so the item read back from our own file saves too.
  const QByteArray again = await(back->save());
  auto third = await(format().read(again, password(QStringLiteral("pw"))));
  EXPECT_EQ(third->meta()->customData().get(QStringLiteral("token")), QStringLiteral("meta secret"));
}

// An empty protected value stays protected after reading and saving.
TEST(EmptyProtectedValue, KeepsItsProtection) {
  const QByteArray bytes = craft40(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta></Meta>"
      "<Root><Group><UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID><Name>Root</Name><Times/><Entry>"
      "<UUID>EBESExQVFhcYGRobHB0eHw==</UUID><Times/><String><Key>Password</Key><Value Protected=\"True\"></Value>"
      "</String><String><Key>After</Key><Value Protected=\"True\">@1</Value></String></Entry></Group></Root>"
      "</KeePassFile>",
      {QStringLiteral("after")});
  for (int round = 0; round < 2; ++round) {
    auto file = await(format().read(bytes, password(QStringLiteral("pw"))));
    auto entry = file->rootGroup()->entries().at(0);
    ASSERT_TRUE(entry->getString(KdbxKeyCommon::password()));
    EXPECT_TRUE(entry->getString(KdbxKeyCommon::password())->isProtected());
    EXPECT_EQ(text(entry->getString(KdbxKeyCommon::password())), QString());
    EXPECT_EQ(text(entry->getString(KdbxKey("After"))), QStringLiteral("after"));
    auto saved = await(format().read(await(file->save()), password(QStringLiteral("pw"))));
    auto back = saved->rootGroup()->entries().at(0);
    ASSERT_TRUE(back->getString(KdbxKeyCommon::password()));
    EXPECT_TRUE(back->getString(KdbxKeyCommon::password())->isProtected());
    EXPECT_EQ(text(back->getString(KdbxKey("After"))), QStringLiteral("after"));
  }
}

// A valid file that derives its key with Argon2id is unsupported, not damaged.
TEST(UnsupportedKdf, Argon2idIsUnsupported) {
  QByteArray bytes = craft40(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta></Meta>"
      "<Root><Group><UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID><Name>Root</Name><Times/></Group></Root></KeePassFile>",
      {});
  // Swap the KDF identifier for Argon2id's and renew the header hash.
  ReaderHelper reader(bytes);
  KdbxHeader header = KdbxHeader::read(reader);
  const qsizetype length = *header.headerLength();
  const QByteArray aes = KdfIds::aesKdf().toBytes();
  const qsizetype at = bytes.indexOf(aes);
  ASSERT_GT(at, 0);
  ASSERT_LT(at, length);
  bytes.replace(at, aes.size(), KdfIds::argon2id().toBytes());
  const auto hash = ByteUtils::fromSecure(sha256(QByteArrayView(bytes).first(length)));
  bytes.replace(length, 32, hash);
  try {
    await(format().read(bytes, password(QStringLiteral("pw"))));
    FAIL() << "opened";
  } catch (const KdbxUnsupportedException& e) {
    EXPECT_EQ(e.hint, QStringLiteral("Invalid KDF UUID nimLGVbbR3OyPfw+xvCh5g=="));
  }
}

// An upgraded 3.x file holds every time in the 4.x form, SettingsChanged too.
TEST(UpgradeTimes, UpgradedFileHasNoTextTimes) {
  Peer peer;
  const QString db = peer.path(QStringLiteral("v31.kdbx"));
  peer.run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"), db}, "pw\npw\n");
  peer.run({QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("alice"), db,
            QStringLiteral("Mail")},
           "pw\n");
  peer.run({QStringLiteral("rm"), QStringLiteral("-q"), db, QStringLiteral("Mail")}, "pw\n");
  auto file = await(format().read(peer.read(QStringLiteral("v31.kdbx")), password(QStringLiteral("pw"))));
  file->upgrade(4);
  useAesKdf(file->header(), 100);
  const QByteArray bytes = await(file->save());
  const auto content = await(readKdbxEnvelope(bytes, password(QStringLiteral("pw")), format().argon2()));
  EXPECT_TRUE(content.xml().contains(QStringLiteral("<SettingsChanged>")));
  EXPECT_FALSE(content.xml().contains(QRegularExpression(QStringLiteral(">\\d{4}-\\d\\d-\\d\\dT"))))
      << content.xml().toStdString();
}

}  // namespace
}  // namespace kdbx

namespace kdbx {
namespace {

// The text form of an entry (error texts, change events) names it by uuid and
// a plain title; protected fields, user names and URLs stay out.
TEST(EntryText, ShowsNoProtectedOrPersonalField) {
  auto file = format().create(password(QStringLiteral("pw")), QStringLiteral("db"));
  auto e = file->createEntry(file->rootGroup());
  e->setString(KdbxKeyCommon::userName(), secret(QStringLiteral("alice.secret")));
  e->setString(KdbxKeyCommon::url(), plain(QStringLiteral("https://bank.example/alice")));
  EXPECT_EQ(e->toString(), QStringLiteral("KdbxEntry{uuid=") + e->uuid().uuid() + QStringLiteral(",name=null}"));
  e->setString(KdbxKeyCommon::title(), secret(QStringLiteral("Hidden title")));
  EXPECT_FALSE(e->toString().contains(QStringLiteral("Hidden")));
  e->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Bank")));
  EXPECT_EQ(e->toString(), QStringLiteral("KdbxEntry{uuid=") + e->uuid().uuid() + QStringLiteral(",name=Bank}"));
}

// A failing move of an entry with protected fields: neither the error nor any
// log record (as the console and the log file print it) names them.
TEST(EntryText, FailingMovesLogNoProtectedField) {
  zentrel::test::ScopedLogCapture logs;
  auto file = format().create(password(QStringLiteral("pw")), QStringLiteral("db"));
  auto other = format().create(password(QStringLiteral("pw")), QStringLiteral("other"));
  auto entry = file->createEntry(file->rootGroup());
  entry->setString(KdbxKeyCommon::title(), secret(QStringLiteral("Hidden title")));
  entry->setString(KdbxKeyCommon::userName(), secret(QStringLiteral("alice.secret")));
  entry->setString(KdbxKeyCommon::url(), secret(QStringLiteral("https://bank.example/secret")));
  auto target = file->createGroup(file->rootGroup(), QStringLiteral("Target"));

  struct Case {
    const char* name;
    std::function<void()> move;
  };
  const std::vector<Case> cases = {
      {"into another file", [&] { file->move(entry, other->rootGroup()); }},
      {"out of a list that lost it", [&] {
         file->rootGroup()->internalRemoveEntry(entry);
         file->move(entry, target);
       }},
  };
  const zentrel::Logger log("kdbx_file");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString error;
    try {
      c.move();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
      log.severe(QStringLiteral("Unable to move the entry."), e);
    }
    ASSERT_FALSE(error.isEmpty());
    EXPECT_FALSE(error.contains(QStringLiteral("secret"))) << error.toStdString();
    EXPECT_FALSE(error.contains(QStringLiteral("Hidden"))) << error.toStdString();
  }
  QString printed;
  for (const auto& record : logs.capture().records()) printed += zentrel::formatLogRecord(record) + QLatin1Char('\n');
  EXPECT_EQ(printed.count(QStringLiteral("Unable to move the entry.")), 2);
  EXPECT_FALSE(printed.contains(QStringLiteral("secret"))) << printed.toStdString();
  EXPECT_FALSE(printed.contains(QStringLiteral("Hidden"))) << printed.toStdString();
}

}  // namespace
}  // namespace kdbx
