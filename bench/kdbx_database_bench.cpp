// Opening and saving whole databases, side by side with keepassxc-cli.
//
// For every size (default 1,000, 10,000 and 50,000 entries) the benchmark
// generates a KDBX 4 file with our writer: entries of 5 fields each spread
// over 20 groups, 10 attachments of 20 KB, AES-KDF with few rounds (the same
// file, and so the same derivation, for both sides). It then runs, as whole
// processes interleaved (ours, theirs, ours, theirs, ...):
//   open        ours: read the file and walk every entry;
//               theirs: keepassxc-cli ls -R
//   change+save ours: read, change the title of one entry, save, write the file;
//               theirs: keepassxc-cli edit -t
// and prints, per operation, the median wall time, the median peak resident
// memory and minor page faults of each side, and the time and memory ratios.
// "net" times subtract each side's time for the same operation on a database
// of one entry with the same KDF (process start and key derivation), run in
// the same round (the median of the rounds' differences); ours also per
// entry, which stays flat when the cost grows linearly.
//
// Options: --sizes=1000,10000 --runs=N (default 5) --rounds=R (default 1000)
//          --no-peer (ours only) --keep=DIR (keep the generated files there)
//          --reuse (with --keep: take files already generated there)
// The same binary runs the measured child processes (--child=open|edit FILE [OUT]).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "base/huge_page_heap.h"
#include "kdbx/kdbx.h"

using namespace kdbx;

namespace {

constexpr const char* kPassword = "bench";

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

CredentialsPtr credentials() {
  return Credentials::create(ProtectedValue::fromString(QString::fromLatin1(kPassword)));
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
    std::exit(2);
  }
  return f.readAll();
}

void writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    std::exit(2);
  }
}

QByteArray generate(int entries, uint64_t rounds) {
  KdbxFormat format;
  auto file = format.create(credentials(), QStringLiteral("Bench"));
  VarDictionary aes;
  aes.set(ValueType::typeBytes, QStringLiteral("$UUID"), VarValue(KdfIds::aesKdf().toBytes()));
  aes.set(ValueType::typeBytes, QStringLiteral("S"), VarValue(QByteArray(32, 's')));
  aes.set(ValueType::typeUInt64, QStringLiteral("R"), VarValue(rounds));
  file->header().writeKdfParameters(aes);
  std::vector<std::shared_ptr<KdbxGroup>> groups;
  for (int g = 0; g < 20; ++g) {
    groups.push_back(file->createGroup(file->rootGroup(), QStringLiteral("Group %1").arg(g)));
  }
  const int attachmentEvery = entries >= 10 ? entries / 10 : 1;
  for (int i = 0; i < entries; ++i) {
    auto e = file->createEntry(groups[size_t(i % 20)]);
    e->setString(KdbxKeyCommon::title(), PlainValue::create(QStringLiteral("Entry %1").arg(i)));
    e->setString(KdbxKeyCommon::userName(), PlainValue::create(QStringLiteral("user%1@example.org").arg(i)));
    e->setString(KdbxKeyCommon::password(), ProtectedValue::create(QStringLiteral("pw-%1-secret").arg(i)));
    e->setString(KdbxKeyCommon::url(), PlainValue::create(QStringLiteral("https://site%1.example.org/login").arg(i)));
    e->setString(KdbxKey("Notes"), PlainValue::create(QStringLiteral("Some notes for entry %1").arg(i)));
    if (i % attachmentEvery == 0 && i / attachmentEvery < 10) {
      QByteArray data(20000, '\0');
      for (int b = 0; b < data.size(); ++b) data[b] = char((b * 31 + i) & 0xff);
      e->createBinary(data, QStringLiteral("file%1.bin").arg(i));
    }
  }
  return QCoro::waitFor(file->save());
}

// --- the measured child processes ---------------------------------------------

int childOpen(const QString& path) {
  KdbxFormat format;
  auto file = QCoro::waitFor(format.read(readAll(path), credentials()));
  std::size_t fields = 0;
  for (const auto& e : file->rootGroup()->getAllEntries()) fields += e->stringEntries().size();
  return fields > 0 ? 0 : 1;
}

int childEdit(const QString& path, const QString& out) {
  KdbxFormat format;
  auto file = QCoro::waitFor(format.read(readAll(path), credentials()));
  const auto entries = file->rootGroup()->getAllEntries();
  if (entries.empty()) return 1;
  entries.front()->setString(KdbxKeyCommon::title(), PlainValue::create(QStringLiteral("changed")));
  writeAll(out, QCoro::waitFor(file->save()));
  return 0;
}

// --- running and measuring ------------------------------------------------------

struct Sample {
  double ms = 0;
  long maxRssKiB = 0;
  long minorFaults = 0;
};

