// Timing tool for reading a large local database file (not a test). Run:
//   build/bin/local_read_bench [--size_mib=500] [--path=FILE] [--repetitions=5] [--one-core]
// Writes a file of --size_mib MiB of pseudo-random bytes unless --path names
// one, reads it once to have it in the page cache, then:
//  - reads it --repetitions times as an open reads a local file
//    (FileSourceLocal::readWholeFile with its stamp: a few MiB at a time,
//    each piece digested as it comes) and, in turn, as one read of the whole
//    file digested afterwards, for comparison; it prints the median wall
//    time and processor time of each (the processor time does not change
//    with other load on the machine) and the throughput;
//  - cancels a read at 10 %, 30 %, 50 %, 70 % and 90 % of its median time and
//    prints how long the thread went on after the flag was set (worst of
//    --repetitions; target at most 200 ms);
//  - the same for the digest of bytes that came without one (taken on the
//    worker a MiB at a time).
// --one-core pins the process to the first core it may use.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "app/storage/file_content.h"
#include "app/storage/file_source_local.h"
#include "base/cancellation.h"
#include "bench_files.h"
#include "bench_cpu.h"

namespace {

using zentrel::FileSourceLocal;
using zentrel::LocalFileStamp;

double nowMs() {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count()) /
         1000.0;
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// One read of the whole file, digested afterwards (for comparison).
QByteArray readWholeAtOnce(const QString& path, QByteArray& digest) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  ::fstat(fd, &st);
  QByteArray bytes;
  bytes.resize(qsizetype(st.st_size));
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
  bytes.resize(done);
  digest = LocalFileStamp::digest(bytes);
  return bytes;
}

struct Timing {
  double wallMs = 0;
  double cpuMs = 0;
};

template <typename F>
Timing timed(F&& f) {
  const double wall = nowMs();
  const double cpu = threadCpuMs();
  f();
  return {nowMs() - wall, threadCpuMs() - cpu};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string option(int argc, char** argv, const char* name, const char* fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--one-core") == 0) bench_cpu::pinToOneCore();
  }
  const qint64 sizeMiB = std::atoll(option(argc, argv, "size_mib", "500").c_str());
  const int repetitions = std::max(1, std::atoi(option(argc, argv, "repetitions", "5").c_str()));
  QTemporaryDir dir;
  QString path = QString::fromStdString(option(argc, argv, "path", ""));
  if (path.isEmpty()) {
    path = dir.filePath(QStringLiteral("large.kdbx"));
    if (!bench_files::writeNoiseFile(path, sizeMiB << 20)) {
      std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
      return 1;
    }
  }
  LocalFileStamp stamp;
  const qint64 size = FileSourceLocal::readWholeFile(path, stamp).size();
  QByteArray reference;
  readWholeAtOnce(path, reference);
  if (reference != stamp.sha256) {
    std::fprintf(stderr, "the digests differ\n");
    return 1;
  }
  std::printf("reading %lld bytes, %d repetitions (medians)\n", static_cast<long long>(size), repetitions);

  std::vector<double> pieceWall, pieceCpu, wholeWall, wholeCpu;
  for (int r = 0; r < repetitions; ++r) {
    Timing t = timed([&]() {
      LocalFileStamp s;
      FileSourceLocal::readWholeFile(path, s);
    });
    pieceWall.push_back(t.wallMs);
    pieceCpu.push_back(t.cpuMs);
    t = timed([&]() {
      QByteArray digest;
      readWholeAtOnce(path, digest);
    });
    wholeWall.push_back(t.wallMs);
    wholeCpu.push_back(t.cpuMs);
  }
  const double mib = double(size) / 1048576.0;
  const double pieces = median(pieceWall);
  std::printf("in pieces, digested as read : %8.1f ms (cpu %8.1f ms)  %7.1f MiB/s\n", pieces, median(pieceCpu),
              mib / pieces * 1000.0);
  std::printf("at once, digested afterwards: %8.1f ms (cpu %8.1f ms)  %7.1f MiB/s\n", median(wholeWall),
              median(wholeCpu), mib / median(wholeWall) * 1000.0);

  double worst = 0;
  std::string lines;
  for (const int percent : {10, 30, 50, 70, 90}) {
    double worstHere = 0;
    bool finished = false;
    for (int r = 0; r < repetitions; ++r) {
      auto flag = std::make_shared<std::atomic<int32_t>>(0);
      std::atomic<double> endedAt{0};
      std::atomic<bool> cancelled{false};
      std::thread reader([&, flag]() {
        try {
          LocalFileStamp s;
          FileSourceLocal::readWholeFile(path, s, FileSourceLocal::maxDatabaseSize, flag);
        } catch (const zentrel::OperationCancelledException&) {
          cancelled = true;
        }
        endedAt = nowMs();
      });
      std::this_thread::sleep_for(std::chrono::microseconds(int64_t(pieces * percent * 10)));
      const double setAt = nowMs();
      flag->store(1);
      reader.join();
      if (!cancelled) finished = true;
      worstHere = std::max(worstHere, std::max(0.0, endedAt.load() - setAt));
    }
    worst = std::max(worst, worstHere);
    char line[96];
    std::snprintf(line, sizeof line, "%s%d%%: %.1f ms%s", lines.empty() ? "" : ", ", percent, worstHere,
                  finished ? " (a read ended first)" : "");
    lines += line;
  }
  std::printf("cancel to the thread's end (worst of %d): %s\n", repetitions, lines.c_str());

  // The digest of bytes that came without one (a copy from elsewhere), taken
  // on the worker: cancelled at 10-90 % of its time.
  const QByteArray bytes = FileSourceLocal::readWholeFile(path);
  std::vector<double> digestWall;
  for (int r = 0; r < repetitions; ++r) {
    digestWall.push_back(timed([&]() { zentrel::FileContent::digestOf(bytes, nullptr); }).wallMs);
  }
  const double digestMs = median(digestWall);
  std::printf("digest of the bytes, a MiB at a time: %8.1f ms\n", digestMs);
  lines.clear();
  for (const int percent : {10, 30, 50, 70, 90}) {
    double worstHere = 0;
    for (int r = 0; r < repetitions; ++r) {
      auto flag = std::make_shared<std::atomic<int32_t>>(0);
      std::atomic<double> endedAt{0};
      std::thread digesting([&, flag]() {
        try {
          zentrel::FileContent::digestOf(bytes, flag);
        } catch (const zentrel::OperationCancelledException&) {
        }
        endedAt = nowMs();
      });
      std::this_thread::sleep_for(std::chrono::microseconds(int64_t(digestMs * percent * 10)));
      const double setAt = nowMs();
      flag->store(1);
      digesting.join();
      worstHere = std::max(worstHere, std::max(0.0, endedAt.load() - setAt));
    }
    worst = std::max(worst, worstHere);
    char line[64];
    std::snprintf(line, sizeof line, "%s%d%%: %.1f ms", lines.empty() ? "" : ", ", percent, worstHere);
    lines += line;
  }
  std::printf("digest: cancel to the thread's end (worst of %d): %s\n", repetitions, lines.c_str());
  std::printf("%s\n", worst <= 200.0 ? "target met" : "TARGET MISSED");
  return 0;
}
