// Opening files through the registry (KdbxBloc::openFile of a local file, as
// the unlock screen does), each in a fresh process:
//   inner-2M-1B    KDBX 4.0 whose inner header holds 2,000,000 one-byte
//                  attachments (the file is about 20 KB): opens or is refused
//   inner-2M-8B    KDBX 4.0 with 2,000,000 distinct 8-byte attachments (about
//                  21 MB): opens; its time over the count bounds the cost of
//                  one inner header field
//   att-100MB-v4   KDBX 4.0 with one 100 MB attachment of random bytes
//   att-100MB-v31  KDBX 3.1 with the same attachment (in the document)
// Then files that hold far more than real databases do, made to find where an
// open takes time or memory out of proportion:
//   cd-1M          KDBX 4.1 with 1,000,000 Meta/CustomData items (about
//                  2.5 MB): target opened within 2 s on one core (--one-core)
//   gcd-1M, ecd-1M, strings-1M, tags-1M, deleted-1M, icons-1M
//                  the same million in a group's and an entry's custom data,
//                  an entry's string fields, an entry's tags, the deleted
//                  objects and the custom icons: time in proportion to it
//   entries-10M-v41, entries-10M-v31
//                  a payload that inflates to about 1000 MiB of 10.4
//                  million small entries (about 3.5 MB of file)
//   history-10M    one entry with 10.4 million past states
//   history-10k-100KiB, history-5k-100KiB
//                  one entry with 10,000 (5,000) past states whose Notes
//                  are 100 KiB each: the document and the model's copies
//                  targets: refused or opened within 30 s, peak memory
//                  within what an open may build on this machine
//   entries-200k   an ordinary large database of 200,000 entries
//   att-500MB      500 MB of attachments (50 of 10 MB)
//   kdf-1M         a header whose key derivation lists 1,000,000 parameters
//   pcd-1M         a header with 1,000,000 public custom-data items
//   comments-v31   a 3.1 header with 1,000 comment fields of 64 KiB
//                  targets: the event loop never waits more than 50 ms
// Cancel, at 10-90 % of any open, leaves no thread of it busy: the process
// uses at most 30 ms of processor time in the 300 ms from 0.2 s after Cancel.
// All with AES-KDF at 1000 rounds, so the key derivation is not what is
// measured (open_cancel_bench times Cancel during a long one). Per file it prints: the open's median wall time [min-max] and
// the peak resident memory; the result ("opened", or the words it was
// refused with); the longest time the event loop went without turning
// during the open (a 5 ms timer's largest gap: the window repaints at least
// that often); then the time from Cancel to the end of the open, with Cancel
// given at 10%, 30%, 50%, 70% and 90% of the open's median time (worst of
// the runs). Targets: inner-2M-1B opens or is refused in at most 1 s; the
// event loop never waits more than 200 ms, and Cancel takes effect within
// 200 ms.
//
// Options: --runs=N (default 3) --keep=DIR (keep the files there) --reuse
// (take files already made there) --only=NAME[,NAME] --one-core (the
// measured processes run on one core) --no-cancel (opens only). The same binary runs the
// measured child processes (--child=FILE RESULT [--cancel-at-ms=N]).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "app/bloc/app_data.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/env/env.h"
#include "app/storage/file_source_local.h"
#include "app/utils/path_utils.h"
#include "base/cancellation.h"
#include "base/logging.h"
#include "bench_paths.h"
#include "bench_spawner.h"
#include "kdbx/crypto/digest.h"
#if __has_include("kdbx/internal/build_budget.h")
#include "kdbx/internal/build_budget.h"
#define KDBX_OPEN_BENCH_BUDGET 1
#endif
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/utils/byte_utils.h"
#include "kdbx/kdbx.h"
#include "kdbx_bench_data.h"
#include "bench_cpu.h"

using namespace zentrel;
using bench_spawner::Sample;
using kdbx_bench::loadAverage;
using kdbx_bench::optionValue;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kdbx_open_bench: %s\n", what.c_str());
  std::exit(2);
}

constexpr uint64_t kRounds = 1000;

// --- fixtures -------------------------------------------------------------------

// `size` bytes that do not compress (a fixed sequence).
QByteArray randomBytes(qsizetype size, uint64_t seed) {
  QByteArray out(size, Qt::Uninitialized);
  uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (qsizetype i = 0; i < size; i += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, size_t(std::min<qsizetype>(8, size - i)));
  }
  return out;
}

