// Opening and saving a database that holds one large attachment, and one that
// holds many small ones, side by side with keepassxc-cli.
//
// For every version (KDBX 3.1 and 4.0) and attachment size (default 100 MB
// and 500 MB of random bytes, 10^6 bytes a MB) keepassxc-cli makes the file:
// db-create (3.1) or import of an XML whose entry carries custom data (4.0,
// the lowest version keepassxc-cli writes for it), both with AES-KDF at a
// decryption time of 100 ms (its lowest) so that the key derivation is not what is
// measured, then attachment-import into the entry "att". Its files are
// AES-256, gzip-compressed, with a Salsa20 (3.1) or ChaCha20 (4.0) inner
// stream. The benchmark then runs, as whole processes taking turns (ours,
// peer; peer, ours; ...), each on a fresh copy:
//   open         ours: read the file with the format library;
//                peer: keepassxc-cli ls -R
//   change+save  ours: read, set the entry's title, save, and replace the
//                file (temporary file beside it, synced, renamed over it);
//                peer: keepassxc-cli edit -t newtitle
// and prints per case and side the median wall time [min-max], the median
// CPU time and peak resident memory, then the ratio of ours to the peer, our
// peak memory over the attachment's size, and the load averages before and
// after the case (the machine may be shared: read every figure beside them).
//
// Before timing, each case is checked once: our save of the file, with the
// payload compressed and without compression, is exported by keepassxc-cli
// (attachment-export) and compared byte for byte with the random bytes, and
// our reader opens the file it saved.
//
// Many small attachments (--counts, default 10,000, 100,000 and 1,000,000 of
// --small-bytes=24 distinct random bytes each, 100 to an entry, in Meta's
// binaries for 3.1 and in the inner header for 4.0): keepassxc-cli imports
// an XML that holds them, and the same operations run (the entry "e0" gets
// the new title), plus for 3.1
//   upgrade      ours: read, upgrade to 4.0, save and replace the file;
//                peer: keepassxc-cli edit (it saves in the version it read)
// Per case: time and peak memory, ours over the peer's, and our peak memory
// per attachment. Checked once before timing: our save (and our upgrade's)
// holds every attachment's bytes (read back here) and keepassxc-cli exports
// the last entry's attachment unchanged.
//
// keepassxc-cli reads a 3.1 file of many attachments with about 24 KB of
// memory each: beyond --peer-up-to=100000 attachments only our side runs.
//
// Options: --sizes=100,500 (MB; "none" for no large attachment)
//          --counts=10000,100000,1000000 ("none" for no small ones)
//          --peer-up-to=N
//          --small-bytes=24 --versions=3.1,4.0 --runs=N (default 3)
//          --ops=open,edit,upgrade --keep=DIR (keep the files there) --reuse
//          (with --keep: take files already made there) --no-check
// The smallest run: --sizes=1 --counts=1000 --runs=1.
// The same binary runs the measured child processes
// (--child=open|edit|edit-uncompressed|upgrade FILE BYTES [--phases]: each
// stage's time and the peak memory so far to stderr; --child=check-small FILE
// COUNT BYTES: every small attachment holds its bytes).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include "base/huge_page_heap.h"
#include "bench_spawner.h"
#include "kdbx/crypto/digest.h"
#include "kdbx/kdbx.h"
#include "kdbx_bench_data.h"

using namespace kdbx;
using bench_spawner::Sample;
using kdbx_bench::loadAverage;
using kdbx_bench::optionValue;

namespace {

constexpr const char* kPassword = "bench";
constexpr const char* kEntry = "att";
constexpr const char* kNewTitle = "newtitle";
constexpr const char* kAttachmentName = "big.bin";
// Small attachments: this many to an entry, entries named e0, e1, ...
constexpr int kSmallPerEntry = 100;
constexpr const char* kSmallEntry = "e0";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kdbx_attachment_bench: %s\n", what.c_str());
  std::exit(2);
}

// --- the measured child processes ---------------------------------------------

