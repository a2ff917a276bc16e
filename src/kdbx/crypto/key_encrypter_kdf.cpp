/*
 * Turns a composite key into the transformed key by the derivation that a file's KDF parameters
 * name. encrypt picks the type from the identifier, then the Argon2 or AES path reads its own
 * parameters, refuses values beyond the limits before the costly work starts, and awaits the
 * result. AES runs on a worker thread, through an AES-NI loop when the processor and the sizes
 * allow it and through Botan otherwise, and ends in a SHA-256. Argon2 is delegated to the
 * implementation given to the constructor. Both paths carry a cancel flag that ends them with
 * OperationCancelledException.
 */
#include "kdbx/crypto/key_encrypter_kdf.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>


#include <botan/block_cipher.h>
#include <botan/mem_ops.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set only for x86 builds, so other targets never compile the intrinsics. Whether the processor
// really has the instructions is decided at run time by aesNiAvailable.
#define KDBX_AES_NI 1
#endif

#include "base/logging.h"
#include "base/off_thread.h"
#include "kdbx/crypto/digest.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

namespace {

const zentrel::Logger& log() {
  static const zentrel::Logger logger("key_encrypter_kdf");
  return logger;
}

// "H:MM:SS.ffffff"
QString formatElapsed(std::chrono::nanoseconds elapsed) {
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  const int64_t seconds = micros / 1000000;
  // Hours are not padded: 3725000042 microseconds are 3725 seconds and 42 microseconds, giving
  // "1:02:05.000042".
  return QStringLiteral("%1:%2:%3.%4")
      .arg(seconds / 3600)
      .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'))
      .arg(micros % 1000000, 6, 10, QLatin1Char('0'));
}

#ifdef KDBX_AES_NI

// AES-256 key expansion and a two-lane encryption loop with AES-NI. Both
// 16-byte halves of the key are independent chains, so interleaving them keeps
// the AES unit busy while each chain waits for its previous round.

__attribute__((target("aes,sse2"))) inline __m128i expandLow(__m128i key, __m128i assist) {
  // Lane 3 of the assist value holds the rotated, substituted last word with the round constant,
  // and 0xff copies it to all four lanes. The three shift-and-XOR steps turn the words w0..w3 into
  // w0, w0^w1, w0^w1^w2 and w0^w1^w2^w3, the chaining that the key schedule defines word by word.
  assist = _mm_shuffle_epi32(assist, 0xff);
  __m128i t = _mm_slli_si128(key, 4);
  key = _mm_xor_si128(key, t);
  t = _mm_slli_si128(t, 4);
  key = _mm_xor_si128(key, t);
  t = _mm_slli_si128(t, 4);
  key = _mm_xor_si128(key, t);
  return _mm_xor_si128(key, assist);
}

__attribute__((target("aes,sse2"))) inline __m128i expandHigh(__m128i low, __m128i high) {
  // The second half of each AES-256 step substitutes the last word without rotation or round
  // constant. That value sits in lane 2, hence 0xaa here instead of 0xff.
  const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(low, 0x00), 0xaa);
  __m128i t = _mm_slli_si128(high, 4);
  high = _mm_xor_si128(high, t);
  t = _mm_slli_si128(t, 4);
  high = _mm_xor_si128(high, t);
  t = _mm_slli_si128(t, 4);
  high = _mm_xor_si128(high, t);
  return _mm_xor_si128(high, assist);
}

// Makes two round keys from the two before them; for i = 2, k2 comes from k0 and k1, then k3 from
// k1 and the new k2, so the order of the two lines matters. It is a macro because the round
// constant has to be a compile-time immediate.
#define KDBX_EXPAND_PAIR(i, rcon)                                           \
  k[i] = expandLow(k[i - 2], _mm_aeskeygenassist_si128(k[i - 1], rcon)); \
  k[i + 1] = expandHigh(k[i], k[i - 1]);

// Reads exactly 32 seed bytes, at any alignment, and fills all 15 round keys: one for the initial
// XOR and one for each of the 14 rounds.
__attribute__((target("aes,sse2"))) void expandKey256(const uint8_t* seed, __m128i k[15]) {
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed));
  k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed + 16));
  // The constant doubles with each step. Six pairs fill k2 to k13, and the last step makes k14
  // alone because the schedule ends there.
  KDBX_EXPAND_PAIR(2, 0x01)
  KDBX_EXPAND_PAIR(4, 0x02)
  KDBX_EXPAND_PAIR(6, 0x04)
  KDBX_EXPAND_PAIR(8, 0x08)
  KDBX_EXPAND_PAIR(10, 0x10)
  KDBX_EXPAND_PAIR(12, 0x20)
  k[14] = expandLow(k[12], _mm_aeskeygenassist_si128(k[13], 0x40));
}

