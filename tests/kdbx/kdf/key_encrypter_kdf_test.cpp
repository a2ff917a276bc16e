// Key derivation: AES-KDF (both implementations), Argon2d through the runner,
// the dispatch on "$UUID" and the parameter checks.

#include <QTimer>

#include <botan/block_cipher.h>
#include <gtest/gtest.h>

#include "kdbx/crypto/kdf_type.h"
#include "kdbx/crypto/key_encrypter_kdf.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_utils.h"
#include "kdf_test_support.h"

using namespace kdbx;
using namespace kdftest;

namespace {

// counting(0x20, 32) gives the bytes 20 to 3f.
QByteArray counting(int from, int count) {
  QByteArray out;
  for (int i = 0; i < count; ++i) out.append(char(from + i));
  return out;
}

// Seed 00..1f, key 20..3f; computed with an independent AES implementation.
struct AesVector {
  // In bytes. It also selects the cipher: 32 makes the seed an AES-256 key, 16 an AES-128 key.
  int seedLength;
  uint64_t rounds;
  const char* hash;
};
constexpr AesVector kAesVectors[] = {
    {32, 0, "72dbb7336c76780023f83da4c355f2eeea85733b13d3477697917790c1229084"},
    {32, 1, "aec37a882b6113e1c172dd62bcba0cff15b5ff71bec097f5f06bba19154384d8"},
    {32, 10, "c304bdc224e448ef5e19632034365ad7637457d70f5fbaf492092763cc73d0cf"},
    {32, 1000, "c1d9f0042e1a5ad1ca3e8e4d8d4bf2e37dce11b6bc310bb2e00d3e9d78b0fe9f"},
    {16, 10, "5b3eeb8999eaae8b0a5d89530f12e2b71886d76894d919405a33fcf3392acb83"},
};

VarDictionary aesParameters(const QByteArray& seed, int64_t rounds) {
  VarDictionary d;
  KdfFields::uuid().write(d, KdfIds::aesKdf().toBytes());
  KdfFields::rounds().write(d, rounds);
  KdfFields::salt().write(d, seed);
  return d;
}

// Memory is given in bytes, as the dictionary stores it, while Argon2Arguments holds KiB: 1 << 20
// here becomes 1024 there. The salt is fixed, so equal arguments give equal keys and a known
// answer can be compared.
VarDictionary argon2Parameters(uint64_t memoryBytes, uint64_t iterations, uint32_t lanes) {
  VarDictionary d;
  KdfFields::uuid().write(d, KdfIds::argon2d().toBytes());
  KdfFields::salt().write(d, QByteArray(16, '\x02'));
  KdfFields::parallelism().write(d, lanes);
  KdfFields::memory().write(d, memoryBytes);
  KdfFields::iterations().write(d, iterations);
  KdfFields::version().write(d, 0x13);
  return d;
}

// The parentheses matter: they make 32 bytes of value 1, where braces would make a vector of the
// two bytes 32 and 1.
const Botan::secure_vector<uint8_t> kCompositeKey(32, 0x01);

}  // namespace

TEST(AesKdf, KnownAnswers) {
  const Botan::secure_vector<uint8_t> key = secure(counting(0x20, 32));
  for (const AesVector& v : kAesVectors) {
    const EncryptAesArgs args{counting(0, v.seedLength), key, v.rounds};
    // Each vector runs on the Botan engine by name and then on the default choice, so a wrong
    // result points to the engine that gave it.
    EXPECT_EQ(hex(KeyEncrypterKdf::encryptAesSync(args, AesKdfEngine::botan)), QByteArray(v.hash))
        << v.seedLength << "/" << v.rounds;
    EXPECT_EQ(hex(KeyEncrypterKdf::encryptAesSync(args)), QByteArray(v.hash))
        << v.seedLength << "/" << v.rounds;
    // The AES-NI engine refuses a 16-byte seed, as BadSeedOrKeyLengths checks, so the last vector
    // must not reach it.
    if (KeyEncrypterKdf::aesNiAvailable() && v.seedLength == 32) {
      EXPECT_EQ(hex(KeyEncrypterKdf::encryptAesSync(args, AesKdfEngine::aesNi)), QByteArray(v.hash))
          << v.rounds;
    }
  }
}

