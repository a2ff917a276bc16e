// How long a save holds the event loop, for databases whose single objects
// are large, and how long merging copies with many custom icons takes.
//
// A save runs on the application's thread: it writes the document from the
// event loop in pieces and hands the heavy work to other threads. For each
// case the benchmark opens a database made here (KDBX 4.0, AES-KDF with few
// rounds; the "-v3" cases KDBX 3.1), changes one entry's title and saves it
// while a 1 ms timer ticks on the same thread, and prints per case the median
// save time with min-max and the longest time between two ticks (the longest
// the loop was held, median with min-max; what the window would not answer
// for), then checks once that the saved file opens with the same content.
//
// Cases (each alone: --cases=a,b):
//   notes-100MiB        an entry whose Notes are 100 MiB of text lines
//   protected-100MiB    a protected field of 100 MiB
//   fields-100k         one entry with 100,000 fields
//   attachments-1M      one entry with 1,000,000 attachments (one pooled binary)
//   history-100k        one entry with 100,000 history items
//   icons-100k          100,000 custom icons
//   deleted-100k        100,000 deleted-object records
//   attachment-200MB    one attachment of 200 MB of random bytes
//   entries-100k        100,000 ordinary entries (the baseline)
//   notes-100MiB-v3, attachment-200MB-v3, icons-100k-v3   the same in KDBX 3.1
//   merge-icons         merging a copy with N custom icons (half of them
//                       new) into one with N: the merge's time (a merge runs
//                       at once), for each N of --icons (default 10000,100000)
//
// Options: --cases=a,b --runs=N (default 3) --no-check --icons=N,M

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/kdbx.h"
#include "kdbx/utils/byte_utils.h"
#include "kdbx_bench_data.h"
#include "bench_text.h"

using namespace kdbx;