#undef KDBX_EXPAND_PAIR

// Encrypts the two 16-byte halves of block32 in place, `rounds` times each. Both seed and block32
// must be 32 bytes long, and the caller must have checked that the processor supports AES-NI.
__attribute__((target("aes,sse2"))) void aesNiRounds(const uint8_t* seed, uint8_t* block32,
                                                     uint64_t rounds) {
  __m128i k[15];
  expandKey256(seed, k);
  // The chains carry each block XOR the first round key. The last round of one
  // encryption adds k14 ^ k0 and so also does the first step of the next, which
  // takes one dependent instruction out of every round.
  const __m128i k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6],
                k7 = k[7], k8 = k[8], k9 = k[9], k10 = k[10], k11 = k[11], k12 = k[12],
                k13 = k[13], kLast = _mm_xor_si128(k[14], k[0]);
  __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block32)), k0);
  __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block32 + 16)), k0);
  // One pass is one full AES-256 encryption of both halves: 13 middle rounds and a final one. The
  // result carries k0 again, which is the form the next pass expects.
  for (uint64_t i = 0; i < rounds; ++i) {
    a = _mm_aesenc_si128(a, k1);
    b = _mm_aesenc_si128(b, k1);
    a = _mm_aesenc_si128(a, k2);
    b = _mm_aesenc_si128(b, k2);
    a = _mm_aesenc_si128(a, k3);
    b = _mm_aesenc_si128(b, k3);
    a = _mm_aesenc_si128(a, k4);
    b = _mm_aesenc_si128(b, k4);
    a = _mm_aesenc_si128(a, k5);
    b = _mm_aesenc_si128(b, k5);
    a = _mm_aesenc_si128(a, k6);
    b = _mm_aesenc_si128(b, k6);
    a = _mm_aesenc_si128(a, k7);
    b = _mm_aesenc_si128(b, k7);
    a = _mm_aesenc_si128(a, k8);
    b = _mm_aesenc_si128(b, k8);
    a = _mm_aesenc_si128(a, k9);
    b = _mm_aesenc_si128(b, k9);
    a = _mm_aesenc_si128(a, k10);
    b = _mm_aesenc_si128(b, k10);
    a = _mm_aesenc_si128(a, k11);
    b = _mm_aesenc_si128(b, k11);
    a = _mm_aesenc_si128(a, k12);
    b = _mm_aesenc_si128(b, k12);
    a = _mm_aesenc_si128(a, k13);
    b = _mm_aesenc_si128(b, k13);
    a = _mm_aesenclast_si128(a, kLast);
    b = _mm_aesenclast_si128(b, kLast);
  }
  // Removing k0 gives the plain ciphertext, so a later call can continue from the buffer. With
  // zero rounds the two XORs cancel and the block is unchanged.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block32), _mm_xor_si128(a, k0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block32 + 16), _mm_xor_si128(b, k0));
  // The round keys reveal the seed, and a scrubbing call is used because the compiler could drop
  // an ordinary memset of a dying array.
  Botan::secure_scrub_memory(k, sizeof(k));
}

#endif  // KDBX_AES_NI

// Runs `rounds` in pieces of kAesCancelCheckRounds, looking at the flag
// between them.
template <typename Run>
void roundsInPieces(uint64_t rounds, const zentrel::CancelFlag& cancel, Run&& run) {
  // Without a flag nothing can interrupt the work, so it runs as a single piece.
  if (!cancel) {
    run(rounds);
    return;
  }
  while (rounds > 0) {
    if (zentrel::isSet(cancel)) throw zentrel::OperationCancelledException();
    // The last piece takes the remainder: for two full pieces and 5 rounds more, run is called
    // three times, the last time with 5.
    const uint64_t piece = std::min(rounds, kAesCancelCheckRounds);
    run(piece);
    rounds -= piece;
  }
  // Catches a flag set during the last piece, and also one already set when there were no rounds
  // to run.
  if (zentrel::isSet(cancel)) throw zentrel::OperationCancelledException();
}