// Random input has no known answer, so the two engines are held against each other. The round
// counts run from 0 to 19 * 997 = 18943 and alternate between even and odd.
TEST(AesKdf, AesNiLoopMatchesBotanForRandomInput) {
  if (!KeyEncrypterKdf::aesNiAvailable()) GTEST_SKIP() << "no AES-NI on this processor";
  for (int i = 0; i < 20; ++i) {
    const EncryptAesArgs args{ByteUtils::randomBytes(32), ByteUtils::randomSecureBytes(32),
                              uint64_t(i * 997)};
    EXPECT_EQ(KeyEncrypterKdf::encryptAesSync(args, AesKdfEngine::aesNi),
              KeyEncrypterKdf::encryptAesSync(args, AesKdfEngine::botan));
  }
}

TEST(AesKdf, MatchesAPlainBotanEcbLoop) {
  const QByteArray seed = ByteUtils::randomBytes(32);
  Botan::secure_vector<uint8_t> buffer = ByteUtils::randomSecureBytes(32);
  // Built before the loop, which encrypts the buffer in place and leaves the transformed key there
  // instead of the input.
  const EncryptAesArgs args{seed, buffer, 5000};
  auto aes = Botan::BlockCipher::create_or_throw("AES-256");
  aes->set_key(reinterpret_cast<const uint8_t*>(seed.constData()), 32);
  // The 32-byte key is two AES blocks of 16 bytes, each encrypted on its own with no chaining. The
  // derived key is the SHA-256 of both blocks after the last round.
  for (int i = 0; i < 5000; ++i) aes->encrypt_n(buffer.data(), buffer.data(), 2);
  EXPECT_EQ(KeyEncrypterKdf::encryptAesSync(args), sha256(ByteUtils::view(buffer)));
}

TEST(AesKdf, BadSeedOrKeyLengths) {
  // A bad seed is reported as a corrupted file, a composite key of the wrong length as an argument
  // error; callers can tell the two apart by the exception type.
  EXPECT_THROW(KeyEncrypterKdf::encryptAesSync({QByteArray(31, 'x'), kCompositeKey, 1}),
               KdbxCorruptedFileException);
  EXPECT_THROW(KeyEncrypterKdf::encryptAesSync({QByteArray(32, 'x'), secure(QByteArray(31, 'k')), 1}),
               ArgumentError);
  if (KeyEncrypterKdf::aesNiAvailable()) {
    // A 16-byte seed is valid for Botan, so this error concerns the chosen engine and not the seed
    // itself.
    EXPECT_THROW(KeyEncrypterKdf::encryptAesSync({QByteArray(16, 'x'), kCompositeKey, 1},
                                                 AesKdfEngine::aesNi),
                 UnsupportedError);
  }
}

TEST(AesKdf, ZeroRoundsGiveTheHashOfTheKey) {
  // The AES path does without an Argon2 implementation, so null is enough here.
  KeyEncrypterKdf kdf(nullptr);
  const Botan::secure_vector<uint8_t> key = ByteUtils::randomSecureBytes(32);
  // With no rounds the seed is never used as a cipher key, which is why a random one can be given
  // and the result still predicted.
  EXPECT_EQ(await(kdf.encrypt(key, aesParameters(ByteUtils::randomBytes(32), 0))),
            sha256(ByteUtils::view(key)));
}

TEST(AesKdf, SameKeyForThe3xAnd4xPaths) {
  LogCaptureGuard logs;
  const QByteArray seed = ByteUtils::randomBytes(32);
  const Botan::secure_vector<uint8_t> key = ByteUtils::randomSecureBytes(32);
  KeyEncrypterKdf kdf(nullptr);
  // The 4.x path takes seed and rounds from the KDF dictionary, the 3.x path takes them directly
  // as arguments. Equal seed, key and rounds must give the same key either way.
  const auto v4 = await(kdf.encrypt(key, aesParameters(seed, 12345)));
  const auto v3 = await(KeyEncrypterKdf::encryptAesAsync({seed, key, 12345}));
  EXPECT_EQ(v3, v4);
  EXPECT_TRUE(logs.contains(QStringLiteral("key_encrypter_kdf"), zentrel::LogLevel::FINE,
                             QStringLiteral("Must be using aes")));
  EXPECT_TRUE(logs.contains(QStringLiteral("key_encrypter_kdf"), zentrel::LogLevel::FINEST,
                             QStringLiteral("Starting encryptAes for 12345")));
  // The prefix stops inside the duration, whose remaining digits differ from run to run.
  EXPECT_TRUE(logs.contains(QStringLiteral("key_encrypter_kdf"), zentrel::LogLevel::FINEST,
                             QStringLiteral("Done aes encrypt. 0:00:")));
  // The capture holds records of every level, so this also covers the finest ones: the composite
  // key must not show up in any of them as hex.
  EXPECT_FALSE(logs.mentions(QString::fromLatin1(hex(key))));
}

