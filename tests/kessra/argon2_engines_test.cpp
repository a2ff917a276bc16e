// Our Argon2 implementation against the published test vectors and against the
// reference library, on every engine this processor runs.

#include <dlfcn.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <botan/hash.h>
#include <gtest/gtest.h>

#include "kessra_argon2.h"
#include "kessra_blake2b.h"
#include "kessra_core.h"
#include "test_paths.h"

namespace {

using kessra::Argon2Engine;

std::string hex(const uint8_t* data, size_t length) {
  return QByteArray(reinterpret_cast<const char*>(data), qsizetype(length)).toHex().toStdString();
}
std::string hex(const std::vector<uint8_t>& bytes) { return hex(bytes.data(), bytes.size()); }

std::vector<Argon2Engine> simdEngines() {
  std::vector<Argon2Engine> engines;
  for (Argon2Engine e : {Argon2Engine::sse2, Argon2Engine::avx2})
    if (kessra::engineAvailable(e)) engines.push_back(e);
  return engines;
}

// One set of inputs, with owned buffers.
struct Params {
  std::vector<uint8_t> password, salt, secret, ad;
  bool nullPassword = false;
  uint32_t memoryKiB = 32, iterations = 1, parallelism = 1, version = 0x13;
  size_t hashLength = 32;
  uint8_t type = 0;

  kessra::Argon2Input input() const {
    kessra::Argon2Input in;
    in.password = nullPassword ? nullptr : password.data();
    in.passwordLength = password.size();
    in.salt = salt.data();
    in.saltLength = salt.size();
    in.secret = secret.empty() ? nullptr : secret.data();
    in.secretLength = secret.size();
    in.associatedData = ad.empty() ? nullptr : ad.data();
    in.associatedDataLength = ad.size();
    in.memoryKiB = memoryKiB;
    in.iterations = iterations;
    in.parallelism = parallelism;
    in.hashLength = hashLength;
    in.type = type;
    in.version = version;
    return in;
  }
  std::string describe() const {
    return "type " + std::to_string(type) + " v" + std::to_string(version) + " m=" +
           std::to_string(memoryKiB) + " t=" + std::to_string(iterations) +
           " p=" + std::to_string(parallelism) + " len=" + std::to_string(hashLength) +
           " pwd=" + std::to_string(password.size()) + " salt=" + std::to_string(salt.size()) +
           " secret=" + std::to_string(secret.size()) + " ad=" + std::to_string(ad.size());
  }
};

struct Outcome {
  int rc = 0;
  std::string hash;
  std::string error;
};

Outcome run(const Params& p, Argon2Engine engine) {
  Outcome o;
  std::vector<uint8_t> out;
  o.rc = kessra::argon2Hash(p.input(), out, o.error, engine);
  o.hash = hex(out);
  return o;
}

}  // namespace

// RFC 9106, section 5: the three variants with secret and associated data.
TEST(KessraEngines, Rfc9106Vectors) {
  const struct {
    uint8_t type;
    const char* tag;
  } vectors[] = {
      {0, "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"},
      {1, "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8"},
      {2, "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"},
  };
  Params p;
  p.password.assign(32, 0x01);
  p.salt.assign(16, 0x02);
  p.secret.assign(8, 0x03);
  p.ad.assign(12, 0x04);
  p.memoryKiB = 32;
  p.iterations = 3;
  p.parallelism = 4;
  std::vector<Argon2Engine> engines = simdEngines();
  engines.push_back(Argon2Engine::reference);
  engines.push_back(Argon2Engine::automatic);
  for (const auto& v : vectors) {
    p.type = v.type;
    for (Argon2Engine e : engines) {
      const Outcome o = run(p, e);
      ASSERT_EQ(o.rc, 0) << o.error;
      EXPECT_EQ(o.hash, v.tag) << "type " << int(v.type) << " on " << kessra::engineName(e);
    }
  }
}

