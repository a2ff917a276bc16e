// Key derivation benchmarks. Run: build/bin/kdf_bench
//   AesKdf/<engine>      rounds per second of AES-KDF (two AES-256 blocks per round)
//   BotanEncryptNLoop    the reference: a plain Botan encrypt_n(buf, buf, 2) loop
//   Argon2d_64MiB_t2_p2  one Argon2d derivation through libkessra_plugin.so
//
// After the Google Benchmark cases, a comparison section runs each pair of
// contestants interleaved (ours, theirs, ours, theirs, ...) and prints the
// median of each, the ratio and whether the target holds:
//   AES-KDF through the open path (the KDF parameters of a file, derived on
//   the worker thread) against Botan's AES loop: at least 1.15x as fast.
//   Argon2d 64 MiB t=2 p=2 and 256 MiB t=3 p=4 through the plugin against the
//   reference library: at most 0.4x its time, with the same output.
// Options: --comparisons_only skips the Google Benchmark cases;
// --repetitions=N sets the runs per contestant (default 7).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <botan/block_cipher.h>
#include <qcoro/qcorotask.h>

#include "kdbx/crypto/argon2.h"
#include "kdbx/crypto/kdf_type.h"
#include "kdbx/crypto/key_encrypter_kdf.h"
#include "kdbx/kdbx_var_dictionary.h"
#include "kdbx/utils/byte_utils.h"

#ifdef KDF_BENCH_REFERENCE
#include "kessra_argon2.h"
#endif

