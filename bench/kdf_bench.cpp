// Key derivation benchmarks. Run: build/bin/kdf_bench
//   AesKdf/<engine>      rounds per second of AES-KDF (two AES-256 blocks per round)
//   BotanEncryptNLoop    the reference: a plain Botan encrypt_n(buf, buf, 2) loop
//   Argon2d_64MiB_t2_p2  one Argon2d derivation through libkessra_plugin.so

#include <cstdint>

#include <benchmark/benchmark.h>
#include <botan/block_cipher.h>

#include "kdbx/crypto/argon2.h"
#include "kdbx/crypto/key_encrypter_kdf.h"
#include "kdbx/utils/byte_utils.h"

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
                                  kdbx::ByteUtils::randomSecureBytes(32), kRounds};
  for (auto _ : state) {
    auto key = kdbx::KeyEncrypterKdf::encryptAesSync(args, engine);
    benchmark::DoNotOptimize(key.data());
  }
  setRoundsCounter(state);
}
BENCHMARK_CAPTURE(AesKdf, automatic, kdbx::AesKdfEngine::automatic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AesKdf, aesNi, kdbx::AesKdfEngine::aesNi)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AesKdf, botan, kdbx::AesKdfEngine::botan)->Unit(benchmark::kMillisecond);

void BotanEncryptNLoop(benchmark::State& state) {
  const QByteArray seed = kdbx::ByteUtils::randomBytes(32);
  auto aes = Botan::BlockCipher::create_or_throw("AES-256");
  aes->set_key(reinterpret_cast<const uint8_t*>(seed.constData()), 32);
  Botan::secure_vector<uint8_t> buffer = kdbx::ByteUtils::randomSecureBytes(32);
  for (auto _ : state) {
    for (uint64_t i = 0; i < kRounds; ++i) aes->encrypt_n(buffer.data(), buffer.data(), 2);
    benchmark::DoNotOptimize(buffer.data());
  }
  setRoundsCounter(state);
}
BENCHMARK(BotanEncryptNLoop)->Unit(benchmark::kMillisecond);

void Argon2d_64MiB_t2_p2(benchmark::State& state) {
  kdbx::Argon2NativeBinding binding;
  kdbx::Argon2Arguments args;
  args.key = kdbx::ByteUtils::randomSecureBytes(32);
  args.salt = kdbx::ByteUtils::randomBytes(32);
  args.memory = 64 * 1024;
  args.iterations = 2;
  args.parallelism = 2;
  args.length = 32;
  args.type = 0;
  args.version = 0x13;
  for (auto _ : state) {
    auto hash = binding.argon2(args);
    benchmark::DoNotOptimize(hash.data());
  }
}
BENCHMARK(Argon2d_64MiB_t2_p2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
