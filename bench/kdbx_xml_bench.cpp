// The document stages of an open and a save, in one process: loading the
// decrypted XML text into the model (KdbxBody::loadXml) against writing it
// back from the live tree (KdbxBody::writeXml: streamed into a consumer of
// its pieces, as a save streams it into the compression, and into one byte
// array), and building the separate save document (generateXml, then
// serialising it) for comparison.
//
// For every size (default 10,000, 50,000 and 200,000 entries, the files of
// kdbx_database_bench) it prints the median of the runs with min-max, the
// ratio of writing to loading, and whether the text written back from an
// unchanged model is byte for byte the text it was loaded from (the same
// stream key gives the same encrypted values). Load averages beside them.
//
// Options: --sizes=10000,50000 --runs=N (default 5) --stage=load|write
// (one stage only, once per size: for callgrind or perf stat).
// Tools for perf stat of whole processes:
//   --generate=N --out=FILE  writes the database of N entries to FILE;
//   --open=FILE              opens it as the application starts and opens a
//                            file (huge-page heap set-up first), reading every
//                            field's text.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "base/huge_page_heap.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/kdbx.h"
#include "kdbx/kdbx_document.h"
#include "kdbx/kdbx_read_write_context.h"
#include "kdbx/utils/byte_sink.h"
#include "kdbx_bench_data.h"

using namespace kdbx;
using kdbx_bench::loadAverage;
using kdbx_bench::optionValue;

namespace {

// Takes the pieces of a document as a save's compression does, one after the
// other without keeping them, and compares them with the text it expects.
class ComparingSink final : public kdbx::ByteSink {
 public:
  explicit ComparingSink(const QByteArray& expected) : _expected(expected) {}
  void write(QByteArrayView data) override {
    _same = _same && _at + data.size() <= _expected.size() &&
            std::memcmp(_expected.constData() + _at, data.data(), size_t(data.size())) == 0;
    _at += data.size();
  }
  bool same() const { return _same && _at == _expected.size(); }

 private:
  const QByteArray& _expected;
  qsizetype _at = 0;
  bool _same = true;
};


double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}


struct Spread {
  double median, min, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}


}  // namespace

int main(int argc, char** argv) {
  const bool opening = argc > 1 && std::strncmp(argv[1], "--open=", 7) == 0;
  if (opening) zentrel::preferHugePageHeap(argv);
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (opening) {
    QFile in(optionValue(args, QStringLiteral("--open"), QString()));
    if (!in.open(QIODevice::ReadOnly)) return 2;
    KdbxFormat format;
    auto file = QCoro::waitFor(format.read(in.readAll(), kdbx_bench::credentials()));
    qsizetype characters = 0;
    for (const auto& e : file->rootGroup()->getAllEntries()) {
      for (const auto& [key, value] : e->stringEntries()) {
        if (value) characters += key.key().size() + value->getText().size();
      }
    }
    return characters > 0 ? 0 : 1;
  }
  if (const QString n = optionValue(args, QStringLiteral("--generate"), QString()); !n.isEmpty()) {
    QFile out(optionValue(args, QStringLiteral("--out"), QString()));
    const QByteArray bytes = kdbx_bench::generate(n.toInt(), 1000);
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size() ? 0 : 2;
  }
  std::vector<int> sizes;
  for (const auto& s : optionValue(args, QStringLiteral("--sizes"), QStringLiteral("10000,50000,200000"))
                           .split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    sizes.push_back(s.toInt());
  }
  const QString stage = optionValue(args, QStringLiteral("--stage"), QString());
  const int runs = stage.isEmpty() ? std::max(1, optionValue(args, QStringLiteral("--runs"), QStringLiteral("5")).toInt()) : 1;
  std::printf("document stages, %d runs (medians [min-max]); load %s\n", runs, loadAverage().c_str());
  for (const int entries : sizes) {
    const QByteArray fileBytes = kdbx_bench::generate(entries, 1000);
    KdbxEnvelopeContent content =
        QCoro::waitFor(readKdbxEnvelope(fileBytes, kdbx_bench::credentials(), std::make_shared<Argon2Runner>()));
    const auto header = std::make_shared<KdbxHeader>(content.header);
    const QByteArray xml = content.xmlUtf8;
    std::vector<double> loads, streams, writes, generates;
    bool same = true;
    for (int r = 0; r < runs; ++r) {
      // Parsed in place: every run gets its own copy of the text.
      QByteArray text(xml.constData(), xml.size());
      auto ctx = KdbxReadWriteContext::create(header);
      auto start = std::chrono::steady_clock::now();
      auto body = KdbxBody::loadXml(ctx, *header, std::move(text));
      loads.push_back(msSince(start));
      if (stage == QLatin1String("load")) break;
      {
        // As a save writes it: streamed into the next stage.
        auto salt = createProtectedSaltGenerator(*header);
        ComparingSink sink(xml);
        start = std::chrono::steady_clock::now();
        body->writeXml(*salt, sink);
        streams.push_back(msSince(start));
        same = same && sink.same();
      }
      {
        auto salt = createProtectedSaltGenerator(*header);
        start = std::chrono::steady_clock::now();
        const QByteArray written = body->writeXml(*salt);
        writes.push_back(msSince(start));
        same = same && written == xml;
      }
      if (stage == QLatin1String("write")) break;
      {
        auto salt = createProtectedSaltGenerator(*header);
        start = std::chrono::steady_clock::now();
        const QByteArray serialized = KdbxBody::serialize(*body->generateXml(*salt));
        generates.push_back(msSince(start));
        same = same && serialized == xml;
      }
    }
    const Spread l = spread(loads);
    std::printf("%7d entries, %9lld bytes of XML: loadXml %8.1f ms [%8.1f-%8.1f]", entries,
                static_cast<long long>(xml.size()), l.median, l.min, l.max);
    if (!streams.empty()) {
      const Spread w = spread(streams);
      std::printf("  writeXml streamed %8.1f ms [%8.1f-%8.1f] (%.2fx load)", w.median, w.min, w.max,
                  w.median / l.median);
    }
    if (!writes.empty()) {
      const Spread w = spread(writes);
      std::printf("  into one array %8.1f ms [%8.1f-%8.1f] (%.2fx load)", w.median, w.min, w.max,
                  w.median / l.median);
    }
    if (!generates.empty()) {
      const Spread g = spread(generates);
      std::printf("  generateXml+serialize %8.1f ms [%8.1f-%8.1f] (%.2fx load)", g.median, g.min, g.max,
                  g.median / l.median);
    }
    if (stage.isEmpty()) std::printf("  same XML: %s", same ? "yes" : "NO");
    std::printf("  load %s\n", loadAverage().c_str());
    std::fflush(stdout);
  }
  return 0;
}
