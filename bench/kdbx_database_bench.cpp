// Opening and saving whole databases, side by side with keepassxc-cli and with
// the floor program (kdbx_floor, beside this one).
//
// For every size (default 1,000, 10,000 and 50,000 entries) the benchmark
// generates a KDBX 4 file with our writer: entries of 5 fields each spread
// over 20 groups, 10 attachments of 20 KB, AES-KDF with few rounds (the same
// file, and so the same derivation, for every side). It then runs, as whole
// processes interleaved (ours, peer, floor; peer, floor, ours; ...), each on a
// fresh copy:
//   open        ours: read the file as the application's local file source
//               does, and read every field's text (protected ones decrypted);
//               peer: keepassxc-cli ls -R; floor: kdbx_floor open
//   change+save ours: read, change the title of one entry, save, and replace
//               the file through the local file source (temporary file beside
//               it, synced, renamed over it); peer: keepassxc-cli edit -t;
//               floor: kdbx_floor edit (the same replacement)
// and prints, per operation and side, the median wall time of the rounds with
// their min-max, the median peak resident memory and minor page faults, then
// the ratios of ours to the peer and to the floor, and the machine's load
// averages before and after the row (the machine may be shared: read every
// figure beside them).
// "net" times subtract each side's time for the same operation on a database
// of one entry with the same KDF (process start and key derivation), run in
// the same round (the median of the rounds' differences), also per entry,
// which stays flat when the cost grows linearly.
//
// Options: --sizes=1000,10000 --runs=N (default 5) --rounds=R (default 1000)
//          --no-peer (no keepassxc-cli) --no-floor (no floor program)
//          --keep=DIR (keep the generated files there)
//          --reuse (with --keep: take files already generated there)
//          --restart (one more side, "restart": our child started without the
//          heap's huge-page settings, which restarts itself with them, so
//          that its start loads the program twice)
// The same binary runs the measured child processes (--child=open|edit FILE).
// Ours and the floor start as the application does: the settings are in the
// environment they start with, added by the process that starts them (as the
// zentrel command adds them for the application).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include "app/storage/file_source_local.h"
#include "base/huge_page_heap.h"
#include "bench_spawner.h"
#include "kdbx/kdbx.h"
#include "kdbx_bench_data.h"

using namespace kdbx;
using kdbx_bench::credentials;
using kdbx_bench::generate;
using kdbx_bench::kPassword;
using kdbx_bench::loadAverage;
using kdbx_bench::optionValue;
using kdbx_bench::setAesKdf;

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    std::exit(2);
  }
}

// --- the measured child processes ---------------------------------------------

// Both read the file and write it as the application's local file source does.
std::shared_ptr<KdbxFile> openFile(const QString& path) {
  KdbxFormat format;
  return QCoro::waitFor(format.read(zentrel::FileSourceLocal::readWholeFile(path), credentials()));
}

int childOpen(const QString& path) {
  auto file = openFile(path);
  // Every field's text, protected ones decrypted, as a list or detail view shows them.
  qsizetype characters = 0;
  for (const auto& e : file->rootGroup()->getAllEntries()) {
    for (const auto& [key, value] : e->stringEntries()) {
      if (value) characters += key.key().size() + value->getText().size();
    }
  }
  return characters > 0 ? 0 : 1;
}

int childEdit(const QString& path) {
  auto file = openFile(path);
  const auto entries = file->rootGroup()->getAllEntries();
  if (entries.empty()) return 1;
  entries.front()->setString(KdbxKeyCommon::title(), PlainValue::create(QStringLiteral("changed")));
  // Temporary file beside it, synced, renamed over it.
  zentrel::FileSourceLocal::writeWholeFileAtomically(path, QCoro::waitFor(file->save()));
  return 0;
}

// --- running and measuring ------------------------------------------------------

using bench_spawner::Sample;
using bench_spawner::startSpawner;

Sample run(const std::vector<std::string>& argv, const std::string& stdinText, const QString& home,
           bool heapSettings) {
  return bench_spawner::run(argv, stdinText, home.toStdString(), heapSettings);
}

struct Summary {
  double ms = 0, minMs = 0, maxMs = 0;
  long rssKiB = 0;
  long faults = 0;
};