void useAesKdf(kdbx::KdbxHeader& header) {
  kdbx::VarDictionary aes;
  aes.set(kdbx::ValueType::typeBytes, QStringLiteral("$UUID"), kdbx::VarValue(kdbx::KdfIds::aesKdf().toBytes()));
  aes.set(kdbx::ValueType::typeBytes, QStringLiteral("S"), kdbx::VarValue(QByteArray(32, 's')));
  aes.set(kdbx::ValueType::typeUInt64, QStringLiteral("R"), kdbx::VarValue(uint64_t(kRounds)));
  header.writeKdfParameters(aes);
}

const QByteArray kDocument =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><Generator>bench</Generator>"
    "<DatabaseName>bench</DatabaseName></Meta><Root><Group><UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID>"
    "<Name>Root</Name><Times/></Group></Root></KeePassFile>";

// A 4.0 file whose inner header holds `count` attachments, value(i) each.
QByteArray innerBinariesFile(qsizetype count, const std::function<QByteArray(qsizetype)>& value) {
  kdbx::KdbxHeader header = kdbx::KdbxHeader::createV4();
  useAesKdf(header);
  std::vector<kdbx::InnerHeaderField> fields;
  fields.reserve(size_t(count));
  for (qsizetype i = 0; i < count; ++i) {
    fields.push_back({kdbx::InnerHeaderFields::Binary, QByteArray(1, '\0') + value(i)});
  }
  header.innerHeader().updateBinaries(std::move(fields));
  return QCoro::waitFor(kdbx::writeKdbxEnvelope(header, kDocument, kdbx_bench::credentials(),
                                                std::make_shared<kdbx::Argon2Runner>()));
}

// A 4.0 file with one entry holding the attachment, written by the format
// library as a save writes it.
QByteArray attachmentFileV4(const QByteArray& attachment) {
  const kdbx::KdbxFormat format;
  auto file = format.create(kdbx_bench::credentials(), QStringLiteral("bench"));
  kdbx_bench::setAesKdf(*file, kRounds);
  auto entry = file->createEntry(file->rootGroup());
  entry->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(QStringLiteral("att")));
  entry->setBinary(kdbx::KdbxKey(QStringLiteral("big.bin")), entry->createBinary(attachment, QStringLiteral("big.bin")));
  return QCoro::waitFor(file->save());
}

// A 3.1 file with the attachment in Meta/Binaries, referred to by one entry.
QByteArray attachmentFileV31(const QByteArray& attachment) {
  kdbx::KdbxHeader header(kdbx::KdbxHeader::signature1, kdbx::KdbxHeader::signature2, kdbx::KdbxVersion(3, 1), {});
  header.setHeaderField(kdbx::HeaderFields::CipherID, kdbx::CryptoConsts::aesUuid().toBytes());
  header.setHeaderField(kdbx::HeaderFields::CompressionFlags, kdbx::WriterHelper::singleUint32Bytes(1));
  QByteArray rounds;
  kdbx::WriterHelper w(rounds);
  w.writeUint64(kRounds);
  header.setHeaderField(kdbx::HeaderFields::TransformRounds, rounds);
  header.setHeaderField(kdbx::HeaderFields::InnerRandomStreamID, kdbx::WriterHelper::singleUint32Bytes(2));
  const QByteArray xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><Generator>bench</Generator>"
      "<DatabaseName>bench</DatabaseName><Binaries><Binary ID=\"0\" Compressed=\"False\">" +
      attachment.toBase64() +
      "</Binary></Binaries></Meta><Root><Group><UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID><Name>Root</Name><Times/>"
      "<Entry><UUID>AAECAwQFBgcICQoLDA0ODw==</UUID><Times/><String><Key>Title</Key><Value>att</Value></String>"
      "<Binary><Key>big.bin</Key><Value Ref=\"0\"/></Binary></Entry></Group></Root></KeePassFile>";
  return QCoro::waitFor(kdbx::writeKdbxEnvelope(header, xml, kdbx_bench::credentials(),
                                                std::make_shared<kdbx::Argon2Runner>()));
}