TEST(AesKdf, RoundsStoredAsUInt64AreAccepted) {
  const QByteArray seed = ByteUtils::randomBytes(32);
  VarDictionary d;
  KdfFields::uuid().write(d, KdfIds::aesKdf().toBytes());
  // Set by its raw name to force the unsigned type, since aesParameters passes the rounds as a
  // signed number. Both must lead to the same 77 rounds.
  d.set(ValueType::typeUInt64, QStringLiteral("R"), uint64_t(77));
  KdfFields::salt().write(d, seed);
  KeyEncrypterKdf kdf(nullptr);
  EXPECT_EQ(await(kdf.encrypt(kCompositeKey, d)),
            KeyEncrypterKdf::encryptAesSync({seed, kCompositeKey, 77}));
}

// The timer can fire only while this thread's event loop turns. A derivation that ran on this
// thread would hold the loop up and leave the ticks at zero.
TEST(AesKdf, TheEventLoopKeepsRunningDuringALongDerivation) {
  int ticks = 0;
  QTimer timer;
  timer.setInterval(1);
  QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
  timer.start();
  // Well over 50 ms at the fastest known AES-KDF speed.
  const auto key = await(KeyEncrypterKdf::encryptAesAsync(
      {ByteUtils::randomBytes(32), kCompositeKey, 6'000'000}));
  timer.stop();
  EXPECT_EQ(key.size(), 32u);
  // A 1 ms timer could tick dozens of times in 50 ms; asking for only three leaves room for coarse
  // timers and a busy machine.
  EXPECT_GE(ticks, 3);
}

TEST(KdfDispatch, Argon2dKnownAnswerThroughTheRunner) {
  LogCaptureGuard logs;
  KeyEncrypterKdf kdf(std::make_shared<Argon2Runner>());
  // That is 1 MiB of memory, two iterations and two lanes. The hash depends on all of them and on
  // the fixed salt and key, so changing any of these calls for a new expected value.
  EXPECT_EQ(hex(await(kdf.encrypt(kCompositeKey, argon2Parameters(1024 * 1024, 2, 2)))),
            QByteArray("805837b13367857214b1b8ede6e8664c0ec0c27d7536d945a8af013d8590256d"));
  EXPECT_TRUE(logs.contains(QStringLiteral("key_encrypter_kdf"), zentrel::LogLevel::FINE,
                             QStringLiteral("Must be using argon2")));
}

// Three cases are kept apart: no UUID and an unknown UUID both mean a corrupted file, while a
// known but unsupported one gives KdbxUnsupportedException with the UUID in base64 as its hint.
TEST(KdfDispatch, MissingOrUnknownUuid) {
  KeyEncrypterKdf kdf(std::make_shared<Argon2Runner>());
  VarDictionary none;
  KdfFields::salt().write(none, QByteArray(32, 's'));
  try {
    await(kdf.encrypt(kCompositeKey, none));
    // Reached only if nothing was thrown; without it a derivation that succeeds would pass
    // unnoticed.
    FAIL();
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_EQ(e.message, QStringLiteral("No Kdf UUID"));
  }
  VarDictionary argon2id = argon2Parameters(1024 * 1024, 2, 1);
  // Replaces the Argon2d UUID that argon2Parameters wrote; the other parameters stay valid, so
  // only the UUID can cause the error.
  KdfFields::uuid().write(argon2id, KdfIds::argon2id().toBytes());
  // Argon2id is valid but not supported here.
  try {
    await(kdf.encrypt(kCompositeKey, argon2id));
    FAIL();
  } catch (const KdbxUnsupportedException& e) {
    EXPECT_EQ(e.hint, QStringLiteral("Invalid KDF UUID nimLGVbbR3OyPfw+xvCh5g=="));
  }
  VarDictionary unknown = argon2Parameters(1024 * 1024, 2, 1);
  KdfFields::uuid().write(unknown, QByteArray(16, 'u'));
  EXPECT_THROW(await(kdf.encrypt(kCompositeKey, unknown)), KdbxCorruptedFileException);
  EXPECT_EQ(KeyEncrypterKdf::kdfTypeFor(aesParameters(QByteArray(32, 's'), 1)), KdfType::Aes);
  EXPECT_EQ(KeyEncrypterKdf::kdfUuidForType(KdfType::Argon2).uuid(),
            QStringLiteral("72Nt34wpREuR96mkA+MKDA=="));
}