namespace {

constexpr qsizetype kMiB = 1024 * 1024;

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

QByteArray uuidOf(quint32 n, quint32 kind) {
  QByteArray raw(16, '\0');
  for (int i = 0; i < 4; ++i) raw[i] = char(n >> (8 * i));
  for (int i = 0; i < 4; ++i) raw[4 + i] = char(kind >> (8 * i));
  raw[15] = 'z';
  return raw.toBase64();
}

using bench_text::field;
using bench_text::lines;

// A small PNG-like blob (the bytes are not looked at).
QByteArray iconData(quint32 n) {
  QByteArray data(180, '\0');
  for (int i = 0; i < data.size(); ++i) data[i] = char((i * 7 + n) & 0xff);
  return data;
}

QByteArray icons(quint32 from, quint32 count) {
  QByteArray out = "<CustomIcons>";
  for (quint32 i = from; i < from + count; ++i) {
    out += "<Icon><UUID>" + uuidOf(i, 6) + "</UUID><Data>" + iconData(i).toBase64() + "</Data></Icon>";
  }
  out += "</CustomIcons>";
  return out;
}

struct Document {
  QByteArray meta;         // more of Meta
  QByteArray entryMore;    // more of the target entry
  QByteArray rootMore;     // more of Root (deleted objects)
  int otherEntries = 3;
  bool oneAttachment = false;  // one pooled attachment (Ref 0) of `attachment`
  QByteArray attachment = QByteArray(64, 'b');
};

QByteArray documentXml(const Document& d) {
  QByteArray out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><Generator>bench</Generator>"
      "<DatabaseName>Bench</DatabaseName>" +
      d.meta + "</Meta><Root><Group><UUID>" + uuidOf(0, 2) + "</UUID><Name>Bench</Name><Times/>";
  out += "<Entry><UUID>" + uuidOf(1, 1) + "</UUID><IconID>0</IconID><Times/>" + field("Title", "Target") +
         field("UserName", "user") + d.entryMore + "</Entry>";
  for (int i = 0; i < d.otherEntries; ++i) {
    out += "<Entry><UUID>" + uuidOf(quint32(10 + i), 5) + "</UUID><IconID>0</IconID><Times/>" +
           field("Title", "Entry " + QByteArray::number(i)) + field("UserName", "user" + QByteArray::number(i)) +
           field("URL", "https://site" + QByteArray::number(i) + ".example.org/") + "</Entry>";
  }
  out += "</Group>" + d.rootMore + "</Root></KeePassFile>";
  return out;
}

KdbxHeader headerV31() {
  std::map<HeaderFields, HeaderField> fields;
  auto put = [&](HeaderFields f, QByteArray bytes) { fields.insert_or_assign(f, HeaderField{f, std::move(bytes)}); };
  put(HeaderFields::CipherID, CryptoConsts::aesUuid().toBytes());
  put(HeaderFields::CompressionFlags, WriterHelper::singleUint32Bytes(uint32_t(Compression::gzip)));
  QByteArray rounds(8, '\0');
  rounds[0] = char(100);
  put(HeaderFields::TransformRounds, rounds);
  put(HeaderFields::InnerRandomStreamID, WriterHelper::singleUint32Bytes(uint32_t(ProtectedValueEncryption::salsa20)));
  KdbxHeader header(KdbxHeader::signature1, KdbxHeader::signature2, KdbxVersion(3, 1), std::move(fields));
  header.generateSalts();
  return header;
}

QByteArray fileOf(const Document& d, bool v3) {
  QByteArray xml = documentXml(d);
  if (v3) {
    if (d.oneAttachment) {
      xml.replace("<Meta>", "<Meta><Binaries><Binary ID=\"0\" Compressed=\"True\">" +
                                ByteUtils::encodeBase64(gzipEncode(d.attachment)).toLatin1() +
                                "</Binary></Binaries>");
    }
    KdbxHeader header = headerV31();
    KdbxEnvelopeWriter writer(header, kdbx_bench::credentials(), nullptr);
    return QCoro::waitFor(writer.finish(std::move(xml)));
  }
  KdbxHeader header = KdbxHeader::createV4();
  VarDictionary aes;
  aes.set(ValueType::typeBytes, QStringLiteral("$UUID"), VarValue(KdfIds::aesKdf().toBytes()));
  aes.set(ValueType::typeBytes, QStringLiteral("S"), VarValue(QByteArray(32, 's')));
  aes.set(ValueType::typeUInt64, QStringLiteral("R"), VarValue(uint64_t(100)));
  header.writeKdfParameters(aes);
  KdbxEnvelopeWriter writer(header, kdbx_bench::credentials(), nullptr);
  QCoro::waitFor(writer.deriveKeys());
  if (d.oneAttachment) {
    QByteArray binary(1, '\0');
    binary += d.attachment;
    header.innerHeader().updateBinaries({InnerHeaderField{InnerHeaderFields::Binary, binary}});
  }
  return QCoro::waitFor(writer.finish(std::move(xml)));
}

std::shared_ptr<KdbxFile> open(const QByteArray& bytes) {
  return QCoro::waitFor(KdbxFormat().read(bytes, kdbx_bench::credentials()));
}

QByteArray randomBytes(qsizetype size) {
  QByteArray out(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (qsizetype i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

struct Case {
  std::string name;
  std::function<std::shared_ptr<KdbxFile>()> make;
};

Document with(const std::function<void(Document&)>& fill) {
  Document d;
  fill(d);
  return d;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const auto add = [&](const std::string& name, std::function<Document()> doc, bool v3 = false,
                       std::function<void(KdbxFile&)> after = {}) {
    out.push_back({name, [doc, v3, after] {
                     auto file = open(fileOf(doc(), v3));
                     if (after) after(*file);
                     return file;
                   }});
  };
  const auto notes = [] { return with([](Document& d) { d.entryMore = field("Notes", lines(100 * kMiB)); }); };
  const auto attachment = [] {
    return with([](Document& d) {
      d.oneAttachment = true;
      d.attachment = randomBytes(200 * 1000 * 1000);
      d.entryMore = "<Binary><Key>big.bin</Key><Value Ref=\"0\"/></Binary>";
    });
  };
  const auto manyIcons = [] { return with([](Document& d) { d.meta = icons(0, 100000); }); };
  add("notes-100MiB", notes);
  add("protected-100MiB", [] { return Document(); }, false, [](KdbxFile& file) {
    auto e = file.rootGroup()->entries().front();
    e->setString(KdbxKey(QStringLiteral("Secret")),
                 ProtectedValue::create(QString::fromLatin1(lines(100 * kMiB))));
  });
  add("fields-100k", [] {
    return with([](Document& d) {
      for (int i = 0; i < 100000; ++i) d.entryMore += field("Field " + QByteArray::number(i), "value " + QByteArray::number(i));
    });
  });
  add("attachments-1M", [] {
    return with([](Document& d) {
      d.oneAttachment = true;
      d.entryMore.reserve(60 * 1000000);
      for (int i = 0; i < 1000000; ++i) {
        d.entryMore += "<Binary><Key>file" + QByteArray::number(i) + ".txt</Key><Value Ref=\"0\"/></Binary>";
      }
    });
  });
  add("history-100k", [] {
    return with([](Document& d) {
      QByteArray history = "<History>";
      for (int i = 0; i < 100000; ++i) {
        history += "<Entry><UUID>" + uuidOf(1, 1) + "</UUID><IconID>0</IconID><Times/>" +
                   field("Title", "Target " + QByteArray::number(i)) + "</Entry>";
      }
      d.entryMore = history + "</History>";
    });
  });
  add("icons-100k", manyIcons);
  add("deleted-100k", [] {
    return with([](Document& d) {
      d.rootMore = "<DeletedObjects>";
      for (int i = 0; i < 100000; ++i) {
        d.rootMore += "<DeletedObject><UUID>" + uuidOf(quint32(i), 7) +
                      "</UUID><DeletionTime>2024-01-01T00:00:00Z</DeletionTime></DeletedObject>";
      }
      d.rootMore += "</DeletedObjects>";
    });
  });
  add("attachment-200MB", attachment);
  add("entries-100k", [] { return with([](Document& d) { d.otherEntries = 100000; }); });
  add("notes-100MiB-v3", notes, true);
  add("attachment-200MB-v3", attachment, true);
  add("icons-100k-v3", manyIcons, true);
  return out;
}

struct Stats {
  double median = 0, min = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// One save while a 1 ms timer ticks: its time and the longest gap between ticks.
std::pair<double, double> timedSave(KdbxFile& file, QByteArray& bytes) {
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  auto last = std::chrono::steady_clock::now();
  double longest = 0;
  QObject::connect(&ticker, &QTimer::timeout, [&]() {
    longest = std::max(longest, msSince(last));
    last = std::chrono::steady_clock::now();
  });
  ticker.start(1);
  const auto start = std::chrono::steady_clock::now();
  last = start;
  bytes = QCoro::waitFor(file.save());
  const double total = msSince(start);
  longest = std::max(longest, msSince(last));
  ticker.stop();
  return {total, longest};
}

bool sameContent(KdbxFile& a, KdbxFile& b) {
  const auto ea = a.rootGroup()->getAllEntries();
  const auto eb = b.rootGroup()->getAllEntries();
  if (ea.size() != eb.size()) return false;
  for (std::size_t i = 0; i < ea.size(); ++i) {
    const auto& sa = ea[i]->stringEntries();
    const auto& sb = eb[i]->stringEntries();
    if (sa.size() != sb.size()) return false;
    for (std::size_t k = 0; k < sa.size(); ++k) {
      if (sa[k].first.key() != sb[k].first.key()) return false;
      if ((sa[k].second ? sa[k].second->getText() : QString()) != (sb[k].second ? sb[k].second->getText() : QString()))
        return false;
    }
    if (ea[i]->binaryEntries().size() != eb[i]->binaryEntries().size()) return false;
    if (ea[i]->history().size() != eb[i]->history().size()) return false;
  }
  if (a.meta()->customIcons().size() != b.meta()->customIcons().size()) return false;
  if (a.ctx()->deletedObjects().size() != b.ctx()->deletedObjects().size()) return false;
  return true;
}

void runSave(const Case& c, int runs, bool check) {
  const auto built = std::chrono::steady_clock::now();
  auto file = c.make();
  std::fprintf(stdout, "%-22s (made in %.0f ms)\n", c.name.c_str(), msSince(built));
  std::vector<double> totals, gaps;
  QByteArray bytes;
  for (int r = 0; r < runs; ++r) {
    // Another entry than the large one: its history keeps one version per
    // run, while the large entry stays as it is.
    auto other = file->rootGroup()->entries()[1];
    other->setString(KdbxKeyCommon::title(), PlainValue::create(QStringLiteral("Entry %1").arg(r)));
    const auto [total, gap] = timedSave(*file, bytes);
    totals.push_back(total);
    gaps.push_back(gap);
  }
  const Stats t = stats(totals), g = stats(gaps);
  bool ok = true;
  if (check) {
    auto back = open(bytes);
    ok = sameContent(*file, *back);
  }
  std::fprintf(stdout, "%-22s save %8.0f ms [%6.0f-%6.0f]  longest loop hold %7.1f ms [%6.1f-%6.1f]  file %6.1f MiB  %s  load %s\n",
               c.name.c_str(), t.median, t.min, t.max, g.median, g.min, g.max, double(bytes.size()) / double(kMiB),
               check ? (ok ? "read back ok" : "READ BACK DIFFERS") : "", kdbx_bench::loadAverage().c_str());
  std::fflush(stdout);
}

void runMerge(int runs, quint32 count) {
  Document local = with([count](Document& d) { d.meta = icons(0, count); });
  Document incoming = with([count](Document& d) { d.meta = icons(count / 2, count); });
  const QByteArray localBytes = fileOf(local, false);
  const QByteArray incomingBytes = fileOf(incoming, false);
  std::vector<double> times;
  std::size_t after = 0;
  for (int r = 0; r < runs; ++r) {
    auto mine = open(localBytes);
    auto theirs = open(incomingBytes);
    const auto start = std::chrono::steady_clock::now();
    mine->merge(*theirs);
    times.push_back(msSince(start));
    after = mine->meta()->customIcons().size();
  }
  const Stats t = stats(times);
  std::fprintf(stdout, "merge-icons %-10u merge %7.0f ms [%6.0f-%6.0f]  icons after %zu (expected %u)  load %s\n",
               count, t.median, t.min, t.max, after, count + count / 2, kdbx_bench::loadAverage().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  const int runs = kdbx_bench::optionValue(args, QStringLiteral("--runs"), QStringLiteral("3")).toInt();
  const bool check = !args.contains(QStringLiteral("--no-check"));
  const QString only = kdbx_bench::optionValue(args, QStringLiteral("--cases"), QString());
  const QStringList wanted = only.isEmpty() ? QStringList() : only.split(QLatin1Char(','));
  const auto want = [&](const std::string& name) {
    return wanted.isEmpty() || wanted.contains(QString::fromStdString(name));
  };
  for (const Case& c : cases()) {
    if (want(c.name)) runSave(c, std::max(runs, 1), check);
  }
  if (want("merge-icons")) {
    const QString sizes = kdbx_bench::optionValue(args, QStringLiteral("--icons"), QStringLiteral("10000,100000"));
    for (const QString& n : sizes.split(QLatin1Char(','))) runMerge(std::max(runs, 1), n.toUInt());
  }
  return 0;
}