namespace {

constexpr uint64_t kRounds = 5'000'000;

void setRoundsCounter(benchmark::State& state) {
  state.counters["rounds/s"] =
      benchmark::Counter(double(kRounds) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void AesKdf(benchmark::State& state, kdbx::AesKdfEngine engine) {
  if (engine == kdbx::AesKdfEngine::aesNi && !kdbx::KeyEncrypterKdf::aesNiAvailable()) {
    state.SkipWithError("no AES-NI");
    return;
  }
  const kdbx::EncryptAesArgs args{kdbx::ByteUtils::randomBytes(32),
                                  kdbx::ByteUtils::randomSecureBytes(32), kRounds, {}};
  for (auto _ : state) {
    auto key = kdbx::KeyEncrypterKdf::encryptAesSync(args, engine);
    benchmark::DoNotOptimize(key.data());
  }
  setRoundsCounter(state);
}
BENCHMARK_CAPTURE(AesKdf, automatic, kdbx::AesKdfEngine::automatic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AesKdf, aesNi, kdbx::AesKdfEngine::aesNi)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AesKdf, botan, kdbx::AesKdfEngine::botan)->Unit(benchmark::kMillisecond);

void botanEncryptNLoop(const QByteArray& seed, Botan::secure_vector<uint8_t>& buffer,
                       uint64_t rounds) {
  auto aes = Botan::BlockCipher::create_or_throw("AES-256");
  aes->set_key(reinterpret_cast<const uint8_t*>(seed.constData()), 32);
  for (uint64_t i = 0; i < rounds; ++i) aes->encrypt_n(buffer.data(), buffer.data(), 2);
}

void BotanEncryptNLoop(benchmark::State& state) {
  const QByteArray seed = kdbx::ByteUtils::randomBytes(32);
  Botan::secure_vector<uint8_t> buffer = kdbx::ByteUtils::randomSecureBytes(32);
  for (auto _ : state) {
    botanEncryptNLoop(seed, buffer, kRounds);
    benchmark::DoNotOptimize(buffer.data());
  }
  setRoundsCounter(state);
}
BENCHMARK(BotanEncryptNLoop)->Unit(benchmark::kMillisecond);

kdbx::Argon2Arguments argon2Arguments(int64_t memoryKiB, int64_t iterations, int64_t lanes) {
  kdbx::Argon2Arguments args;
  args.key = kdbx::ByteUtils::randomSecureBytes(32);
  args.salt = kdbx::ByteUtils::randomBytes(32);
  args.memory = memoryKiB;
  args.iterations = iterations;
  args.parallelism = lanes;
  args.length = 32;
  args.type = 0;
  args.version = 0x13;
  return args;
}

void Argon2d_64MiB_t2_p2(benchmark::State& state) {
  kdbx::Argon2NativeBinding binding;
  const kdbx::Argon2Arguments args = argon2Arguments(64 * 1024, 2, 2);
  for (auto _ : state) {
    auto hash = binding.argon2(args);
    benchmark::DoNotOptimize(hash.data());
  }
}
BENCHMARK(Argon2d_64MiB_t2_p2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// --- side-by-side comparisons -------------------------------------------------

using Clock = std::chrono::steady_clock;

double secondsOf(const std::function<void()>& job) {
  const auto start = Clock::now();
  job();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs both jobs `repetitions` times, alternating which goes first, and
// returns the medians {ours, theirs}.
std::pair<double, double> interleaved(int repetitions, const std::function<void()>& ours,
                                      const std::function<void()>& theirs) {
  std::vector<double> a, b;
  for (int i = 0; i < repetitions; ++i) {
    if (i % 2 == 0) {
      a.push_back(secondsOf(ours));
      b.push_back(secondsOf(theirs));
    } else {
      b.push_back(secondsOf(theirs));
      a.push_back(secondsOf(ours));
    }
  }
  return {median(a), median(b)};
}

bool compareAesKdf(int repetitions) {
  constexpr uint64_t rounds = 2'000'000;
  const QByteArray seed = kdbx::ByteUtils::randomBytes(32);
  const Botan::secure_vector<uint8_t> composite = kdbx::ByteUtils::randomSecureBytes(32);
  kdbx::VarDictionary parameters;
  kdbx::KdfFields::uuid().write(parameters, kdbx::KdfIds::aesKdf().toBytes());
  kdbx::KdfFields::salt().write(parameters, seed);
  kdbx::KdfFields::rounds().write(parameters, int64_t(rounds));
  const kdbx::KeyEncrypterKdf kdf(nullptr);

  // The open path: the KDF parameters of a 4.x header through the key
  // derivation, which runs the rounds on a worker thread.
  Botan::secure_vector<uint8_t> viaOpenPath;
  auto openPath = [&] {
    QCoro::Task<Botan::secure_vector<uint8_t>> task = kdf.encrypt(composite, parameters);
    viaOpenPath = QCoro::waitFor(task);
  };
  Botan::secure_vector<uint8_t> viaBotan;
  auto botanLoop = [&] {
    viaBotan = kdbx::KeyEncrypterKdf::encryptAesSync({seed, composite, rounds, {}},
                                                     kdbx::AesKdfEngine::botan);
  };
  const auto [ours, theirs] = interleaved(repetitions, openPath, botanLoop);
  // For reference: the AES-NI loop called directly (the open path should run
  // at its speed) and Botan's bare encrypt_n loop.
  std::vector<double> direct, bare;
  const bool haveNi = kdbx::KeyEncrypterKdf::aesNiAvailable();
  for (int i = 0; i < repetitions; ++i) {
    if (haveNi) {
      direct.push_back(secondsOf([&] {
        kdbx::KeyEncrypterKdf::encryptAesSync({seed, composite, rounds, {}},
                                              kdbx::AesKdfEngine::aesNi);
      }));
    }
    Botan::secure_vector<uint8_t> buffer = composite;
    bare.push_back(secondsOf([&] { botanEncryptNLoop(seed, buffer, rounds); }));
  }
  const bool same = viaOpenPath == viaBotan;
  const double speedup = theirs / ours;
  const bool met = same && speedup >= 1.15;
  std::printf(
      "AES-KDF %llu rounds: open path %.1f ms, Botan engine loop %.1f ms; open path is %.2fx "
      "as fast, target >= 1.15x: %s%s\n  (AES-NI loop called directly %s ms, Botan's bare "
      "encrypt_n loop %.1f ms)\n",
      static_cast<unsigned long long>(rounds), ours * 1e3, theirs * 1e3, speedup,
      met ? "met" : "MISSED", same ? "" : " (keys differ!)",
      haveNi ? QByteArray::number(median(direct) * 1e3, 'f', 1).constData() : "n/a",
      median(bare) * 1e3);
  return met;
}

bool compareArgon2(int repetitions, int64_t memoryKiB, int64_t iterations, int64_t lanes) {
#ifdef KDF_BENCH_REFERENCE
  const kdbx::Argon2Arguments args = argon2Arguments(memoryKiB, iterations, lanes);
  kdbx::Argon2NativeBinding plugin;
  Botan::secure_vector<uint8_t> ours;
  std::vector<uint8_t> reference;
  bool same = true;
  auto runOurs = [&] { ours = plugin.argon2(args); };
  auto runReference = [&] {
    kessra::Argon2Input in;
    in.password = args.key.data();
    in.passwordLength = args.key.size();
    in.salt = reinterpret_cast<const uint8_t*>(args.salt.constData());
    in.saltLength = size_t(args.salt.size());
    in.memoryKiB = uint32_t(args.memory);
    in.iterations = uint32_t(args.iterations);
    in.parallelism = uint32_t(args.parallelism);
    in.hashLength = size_t(args.length);
    in.type = uint8_t(args.type);
    in.version = uint32_t(args.version);
    std::string error;
    if (kessra::argon2Hash(in, reference, error, kessra::Argon2Engine::reference) != 0) {
      std::fprintf(stderr, "reference Argon2 failed: %s\n", error.c_str());
      same = false;
    }
    same = same && ours.size() == reference.size() &&
           std::equal(ours.begin(), ours.end(), reference.begin());
  };
  // The reference run checks the output of the plugin run before it.
  auto [oursTime, referenceTime] = interleaved(repetitions, runOurs, [&] {
    const Botan::secure_vector<uint8_t> before = ours;
    runReference();
    same = same && before == ours;
  });
  const double ratio = oursTime / referenceTime;
  const bool met = same && ratio <= 0.4;
  std::printf(
      "Argon2d %lld MiB t=%lld p=%lld: plugin (%s) %.1f ms, reference library %.1f ms; "
      "%.2fx its time, target <= 0.4x: %s; output %s\n",
      static_cast<long long>(memoryKiB / 1024), static_cast<long long>(iterations),
      static_cast<long long>(lanes), kessra::engineName(kessra::automaticEngine()),
      oursTime * 1e3, referenceTime * 1e3, ratio, met ? "met" : "MISSED",
      same ? "identical" : "DIFFERS");
  return met;
#else
  (void)repetitions, (void)memoryKiB, (void)iterations, (void)lanes;
  std::printf("Argon2d: the reference library is not built in; no comparison\n");
  return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  bool comparisonsOnly = false;
  int repetitions = 7;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--comparisons_only") == 0) {
      comparisonsOnly = true;
    } else if (std::strncmp(argv[i], "--repetitions=", 14) == 0) {
      repetitions = std::max(1, std::atoi(argv[i] + 14));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!comparisonsOnly) {
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::printf("\nSide by side, medians of %d interleaved runs each:\n", repetitions);
  bool all = compareAesKdf(repetitions);
  all = compareArgon2(repetitions, 64 * 1024, 2, 2) && all;
  all = compareArgon2(repetitions, 256 * 1024, 3, 4) && all;
  std::printf("All targets %s\n", all ? "met" : "NOT met");
  return 0;
}