// Runs one command and measures it. A forked child's peak resident memory
// starts from its parent's (Linux carries it across exec), so the commands are
// started by a small spawner process forked before anything else is loaded;
// it receives requests and answers with the samples over two pipes.
Sample spawnAndWait(const std::vector<std::string>& argv, const std::string& stdinText,
                    const std::string& home) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) _exit(2);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[0], 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    const int devNull = ::open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    dup2(devNull, 2);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipeFds[0]);
  if (!stdinText.empty()) {
    [[maybe_unused]] const auto written = write(pipeFds[1], stdinText.data(), stdinText.size());
  }
  close(pipeFds[1]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Sample s;
  s.ms = msSince(start);
  s.maxRssKiB = usage.ru_maxrss;
  s.minorFaults = usage.ru_minflt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) s.ms = -1;
  return s;
}

// Length-prefixed strings over a pipe.
bool writeString(int fd, const std::string& text) {
  const uint32_t n = uint32_t(text.size());
  return write(fd, &n, sizeof n) == sizeof n &&
         (n == 0 || write(fd, text.data(), n) == ssize_t(n));
}

bool readFully(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = read(fd, p, size);
    if (got <= 0) return false;
    p += got;
    size -= size_t(got);
  }
  return true;
}

bool readString(int fd, std::string& text) {
  uint32_t n = 0;
  if (!readFully(fd, &n, sizeof n)) return false;
  text.resize(n);
  return n == 0 || readFully(fd, text.data(), n);
}

struct Spawner {
  int requests = -1;
  int answers = -1;
};

Spawner& spawner() {
  static Spawner s;
  return s;
}

// Forks the spawner; call first thing in main.
void startSpawner() {
  int req[2], ans[2];
  if (pipe(req) != 0 || pipe(ans) != 0) std::exit(2);
  if (fork() == 0) {
    close(req[1]);
    close(ans[0]);
    for (;;) {
      std::string count, stdinText, home;
      if (!readString(req[0], count)) _exit(0);
      std::vector<std::string> argv(std::stoul(count));
      for (auto& a : argv) readString(req[0], a);
      readString(req[0], stdinText);
      readString(req[0], home);
      const Sample s = spawnAndWait(argv, stdinText, home);
      if (write(ans[1], &s, sizeof s) != sizeof s) _exit(1);
    }
  }
  close(req[0]);
  close(ans[1]);
  spawner() = {req[1], ans[0]};
}

Sample run(const std::vector<std::string>& argv, const std::string& stdinText, const QString& home) {
  const int fd = spawner().requests;
  writeString(fd, std::to_string(argv.size()));
  for (const auto& a : argv) writeString(fd, a);
  writeString(fd, stdinText);
  writeString(fd, home.toStdString());
  Sample s;
  if (!readFully(spawner().answers, &s, sizeof s)) std::exit(2);
  if (s.ms < 0) {
    std::string joined;
    for (const auto& a : argv) joined += a + " ";
    std::fprintf(stderr, "failed: %s\n", joined.c_str());
    std::exit(2);
  }
  return s;
}