// A 4.1 header like a new file's, with AES-KDF.
kdbx::KdbxHeader headerV41() {
  const kdbx::KdbxHeader v4 = kdbx::KdbxHeader::createV4();
  std::map<kdbx::InnerHeaderFields, kdbx::InnerHeaderField> inner;
  inner.insert_or_assign(kdbx::InnerHeaderFields::InnerRandomStreamID,
                         kdbx::InnerHeaderField{kdbx::InnerHeaderFields::InnerRandomStreamID,
                                                kdbx::WriterHelper::singleUint32Bytes(3)});
  kdbx::KdbxHeader header(kdbx::KdbxHeader::signature1, kdbx::KdbxHeader::signature2, kdbx::KdbxVersion(4, 1),
                          v4.fields(), std::move(inner));
  useAesKdf(header);
  return header;
}

kdbx::KdbxHeader headerV31() {
  kdbx::KdbxHeader header(kdbx::KdbxHeader::signature1, kdbx::KdbxHeader::signature2, kdbx::KdbxVersion(3, 1), {});
  header.setHeaderField(kdbx::HeaderFields::CipherID, kdbx::CryptoConsts::aesUuid().toBytes());
  header.setHeaderField(kdbx::HeaderFields::CompressionFlags, kdbx::WriterHelper::singleUint32Bytes(1));
  QByteArray rounds;
  kdbx::WriterHelper w(rounds);
  w.writeUint64(kRounds);
  header.setHeaderField(kdbx::HeaderFields::TransformRounds, rounds);
  header.setHeaderField(kdbx::HeaderFields::InnerRandomStreamID, kdbx::WriterHelper::singleUint32Bytes(2));
  return header;
}

QByteArray documentFile(kdbx::KdbxHeader header, const QByteArray& xml) {
  return QCoro::waitFor(kdbx::writeKdbxEnvelope(header, xml, kdbx_bench::credentials(),
                                                std::make_shared<kdbx::Argon2Runner>()));
}

// A document: `meta` inside Meta, `root` inside the root group, `rootTail`
// after it (in Root).
QByteArray document(const QByteArray& meta, const QByteArray& root, const QByteArray& rootTail = {}) {
  QByteArray xml;
  xml.reserve(meta.size() + root.size() + rootTail.size() + 1024);
  xml += "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><Generator>bench</Generator>"
         "<DatabaseName>bench</DatabaseName>";
  xml += meta;
  xml += "</Meta><Root><Group><UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID><Name>Root</Name><Times/>";
  xml += root;
  xml += "</Group>";
  xml += rootTail;
  xml += "</Root></KeePassFile>";
  return xml;
}

QByteArray repeated(qsizetype count, const std::function<void(QByteArray&, qsizetype)>& item, qsizetype each = 64) {
  QByteArray out;
  out.reserve(count * each);
  for (qsizetype i = 0; i < count; ++i) item(out, i);
  return out;
}

QByteArray customDataItems(qsizetype count) {
  return "<CustomData>" + repeated(count, [](QByteArray& out, qsizetype i) {
           out += "<Item><Key>k";
           out += QByteArray::number(i);
           out += "</Key><Value>v</Value></Item>";
         }) + "</CustomData>";
}

// A UUID of 16 bytes from the number, in Base64.
QByteArray uuidText(qsizetype i, char tag) {
  QByteArray raw(16, tag);
  std::memcpy(raw.data(), &i, sizeof i);
  return raw.toBase64();
}

constexpr const char* kSmallEntry =
    "<Entry><Times/><IconID>0</IconID><String><Key>Title</Key><Value>an entry</Value></String></Entry>";
// So many that the document inflates to about 1000 MiB, just under what a
// payload may inflate to.
constexpr qsizetype kManyEntries = 10400000;

QByteArray manyEntriesDocument() {
  return document({}, repeated(kManyEntries, [](QByteArray& out, qsizetype) { out += kSmallEntry; }, 97));
}

QByteArray longHistoryDocument() {
  return document({}, "<Entry><UUID>" + uuidText(1, 'h') + "</UUID><Times/><History>" +
                          repeated(kManyEntries, [](QByteArray& out, qsizetype) { out += kSmallEntry; }, 97) +
                          "</History></Entry>");
}

// One entry with `count` past states whose Notes are 100 KiB each: the
// document's text and the model's copies of the values at once.
QByteArray longValuesHistoryDocument(qsizetype count) {
  const QByteArray notes(100 << 10, 'n');
  return document({}, "<Entry><UUID>" + uuidText(1, 'v') + "</UUID><Times/><History>" +
                          repeated(count, [&notes](QByteArray& out, qsizetype) {
                            out += "<Entry><Times/><String><Key>Notes</Key><Value>";
                            out += notes;
                            out += "</Value></String></Entry>";
                          }, notes.size() + 80) +
                          "</History></Entry>");
}