// The whole file into one buffer of its size, as the application's local
// file source reads it.
QByteArray readWholeFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(std::string("cannot open ") + path);
  struct stat st {};
  if (fstat(fd, &st) != 0) die("cannot stat");
  QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("cannot read");
    done += n;
  }
  ::close(fd);
  return bytes;
}

// A temporary file beside it, synced, renamed over it.
void replaceFile(const char* path, const QByteArray& bytes) {
  const std::string temp = std::string(path) + ".saving";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot create " + temp);
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("cannot write");
    done += n;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path) != 0) die("cannot replace the file");
}

CredentialsPtr credentials() {
  return Credentials::create(ProtectedValue::fromString(QString::fromLatin1(kPassword)));
}

// The entry with the attachment, checked to hold `size` bytes.
std::shared_ptr<KdbxEntry> attachmentEntry(KdbxFile& file, qsizetype size) {
  for (const auto& e : file.rootGroup()->getAllEntries()) {
    for (const auto& [key, binary] : e->binaryEntries()) {
      if (binary && binary->size() == size) return e;
    }
  }
  die("no entry with an attachment of the expected size");
}

// The task's result; its error ends the process with its text (QCoro::waitFor
// does not return from a task that failed).
template <typename T>
T await(QCoro::Task<T> task) {
  QString error;
  auto caught = [&](QCoro::Task<T> t) -> QCoro::Task<T> {
    try {
      co_return co_await std::move(t);
    } catch (const KdbxException& e) {
      error = e.toString();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    co_return T{};
  };
  T result = QCoro::waitFor(caught(std::move(task)));
  if (!error.isEmpty()) die(error.toStdString());
  return result;
}

// A figure of this process's memory from /proc/self/status, in KiB: "VmHWM"
// (the peak resident memory so far), "VmRSS" (now).
long memoryKiB(const char* figure) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  const QByteArray key = QByteArray(figure) + ':';
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
  }
  return -1;
}

// With `phases`, each stage's time and the peak memory so far go to stderr.
int child(const QString& what, const char* path, qsizetype size, bool phases) {
  auto last = std::chrono::steady_clock::now();
  const auto phase = [&](const char* name) {
    const auto now = std::chrono::steady_clock::now();
    if (phases) {
      std::fprintf(stderr, "%-8s %8.1f ms  now %6ld MiB, peak %6ld MiB\n", name,
                   std::chrono::duration<double, std::milli>(now - last).count(), memoryKiB("VmRSS") / 1024,
                   memoryKiB("VmHWM") / 1024);
    }
    last = now;
  };
  KdbxFormat format;
  // As the application does: the file's digest is taken as it is loaded (to
  // tell a later copy from this one), and the bytes are handed to the reader,
  // which decrypts them where they are.
  QByteArray bytes = readWholeFile(path);
  const auto digest = sha256(bytes);
  phase("load");
  auto file = await(format.read(std::move(bytes), credentials()));
  if (digest.size() != 32) die("no digest");
  phase("read");
  auto entry = attachmentEntry(*file, size);
  if (what == QLatin1String("open")) return 0;
  entry->setString(KdbxKeyCommon::title(), PlainValue::create(QString::fromLatin1(kNewTitle)));
  if (what == QLatin1String("upgrade") && file->header().version().major < 4) {
    file->upgrade(4);
    // AES-KDF with few rounds: the key derivation is not what is measured.
    kdbx_bench::setAesKdf(*file, 1000);
  }
  if (what == QLatin1String("edit-uncompressed")) {
    file->header().setHeaderField(HeaderFields::CompressionFlags, QByteArray(4, '\0'));
  }
  const QByteArray saved = await(file->save());
  phase("save");
  replaceFile(path, saved);
  phase("replace");
  return 0;
}

// --- fixtures -------------------------------------------------------------------

