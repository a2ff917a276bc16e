// Saving databases whose single objects are large (a long value, many fields,
// attachments, history items, icons or deleted objects): the document written
// in pieces is byte for byte the document written at once, no piece is larger
// than a bounded amount however much one object holds, and the saved file
// reads back here and in keepassxc-cli.

#include <algorithm>
#include <functional>
#include <vector>

#include <QTimer>
#include <gtest/gtest.h>

#include "database_test_support.h"
#include "kdbx/crypto/protected_salt_generator.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/kdbx_document.h"
#include "kdbx/utils/byte_sink.h"

namespace kdbx {
namespace {

using namespace dbtest;

QByteArray uuidOf(int n, int kind) {
  QByteArray raw(16, 'u');
  for (int i = 0; i < 4; ++i) raw[i] = char(n >> (8 * i));
  raw[4] = char(kind);
  return raw.toBase64();
}

QByteArray field(const QByteArray& key, const QByteArray& value) {
  return "<String><Key>" + key + "</Key><Value>" + value + "</Value></String>";
}

QByteArray pseudoRandom(qsizetype size, uint32_t seed) {
  QByteArray out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (qsizetype i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = char(x);
  }
  return out;
}

// What a database of the cases holds besides its root group and the entry
// "Target" (Title, UserName) with one small entry after it.
struct Parts {
  QByteArray meta;   // more of Meta
  QByteArray entry;  // more of Target
  QByteArray root;   // more of Root, after the root group
  // One pooled attachment (Ref 0): 3.x in Meta/Binaries, 4.x in the inner header.
  QByteArray pooled;
  // Changes made through the model once the file is read.
  std::function<void(KdbxFile&)> change;
};

QByteArray documentXml(const Parts& p, int major) {
  QByteArray meta = "<Generator>test</Generator><DatabaseName>Large</DatabaseName>" + p.meta;
  if (major < 4 && !p.pooled.isEmpty()) {
    meta += "<Binaries><Binary ID=\"0\" Compressed=\"True\">" +
            ByteUtils::encodeBase64(gzipEncode(p.pooled)).toLatin1() + "</Binary></Binaries>";
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta>" + meta + "</Meta><Root><Group><UUID>" +
         uuidOf(0, 1) + "</UUID><Name>Root</Name><Times/><Entry><UUID>" + uuidOf(1, 2) + "</UUID><Times/>" +
         field("Title", "Target") + field("UserName", "user") + p.entry + "</Entry><Entry><UUID>" + uuidOf(2, 2) +
         "</UUID><Times/>" + field("Title", "Other") + "</Entry></Group>" + p.root + "</Root></KeePassFile>";
}

KdbxHeader header31() {
  std::map<HeaderFields, HeaderField> fields;
  const auto put = [&](HeaderFields f, QByteArray bytes) {
    fields.insert_or_assign(f, HeaderField{f, std::move(bytes)});
  };
  put(HeaderFields::CipherID, CryptoConsts::aesUuid().toBytes());
  put(HeaderFields::CompressionFlags, WriterHelper::singleUint32Bytes(uint32_t(Compression::gzip)));
  QByteArray rounds(8, '\0');
  rounds[0] = char(100);
  put(HeaderFields::TransformRounds, rounds);
  put(HeaderFields::InnerRandomStreamID,
      WriterHelper::singleUint32Bytes(uint32_t(ProtectedValueEncryption::salsa20)));
  return KdbxHeader(KdbxHeader::signature1, KdbxHeader::signature2, KdbxVersion(3, 1), std::move(fields));
}

std::shared_ptr<KdbxFile> databaseOf(const Parts& parts, int major, const KdbxFormat& fmt = format()) {
  KdbxHeader header = major < 4 ? header31() : KdbxHeader::createV4();
  if (major >= 4) useAesKdf(header, 100);
  KdbxEnvelopeWriter writer(header, password(QStringLiteral("pw")), format().argon2());
  if (major >= 4) {
    await(writer.deriveKeys());
    if (!parts.pooled.isEmpty()) {
      header.innerHeader().updateBinaries(
          {InnerHeaderField{InnerHeaderFields::Binary, QByteArray(1, '\0') + parts.pooled}});
    }
  }
  const QByteArray bytes = await(writer.finish(documentXml(parts, major)));
  auto file = await(fmt.read(bytes, password(QStringLiteral("pw"))));
  if (parts.change) parts.change(*file);
  return file;
}

// A sink that notes how much it held at every stop of a writing in pieces.
struct CountingSink final : ByteSink {
  QByteArray bytes;
  std::vector<qsizetype> stops;
  void write(QByteArrayView data) override { bytes.append(data); }
};

struct Written {
  QByteArray whole;
  QByteArray sliced;
  std::size_t stops = 0;
  qsizetype largestPiece = 0;
};

// The document written at once, and in pieces (a slice of 0 ms: a stop at
// every check), each with its own stream from one key.
Written writeBothWays(KdbxFile& file) {
  const QByteArray key = ByteUtils::randomBytes(64);
  const auto encryption = file.header().innerRandomStreamEncryption();
  Written w;
  {
    auto salt = ProtectedSaltGenerator::forEncryption(encryption, key);
    w.whole = file.body().writeXml(*salt);
  }
  auto salt = ProtectedSaltGenerator::forEncryption(encryption, key);
  CountingSink sink;
  KdbxBody::SliceBreaks breaks;
  breaks.take = [&sink]() -> QCoro::Task<void> {
    sink.stops.push_back(sink.bytes.size());
    co_return;
  };
  const bool done = await(file.body().writeXmlInSlices(*salt, sink, std::chrono::milliseconds(0), breaks));
  EXPECT_TRUE(done);
  w.sliced = sink.bytes;
  w.stops = sink.stops.size();
  qsizetype before = 0;
  sink.stops.push_back(sink.bytes.size());
  for (const qsizetype at : sink.stops) {
    w.largestPiece = std::max(w.largestPiece, at - before);
    before = at;
  }
  return w;
}

constexpr qsizetype kMiB = 1024 * 1024;

// A text of about `units` UTF-16 units: ASCII with markup characters, two- and
// three-byte characters and surrogate pairs, one of them across the first
// place where a long text is cut into pieces.
QString longText(qsizetype units) {
  QString s;
  s.reserve(units + 64);
  const QString unit = QStringLiteral("Line <%1> & \"q\" \u00e9\u20ac ") + QString::fromUcs4(U"\U0001F600") + "\n";
  for (int i = 0; s.size() < units; ++i) s += unit.arg(i);
  const qsizetype cut = qsizetype(32) << 10;
  s.replace(cut - 1, 2, QString::fromUcs4(U"\U0001F601"));
  return s;
}

struct Case {
  const char* name;
  Parts parts;
  // Stops a writing in pieces must at least make.
  std::size_t stops;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  {
    Parts p;
    p.change = [](KdbxFile& file) {
      auto e = file.rootGroup()->entries().front();
      e->setString(KdbxKey(QStringLiteral("Notes")), plain(longText(3 * kMiB)));
      // A NUL ends a text in the document: the rest of it is not written.
      e->setString(KdbxKey(QStringLiteral("Cut")), plain(longText(200000) + QChar(0) + longText(100000)));
    };
    out.push_back({"long plain values", p, 10});
  }
  {
    Parts p;
    p.change = [](KdbxFile& file) {
      file.rootGroup()->entries().front()->setString(KdbxKeyCommon::password(),
                                                     ProtectedValue::create(longText(5 * kMiB / 2 + 1)));
    };
    out.push_back({"long protected value", p, 10});
  }
  {
    Parts p;
    for (int i = 0; i < 5000; ++i) p.entry += field("Field " + QByteArray::number(i), "v" + QByteArray::number(i));
    out.push_back({"many fields", p, 20});
  }
  {
    Parts p;
    p.pooled = "pooled bytes";
    for (int i = 0; i < 5000; ++i) {
      p.entry += "<Binary><Key>file" + QByteArray::number(i) + "</Key><Value Ref=\"0\"/></Binary>";
    }
    out.push_back({"many attachments", p, 20});
  }
  {
    Parts p;
    p.entry = "<History>";
    for (int i = 0; i < 2000; ++i) {
      p.entry += "<Entry><UUID>" + uuidOf(1, 2) + "</UUID><Times/>" + field("Title", "v" + QByteArray::number(i)) +
                 "</Entry>";
    }
    p.entry += "</History>";
    out.push_back({"many history items", p, 20});
  }
  {
    Parts p;
    p.meta = "<CustomIcons>";
    for (int i = 0; i < 3000; ++i) {
      p.meta += "<Icon><UUID>" + uuidOf(i, 3) + "</UUID><Data>" + pseudoRandom(90, uint32_t(i)).toBase64() +
                "</Data>" + (i % 2 ? "<Name>n" + QByteArray::number(i) + "</Name><Extra a=\"1\">x</Extra>" : "") +
                "</Icon>";
    }
    p.meta += "</CustomIcons>";
    p.change = [](KdbxFile& file) {
      file.meta()->addCustomIcon(KdbxCustomIcon{KdbxUuid::random(), QByteArray("added"), QStringLiteral("new"), {}});
    };
    out.push_back({"many icons", p, 20});
  }
  {
    Parts p;
    p.root = "<DeletedObjects>";
    for (int i = 0; i < 5000; ++i) {
      p.root += "<DeletedObject><UUID>" + uuidOf(i, 4) + "</UUID><DeletionTime>2024-01-02T03:04:05Z</DeletionTime>"
                "</DeletedObject>";
    }
    p.root += "</DeletedObjects>";
    out.push_back({"many deleted objects", p, 20});
  }
  {
    Parts p;
    p.pooled = pseudoRandom(4 * kMiB, 7);
    p.entry = "<Binary><Key>big.bin</Key><Value Ref=\"0\"/></Binary>";
    p.change = [](KdbxFile& file) {
      file.rootGroup()->entries().back()->setBinary(KdbxKey(QStringLiteral("secret.bin")),
                                                    KdbxBinary::create(pseudoRandom(4 * kMiB + 2, 9), true));
    };
    // (4.x keeps the attachments in the inner header, not in the document.)
    out.push_back({"large attachments", p, 0});
  }
  return out;
}

// No piece of a writing in pieces is larger than this (the largest object
// of every case is larger): a step writes at most a few hundred kilobytes,
// but an attachment's compression (3.x) hands on what its threads made in
// one go: up to eight chunks of 256 KiB, as Base64.
constexpr qsizetype kLargestPiece = 4 * kMiB;

// Every part that can grow large is written in steps: the pieces are the
// document written at once, none of them large, however much one object
// holds.
TEST(SlicedSaveTest, EveryLargePartIsWrittenInBoundedPieces) {
  for (const int major : {3, 4}) {
    for (const Case& c : cases()) {
      const std::string what = std::string(c.name) + (major < 4 ? " (3.1)" : " (4.0)");
      auto file = databaseOf(c.parts, major);
      const Written w = writeBothWays(*file);
      EXPECT_EQ(w.sliced.size(), w.whole.size()) << what;
      EXPECT_TRUE(w.sliced == w.whole) << what;
      const std::size_t stops = c.stops > 0 ? c.stops : (major < 4 ? 10 : 0);
      EXPECT_GE(w.stops, stops) << what;
      EXPECT_LE(w.largestPiece, kLargestPiece) << what;
    }
  }
}

// The pieces written from the live tree are the document the generator
// builds.
TEST(SlicedSaveTest, PiecesMatchTheGeneratedDocument) {
  for (const int major : {3, 4}) {
    for (const Case& c : cases()) {
      const std::string what = std::string(c.name) + (major < 4 ? " (3.1)" : " (4.0)");
      auto file = databaseOf(c.parts, major);
      const QByteArray key = ByteUtils::randomBytes(64);
      const auto encryption = file->header().innerRandomStreamEncryption();
      auto forDocument = ProtectedSaltGenerator::forEncryption(encryption, key);
      const QByteArray expected = KdbxBody::serialize(*file->body().generateXml(*forDocument));
      auto forPieces = ProtectedSaltGenerator::forEncryption(encryption, key);
      CountingSink sink;
      EXPECT_TRUE(await(file->body().writeXmlInSlices(*forPieces, sink, std::chrono::milliseconds(0))));
      EXPECT_TRUE(sink.bytes == expected) << what;
    }
  }
}

// Saves the file while this thread's event loop turns; counts the turns.
QByteArray saveCountingTurns(KdbxFile& file, int& turns) {
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&]() { ++turns; });
  ticker.start(0);
  bool done = false;
  QByteArray bytes;
  auto run = [&]() -> QCoro::Task<void> {
    bytes = co_await file.save();
    done = true;
  };
  auto task = run();
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents);
  return bytes;
}