template <typename T, typename F>
T medianOf(const std::vector<Sample>& samples, F&& field) {
  std::vector<T> values;
  for (const auto& s : samples) values.push_back(field(s));
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Summary {
  double ms;
  long rssKiB;
  long faults;
};

Summary summarize(const std::vector<Sample>& samples) {
  return {medianOf<double>(samples, [](const Sample& s) { return s.ms; }),
          medianOf<long>(samples, [](const Sample& s) { return s.maxRssKiB; }),
          medianOf<long>(samples, [](const Sample& s) { return s.minorFaults; })};
}

struct Contestant {
  // Builds the command for one run; `work` is a fresh copy of the file.
  std::function<std::vector<std::string>(const QString& work)> command;
  std::string stdinText;
};

struct Measured {
  Summary ours{0, 0, 0}, peer{0, 0, 0};
  // Medians of each round's time minus the same round's run on the baseline.
  double netOurs = 0, netPeer = 0;
};

double medianDifference(const std::vector<Sample>& samples, const std::vector<Sample>& base) {
  std::vector<double> differences;
  for (std::size_t i = 0; i < samples.size() && i < base.size(); ++i)
    differences.push_back(samples[i].ms - base[i].ms);
  if (differences.empty()) return 0;
  std::sort(differences.begin(), differences.end());
  return differences[differences.size() / 2];
}

// Interleaved runs of both sides on copies of `file`; each round also runs
// both on `baseFile`, so the net times compare runs made under the same
// conditions (this machine's speed drifts from second to second).
Measured compare(const Contestant& ours, const Contestant* theirs, const QString& file,
                 const QString& baseFile, const QString& dir, int runs) {
  std::vector<Sample> a, b, aBase, bBase;
  const QString work = dir + QStringLiteral("/work.kdbx");
  const auto once = [&](const Contestant& who, const QString& source) {
    QFile::remove(work);
    QFile::copy(source, work);
    return run(who.command(work), who.stdinText, dir);
  };
  for (int r = 0; r < runs; ++r) {
    a.push_back(once(ours, file));
    if (theirs) b.push_back(once(*theirs, file));
    aBase.push_back(once(ours, baseFile));
    if (theirs) bBase.push_back(once(*theirs, baseFile));
  }
  Measured m;
  m.ours = summarize(a);
  m.netOurs = medianDifference(a, aBase);
  if (theirs) {
    m.peer = summarize(b);
    m.netPeer = medianDifference(b, bBase);
  }
  return m;
}

void printRow(const char* what, int entries, const Measured& m, bool withPeer) {
  std::printf("%-12s %6d  ours %8.1f ms (net %8.1f", what, entries, m.ours.ms, m.netOurs);
  // Net time per entry: flat from size to size when the cost grows linearly.
  if (entries > 0) std::printf(", %5.2f us/entry", 1000.0 * m.netOurs / entries);
  std::printf(") %6ld MiB %7ld faults", m.ours.rssKiB / 1024, m.ours.faults);
  if (withPeer) {
    std::printf(" | peer %8.1f ms (net %8.1f) %6ld MiB %7ld faults | time %.3fx net %.3fx mem %.2fx",
                m.peer.ms, m.netPeer, m.peer.rssKiB / 1024, m.peer.faults, m.ours.ms / m.peer.ms,
                m.netPeer > 0 ? m.netOurs / m.netPeer : 0.0, double(m.ours.rssKiB) / double(m.peer.rssKiB));
  }
  std::printf("\n");
  std::fflush(stdout);
}

QString optionValue(const QStringList& args, const QString& name, const QString& fallback) {
  for (const auto& a : args) {
    if (a.startsWith(name + QLatin1Char('='))) return a.mid(name.size() + 1);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const bool isChild = argc > 1 && std::strncmp(argv[1], "--child=", 8) == 0;
  // The measured children start as the application does.
  if (isChild) zentrel::preferHugePageHeap(argv);
  if (!isChild) startSpawner();
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  const QString child = optionValue(args, QStringLiteral("--child"), QString());
  if (child == QLatin1String("open") && args.size() >= 3) return childOpen(args.at(2));
  if (child == QLatin1String("edit") && args.size() >= 4) return childEdit(args.at(2), args.at(3));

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

  const Contestant oursOpen{[&](const QString& w) {
                              return std::vector<std::string>{self, "--child=open", w.toStdString()};
                            },
                            ""};
  const Contestant oursEdit{[&](const QString& w) {
                              return std::vector<std::string>{self, "--child=edit", w.toStdString(),
                                                              (w + QStringLiteral(".out")).toStdString()};
                            },
                            ""};
  const Contestant peerOpen{[&](const QString& w) {
                              return std::vector<std::string>{peerExe.toStdString(), "ls", "-q", "-R",
                                                              w.toStdString()};
                            },
                            password};
  const Contestant peerEdit{[&](const QString& w) {
                              return std::vector<std::string>{peerExe.toStdString(), "edit", "-q", "-t",
                                                              "changed", w.toStdString(), "Group 0/Entry 0"};
                            },
                            password};

  std::printf("KDBX 4, AES-KDF %llu rounds, %d runs per contestant (medians)%s\n",
              static_cast<unsigned long long>(rounds), runs,
              withPeer ? ", peer: keepassxc-cli" : ", no peer");
  // The baseline: a database of one entry with the same KDF.
  const QString emptyFile = dir + QStringLiteral("/empty.kdbx");
  {
    KdbxFormat format;
    auto file = format.create(credentials(), QStringLiteral("Bench"));
    VarDictionary aes;
    aes.set(ValueType::typeBytes, QStringLiteral("$UUID"), VarValue(KdfIds::aesKdf().toBytes()));
    aes.set(ValueType::typeBytes, QStringLiteral("S"), VarValue(QByteArray(32, 's')));
    aes.set(ValueType::typeUInt64, QStringLiteral("R"), VarValue(rounds));
    file->header().writeKdfParameters(aes);
    auto group = file->createGroup(file->rootGroup(), QStringLiteral("Group 0"));
    file->createEntry(group)->setString(KdbxKeyCommon::title(), PlainValue::create(QStringLiteral("Entry 0")));
    writeAll(emptyFile, QCoro::waitFor(file->save()));
  }
  // The baseline rows: its runs against themselves (net 0), for its absolute figures.
  printRow("open", 0, compare(oursOpen, withPeer ? &peerOpen : nullptr, emptyFile, emptyFile, dir, runs), withPeer);
  printRow("change+save", 0, compare(oursEdit, withPeer ? &peerEdit : nullptr, emptyFile, emptyFile, dir, runs),
           withPeer);

  for (const int entries : sizes) {
    const QString file = dir + QStringLiteral("/db%1.kdbx").arg(entries);
    if (!reuse || !QFile::exists(file)) {
      const auto start = std::chrono::steady_clock::now();
      writeAll(file, generate(entries, rounds));
      std::printf("generated %d entries in %.0f ms\n", entries, msSince(start));
    }
    std::printf("file of %d entries: %lld bytes\n", entries, static_cast<long long>(QFileInfo(file).size()));
    printRow("open", entries, compare(oursOpen, withPeer ? &peerOpen : nullptr, file, emptyFile, dir, runs),
             withPeer);
    printRow("change+save", entries,
             compare(oursEdit, withPeer ? &peerEdit : nullptr, file, emptyFile, dir, runs), withPeer);
  }
  return 0;
}