void botanRounds(const QByteArray& seed, Botan::secure_vector<uint8_t>& buffer, uint64_t rounds,
                 const zentrel::CancelFlag& cancel) {
  // Any length other than 16 or 24 selects AES-256, so this relies on encryptAesSync having
  // refused everything but 16, 24 and 32.
  const char* name = seed.size() == 16 ? "AES-128" : seed.size() == 24 ? "AES-192" : "AES-256";
  auto aes = Botan::BlockCipher::create_or_throw(name);
  aes->set_key(reinterpret_cast<const uint8_t*>(seed.constData()), size_t(seed.size()));
  const size_t blocks = buffer.size() / 16;
  uint8_t* data = buffer.data();
  roundsInPieces(rounds, cancel, [&](uint64_t piece) {
    // Each block is encrypted on its own, without chaining, and its output is the input of the
    // next round. A 32-byte buffer makes two blocks per call.
    for (uint64_t i = 0; i < piece; ++i) aes->encrypt_n(data, data, blocks);
  });
}

// The value of a parameter, or none; a value of another type than the
// parameter's is a damaged file (KdbxCorruptedFileException).
template <typename T>
std::optional<T> readParameter(const KdfField<T>& field, const VarDictionary& parameters) {
  try {
    return field.read(parameters);
  } catch (const TypeError&) {
    throw KdbxCorruptedFileException(QStringLiteral("The key derivation parameter ") + field.key() +
                                     QStringLiteral(" has the wrong type."));
  }
}

// The value of a parameter; KdbxCorruptedFileException when it is absent.
template <typename T>
T requireParameter(const KdfField<T>& field, const VarDictionary& parameters) {
  std::optional<T> value = readParameter(field, parameters);
  if (!value) {
    throw KdbxCorruptedFileException(QStringLiteral("Missing KDF parameter ") + field.key());
  }
  return *std::move(value);
}

}  // namespace

// --- KdfFields --------------------------------------------------------------

const KdfField<QByteArray>& KdfFields::uuid() {
  static const KdfField<QByteArray> f(QStringLiteral("$UUID"), ValueType::typeBytes);
  return f;
}
const KdfField<QByteArray>& KdfFields::salt() {
  static const KdfField<QByteArray> f(QStringLiteral("S"), ValueType::typeBytes);
  return f;
}
const KdfField<uint32_t>& KdfFields::parallelism() {
  static const KdfField<uint32_t> f(QStringLiteral("P"), ValueType::typeUInt32);
  return f;
}
const KdfField<uint64_t>& KdfFields::memory() {
  // The file states this in bytes; argon2ArgumentsFor converts it to KiB.
  static const KdfField<uint64_t> f(QStringLiteral("M"), ValueType::typeUInt64);
  return f;
}
const KdfField<uint64_t>& KdfFields::iterations() {
  static const KdfField<uint64_t> f(QStringLiteral("I"), ValueType::typeUInt64);
  return f;
}
const KdfField<uint32_t>& KdfFields::version() {
  static const KdfField<uint32_t> f(QStringLiteral("V"), ValueType::typeUInt32);
  return f;
}
const KdfField<int64_t>& KdfFields::rounds() {
  // Stored as a signed number but used as unsigned, so -1 would become 18446744073709551615 and
  // then has to pass checkAesRounds.
  static const KdfField<int64_t> f(QStringLiteral("R"), ValueType::typeInt64);
  return f;
}

// --- KeyEncrypterKdf --------------------------------------------------------

KeyEncrypterKdf::KeyEncrypterKdf(std::shared_ptr<Argon2> argon2) : _argon2(std::move(argon2)) {}

bool KeyEncrypterKdf::aesNiAvailable() {
#ifdef KDBX_AES_NI
  static const bool available = [] {
    // Needed in case this runs during static initialization, before the compiler's runtime has
    // gathered the processor data; repeating it does no harm.
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  }();
  return available;
#else
  return false;
#endif
}