// An ordinary large database: the format library's own save of it.
QByteArray ordinaryEntriesFile(int entries) { return kdbx_bench::generate(entries, kRounds); }

QByteArray attachmentsFile(int count, qsizetype size) {
  const kdbx::KdbxFormat format;
  auto file = format.create(kdbx_bench::credentials(), QStringLiteral("bench"));
  kdbx_bench::setAesKdf(*file, kRounds);
  for (int i = 0; i < count; ++i) {
    auto entry = file->createEntry(file->rootGroup());
    entry->setString(kdbx::KdbxKey(QStringLiteral("Title")), kdbx::PlainValue::create(QStringLiteral("att %1").arg(i)));
    const QString name = QStringLiteral("part%1.bin").arg(i);
    entry->setBinary(kdbx::KdbxKey(name), entry->createBinary(randomBytes(size, uint64_t(i)), name));
  }
  return QCoro::waitFor(file->save());
}

// A file whose outer header holds `extra` in addition to a real one's
// fields, sealed (hash and MAC) as a writer would: the header's reading is
// what takes the time.
QByteArray withHeaderFields(const kdbx::KdbxHeader& base, const std::function<void(kdbx::WriterHelper&)>& extra,
                            const std::function<QByteArray(QByteArray)>& kdfParameters = {}) {
  const QByteArray file = documentFile(base, document({}, {}));
  kdbx::ReaderHelper reader(file);
  const kdbx::KdbxHeader header = kdbx::KdbxHeader::read(reader);
  const bool v4 = header.version().major >= 4;
  const qsizetype headerEnd = reader.pos();
  // The fields again, the extra ones before the end marker.
  QByteArray bytes;
  kdbx::WriterHelper w(bytes);
  w.writeUint32(kdbx::KdbxHeader::signature1);
  w.writeUint32(kdbx::KdbxHeader::signature2);
  w.writeUint16(uint64_t(header.version().minor));
  w.writeUint16(uint64_t(header.version().major));
  for (const auto& [id, field] : header.fields()) {
    if (id == kdbx::HeaderFields::EndOfHeader || !field.bytes) continue;
    QByteArray value = *field.bytes;
    if (id == kdbx::HeaderFields::KdfParameters && kdfParameters) value = kdfParameters(value);
    w.writeUint8(uint8_t(id));
    if (v4) w.writeUint32(uint64_t(value.size())); else w.writeUint16(uint64_t(value.size()));
    w.writeBytes(value);
  }
  extra(w);
  w.writeUint8(0);
  if (v4) w.writeUint32(4); else w.writeUint16(4);
  w.writeBytes(QByteArray("\r\n\r\n"));
  const QByteArrayView rest = QByteArrayView(file).sliced(headerEnd);
  if (!v4) return bytes + rest.toByteArray();
  // 4.x: the hash and MAC of the new header; the keys are those of the
  // original one (the key derivation reads only its own items).
  const kdbx::KdbxKeysV4 keys = QCoro::waitFor(
      kdbx::computeKeysV4(header, kdbx_bench::credentials(), std::make_shared<kdbx::Argon2Runner>()));
  const QByteArray sealed = bytes + kdbx::ByteUtils::fromSecure(kdbx::sha256(bytes)) +
                            kdbx::getHeaderHmac(bytes, keys.hmacKey);
  return sealed + rest.sliced(64).toByteArray();
}

QByteArray manyKdfParameters() {
  return withHeaderFields(headerV41(), [](kdbx::WriterHelper&) {}, [](QByteArray parameters) {
    // Drop the terminator, add a million unsigned items, end again.
    parameters.chop(1);
    kdbx::WriterHelper w(parameters);
    for (int i = 0; i < 1000000; ++i) {
      const QByteArray key = "p" + QByteArray::number(i);
      w.writeUint8(0x04);
      w.writeUint32(uint64_t(key.size()));
      w.writeBytes(key);
      w.writeUint32(4);
      w.writeUint32(uint64_t(i));
    }
    w.writeUint8(0);
    return parameters;
  });
}