// `size` bytes that do not compress (a fixed sequence, the same every run).
void writeRandomFile(const QString& path, qsizetype size) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) die("cannot write " + path.toStdString());
  uint64_t state = 0x9E3779B97F4A7C15ull ^ uint64_t(size);
  QByteArray chunk(1 << 20, Qt::Uninitialized);
  for (qsizetype done = 0; done < size;) {
    const qsizetype n = std::min<qsizetype>(chunk.size(), size - done);
    for (qsizetype i = 0; i < n; i += 8) {
      // splitmix64
      uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      std::memcpy(chunk.data() + i, &z, size_t(std::min<qsizetype>(8, n - i)));
    }
    if (f.write(chunk.constData(), n) != n) die("cannot write " + path.toStdString());
    done += n;
  }
}

// The bytes of small attachment i (distinct, random-looking, the same every
// run).
QByteArray smallAttachment(qsizetype i, qsizetype bytes) {
  QByteArray out(bytes, Qt::Uninitialized);
  uint64_t state = 0xD1B54A32D192ED03ull * uint64_t(i + 1);
  for (qsizetype k = 0; k < bytes; k += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out.data() + k, &z, size_t(std::min<qsizetype>(8, bytes - k)));
  }
  return out;
}

QString smallName(int j) { return QStringLiteral("a%1.bin").arg(j); }

// Every entry eN holds its attachments a0.bin ... with their bytes.
int checkSmall(const char* path, qsizetype count, qsizetype bytes) {
  auto file = await(KdbxFormat().read(readWholeFile(path), credentials()));
  qsizetype found = 0;
  for (const auto& e : file->rootGroup()->getAllEntries()) {
    const QString title = e->getString(KdbxKeyCommon::title()) ? e->getString(KdbxKeyCommon::title())->getText()
                                                               : QString();
    const qsizetype index = title == QLatin1String(kNewTitle) ? 0 : title.mid(1).toLongLong();
    for (int j = 0; j < kSmallPerEntry; ++j) {
      const auto binary = e->getBinary(KdbxKey(smallName(j)));
      if (!binary) continue;
      if (binary->value() != smallAttachment(index * kSmallPerEntry + j, bytes)) {
        die("attachment " + smallName(j).toStdString() + " of " + title.toStdString() + " came back changed");
      }
      ++found;
    }
  }
  if (found != count) die("found " + std::to_string(found) + " of " + std::to_string(count) + " attachments");
  return 0;
}

bool sameFileContents(const QString& a, const QString& b) {
  QFile fa(a), fb(b);
  if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly)) return false;
  if (fa.size() != fb.size()) return false;
  while (!fa.atEnd()) {
    if (fa.read(1 << 20) != fb.read(1 << 20)) return false;
  }
  return true;
}

// The file's KDBX version from its header ("3.1", "4.0").
std::string fileVersion(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "?";
  const QByteArray head = f.read(12);
  if (head.size() < 12) return "?";
  const auto u16 = [&](int at) { return unsigned(uint8_t(head[at])) | unsigned(uint8_t(head[at + 1])) << 8; };
  return std::to_string(u16(10)) + "." + std::to_string(u16(8));
}

struct Peer {
  std::string exe;
  std::string home;

  void run(const std::vector<std::string>& args, const std::string& input) const {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    bench_spawner::run(argv, input, home);
  }
};

// The database with one entry "att" holding the attachment, made by the peer.
void makeFixture(const Peer& peer, const std::string& version, const QString& path, const QString& random) {
  const std::string pw = std::string(kPassword) + "\n";
  QFile::remove(path);
  const std::string db = path.toStdString();
  if (version == "3.1") {
    peer.run({"db-create", "-q", "-p", "-t", "100", db}, pw + pw);
    peer.run({"add", "-q", db, kEntry}, pw);
  } else {
    const QString xml = path + QStringLiteral(".xml");
    QFile f(xml);
    if (!f.open(QIODevice::WriteOnly)) die("cannot write " + xml.toStdString());
    f.write(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<KeePassFile><Meta><Generator>bench</Generator></Meta><Root><Group>
<UUID>eMormBjUSbaaVsctMVQEGQ==</UUID><Name>Root</Name>
<Entry><UUID>AAECAwQFBgcICQoLDA0ODw==</UUID>
<String><Key>Title</Key><Value>att</Value></String>
<String><Key>Password</Key><Value ProtectInMemory="True">secret</Value></String>
<CustomData><Item><Key>k</Key><Value>v</Value></Item></CustomData>
</Entry></Group></Root></KeePassFile>
)");
    f.close();
    peer.run({"import", "-q", "-p", "-t", "100", xml.toStdString(), db}, pw + pw);
  }
  peer.run({"attachment-import", "-q", db, kEntry, kAttachmentName, random.toStdString()}, pw);
  if (fileVersion(path) != version) die("keepassxc-cli wrote version " + fileVersion(path) + ", not " + version);
}