Botan::secure_vector<uint8_t> KeyEncrypterKdf::encryptAesSync(const EncryptAesArgs& args,
                                                              AesKdfEngine engine) {
  const qsizetype seedLength = args.seed.size();
  if (seedLength != 16 && seedLength != 24 && seedLength != 32)
    throw KdbxCorruptedFileException(
        QStringLiteral("Invalid AES-KDF seed length %1").arg(seedLength));
  // AES works on whole 16-byte blocks, and botanRounds would leave a trailing partial block
  // untransformed.
  if (args.key.size() % 16 != 0)
    throw ArgumentError(QStringLiteral("AES-KDF key length must be a multiple of 16"));

  // The rounds overwrite their input, so they work on a copy and the caller's key stays as it was.
  Botan::secure_vector<uint8_t> buffer = args.key;
  // aesNiRounds handles only a 32-byte seed and exactly two blocks; other sizes need Botan.
  const bool niFits = seedLength == 32 && buffer.size() == 32;
  bool useNi = false;
  switch (engine) {
    case AesKdfEngine::automatic:
      // The automatic choice falls back to Botan silently, whereas an explicit request for AES-NI
      // throws when it cannot be met.
      useNi = niFits && aesNiAvailable();
      break;
    case AesKdfEngine::aesNi:
      if (!niFits || !aesNiAvailable())
        throw UnsupportedError(QStringLiteral("AES-NI is not available for this job"));
      useNi = true;
      break;
    case AesKdfEngine::botan:
      break;
  }
#ifdef KDBX_AES_NI
  if (useNi) {
    // Each piece carries the blocks in the buffer: the same result as one run.
    roundsInPieces(args.rounds, args.cancel, [&](uint64_t piece) {
      aesNiRounds(reinterpret_cast<const uint8_t*>(args.seed.constData()), buffer.data(), piece);
    });
  } else {
    botanRounds(args.seed, buffer, args.rounds, args.cancel);
  }
#else
  Q_UNUSED(useNi);
  botanRounds(args.seed, buffer, args.rounds, args.cancel);
#endif
  // The closing hash makes the result 32 bytes, whatever the length of the key.
  return sha256(ByteUtils::view(buffer));
}

QCoro::Task<Botan::secure_vector<uint8_t>> KeyEncrypterKdf::encryptAesAsync(EncryptAesArgs args) {
  const auto start = std::chrono::steady_clock::now();
  log().finest(QStringLiteral("Starting encryptAes for %1 rounds (seed: %2 bytes, key: %3 bytes)")
                   .arg(args.rounds)
                   .arg(args.seed.size())
                   .arg(args.key.size()));
  // Copied before args is moved into the job; taken afterwards, the flag could already be empty.
  zentrel::CancelFlag cancel = args.cancel;
  // The job owns its arguments, so the worker thread holds no reference into this coroutine's
  // frame.
  auto job = [args = std::move(args)]() { return encryptAesSync(args); };
  QCoro::Task<Botan::secure_vector<uint8_t>> running = zentrel::runOnWorker(std::move(job), std::move(cancel));
  Botan::secure_vector<uint8_t> value = co_await std::move(running);
  log().finest(QStringLiteral("Done aes encrypt. ") +
               formatElapsed(std::chrono::steady_clock::now() - start));
  co_return value;
}

QCoro::Task<Botan::secure_vector<uint8_t>> KeyEncrypterKdf::encrypt(
    Botan::secure_vector<uint8_t> key, VarDictionary parameters, zentrel::CancelFlag cancel) const {
  // The type must be read before parameters is moved into the chosen task below.
  const KdfType type = kdfTypeFor(parameters);
  log().fine(type == KdfType::Argon2 ? QStringLiteral("Must be using argon2")
                                     : QStringLiteral("Must be using aes"));
  QCoro::Task<Botan::secure_vector<uint8_t>> task =
      type == KdfType::Argon2 ? encryptArgon2(std::move(key), std::move(parameters), std::move(cancel))
                              : encryptAes(std::move(key), std::move(parameters), std::move(cancel));
  Botan::secure_vector<uint8_t> result = co_await std::move(task);
  co_return result;
}

QCoro::Task<Botan::secure_vector<uint8_t>> KeyEncrypterKdf::encryptAes(
    Botan::secure_vector<uint8_t> key, VarDictionary parameters, zentrel::CancelFlag cancel) const {
  EncryptAesArgs args;
  args.cancel = std::move(cancel);
  args.seed = requireParameter(KdfFields::salt(), parameters);
  // Read as unsigned, as other KeePass-format programs do.
  args.rounds = static_cast<uint64_t>(requireParameter(KdfFields::rounds(), parameters));
  // Refused here, before a worker is started for a count that would take far too long.
  checkAesRounds(args.rounds);
  args.key = std::move(key);
  QCoro::Task<Botan::secure_vector<uint8_t>> task = encryptAesAsync(std::move(args));
  Botan::secure_vector<uint8_t> result = co_await std::move(task);
  co_return result;
}