QByteArray manyPublicCustomData() {
  return withHeaderFields(headerV41(), [](kdbx::WriterHelper& w) {
    QByteArray dictionary;
    kdbx::WriterHelper d(dictionary);
    d.writeUint16(0x0100);
    for (int i = 0; i < 1000000; ++i) {
      const QByteArray key = "c" + QByteArray::number(i);
      d.writeUint8(0x04);
      d.writeUint32(uint64_t(key.size()));
      d.writeBytes(key);
      d.writeUint32(4);
      d.writeUint32(uint64_t(i));
    }
    d.writeUint8(0);
    w.writeUint8(uint8_t(kdbx::HeaderFields::PublicCustomData));
    w.writeUint32(uint64_t(dictionary.size()));
    w.writeBytes(dictionary);
  });
}

QByteArray manyComments() {
  return withHeaderFields(headerV31(), [](kdbx::WriterHelper& w) {
    const QByteArray comment(65535, 'c');
    for (int i = 0; i < 1000; ++i) {
      w.writeUint8(uint8_t(kdbx::HeaderFields::Comment));
      w.writeUint16(uint64_t(comment.size()));
      w.writeBytes(comment);
    }
  });
}

enum class Kind { existing, linear, bounded, ordinary, header };

struct Fixture {
  const char* name;
  Kind kind;
  std::function<QByteArray()> make;
};

const Fixture kFixtures[] = {
    {"inner-2M-1B", Kind::existing, [] { return innerBinariesFile(2000000, [](qsizetype) { return QByteArray("A"); }); }},
    {"inner-2M-8B", Kind::existing,
     [] {
       return innerBinariesFile(2000000, [](qsizetype i) {
         return randomBytes(8, uint64_t(i));
       });
     }},
    {"att-100MB-v4", Kind::existing, [] { return attachmentFileV4(randomBytes(100000000, 1)); }},
    {"att-100MB-v31", Kind::existing, [] { return attachmentFileV31(randomBytes(100000000, 1)); }},
    {"cd-1M", Kind::linear, [] { return documentFile(headerV41(), document(customDataItems(1000000), {})); }},
    {"gcd-1M", Kind::linear, [] { return documentFile(headerV41(), document({}, customDataItems(1000000))); }},
    {"ecd-1M", Kind::linear,
     [] {
       return documentFile(headerV41(), document({}, "<Entry><UUID>" + uuidText(1, 'e') + "</UUID><Times/>" +
                                                         customDataItems(1000000) + "</Entry>"));
     }},
    {"strings-1M", Kind::linear,
     [] {
       return documentFile(headerV41(), document({}, "<Entry><UUID>" + uuidText(1, 'e') + "</UUID><Times/>" +
                                                         repeated(1000000,
                                                                  [](QByteArray& out, qsizetype i) {
                                                                    out += "<String><Key>f";
                                                                    out += QByteArray::number(i);
                                                                    out += "</Key><Value>v</Value></String>";
                                                                  }) +
                                                         "</Entry>"));
     }},
    {"tags-1M", Kind::linear,
     [] {
       return documentFile(headerV41(), document({}, "<Entry><UUID>" + uuidText(1, 'e') + "</UUID><Times/><Tags>" +
                                                         repeated(1000000,
                                                                  [](QByteArray& out, qsizetype i) {
                                                                    if (i) out += ';';
                                                                    out += "t";
                                                                    out += QByteArray::number(i);
                                                                  }) +
                                                         "</Tags></Entry>"));
     }},
    {"deleted-1M", Kind::linear,
     [] {
       return documentFile(headerV41(), document({}, {}, "<DeletedObjects>" +
                                                             repeated(1000000,
                                                                      [](QByteArray& out, qsizetype i) {
                                                                        out += "<DeletedObject><UUID>";
                                                                        out += uuidText(i, 'd');
                                                                        out += "</UUID><DeletionTime>"
                                                                               "2024-01-01T00:00:00Z"
                                                                               "</DeletionTime></DeletedObject>";
                                                                      }) +
                                                             "</DeletedObjects>"));
     }},
    {"icons-1M", Kind::linear,
     [] {
       return documentFile(headerV41(), document("<CustomIcons>" +
                                                     repeated(1000000,
                                                              [](QByteArray& out, qsizetype i) {
                                                                out += "<Icon><UUID>";
                                                                out += uuidText(i, 'i');
                                                                out += "</UUID><Data>iVBORw0KGgo=</Data></Icon>";
                                                              }) +
                                                     "</CustomIcons>",
                                                 {}));
     }},
    {"entries-10M-v41", Kind::bounded, [] { return documentFile(headerV41(), manyEntriesDocument()); }},
    {"entries-10M-v31", Kind::bounded, [] { return documentFile(headerV31(), manyEntriesDocument()); }},
    {"history-10M", Kind::bounded, [] { return documentFile(headerV41(), longHistoryDocument()); }},
    {"history-10k-100KiB", Kind::bounded, [] { return documentFile(headerV41(), longValuesHistoryDocument(10000)); }},
    {"history-5k-100KiB", Kind::bounded, [] { return documentFile(headerV41(), longValuesHistoryDocument(5000)); }},
    {"entries-200k", Kind::ordinary, [] { return ordinaryEntriesFile(200000); }},
    {"att-500MB", Kind::ordinary, [] { return attachmentsFile(50, 10000000); }},
    {"kdf-1M", Kind::header, manyKdfParameters},
    {"pcd-1M", Kind::header, manyPublicCustomData},
    {"comments-v31", Kind::header, manyComments},
};