// The database with `count` small attachments, made by the peer from an XML.
void makeSmallFixture(const Peer& peer, const std::string& version, const QString& path, qsizetype count,
                      qsizetype bytes) {
  const std::string pw = std::string(kPassword) + "\n";
  QFile::remove(path);
  const QString xml = path + QStringLiteral(".xml");
  {
    QFile f(xml);
    if (!f.open(QIODevice::WriteOnly)) die("cannot write " + xml.toStdString());
    QByteArray out = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<KeePassFile><Meta><Generator>bench</Generator><Binaries>)";
    for (qsizetype i = 0; i < count; ++i) {
      out += "<Binary ID=\"" + QByteArray::number(i) + "\" Compressed=\"False\">" +
             smallAttachment(i, bytes).toBase64() + "</Binary>";
      if (out.size() > (1 << 20)) f.write(std::exchange(out, QByteArray()));
    }
    out += "</Binaries></Meta><Root><Group><UUID>eMormBjUSbaaVsctMVQEGQ==</UUID><Name>Root</Name>";
    for (qsizetype e = 0; e * kSmallPerEntry < count; ++e) {
      QByteArray uuid(16, '\0');
      std::memcpy(uuid.data(), &e, sizeof e);
      out += "<Entry><UUID>" + uuid.toBase64() + "</UUID><String><Key>Title</Key><Value>e" + QByteArray::number(e) +
             "</Value></String><String><Key>Password</Key><Value ProtectInMemory=\"True\">secret</Value></String>";
      if (e == 0 && version == "4.0") out += "<CustomData><Item><Key>k</Key><Value>v</Value></Item></CustomData>";
      for (qsizetype j = 0; j < kSmallPerEntry && e * kSmallPerEntry + j < count; ++j) {
        out += "<Binary><Key>" + smallName(int(j)).toLatin1() + "</Key><Value Ref=\"" +
               QByteArray::number(e * kSmallPerEntry + j) + "\"/></Binary>";
      }
      out += "</Entry>";
      if (out.size() > (1 << 20)) f.write(std::exchange(out, QByteArray()));
    }
    out += "</Group></Root></KeePassFile>\n";
    f.write(out);
  }
  peer.run({"import", "-q", "-p", "-t", "100", xml.toStdString(), path.toStdString()}, pw + pw);
  QFile::remove(xml);
  if (fileVersion(path) != version) die("keepassxc-cli wrote version " + fileVersion(path) + ", not " + version);
}

// --- measuring --------------------------------------------------------------------

struct Summary {
  double ms = 0, minMs = 0, maxMs = 0, cpuMs = 0;
  long rssKiB = 0;
};

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Summary summarize(const std::vector<Sample>& samples) {
  std::vector<double> ms, cpu;
  std::vector<long> rss;
  for (const auto& s : samples) {
    ms.push_back(s.ms);
    cpu.push_back(s.cpuMs);
    rss.push_back(s.maxRssKiB);
  }
  Summary s;
  s.ms = median(ms);
  s.minMs = *std::min_element(ms.begin(), ms.end());
  s.maxMs = *std::max_element(ms.begin(), ms.end());
  s.cpuMs = median(cpu);
  s.rssKiB = median(rss);
  return s;
}

// Our side and the peer's, taking turns, each on a fresh copy of the fixture.
struct Measured {
  Summary ours, peer;
  std::string loadBefore;
};