// Random inputs: every engine gives the reference library's hash. The table
// covers both versions, all variants, memory not a multiple of 4 lanes,
// segments longer than one block of addresses, hash lengths on both sides of
// one BLAKE2b digest, and empty or absent optional inputs.
TEST(KessraEngines, RandomParametersMatchReference) {
  const std::vector<Argon2Engine> engines = simdEngines();
  ASSERT_FALSE(engines.empty()) << "this processor has no SSE2";
  std::mt19937 rng(20240611);
  auto pick = [&rng](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  auto bytes = [&rng, &pick](uint32_t lo, uint32_t hi) {
    std::vector<uint8_t> b(pick(lo, hi));
    for (auto& x : b) x = uint8_t(rng());
    return b;
  };
  const size_t lengths[] = {4, 31, 32, 63, 64, 65, 96, 127, 128, 129, 200, 1024};
  for (int n = 0; n < 48; ++n) {
    Params p;
    p.type = uint8_t(n % 3);
    p.version = (n / 3) % 2 == 0 ? 0x13 : 0x10;
    p.parallelism = pick(1, 9);
    p.iterations = pick(1, 4);
    // Mostly small, sometimes with segments of more than 128 blocks.
    p.memoryKiB = n % 8 == 7 ? pick(2048, 6000) : 8 * p.parallelism + pick(0, 600);
    p.hashLength = lengths[n % std::size(lengths)];
    p.password = bytes(0, 100);
    p.nullPassword = p.password.empty() && n % 2 == 0;
    p.salt = bytes(8, 80);
    if (n % 4 != 0) p.secret = bytes(0, 40);
    if (n % 5 != 0) p.ad = bytes(0, 40);

    const Outcome want = run(p, Argon2Engine::reference);
    ASSERT_EQ(want.rc, 0) << want.error << " " << p.describe();
    for (Argon2Engine e : engines) {
      const Outcome got = run(p, e);
      ASSERT_EQ(got.rc, 0) << got.error << " " << p.describe();
      EXPECT_EQ(got.hash, want.hash) << kessra::engineName(e) << " " << p.describe();
    }
  }
}

// The split of lanes over threads never changes the result: one thread for
// all lanes, fewer threads than lanes, and one thread per lane.
TEST(KessraEngines, ThreadCountDoesNotChangeTheHash) {
  Params p;
  p.password.assign(32, 0x5a);
  p.salt.assign(32, 0xa5);
  p.memoryKiB = 1536;
  p.iterations = 2;
  p.parallelism = 6;
  for (uint8_t type : {0, 1, 2}) {
    p.type = type;
    const Outcome want = run(p, Argon2Engine::reference);
    ASSERT_EQ(want.rc, 0);
    for (Argon2Engine e : simdEngines()) {
      for (unsigned threads : {1u, 4u, 6u, 16u}) {
        std::vector<uint8_t> out(p.hashLength);
        ASSERT_EQ(kessra::argon2Core(p.input(), out.data(),
                                     e == Argon2Engine::avx2 ? kessra::fillBlockAvx2
                                                             : kessra::fillBlockSse2,
                                     threads),
                  0);
        EXPECT_EQ(hex(out), want.hash)
            << kessra::engineName(e) << " type " << int(type) << " threads " << threads;
      }
    }
  }
}

// Bad inputs fail on every engine with the reference library's error, and an
// unusual version number is hashed as the reference library hashes it.
TEST(KessraEngines, ErrorsMatchReference) {
  Params base;
  base.password.assign(16, 0x11);
  base.salt.assign(16, 0x22);
  base.memoryKiB = 64;
  base.iterations = 2;
  base.parallelism = 2;
  const struct {
    const char* name;
    void (*change)(Params&);
  } cases[] = {
      {"salt too short", [](Params& p) { p.salt.resize(7); }},
      {"memory below 8 KiB", [](Params& p) { p.memoryKiB = 7, p.parallelism = 1; }},
      {"memory below 8 KiB per lane", [](Params& p) { p.memoryKiB = 15; }},
      {"no iterations", [](Params& p) { p.iterations = 0; }},
      {"no lanes", [](Params& p) { p.parallelism = 0; }},
      {"too many lanes", [](Params& p) { p.parallelism = 0x1000000, p.memoryKiB = 0xFFFFFFFF; }},
      {"lane product wraps", [](Params& p) { p.parallelism = 0x20000000; }},
      {"unknown type", [](Params& p) { p.type = 3; }},
      {"hash too short", [](Params& p) { p.hashLength = 3; }},
      {"password pointer missing", [](Params& p) { p.nullPassword = true; }},
      {"version 0x11", [](Params& p) { p.version = 0x11; }},
      {"version 0", [](Params& p) { p.version = 0; }},
  };
  for (const auto& c : cases) {
    Params p = base;
    c.change(p);
    const Outcome want = run(p, Argon2Engine::reference);
    for (Argon2Engine e : simdEngines()) {
      const Outcome got = run(p, e);
      EXPECT_EQ(got.rc, want.rc) << c.name << " on " << kessra::engineName(e);
      EXPECT_EQ(got.error, want.error) << c.name;
      EXPECT_EQ(got.hash, want.hash) << c.name;
    }
  }
}

// BLAKE2b against Botan's, for inputs around the 128-byte block boundary and
// every digest length.
TEST(KessraBlake2b, MatchesBotan) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
  for (size_t digest : {1, 16, 32, 48, 63, 64}) {
    auto botan = Botan::HashFunction::create_or_throw("BLAKE2b(" + std::to_string(digest * 8) + ")");
    for (size_t length : {0, 1, 64, 127, 128, 129, 255, 256, 257, 300}) {
      botan->update(data.data(), length);
      const auto want = botan->final();
      kessra::Blake2b ours(digest);
      // Split in two, so that buffering across calls is covered.
      ours.update(data.data(), length / 3);
      ours.update(data.data() + length / 3, length - length / 3);
      std::vector<uint8_t> got(digest);
      ours.final(got.data());
      EXPECT_EQ(hex(got), hex(want.data(), want.size())) << digest << " bytes of " << length;
    }
  }
}

// The plugin must load and run on processors without AVX2: 256-bit registers
// may appear only in the AVX2 compression function, which runs after a CPU
// check.
TEST(KessraPlugin, OnlyTheAvx2FunctionUsesAvx2) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "x86-64 only";
#else
  QProcess objdump;
  objdump.start(QStringLiteral("objdump"),
                {QStringLiteral("-d"), QStringLiteral("--no-show-raw-insn"), QStringLiteral("-C"),
                 zentrel::test::binDir() + QStringLiteral("/libkessra_plugin.so")});
  ASSERT_TRUE(objdump.waitForFinished(60000));
  ASSERT_EQ(objdump.exitCode(), 0);
  QString function;
  QStringList users;
  for (const QByteArray& line : objdump.readAllStandardOutput().split('\n')) {
    if (line.endsWith(">:")) {
      function = QString::fromUtf8(line.mid(line.indexOf('<') + 1).chopped(2));
    } else if (line.contains("%ymm") && !users.contains(function)) {
      users << function;
    }
  }
  EXPECT_EQ(users, QStringList{QStringLiteral(
                       "kessra::fillBlockAvx2(kessra::Block const*, kessra::Block const*, "
                       "kessra::Block*, bool)")});
#endif
}