// --- the measured child ----------------------------------------------------------

using bench_paths::BenchPaths;

// Opens the file through a registry of its own and writes one line to
// `result`: "<ms> <largest gap ms> <ms from cancel to end, or -1> <outcome>".
int child(const QString& path, const QString& result, int cancelAtMs) {
  // ZENTREL_BENCH_LOG=1: the application's log lines on the console.
  if (qEnvironmentVariableIntValue("ZENTREL_BENCH_LOG") == 1) {
    LogRoot::setLevel(LogLevel::FINER);
    LogRoot::addAppender(std::make_shared<ConsoleAppender>());
  }
  QTemporaryDir dir;
  auto paths = std::make_shared<BenchPaths>(dir.path());
  PathUtils::Override pathsOverride(paths);
  auto env = std::make_shared<Production>();
  const QString settings = dir.path() + "/settings";
  QDir().mkpath(settings);
  auto appData = std::make_shared<AppDataBloc>(env, [settings]() -> QCoro::Task<QString> { co_return settings; });
  auto cloud = std::make_shared<CloudStorageBloc>(env, *paths, std::vector<CloudStorageProviderPtr>{});
  auto bloc = std::make_shared<KdbxBloc>(nullptr, appData, cloud, env);
  QCoro::waitFor([](std::shared_ptr<AppDataBloc> a) -> QCoro::Task<void> {
    auto loading = a->store().load();
    co_await std::move(loading);
  }(appData));

  QElapsedTimer clock;
  qint64 lastTick = 0;
  qint64 largestGap = 0;
  bool running = true;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(5);
  QObject::connect(&ticker, &QTimer::timeout, [&]() {
    if (!running) return;
    const qint64 now = clock.nsecsElapsed();
    if (qEnvironmentVariableIntValue("ZENTREL_BENCH_LOG") == 1 && now - lastTick > 30000000)
      std::fprintf(stderr, "gap %.1f ms ending at %.1f ms\n", double(now - lastTick) / 1e6, double(now) / 1e6);
    largestGap = std::max(largestGap, now - lastTick);
    lastTick = now;
  });
  auto cancellation = std::make_shared<Cancellation>();
  qint64 cancelledAt = -1;
  if (cancelAtMs >= 0) {
    QTimer::singleShot(cancelAtMs, Qt::PreciseTimer, [&]() {
      cancelledAt = clock.nsecsElapsed();
      cancellation->cancel();
    });
  }
  QString outcome;
  const auto source = std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid());
  auto open = [&]() -> QCoro::Task<void> {
    try {
      QCoro::AsyncGenerator<OpenFileResult> stream = bloc->openFile(source, kdbx_bench::credentials(), false, cancellation);
      auto it = co_await stream.begin();
      outcome = it == stream.end() ? QStringLiteral("no copy") : QStringLiteral("opened");
    } catch (const OperationCancelledException&) {
      outcome = QStringLiteral("cancelled");
    } catch (const std::exception& e) {
      const std::optional<QString> words = kdbx::readErrorMessage(e);
      outcome = QStringLiteral("refused: ") + words.value_or(QString::fromUtf8(e.what()));
    }
  };
  clock.start();
  ticker.start();
  QCoro::waitFor(open());
  const qint64 end = clock.nsecsElapsed();
  running = false;
  largestGap = std::max(largestGap, end - lastTick);
  // Processor time used from 0.2 s after Cancel for 0.3 s: the work of a
  // cancelled open that is still running.
  double busyMs = -1;
  if (cancelledAt >= 0) {
    const auto cpuMs = []() {
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    };
    // The event loop waits (without using the processor itself).
    const auto idleUntil = [&](qint64 at) {
      const qint64 ms = (at - clock.nsecsElapsed()) / 1000000;
      if (ms <= 0) return;
      QEventLoop loop;
      QTimer::singleShot(int(ms), Qt::PreciseTimer, &loop, &QEventLoop::quit);
      loop.exec();
    };
    idleUntil(cancelledAt + 200000000);
    const double before = cpuMs();
    idleUntil(cancelledAt + 500000000);
    busyMs = cpuMs() - before;
  }
  QFile out(result);
  if (!out.open(QIODevice::WriteOnly)) return 2;
  out.write(QStringLiteral("%1 %2 %3 %4 %5\n")
                .arg(double(end) / 1e6, 0, 'f', 1)
                .arg(double(largestGap) / 1e6, 0, 'f', 1)
                .arg(cancelledAt >= 0 ? double(end - cancelledAt) / 1e6 : -1.0, 0, 'f', 1)
                .arg(busyMs, 0, 'f', 1)
                .arg(outcome)
                .toUtf8());
  return 0;
}