// One entry of a long note, a long secret and thousands of attachments is
// saved while the event loop runs (the save writes it in pieces and hands
// them to a worker); the file holds all of it, here and in keepassxc-cli.
TEST(SlicedSaveTest, OneLargeEntryIsSavedWhileTheEventLoopRuns) {
  for (const int major : {3, 4}) {
    const std::string what = major < 4 ? "3.1" : "4.0";
    Parts parts;
    parts.pooled = pseudoRandom(kMiB, 3);
    for (int i = 0; i < 5000; ++i) {
      parts.entry += "<Binary><Key>file" + QByteArray::number(i) + "</Key><Value Ref=\"0\"/></Binary>";
    }
    // Slices of 1 ms: many of them, on any machine.
    KdbxFormat sliced = format();
    sliced.setSaveSlice(std::chrono::milliseconds(1));
    auto file = databaseOf(parts, major, sliced);

    const QString notes = longText(4 * kMiB);
    const QString secretText = longText(kMiB / 2);
    auto target = file->rootGroup()->entries().front();
    target->setString(KdbxKey(QStringLiteral("Notes")), plain(notes));
    target->setString(KdbxKeyCommon::password(), ProtectedValue::create(secretText));
    int turns = 0;
    const QByteArray bytes = saveCountingTurns(*file, turns);
    EXPECT_GT(turns, 10) << what;
    EXPECT_FALSE(file->isDirty()) << what;

    auto back = await(format().read(bytes, password(QStringLiteral("pw"))));
    EXPECT_EQ(back->header().version().major, major) << what;
    auto e = back->rootGroup()->entries().front();
    EXPECT_TRUE(text(e->getString(KdbxKey(QStringLiteral("Notes")))) == notes) << what;
    EXPECT_TRUE(text(e->getString(KdbxKeyCommon::password())) == secretText) << what;
    ASSERT_EQ(e->binaryEntries().size(), 5000u) << what;
    EXPECT_EQ(e->binaryEntries().back().second->toByteArray(), parts.pooled) << what;

    Peer peer;
    peer.write(QStringLiteral("large.kdbx"), bytes);
    peer.run({QStringLiteral("attachment-export"), QStringLiteral("-q"), peer.path(QStringLiteral("large.kdbx")),
              QStringLiteral("Target"), QStringLiteral("file4999"), peer.path(QStringLiteral("out.bin"))},
             "pw\n");
    EXPECT_TRUE(peer.read(QStringLiteral("out.bin")) == parts.pooled) << what;
    const auto shown = [&](const char* attribute) {
      QByteArray out = peer.run({QStringLiteral("show"), QStringLiteral("-q"), QStringLiteral("-s"), QStringLiteral("-a"),
                                 QString::fromLatin1(attribute), peer.path(QStringLiteral("large.kdbx")),
                                 QStringLiteral("Target")},
                                "pw\n");
      out.chop(1);  // the line's end
      return out;
    };
    EXPECT_TRUE(shown("Notes") == notes.toUtf8()) << what;
    EXPECT_TRUE(shown("Password") == secretText.toUtf8()) << what;
  }
}

}  // namespace
}  // namespace kdbx