TEST(KdfDispatch, MemoryIsPassedInKiB) {
  // Bytes are divided by 1024 and rounded down: 1048575 gives 1023, and 1048576 + 1000 = 1049576
  // still gives 1024.
  const std::pair<uint64_t, int64_t> cases[] = {
      {1048576, 1024}, {1048575, 1023}, {1048576 + 1000, 1024}, {64ull << 20, 65536}};
  for (const auto& [bytes, kib] : cases)
    EXPECT_EQ(KeyEncrypterKdf::argon2ArgumentsFor(kCompositeKey, argon2Parameters(bytes, 2, 1)).memory,
              kib)
        << bytes;
  const Argon2Arguments args =
      KeyEncrypterKdf::argon2ArgumentsFor(kCompositeKey, argon2Parameters(1 << 20, 3, 2));
  EXPECT_EQ(args.iterations, 3);
  EXPECT_EQ(args.parallelism, 2);
  // The dictionary holds no output length and no Argon2 type number, so this value and the next
  // come from the conversion itself. Type 0 is Argon2d in the Argon2 standard.
  EXPECT_EQ(args.length, 32);
  EXPECT_EQ(args.type, 0);
  EXPECT_EQ(args.version, 0x13);
  EXPECT_EQ(args.salt, QByteArray(16, '\x02'));
  EXPECT_EQ(args.key, kCompositeKey);
}

TEST(KdfDispatch, OutOfRangeParametersFailBeforeAnyDerivation) {
  auto counter = std::make_shared<CountingArgon2>(std::make_shared<Argon2Runner>());
  KeyEncrypterKdf kdf(counter);
  // Each row breaks one limit and keeps the other values usable. The first is 2^50 bytes, or 2^40
  // KiB; the third is 2^30 KiB, which fits 32 bits and so has to be caught by another check than
  // the first.
  const VarDictionary cases[] = {
      argon2Parameters(uint64_t(1) << 50, 2, 1),        // memory above 2^32 KiB
      argon2Parameters(uint64_t(1) << 63, 2, 1),        // memory with the top bit set
      argon2Parameters(uint64_t(1) << 40, 2, 1),        // 1 TiB: beyond physical memory
      argon2Parameters(1 << 20, uint64_t(1) << 32, 1),  // iterations above 32 bits
      argon2Parameters(1 << 20, uint64_t(-1), 1),       // iterations with the top bit set
      argon2Parameters(1 << 20, 2, 0),                  // no lanes
  };
  for (const VarDictionary& parameters : cases)
    EXPECT_THROW(await(kdf.encrypt(kCompositeKey, parameters)), KdbxUnsupportedException);
  // The exception alone would not show whether Argon2 had been started first; the counter does.
  EXPECT_EQ(counter->calls.load(), 0);
}

TEST(KdfDispatch, MissingOrMistypedParameters) {
  KeyEncrypterKdf kdf(std::make_shared<Argon2Runner>());
  for (const char* key : {"S", "M", "I", "P", "V"}) {
    const VarDictionary full = argon2Parameters(1 << 20, 2, 1);
    std::vector<VarDictionaryItem> items;
    // Copies all items but one. The UUID is not among the keys dropped, so the dispatch still
    // picks Argon2 and the error must name the missing parameter.
    for (const auto& item : full.items())
      if (item.key != QLatin1String(key)) items.push_back(item);
    try {
      await(kdf.encrypt(kCompositeKey, VarDictionary(items)));
      FAIL() << key;
    } catch (const KdbxCorruptedFileException& e) {
      EXPECT_EQ(e.message, QStringLiteral("Missing KDF parameter ") + QLatin1String(key));
    }
  }
  VarDictionary noRounds;
  KdfFields::uuid().write(noRounds, KdfIds::aesKdf().toBytes());
  KdfFields::salt().write(noRounds, QByteArray(32, 's'));
  // Missing rounds are an error too, not replaced by a default count.
  EXPECT_THROW(await(kdf.encrypt(kCompositeKey, noRounds)), KdbxCorruptedFileException);

  VarDictionary textSalt = argon2Parameters(1 << 20, 2, 1);
  // Overwrites the byte-array salt with a string under the same key. The parameter is then present
  // but unusable, and the message must say so instead of calling it missing.
  textSalt.set(ValueType::typeString, QStringLiteral("S"), QStringLiteral("salt"));
  try {
    await(kdf.encrypt(kCompositeKey, textSalt));
    ADD_FAILURE() << "derived";
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_EQ(e.message, QStringLiteral("The key derivation parameter S has the wrong type."));
  }
}