// --- the runs ---------------------------------------------------------------------

struct Run {
  Sample sample;
  double ms = 0, gapMs = 0, latencyMs = -1, busyMs = -1;
  QString outcome;
};

bool gOneCore = false;

Run runChild(const std::string& self, const QString& file, const QString& resultFile, const std::string& home,
             int cancelAtMs) {
  QFile::remove(resultFile);
  std::vector<std::string> argv{self, "--child=" + file.toStdString(), resultFile.toStdString()};
  if (gOneCore) argv.push_back("--one-core");
  if (cancelAtMs >= 0) argv.push_back("--cancel-at-ms=" + std::to_string(cancelAtMs));
  Run run;
  run.sample = bench_spawner::run(argv, "", home, true);
  QFile in(resultFile);
  if (!in.open(QIODevice::ReadOnly)) die("the child wrote no result for " + file.toStdString());
  const QString line = QString::fromUtf8(in.readAll()).trimmed();
  const QStringList parts = line.split(QLatin1Char(' '));
  if (parts.size() < 5) die("unreadable result: " + line.toStdString());
  run.ms = parts[0].toDouble();
  run.gapMs = parts[1].toDouble();
  run.latencyMs = parts[2].toDouble();
  run.busyMs = parts[3].toDouble();
  run.outcome = parts.mid(4).join(QLatin1Char(' '));
  return run;
}

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool isChild = argc > 1 && std::strncmp(argv[1], "--child=", 8) == 0;
  if (isChild) zentrel::preferHugePageHeap(argv);
  // --one-core: the measured process and every thread it starts run on the
  // first core this one may use.
  for (int i = 1; isChild && i < argc; ++i) {
    if (std::strcmp(argv[i], "--one-core") == 0) bench_cpu::pinToOneCore();
  }
  if (!isChild) bench_spawner::startSpawner();
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (isChild) {
    if (args.size() < 3) die("usage: --child=FILE RESULT [--cancel-at-ms=N]");
    return child(optionValue(args, QStringLiteral("--child"), QString()), args.at(2),
                 optionValue(args, QStringLiteral("--cancel-at-ms"), QStringLiteral("-1")).toInt());
  }
  const int runs = std::max(1, optionValue(args, QStringLiteral("--runs"), QStringLiteral("3")).toInt());
  const bool reuse = args.contains(QStringLiteral("--reuse"));
  const bool noCancel = args.contains(QStringLiteral("--no-cancel"));
  gOneCore = args.contains(QStringLiteral("--one-core"));
  const QStringList only =
      optionValue(args, QStringLiteral("--only"), QString()).split(QLatin1Char(','), Qt::SkipEmptyParts);
  QTemporaryDir tmp;
  const QString dir = optionValue(args, QStringLiteral("--keep"), tmp.path());
  QDir().mkpath(dir);
  const std::string self = QCoreApplication::applicationFilePath().toStdString();
  const QString resultFile = dir + QStringLiteral("/result.txt");

  std::printf("open through the registry, a fresh process per run, %d runs (medians [min-max]); load %s\n", runs,
              loadAverage().c_str());
  std::fflush(stdout);
  bool allMet = true;
  for (const Fixture& fixture : kFixtures) {
    const QString name = QString::fromLatin1(fixture.name);
    if (!only.isEmpty() && !only.contains(name)) continue;
    const QString file = dir + QLatin1Char('/') + name + QStringLiteral(".kdbx");
    if (!reuse || !QFileInfo::exists(file)) {
      const QByteArray bytes = fixture.make();
      QFile f(file);
      if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) die("cannot write " + file.toStdString());
    }
    const long long fileSize = QFileInfo(file).size();
    std::vector<Run> opens;
    for (int r = 0; r < runs; ++r) opens.push_back(runChild(self, file, resultFile, dir.toStdString(), -1));
    std::vector<double> ms, gaps;
    std::vector<long> rss;
    for (const Run& o : opens) {
      ms.push_back(o.ms);
      gaps.push_back(o.gapMs);
      rss.push_back(o.sample.maxRssKiB);
    }
    const double openMs = median(ms);
    const double worstGap = *std::max_element(gaps.begin(), gaps.end());
    double worstGapAll = worstGap;
    std::printf("%-14s %10lld bytes  open %8.1f ms [%8.1f-%8.1f]  peak %6ld MiB  event loop gap at most %6.1f ms\n",
                fixture.name, fileSize, openMs, *std::min_element(ms.begin(), ms.end()),
                *std::max_element(ms.begin(), ms.end()), median(rss) / 1024, worstGap);
    std::printf("%-14s result: %s\n", fixture.name, opens.front().outcome.toUtf8().constData());
    double worstLatency = 0, worstBusy = 0;
    QStringList latencies;
    for (const int percent : {10, 30, 50, 70, 90}) {
      if (noCancel) break;
      const int at = int(openMs * percent / 100);
      double worst = 0, busy = 0;
      QString how;
      for (int r = 0; r < runs; ++r) {
        const Run c = runChild(self, file, resultFile, dir.toStdString(), at);
        worst = std::max(worst, c.latencyMs);
        busy = std::max(busy, c.busyMs);
        worstGapAll = std::max(worstGapAll, c.gapMs);
        if (c.outcome != QLatin1String("cancelled")) how = QStringLiteral(" (") + c.outcome.left(12) + QLatin1Char(')');
      }
      worstLatency = std::max(worstLatency, worst);
      worstBusy = std::max(worstBusy, busy);
      latencies << QStringLiteral("%1%: %2 ms, busy %3 ms%4").arg(percent).arg(worst, 0, 'f', 1).arg(busy, 0, 'f', 1).arg(how);
    }
    if (!noCancel) {
      std::printf("%-14s cancel to end (worst of %d): %s; event loop gap in these runs at most %.1f ms\n",
                  fixture.name, runs, latencies.join(QStringLiteral(", ")).toUtf8().constData(), worstGapAll);
    }
    bool met = worstLatency <= 200.0 && worstBusy <= 30.0;
    switch (fixture.kind) {
      case Kind::existing:
        met = met && (name != QLatin1String("inner-2M-1B") || openMs <= 1000.0) && worstGapAll <= 200.0;
        break;
      case Kind::linear:
        met = met && (name != QLatin1String("cd-1M") || openMs <= 2000.0) && worstGapAll <= 200.0;
        break;
      case Kind::bounded: {
#ifdef KDBX_OPEN_BENCH_BUDGET
        const double budgetMiB = double(kdbx::openBuildBudget()) / 1048576.0;
#else
        const double budgetMiB = 4096.0;  // (a build without the budget)
#endif
        const double peakMiB = double(median(rss)) / 1024.0;
        std::printf("%-14s what an open may build here: %.0f MiB; peak %.0f MiB\n", fixture.name, budgetMiB, peakMiB);
        met = met && openMs <= 30000.0 && peakMiB <= budgetMiB && worstGapAll <= 200.0;
        break;
      }
      case Kind::ordinary:
        met = met && worstGapAll <= 200.0;
        break;
      case Kind::header:
        met = met && worstGapAll <= 50.0;
        break;
    }
    allMet = allMet && met;
    std::printf("%-14s %s\n", fixture.name, met ? "targets met" : "TARGET MISSED");
    std::fflush(stdout);
  }
  std::printf("load after %s\n", loadAverage().c_str());
  return allMet ? 0 : 1;
}
