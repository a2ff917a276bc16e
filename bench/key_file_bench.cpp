// Timing tool for reading a large key file (not a test). Run:
//   build/bin/key_file_bench [--size_mib=2048] [--path=FILE] [--repetitions=3] [--whole]
// Pins itself to one core, writes a file of --size_mib MiB of pseudo-random
// bytes (no parsed form: the key is the hash of the whole file) unless --path
// names one, shows a window that asks to be repainted every 16 ms, and reads
// the file's key as the unlock screen does (KeyFileFile::readKey: in pieces,
// on a worker). For each run it prints the time to the key (and the CPU time
// it took, which other load on the core does not change), the peak resident
// memory above the process's just before the read, and the longest pause
// between two paints of the window meanwhile.
// --whole reads the file as a whole on the event loop instead and parses its
// bytes, for comparison.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "app/ui/screens/credentials/credentials_screen.h"
#include "base/cancellation.h"
#include "kdbx/crypto/credentials.h"
#include "kdbx/utils/byte_utils.h"
#include "bench_files.h"
#include "bench_cpu.h"

namespace {

// A figure of /proc/self/status in KiB: "VmHWM" (peak resident so far), "VmRSS" (now).
long memoryKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// User and system time of the whole process so far, in seconds.
struct CpuTime {
  double user = 0;
  double system = 0;
};
CpuTime cpuTime() {
  rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return {double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6,
          double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6};
}

// Starts the peak resident memory anew from the present.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return bool(clear);
}

// A window that records when it was last painted.
class PaintedWindow : public QWidget {
 public:
  PaintedWindow() {
    resize(640, 480);
    connect(&_frames, &QTimer::timeout, this, [this]() { update(); });
    _frames.start(16);
  }
  void startMeasuring() {
    _clock.start();
    _last = 0;
    _longest = 0;
    _paints = 0;
  }
  qint64 longestPauseMs() const { return std::max(_longest, _clock.elapsed() - _last); }
  int paints() const { return _paints; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromHsv((_paints * 7) % 360, 120, 230));
    if (!_clock.isValid()) return;
    const qint64 now = _clock.elapsed();
    _longest = std::max(_longest, now - _last);
    _last = now;
    ++_paints;
  }

 private:
  QTimer _frames;
  QElapsedTimer _clock;
  qint64 _last = 0;
  qint64 _longest = 0;
  int _paints = 0;
};

QCoro::Task<QByteArray> keyOf(QString path, bool whole) {
  if (whole) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) co_return QByteArray();
    const QByteArray bytes = file.readAll();
    co_return kdbx::ByteUtils::fromSecure(kdbx::KeyFileCredentials(bytes).getBinary());
  }
  const zentrel::KeyFileFile keyFile(path);
  auto cancellation = std::make_shared<zentrel::Cancellation>();
  auto reading = keyFile.readKey(cancellation);
  const kdbx::KeyFileCredentials key = co_await reading;
  co_return kdbx::ByteUtils::fromSecure(key.getBinary());
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qint64 sizeMiB = 2048;
  int repetitions = 3;
  bool whole = false;
  QString path;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size_mib=", 11) == 0) sizeMiB = std::max(1, std::atoi(argv[i] + 11));
    if (std::strncmp(argv[i], "--repetitions=", 14) == 0) repetitions = std::max(1, std::atoi(argv[i] + 14));
    if (std::strncmp(argv[i], "--path=", 7) == 0) path = QString::fromLocal8Bit(argv[i] + 7);
    if (std::strcmp(argv[i], "--whole") == 0) whole = true;
  }
  // One core for everything, the worker threads included (they inherit it).
  if (const int cpu = bench_cpu::pinToOneCore(); cpu >= 0) std::printf("pinned to CPU %d\n", cpu);
  QApplication app(argc, argv);

  QTemporaryDir dir;
  if (path.isEmpty()) {
    path = dir.filePath(QStringLiteral("large.key"));
    if (!bench_files::writeNoiseFile(path, sizeMiB << 20)) {
      std::printf("cannot write %s\n", qPrintable(path));
      return 2;
    }
  }
  std::printf("key file: %s, %lld MiB (%s)\n", qPrintable(path), static_cast<long long>(QFile(path).size() >> 20),
              whole ? "read whole on the event loop" : "read in pieces on a worker");

  PaintedWindow window;
  window.show();
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();

  bool allMet = true;
  QByteArray firstKey;
  for (int run = 0; run < repetitions; ++run) {
    if (!resetPeak()) std::printf("(the peak memory cannot be reset: figures from the process's start)\n");
    const long baseKiB = memoryKiB("VmRSS");
    window.startMeasuring();
    QElapsedTimer timer;
    timer.start();
    const CpuTime cpuBefore = cpuTime();
    const QByteArray key = QCoro::waitFor(keyOf(path, whole));
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const CpuTime cpuAfter = cpuTime();
    const double user = cpuAfter.user - cpuBefore.user;
    const double system = cpuAfter.system - cpuBefore.system;
    const long aboveMiB = (memoryKiB("VmHWM") - baseKiB) / 1024;
    const qint64 pauseMs = window.longestPauseMs();
    if (run == 0) firstKey = key;
    const bool met = seconds <= 3.0 && aboveMiB <= 64 && pauseMs <= 100 && !key.isEmpty() && key == firstKey;
    allMet = allMet && met;
    std::printf("run %d: key in %5.2f s (CPU %4.2f s user, %4.2f s system), peak memory %5ld MiB above the start of the read, "
                "longest pause between paints %4lld ms (%d paints)%s\n",
                run + 1, seconds, user, system, aboveMiB, static_cast<long long>(pauseMs), window.paints(),
                key.isEmpty() || key != firstKey ? ", KEY DIFFERS" : "");
  }
  std::printf("key %s...\ntargets (key in at most 3 s, at most 64 MiB above, paints at most 100 ms apart): %s\n",
              firstKey.toHex().left(16).constData(), allMet ? "met" : "MISSED");
  return allMet ? 0 : 1;
}
