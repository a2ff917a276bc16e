// What an open builds is bounded and stops when cancelled: a document whose
// tree or model outgrows the allowance is refused in words, and a cancelled
// read leaves no work behind it.

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <zlib.h>

#include <functional>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "base/cancellation.h"
#include "database_test_support.h"
#include "kdbx/internal/build_budget.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/crypto/protected_salt_generator.h"

namespace kdbx {
namespace {

QByteArray documentWith(const QByteArray& meta, const QByteArray& rootContent) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><Generator>test</Generator>" + meta +
         "</Meta><Root><Group><UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID><Name>Root</Name><Times/>" + rootContent +
         "</Group></Root></KeePassFile>";
}

QByteArray smallEntries(int count) {
  QByteArray entries;
  for (int i = 0; i < count; ++i) {
    QByteArray uuid(16, 'e');
    std::memcpy(uuid.data(), &i, sizeof i);
    entries += "<Entry><UUID>" + uuid.toBase64() + "</UUID><Times/><String><Key>Title</Key><Value>t" +
               QByteArray::number(i) + "</Value></String></Entry>";
  }
  return entries;
}

QByteArray customData(int count) {
  QByteArray items = "<CustomData>";
  for (int i = 0; i < count; ++i) items += "<Item><Key>k" + QByteArray::number(i) + "</Key><Value>v</Value></Item>";
  return items + "</CustomData>";
}

// Loads the document within an allowance of `budget` bytes; the words of the
// error it ends with, or "opened".
QString loadWithin(qsizetype budget, const QByteArray& xml) {
  KdbxHeader header = KdbxHeader::createV4();
  header.generateSalts();
  auto shared = std::make_shared<KdbxHeader>(header);
  auto ctx = KdbxReadWriteContext::create(shared);
  try {
    BuildBudget building(budget);
    BuildBudget::spend(xml.size());
    KdbxBody::loadXml(ctx, *shared, xml, std::nullopt);
    return QStringLiteral("opened");
  } catch (const KdbxTooLargeException& e) {
    return readErrorMessage(e).value_or(QString());
  }
}

TEST(ReadBounds, ADocumentThatBuildsMoreThanTheAllowanceIsRefusedInWords) {
  const QByteArray entries = documentWith({}, smallEntries(20000));
  const QByteArray items = documentWith(customData(50000), {});
  const QString tooLarge = QStringLiteral(
      "The database is too large to open on this computer: opening it would take more than 8 MB of memory.");
  // The same documents open within a larger allowance.
  EXPECT_EQ(loadWithin(qsizetype(256) << 20, entries), QStringLiteral("opened"));
  EXPECT_EQ(loadWithin(qsizetype(256) << 20, items), QStringLiteral("opened"));
  // The tree alone outgrows it (the parse stops), or the model built from it.
  EXPECT_EQ(loadWithin(8000000, entries), tooLarge);
  EXPECT_EQ(loadWithin(8000000, items), tooLarge);
  EXPECT_EQ(loadWithin(qsizetype(entries.size()) + 100000, entries).left(40), tooLarge.left(40));
}

// --- what an open holds at its end, counted -------------------------------------

// A document to load and the header it is loaded with (its inner header may
// hold attachments).
struct Prepared {
  std::shared_ptr<KdbxHeader> header;
  QByteArray xml;
};

std::shared_ptr<KdbxHeader> freshHeader() {
  KdbxHeader header = KdbxHeader::createV4();
  header.generateSalts();
  return std::make_shared<KdbxHeader>(header);
}

QByteArray uuidText(int kind, int i) {
  QByteArray uuid(16, char(kind));
  std::memcpy(uuid.data(), &i, sizeof i);
  return uuid.toBase64();
}

QByteArray entryOpen(int i) { return "<Entry><UUID>" + uuidText(1, i) + "</UUID><Times/>"; }

// `count` entries whose Notes are `size` bytes each.
Prepared longNotes(int count, int size) {
  QByteArray entries;
  for (int i = 0; i < count; ++i) {
    entries += entryOpen(i) + "<String><Key>Notes</Key><Value>" + QByteArray(size, char('a' + i % 26)) +
               "</Value></String></Entry>";
  }
  return {freshHeader(), documentWith({}, entries)};
}

// One entry with `count` past states, each with Notes of `size` bytes.
Prepared longHistory(int count, int size) {
  QByteArray history;
  for (int i = 0; i < count; ++i) {
    history += entryOpen(0) + "<String><Key>Notes</Key><Value>" + QByteArray(size, char('a' + i % 26)) +
               "</Value></String></Entry>";
  }
  return {freshHeader(), documentWith({}, entryOpen(0) + "<History>" + history + "</History></Entry>")};
}

// `count` entries whose passwords of `size` bytes are protected.
Prepared longPasswords(int count, int size) {
  auto header = freshHeader();
  auto stream = ProtectedSaltGenerator::forEncryption(header->innerRandomStreamEncryption(), header->protectedStreamKey());
  QByteArray entries;
  for (int i = 0; i < count; ++i) {
    const QString clear(size, QChar(u'a' + i % 26));
    entries += entryOpen(i) + "<String><Key>Password</Key><Value Protected=\"True\">" +
               stream->encryptToBase64(clear).toLatin1() + "</Value></String></Entry>";
  }
  return {header, documentWith({}, entries)};
}

QByteArray gzipped(const QByteArray& bytes) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  QByteArray out(int(deflateBound(&z, uLong(bytes.size()))), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
  z.avail_in = uInt(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(qsizetype(z.total_out));
  deflateEnd(&z);
  return out;
}

QByteArray smallAttachment(int i) {
  QByteArray bytes(24, '\0');
  for (int k = 0; k < 24; ++k) bytes[k] = char((i * 131 + k * 977 + (i >> 8) * 7) & 0xff);
  return bytes;
}

// Entries of 100 references each to `count` attachments of 24 bytes.
QByteArray referencesTo(int count) {
  QByteArray entries;
  for (int e = 0; e * 100 < count; ++e) {
    entries += entryOpen(e);
    for (int j = 0; j < 100 && e * 100 + j < count; ++j) {
      entries += "<Binary><Key>a" + QByteArray::number(j) + "</Key><Value Ref=\"" + QByteArray::number(e * 100 + j) +
                 "\"/></Binary>";
    }
    entries += "</Entry>";
  }
  return entries;
}

// `count` attachments of 24 bytes, compressed, in Meta (as 3.1 files hold them).
Prepared attachmentsInMeta(int count) {
  QByteArray binaries = "<Binaries>";
  for (int i = 0; i < count; ++i) {
    binaries += "<Binary ID=\"" + QByteArray::number(i) + "\" Compressed=\"True\">" + gzipped(smallAttachment(i)).toBase64() +
                "</Binary>";
  }
  return {freshHeader(), documentWith(binaries + "</Binaries>", referencesTo(count))};
}

// The same in the inner header (as 4.x files hold them).
Prepared attachmentsInInnerHeader(int count) {
  auto header = freshHeader();
  for (int i = 0; i < count; ++i) {
    header->innerHeader().binaries.push_back(
        InnerHeaderField{InnerHeaderFields::Binary, QByteArray(1, '\0') + smallAttachment(i)});
  }
  return {header, documentWith({}, referencesTo(count))};
}

Prepared manyCustomData(int count) { return {freshHeader(), documentWith(customData(count), {})}; }

// What the heap holds now.
qsizetype heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return qsizetype(info.uordblks + info.hblkhd);
}

struct Loaded {
  QString outcome;
  qsizetype counted = 0;  // what the allowance counted at the end
  qsizetype held = 0;     // what the heap holds for the text, the tree and the model
};

// Makes the document and loads it within `budget` (0: an allowance larger
// than anything here), while the loaded body still lives.
Loaded load(const std::function<Prepared()>& make, qsizetype budget) {
  malloc_trim(0);
  const qsizetype before = heapInUse();
  Prepared prepared = make();
  // The document's text takes exactly its size (as a decrypted payload does).
  prepared.xml.squeeze();
  Loaded loaded;
  auto ctx = KdbxReadWriteContext::create(prepared.header);
  try {
    BuildBudget building(budget > 0 ? budget : qsizetype(1) << 40);
    BuildBudget::spend(prepared.xml.size());
    auto body = KdbxBody::loadXml(ctx, *prepared.header, std::move(prepared.xml), std::nullopt);
    BuildBudget::throwIfExceeded();
    loaded.held = heapInUse() - before;
    loaded.counted = building.spent();
    loaded.outcome = QStringLiteral("opened");
  } catch (const KdbxTooLargeException& e) {
    loaded.outcome = QStringLiteral("too large");
  }
  return loaded;
}

struct Shape {
  const char* name;
  std::function<Prepared()> make;
};

// Every part of a database that an open keeps twice, as the document's text
// and in the model (values, past states, protected values, attachments in
// either place), is counted, so the allowance bounds what the open holds at
// its peak (the document and the model at once): a file that would hold more
// than an allowance is refused within it, one that holds less opens.
TEST(ReadBounds, TheAllowanceCountsWhatTheOpenHolds) {
  const Shape shapes[] = {
      {"long_notes", [] { return longNotes(160, 64 << 10); }},
      {"long_history", [] { return longHistory(160, 64 << 10); }},
      {"long_protected_passwords", [] { return longPasswords(160, 64 << 10); }},
      {"small_attachments_in_meta", [] { return attachmentsInMeta(40000); }},
      {"small_attachments_in_inner_header", [] { return attachmentsInInnerHeader(40000); }},
      {"custom_data", [] { return manyCustomData(50000); }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const Loaded unbounded = load(shape.make, 0);
    ASSERT_EQ(unbounded.outcome, QStringLiteral("opened"));
    // What the heap holds, at most a tenth (and a MiB of the program's own)
    // more than what was counted.
    EXPECT_LE(unbounded.held, unbounded.counted + unbounded.counted / 10 + (qsizetype(1) << 20))
        << "held " << unbounded.held << " bytes, counted " << unbounded.counted;
    // An allowance below what the open holds refuses it; one above what it
    // counts lets it open.
    EXPECT_EQ(load(shape.make, unbounded.held * 9 / 10).outcome, QStringLiteral("too large"));
    EXPECT_EQ(load(shape.make, unbounded.counted + (qsizetype(1) << 20)).outcome, QStringLiteral("opened"));
  }
}

TEST(ReadBounds, TheAllowanceFollowsTheMachine) {
  const qsizetype budget = openBuildBudget();
  EXPECT_GT(budget, qsizetype(0));
  EXPECT_LE(budget, qsizetype(2) << 30);
  // A process limited in address space may build a quarter of it.
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_LE(budget, qsizetype(limit.rlim_cur / 4));
  }
}

// Processor time this process has used, in milliseconds.
double processorMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

void idle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Cancelled while it parses or builds the model (a second or more of work),
// the read ends soon after, and nothing of it runs on afterwards.
TEST(ReadBounds, ACancelledReadEndsSoonAndLeavesNoWorkRunning) {
  KdbxHeader header = KdbxHeader::createV4();
  dbtest::useAesKdf(header, 100);
  const QByteArray file =
      dbtest::await(writeKdbxEnvelope(header, documentWith(customData(150000), smallEntries(30000)),
                              dbtest::password(QStringLiteral("pw")), dbtest::format().argon2()));
  // How long the whole read takes here.
  QElapsedTimer stopwatch;
  stopwatch.start();
  dbtest::await(dbtest::format().read(file, dbtest::password(QStringLiteral("pw"))));
  const qint64 whole = stopwatch.elapsed();
  for (const int percent : {20, 60}) {
    zentrel::Cancellation cancellation;
    stopwatch.restart();
    QTimer::singleShot(int(whole * percent / 100), &cancellation, &zentrel::Cancellation::cancel);
    qint64 cancelledAfter = -1;
    try {
      dbtest::await(dbtest::format().read(file, dbtest::password(QStringLiteral("pw")), cancellation.flag()));
    } catch (const zentrel::OperationCancelledException&) {
      cancelledAfter = stopwatch.elapsed();
    }
    if (cancelledAfter < 0) continue;  // ended before the cancel came (a fast machine)
    EXPECT_LT(cancelledAfter - whole * percent / 100, 1000) << percent;
    idle(200);
    const double before = processorMs();
    idle(500);
    EXPECT_LT(processorMs() - before, 150.0) << percent;
  }
}

}  // namespace
}  // namespace kdbx