Summary summarize(const std::vector<Sample>& samples) {
  Summary s;
  if (samples.empty()) return s;
  std::vector<double> ms;
  std::vector<long> rss, faults;
  for (const auto& x : samples) {
    ms.push_back(x.ms);
    rss.push_back(x.maxRssKiB);
    faults.push_back(x.minorFaults);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(rss.begin(), rss.end());
  std::sort(faults.begin(), faults.end());
  s.ms = ms[ms.size() / 2];
  s.minMs = ms.front();
  s.maxMs = ms.back();
  s.rssKiB = rss[rss.size() / 2];
  s.faults = faults[faults.size() / 2];
  return s;
}

struct Contestant {
  const char* name;
  // Builds the command for one run; `work` is a fresh copy of the file.
  std::function<std::vector<std::string>(const QString& work)> command;
  std::string stdinText;
  // Started with the heap's huge-page settings added to its environment.
  bool heapSettings = false;
};

struct Measured {
  Summary whole;
  // The median of each round's time minus the same round's run on the baseline.
  double net = 0;
};

double medianDifference(const std::vector<Sample>& samples, const std::vector<Sample>& base) {
  std::vector<double> differences;
  for (std::size_t i = 0; i < samples.size() && i < base.size(); ++i)
    differences.push_back(samples[i].ms - base[i].ms);
  if (differences.empty()) return 0;
  std::sort(differences.begin(), differences.end());
  return differences[differences.size() / 2];
}


// Interleaved runs of every contestant on copies of `file` (ours, peer,
// floor, then peer, floor, ours, ...); each round also runs them on `baseFile`, so the net
// times compare runs made under the same conditions (this machine's speed
// drifts from second to second).
std::vector<Measured> compare(const std::vector<const Contestant*>& who, const QString& file,
                              const QString& baseFile, const QString& dir, int runs) {
  std::vector<std::vector<Sample>> samples(who.size()), base(who.size());
  const QString work = dir + QStringLiteral("/work.kdbx");
  const auto once = [&](const Contestant& c, const QString& source) {
    QFile::remove(work);
    QFile::copy(source, work);
    return run(c.command(work), c.stdinText, dir, c.heapSettings);
  };
  // Each round starts with the next contestant: whoever runs right after a
  // large process meets the memory it left (fragmented, so that fresh huge
  // pages need compacting first), and that must not always be the same side.
  const std::size_t n = who.size();
  for (int r = 0; r < runs; ++r) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (std::size_t(r) + k) % n;
      samples[i].push_back(once(*who[i], file));
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (std::size_t(r) + k) % n;
      base[i].push_back(once(*who[i], baseFile));
    }
  }
  std::vector<Measured> m(who.size());
  for (std::size_t i = 0; i < who.size(); ++i) {
    m[i].whole = summarize(samples[i]);
    m[i].net = medianDifference(samples[i], base[i]);
  }
  return m;
}

// One line per contestant, then the ratios of ours to each other one: whole
// process (median of interleaved rounds) and net.
void printRows(const char* what, int entries, const std::vector<const Contestant*>& who,
               const std::vector<Measured>& m, const std::string& loadBefore) {
  for (std::size_t i = 0; i < who.size(); ++i) {
    const Measured& x = m[i];
    std::printf("%-12s %6d %-6s %8.1f ms [%8.1f-%8.1f] net %8.1f", what, entries, who[i]->name, x.whole.ms,
                x.whole.minMs, x.whole.maxMs, x.net);
    // Net time per entry: flat from size to size when the cost grows linearly.
    if (entries > 0) std::printf(" (%6.2f us/entry)", 1000.0 * x.net / entries);
    std::printf(" %6ld MiB %8ld faults\n", x.whole.rssKiB / 1024, x.whole.faults);
  }
  for (std::size_t i = 1; i < who.size(); ++i) {
    // Net ratios only where both net times stand out of the noise.
    char net[32] = "n/a";
    if (m[0].net > 0 && m[i].net > 0) std::snprintf(net, sizeof net, "%.3fx", m[0].net / m[i].net);
    std::printf("%-12s %6d ours/%-6s whole %.3fx  net %s  mem %.2fx\n", what, entries, who[i]->name,
                m[0].whole.ms / m[i].whole.ms, net,
                double(m[0].whole.rssKiB) / double(std::max(1L, m[i].whole.rssKiB)));
  }
  std::printf("%-12s %6d load before %s, after %s\n", what, entries, loadBefore.c_str(), loadAverage().c_str());
  std::fflush(stdout);
}


}  // namespace