// An empty `theirs`: our side only.
Measured measure(const std::vector<std::string>& ours, const std::vector<std::string>& theirs, int runs,
                 const std::function<void()>& fresh, const Peer& peer) {
  const std::string pw = std::string(kPassword) + "\n";
  Measured m;
  m.loadBefore = loadAverage();
  std::vector<Sample> oursSamples, peerSamples;
  for (int r = 0; r < runs; ++r) {
    // Whoever runs right after a large process meets the memory it left:
    // the sides take turns at going first.
    for (int k = 0; k < 2; ++k) {
      if ((r + k) % 2 == 0) {
        fresh();
        oursSamples.push_back(bench_spawner::run(ours, "", peer.home, true));
      } else if (!theirs.empty()) {
        fresh();
        peerSamples.push_back(bench_spawner::run(theirs, pw, peer.home));
      }
    }
  }
  m.ours = summarize(oursSamples);
  if (!peerSamples.empty()) m.peer = summarize(peerSamples);
  return m;
}

std::vector<qsizetype> numbers(const QStringList& args, const QString& option, const QString& fallback,
                               qsizetype unit) {
  std::vector<qsizetype> out;
  const QString value = optionValue(args, option, fallback);
  if (value == QLatin1String("none")) return out;
  for (const auto& s : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) out.push_back(qsizetype(s.toLongLong()) * unit);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool isChild = argc > 1 && std::strncmp(argv[1], "--child=", 8) == 0;
  // The measured children start as the application does: with the heap's
  // settings in the environment they are started with (they restart
  // themselves with them when run by hand).
  if (isChild) zentrel::preferHugePageHeap(argv);
  if (!isChild) bench_spawner::startSpawner();
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (isChild) {
    if (args.size() < 4) die("usage: --child=open|edit|edit-uncompressed|upgrade FILE BYTES [--phases]");
    const QString what = optionValue(args, QStringLiteral("--child"), QString());
    if (what == QLatin1String("check-small")) {
      if (args.size() < 5) die("usage: --child=check-small FILE COUNT BYTES");
      return checkSmall(argv[2], args.at(3).toLongLong(), args.at(4).toLongLong());
    }
    return child(what, argv[2], args.at(3).toLongLong(), args.contains(QStringLiteral("--phases")));
  }

  const std::vector<qsizetype> sizes = numbers(args, QStringLiteral("--sizes"), QStringLiteral("100,500"), 1000000);
  const std::vector<qsizetype> counts =
      numbers(args, QStringLiteral("--counts"), QStringLiteral("10000,100000,1000000"), 1);
  const qsizetype peerUpTo = optionValue(args, QStringLiteral("--peer-up-to"), QStringLiteral("100000")).toLongLong();
  const qsizetype smallBytes =
      std::max<qsizetype>(1, optionValue(args, QStringLiteral("--small-bytes"), QStringLiteral("24")).toLongLong());
  std::vector<std::string> versions;
  for (const auto& v : optionValue(args, QStringLiteral("--versions"), QStringLiteral("3.1,4.0"))
                           .split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    if (v != QLatin1String("3.1") && v != QLatin1String("4.0")) die("versions are 3.1 and 4.0");
    versions.push_back(v.toStdString());
  }
  const QStringList ops =
      optionValue(args, QStringLiteral("--ops"), QStringLiteral("open,edit,upgrade")).split(QLatin1Char(','));
  const int runs = std::max(1, optionValue(args, QStringLiteral("--runs"), QStringLiteral("3")).toInt());
  const bool reuse = args.contains(QStringLiteral("--reuse"));
  const bool check = !args.contains(QStringLiteral("--no-check"));
  const QString peerExe = QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli"));
  if (peerExe.isEmpty()) die("keepassxc-cli is not installed");
  QTemporaryDir tmp;
  const QString dir = optionValue(args, QStringLiteral("--keep"), tmp.path());
  QDir().mkpath(dir);
  const Peer peer{peerExe.toStdString(), dir.toStdString()};
  const std::string self = QCoreApplication::applicationFilePath().toStdString();
  const std::string pw = std::string(kPassword) + "\n";
  const QString work = dir + QStringLiteral("/work.kdbx");
  const std::string workPath = work.toStdString();
  const auto freshFrom = [&](const QString& fixture) {
    return [&work, fixture] {
      QFile::remove(work);
      if (!QFile::copy(fixture, work)) die("cannot copy the fixture");
    };
  };

  std::printf("AES-256, gzip, AES-KDF at 100 ms; %d runs taking turns (medians [min-max]); peer: keepassxc-cli; "
              "load %s\n",
              runs, loadAverage().c_str());
  std::fflush(stdout);
  for (const qsizetype size : sizes) {
    const QString random = dir + QStringLiteral("/random%1.bin").arg(size);
    if (!reuse || QFileInfo(random).size() != size) writeRandomFile(random, size);
    for (const std::string& version : versions) {
      const QString fixture =
          dir + QStringLiteral("/att%1-v%2.kdbx").arg(size).arg(QString::fromStdString(version));
      if (!reuse || fileVersion(fixture) != version) makeFixture(peer, version, fixture, random);
      const std::string bytes = std::to_string(size);
      const auto fresh = freshFrom(fixture);
      if (check) {
        for (const char* mode : {"edit", "edit-uncompressed"}) {
          fresh();
          bench_spawner::run({self, std::string("--child=") + mode, workPath, bytes}, "", peer.home, true);
          const QString exported = dir + QStringLiteral("/exported.bin");
          QFile::remove(exported);
          peer.run({"attachment-export", "-q", workPath, kNewTitle, kAttachmentName, exported.toStdString()}, pw);
          if (!sameFileContents(exported, random)) die(std::string("the attachment came back changed: ") + mode);
          QFile::remove(exported);
          bench_spawner::run({self, "--child=open", workPath, bytes}, "", peer.home, true);
        }
        std::printf("checked %s %lld MB: keepassxc-cli exports the attachment of our save unchanged "
                    "(compressed and not), and we read it back\n",
                    version.c_str(), static_cast<long long>(size / 1000000));
      }
      for (const QString& op : ops) {
        if (op == QLatin1String("upgrade")) continue;  // for the small attachments
        const bool edit = op == QLatin1String("edit");
        const std::vector<std::string> ours{self, edit ? "--child=edit" : "--child=open", workPath, bytes};
        const std::vector<std::string> theirs =
            edit ? std::vector<std::string>{peer.exe, "edit", "-q", "-t", kNewTitle, workPath, kEntry}
                 : std::vector<std::string>{peer.exe, "ls", "-q", "-R", workPath};
        const Measured m = measure(ours, theirs, runs, fresh, peer);
        const Summary& o = m.ours;
        const Summary& p = m.peer;
        const char* what = edit ? "change+save" : "open";
        const long long mb = static_cast<long long>(size / 1000000);
        for (const auto& [name, s] : {std::pair{"ours", o}, std::pair{"peer", p}}) {
          std::printf("%-11s v%s %4lld MB %-4s %9.0f ms [%6.0f-%6.0f] cpu %9.0f ms %6ld MiB\n", what,
                      version.c_str(), mb, name, s.ms, s.minMs, s.maxMs, s.cpuMs, s.rssKiB / 1024);
        }
        std::printf("%-11s v%s %4lld MB ours/peer %.3fx  our peak memory %.2fx the attachment\n", what,
                    version.c_str(), mb, o.ms / p.ms, double(o.rssKiB) * 1024.0 / double(size));
        std::printf("%-11s v%s %4lld MB load before %s, after %s\n", what, version.c_str(), mb,
                    m.loadBefore.c_str(), loadAverage().c_str());
        std::fflush(stdout);
      }
      QFile::remove(work);
    }
  }

  if (!counts.empty()) {
    std::printf("many attachments of %lld random bytes, %d to an entry\n", static_cast<long long>(smallBytes),
                kSmallPerEntry);
  }
  for (const qsizetype count : counts) {
    for (const std::string& version : versions) {
      const QString fixture = dir + QStringLiteral("/small%1x%2-v%3.kdbx")
                                        .arg(count)
                                        .arg(smallBytes)
                                        .arg(QString::fromStdString(version));
      if (!reuse || fileVersion(fixture) != version) makeSmallFixture(peer, version, fixture, count, smallBytes);
      const std::string bytes = std::to_string(smallBytes);
      const auto fresh = freshFrom(fixture);
      const bool withPeer = count <= peerUpTo;
      std::printf("file v%s %lld attachments: %.1f MB\n", version.c_str(), static_cast<long long>(count),
                  double(QFileInfo(fixture).size()) / 1e6);
      if (check) {
        for (const char* mode : {"edit", "upgrade"}) {
          fresh();
          bench_spawner::run({self, std::string("--child=") + mode, workPath, bytes}, "", peer.home, true);
          const Sample checked = bench_spawner::run(
              {self, "--child=check-small", workPath, std::to_string(count), bytes}, "", peer.home, true);
          if (checked.ms < 0) die(std::string("our save lost or changed an attachment: ") + mode);
          if (!withPeer) continue;
          const qsizetype last = (count - 1) / kSmallPerEntry;
          const QString exported = dir + QStringLiteral("/exported.bin");
          QFile::remove(exported);
          const std::string title = last == 0 ? std::string(kNewTitle) : QStringLiteral("e%1").arg(last).toStdString();
          const int j = int((count - 1) % kSmallPerEntry);
          peer.run({"attachment-export", "-q", workPath, title, smallName(j).toStdString(), exported.toStdString()},
                   pw);
          QFile got(exported);
          if (!got.open(QIODevice::ReadOnly) || got.readAll() != smallAttachment(count - 1, smallBytes)) {
            die(std::string("keepassxc-cli exports a changed attachment of our save: ") + mode);
          }
          QFile::remove(exported);
        }
        std::printf("checked v%s %lld attachments: our save and our upgrade hold every attachment's bytes%s\n",
                    version.c_str(), static_cast<long long>(count),
                    withPeer ? ", keepassxc-cli exports the last one unchanged" : "");
      }
      for (const QString& op : ops) {
        const bool upgrade = op == QLatin1String("upgrade");
        if (upgrade && version != "3.1") continue;
        const bool edit = op == QLatin1String("edit") || upgrade;
        const std::vector<std::string> ours{self, "--child=" + op.toStdString(), workPath, bytes};
        std::vector<std::string> theirs;
        if (withPeer) {
          theirs = edit ? std::vector<std::string>{peer.exe, "edit", "-q", "-t", kNewTitle, workPath, kSmallEntry}
                        : std::vector<std::string>{peer.exe, "ls", "-q", "-R", workPath};
        }
        const Measured m = measure(ours, theirs, runs, fresh, peer);
        const char* what = upgrade ? "upgrade" : edit ? "change+save" : "open";
        const long long n = static_cast<long long>(count);
        for (const auto& [name, s] : {std::pair{"ours", m.ours}, std::pair{"peer", m.peer}}) {
          if (!withPeer && std::string(name) == "peer") continue;
          std::printf("%-11s v%s %7lld att %-4s %9.0f ms [%6.0f-%6.0f] cpu %9.0f ms %6ld MiB\n", what,
                      version.c_str(), n, name, s.ms, s.minMs, s.maxMs, s.cpuMs, s.rssKiB / 1024);
        }
        if (withPeer) {
          std::printf("%-11s v%s %7lld att ours/peer time %.3fx, peak memory %.2fx\n", what, version.c_str(), n,
                      m.ours.ms / m.peer.ms, double(m.ours.rssKiB) / double(m.peer.rssKiB));
        }
        std::printf("%-11s v%s %7lld att our peak %.0f bytes an attachment\n", what, version.c_str(), n,
                    double(m.ours.rssKiB) * 1024.0 / double(count));
        std::printf("%-11s v%s %7lld att load before %s, after %s\n", what, version.c_str(), n,
                    m.loadBefore.c_str(), loadAverage().c_str());
        std::fflush(stdout);
      }
      QFile::remove(work);
    }
  }
  return 0;
}
