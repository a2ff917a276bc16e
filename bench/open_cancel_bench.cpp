// Cancel latency of a running key derivation. Run: build/bin/open_cancel_bench
// For each file kind it starts the read, cancels after a while (--after_ms,
// default 1000) and prints the milliseconds from the cancel to the end of the
// read, over --repetitions runs (default 5), with the median and the target
// (at most 500 ms).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "base/cancellation.h"
#include "kdbx/kdbx_format.h"
#include "slow_kdf_files.h"

namespace {

QCoro::Task<bool> readUntilCancelled(const kdbx::KdbxFormat& format, QByteArray bytes, zentrel::CancelFlag flag) {
  try {
    co_await format.read(std::move(bytes), kdbx::Credentials::create(kdbx::ProtectedValue::fromString("pw")),
                         std::move(flag));
  } catch (const zentrel::OperationCancelledException&) {
    co_return true;
  } catch (...) {
  }
  co_return false;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int repetitions = 5;
  int afterMs = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--repetitions=", 14) == 0) repetitions = std::max(1, std::atoi(argv[i] + 14));
    if (std::strncmp(argv[i], "--after_ms=", 11) == 0) afterMs = std::max(0, std::atoi(argv[i] + 11));
  }
  // The Argon2 plugin lies beside this program in the build's bin/.
  const kdbx::KdbxFormat format(std::make_shared<kdbx::Argon2Runner>());
  struct Kind {
    const char* name;
    kdbx::VarDictionary parameters;
  };
  const Kind kinds[] = {
      {"AES-KDF 2^34 rounds", zentrel::slowkdf::aesParameters(uint64_t(1) << 34)},
      {"Argon2d 1 GiB x 64 passes, 2 lanes", zentrel::slowkdf::argon2Parameters(uint64_t(1) << 30, 64, 2)},
      {"Argon2d 1 GiB x 64 passes, 1 lane", zentrel::slowkdf::argon2Parameters(uint64_t(1) << 30, 64, 1)},
  };
  bool allMet = true;
  for (const Kind& kind : kinds) {
    std::vector<double> latencies;
    for (int r = 0; r < repetitions; ++r) {
      auto cancellation = std::make_shared<zentrel::Cancellation>();
      QElapsedTimer sinceCancel;
      QTimer::singleShot(afterMs, [&]() {
        sinceCancel.start();
        cancellation->cancel();
      });
      const bool cancelled =
          QCoro::waitFor(readUntilCancelled(format, zentrel::slowkdf::fileWith(kind.parameters), cancellation->flag()));
      latencies.push_back(sinceCancel.isValid() ? double(sinceCancel.nsecsElapsed()) / 1e6 : -1);
      if (!cancelled) std::printf("  %s: the read did not end cancelled\n", kind.name);
    }
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    const bool met = median >= 0 && median <= 500.0;
    allMet = allMet && met;
    std::printf("%-40s median %8.1f ms (max %8.1f ms) over %d runs: %s\n", kind.name, median, sorted.back(),
                repetitions, met ? "target met" : "TARGET MISSED");
  }
  return allMet ? 0 : 1;
}