int main(int argc, char** argv) {
  const bool isChild = argc > 1 && std::strncmp(argv[1], "--child=", 8) == 0;
  // The measured children take up the heap's settings they were started with
  // (the restart side restarts itself with them).
  if (isChild) zentrel::preferHugePageHeap(argv);
  if (!isChild) startSpawner();
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  const QString child = optionValue(args, QStringLiteral("--child"), QString());
  if (child == QLatin1String("open") && args.size() >= 3) return childOpen(args.at(2));
  if (child == QLatin1String("edit") && args.size() >= 3) return childEdit(args.at(2));

  std::vector<int> sizes;
  for (const auto& s : optionValue(args, QStringLiteral("--sizes"), QStringLiteral("1000,10000,50000"))
                           .split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    sizes.push_back(s.toInt());
  }
  const int runs = std::max(1, optionValue(args, QStringLiteral("--runs"), QStringLiteral("5")).toInt());
  const uint64_t rounds = optionValue(args, QStringLiteral("--rounds"), QStringLiteral("1000")).toULongLong();
  const QString peerExe = QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli"));
  const bool reuse = args.contains(QStringLiteral("--reuse"));
  const bool withPeer = !args.contains(QStringLiteral("--no-peer")) && !peerExe.isEmpty();
  QTemporaryDir tmp;
  const QString dir = optionValue(args, QStringLiteral("--keep"), tmp.path());
  QDir().mkpath(dir);
  const std::string self = QCoreApplication::applicationFilePath().toStdString();
  const std::string password = std::string(kPassword) + "\n";

  const auto oursCommand = [&](const char* what) {
    return [&self, what](const QString& w) { return std::vector<std::string>{self, what, w.toStdString()}; };
  };
  const Contestant oursOpen{"ours", oursCommand("--child=open"), "", true};
  const Contestant oursEdit{"ours", oursCommand("--child=edit"), "", true};
  const Contestant restartOpen{"restart", oursCommand("--child=open"), "", false};
  const Contestant restartEdit{"restart", oursCommand("--child=edit"), "", false};
  const Contestant peerOpen{"peer",
                            [&](const QString& w) {
                              return std::vector<std::string>{peerExe.toStdString(), "ls", "-q", "-R",
                                                              w.toStdString()};
                            },
                            password};
  const Contestant peerEdit{"peer",
                            [&](const QString& w) {
                              return std::vector<std::string>{peerExe.toStdString(), "edit", "-q", "-t",
                                                              "changed", w.toStdString(), "Group 0/Entry 0"};
                            },
                            password};
  // The floor program beside this one.
  const std::string floorExe =
      (QCoreApplication::applicationDirPath() + QStringLiteral("/kdbx_floor")).toStdString();
  const bool withFloor = !args.contains(QStringLiteral("--no-floor")) &&
                         QFileInfo(QString::fromStdString(floorExe)).isExecutable();
  const Contestant floorOpen{"floor",
                             [&](const QString& w) {
                               return std::vector<std::string>{floorExe, "open", w.toStdString(), kPassword};
                             },
                             "", true};
  const Contestant floorEdit{"floor",
                             [&](const QString& w) {
                               return std::vector<std::string>{floorExe, "edit", w.toStdString(), kPassword};
                             },
                             "", true};
  std::vector<const Contestant*> opens{&oursOpen}, edits{&oursEdit};
  const bool withRestart = args.contains(QStringLiteral("--restart"));
  if (withRestart) {
    opens.push_back(&restartOpen);
    edits.push_back(&restartEdit);
  }
  if (withPeer) {
    opens.push_back(&peerOpen);
    edits.push_back(&peerEdit);
  }
  if (withFloor) {
    opens.push_back(&floorOpen);
    edits.push_back(&floorEdit);
  }

  std::printf("KDBX 4, AES-KDF %llu rounds, %d interleaved rounds (medians [min-max])%s%s%s; load %s\n",
              static_cast<unsigned long long>(rounds), runs,
              withPeer ? ", peer: keepassxc-cli" : ", no peer", withFloor ? ", floor: kdbx_floor" : ", no floor",
              withRestart ? ", restart: ours restarting itself" : "", loadAverage().c_str());
  // The baseline: a database of one entry with the same KDF.
  const QString emptyFile = dir + QStringLiteral("/empty.kdbx");
  {
    KdbxFormat format;
    auto file = format.create(credentials(), QStringLiteral("Bench"));
    setAesKdf(*file, rounds);
    auto group = file->createGroup(file->rootGroup(), QStringLiteral("Group 0"));
    file->createEntry(group)->setString(KdbxKeyCommon::title(), PlainValue::create(QStringLiteral("Entry 0")));
    writeAll(emptyFile, QCoro::waitFor(file->save()));
  }
  // The baseline rows: its runs against themselves (net 0), for its absolute figures.
  {
    std::string load = loadAverage();
    printRows("open", 0, opens, compare(opens, emptyFile, emptyFile, dir, runs), load);
    load = loadAverage();
    printRows("change+save", 0, edits, compare(edits, emptyFile, emptyFile, dir, runs), load);
  }

  for (const int entries : sizes) {
    const QString file = dir + QStringLiteral("/db%1.kdbx").arg(entries);
    if (!reuse || !QFile::exists(file)) {
      const auto start = std::chrono::steady_clock::now();
      writeAll(file, generate(entries, rounds));
      std::printf("generated %d entries in %.0f ms\n", entries, msSince(start));
    }
    std::printf("file of %d entries: %lld bytes\n", entries, static_cast<long long>(QFileInfo(file).size()));
    std::string load = loadAverage();
    printRows("open", entries, opens, compare(opens, file, emptyFile, dir, runs), load);
    load = loadAverage();
    printRows("change+save", entries, edits, compare(edits, file, emptyFile, dir, runs), load);
  }
  return 0;
}