Argon2Arguments KeyEncrypterKdf::argon2ArgumentsFor(const Botan::secure_vector<uint8_t>& key,
                                                    const VarDictionary& parameters) {
  constexpr uint64_t kMaxSigned = uint64_t(std::numeric_limits<int64_t>::max());
  Argon2Arguments args;
  args.salt = requireParameter(KdfFields::salt(), parameters);
  // Bytes become whole KiB, rounding down: 67108864 gives 65536, and 1500 gives 1. The quotient is
  // below 2^54, so the signed cast cannot overflow.
  args.memory = static_cast<int64_t>(requireParameter(KdfFields::memory(), parameters) / 1024u);
  const uint64_t iterations = requireParameter(KdfFields::iterations(), parameters);
  // The file's count is unsigned 64-bit, so it is capped to fit the signed field. The work check
  // below still gets the uncapped number.
  args.iterations = static_cast<int64_t>(std::min(iterations, kMaxSigned));
  checkArgon2Work(static_cast<uint64_t>(args.memory), iterations);
  args.parallelism = static_cast<int64_t>(requireParameter(KdfFields::parallelism(), parameters));
  args.version = static_cast<int64_t>(requireParameter(KdfFields::version(), parameters));
  args.key = key;
  args.length = 32;
  args.type = 0;
  checkArgon2Arguments(args);
  return args;
}

QCoro::Task<Botan::secure_vector<uint8_t>> KeyEncrypterKdf::encryptArgon2(
    Botan::secure_vector<uint8_t> key, VarDictionary parameters, zentrel::CancelFlag cancel) const {
  Argon2Arguments args = argon2ArgumentsFor(key, parameters);
  // Copied rather than moved, because the flag is tested again after the wait.
  args.cancel = cancel;
  // This local reference keeps the implementation alive across the suspension, even if this object
  // is destroyed meanwhile.
  std::shared_ptr<Argon2> argon2 = _argon2;
  if (!argon2) throw StateError(QStringLiteral("No Argon2 implementation"));
  QCoro::Task<Botan::secure_vector<uint8_t>> task = argon2->argon2Async(std::move(args));
  Botan::secure_vector<uint8_t> hash = co_await std::move(task);
  // An implementation that cannot stop early still has its result dropped.
  if (zentrel::isSet(cancel)) throw zentrel::OperationCancelledException();
  co_return hash;
}

namespace {

[[noreturn]] void kdfOutOfRange() {
  throw KdbxUnsupportedException(QStringLiteral("Key derivation parameters are out of range"));
}

}  // namespace

void KeyEncrypterKdf::checkAesRounds(uint64_t rounds) {
  if (rounds > maxAesRounds) kdfOutOfRange();
}

void KeyEncrypterKdf::checkArgon2Work(uint64_t memoryKiB, uint64_t iterations) {
  // sysconf returns -1 when a value is unknown, and the memory test is then skipped instead of
  // computing with it.
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    // At most half of the physical memory is allowed: 4194304 pages of 4096 bytes are 16777216
    // KiB, so the limit is 8388608 KiB.
    const uint64_t halfKiB = uint64_t(pages) * uint64_t(pageSize) / 1024u / 2u;
    if (memoryKiB > halfKiB) kdfOutOfRange();
  }
  struct rlimit limit {};
  // An address-space limit on the process can be tighter than the installed memory, so half of it
  // is a second bound.
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      memoryKiB > uint64_t(limit.rlim_cur) / 1024u / 2u) {
    kdfOutOfRange();
  }
  // Dividing the limit avoids the overflow that memory times iterations could cause. With a limit
  // of 100 and 3 iterations, 33 KiB passes and 34 is refused. Zero iterations skip the division.
  if (iterations != 0 && memoryKiB > maxArgon2WorkKiB / iterations) kdfOutOfRange();
}

KdfType KeyEncrypterKdf::kdfTypeFor(const VarDictionary& parameters) {
  const auto uuid = readParameter(KdfFields::uuid(), parameters);
  if (!uuid) throw KdbxCorruptedFileException("No Kdf UUID");
  // KdbxUuid is built from Base64 text, and the same text names the identifier in the messages
  // below.
  const QString base64 = ByteUtils::encodeBase64(*uuid);
  const auto type = kdfTypeForUuid(KdbxUuid(base64));
  if (!type) {
    // Argon2id is a valid key derivation that this library lacks: the file is
    // not damaged, only unsupported.
    if (KdbxUuid(base64) == KdfIds::argon2id()) {
      throw KdbxUnsupportedException(QStringLiteral("Invalid KDF UUID ") + base64);
    }
    throw KdbxCorruptedFileException(QStringLiteral("Invalid KDF UUID ") + base64);
  }
  return *type;
}

// The kdbx:: prefix is essential: without it the name would find this member first and call itself
// forever.
const KdbxUuid& KeyEncrypterKdf::kdfUuidForType(KdfType type) { return kdbx::kdfUuidForType(type); }

}  // namespace kdbx
