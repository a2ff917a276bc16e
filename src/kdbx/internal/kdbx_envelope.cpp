#include "kdbx/internal/kdbx_envelope.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <utility>
#include <vector>


#include <botan/hash.h>
#include <botan/stream_cipher.h>

#include "base/huge_page_heap.h"
#include "base/off_thread.h"
#include "base/page_prefault.h"
#include "base/logging.h"
#include "kdbx/crypto/aes_helper.h"
#include "kdbx/crypto/cipher.h"
#include "kdbx/crypto/digest.h"
#include "kdbx/crypto/key_encrypter_kdf.h"
#include "kdbx/internal/crc32.h"
#include "kdbx/internal/hardware_threads.h"
#include "kdbx/internal/hashed_block_reader.h"
#include "kdbx/internal/hmac_block_transformer.h"
#include "kdbx/internal/parallel_deflate.h"
#include "kdbx/internal/run_parts.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

namespace {

const zentrel::Logger& log() {
  static const zentrel::Logger logger("kdbx.format");
  return logger;
}

constexpr qsizetype kHashLength = 32;

QByteArray encryptionIv(const KdbxHeader& header, Cipher cipher) {
  QByteArray iv = header.requireField(HeaderFields::EncryptionIV);
  if (iv.size() != CryptoConsts::ivLength(cipher))
    throw KdbxCorruptedFileException(
        QStringLiteral("Invalid EncryptionIV length %1 for ").arg(iv.size()) + toString(cipher));
  return iv;
}

// The content cipher of a 3.x file: AES only (its layout puts the padding
// under the stream start bytes).
void requireAesV3(const KdbxHeader& header) {
  const std::optional<Cipher> cipher = header.cipher();
  if (cipher != Cipher::aes)
    throw KdbxUnsupportedException(QStringLiteral("Unsupported cipher for KDBX ") +
                                   header.version().toString() + QStringLiteral(": ") +
                                   (cipher ? toString(*cipher) : QStringLiteral("null")));
}

Cipher cipherV4(const KdbxHeader& header) {
  const std::optional<Cipher> cipher = header.cipher();
  if (!cipher) throw UnsupportedError(QStringLiteral("Unsupported cipherId null"));
  log().fine(*cipher == Cipher::aes ? QStringLiteral("We need AES")
                                    : QStringLiteral("We need chacha20"));
  return *cipher;
}

// A 4.x payload inflated into its parts (see inflatePayloadV4, with gzip).
struct InflatedPayload {
  InnerHeader inner;
  QByteArray xml;
  qsizetype inflated = 0;
};

// The gzip payload of a 4.x file inflated straight into its parts: each
// field of the inner header (an attachment among them) into a buffer of its
// own size, the XML document behind them into one more. Nothing is copied
// afterwards, and no buffer holds the whole payload. None for a payload that
// is not one gzip member without a header checksum: gzipDecode takes it.
std::optional<InflatedPayload> inflatePayloadV4(QByteArrayView data, KdbxVersion version);

// --- reading ------------------------------------------------------------------

void requireValidUtf8(QByteArrayView bytes) {
  // In slices that end before a character, so that a cancelled read stops
  // inside a large document too.
  constexpr qsizetype kSlice = qsizetype(64) << 20;
  while (bytes.size() > kSlice) {
    const qsizetype end = ByteUtils::wholeUtf8Prefix(bytes.first(kSlice));
    if (!ByteUtils::isValidUtf8(bytes.first(end))) {
      throw KdbxCorruptedFileException("Invalid UTF-8 data in the XML document.");
    }
    bytes = bytes.sliced(end);
    ReadCancelScope::check();
  }
  if (!ByteUtils::isValidUtf8(bytes)) throw KdbxCorruptedFileException("Invalid UTF-8 data in the XML document.");
}

// AES-CBC data is made of whole blocks.
void requireWholeAesBlocks(qsizetype size) {
  if (size % 16 != 0) {
    throw KdbxCorruptedFileException(QStringLiteral("Encrypted data length %1 is not a multiple of 16.").arg(size));
  }
}

// Slices of the bytes that decryption and decompression work on between two
// looks at the cancellation (a few milliseconds each).
constexpr qsizetype kWorkSlice = qsizetype(16) << 20;

// Decrypts [data, data + size) where it is, slice by slice: AES-256-CBC
// (whole blocks; the padding stays) or ChaCha20. ArgumentError for keys
// or IVs of the wrong length, KdbxCorruptedFileException for AES data that is
// not made of whole blocks.
void decryptInSlices(Cipher cipher, const Botan::secure_vector<uint8_t>& key, QByteArrayView iv, char* data,
                     qsizetype size) {
  std::unique_ptr<AesCbc> aes;
  std::unique_ptr<Botan::StreamCipher> chacha;
  if (cipher == Cipher::aes) {
    aes = AesHelper::createCbc(false, key, iv);
    requireWholeAesBlocks(size);
  } else {
    if (key.size() != 32) throw ArgumentError("ChaCha20 needs a 32-byte key.");
    if (iv.size() != 12) throw ArgumentError("ChaCha20 needs a 12-byte nonce.");
    chacha = Botan::StreamCipher::create_or_throw("ChaCha(20)");
    chacha->set_key(key);
    chacha->set_iv(reinterpret_cast<const uint8_t*>(iv.data()), static_cast<size_t>(iv.size()));
  }
  for (qsizetype done = 0; done < size;) {
    const qsizetype n = std::min(kWorkSlice, size - done);
    if (aes) {
      aes->processInPlace(data + done, n);
    } else {
      chacha->cipher1(reinterpret_cast<uint8_t*>(data + done), static_cast<size_t>(n));
    }
    done += n;
    ReadCancelScope::check();
  }
}

}  // namespace

struct KdbxEnvelopeOpening::State {
  KdbxHeader header{KdbxHeader::signature1, KdbxHeader::signature2, KdbxVersion(), {}};
  // The file's bytes, and where the part behind the header (3.x: the
  // ciphertext; 4.x: the block stream) begins.
  QByteArray file;
  qsizetype offset = 0;
  QByteArray headerSha256;
  // 3.x
  Botan::secure_vector<uint8_t> masterKey;
  // 4.x
  std::optional<KdbxKeysV4> keys;
  bool done = false;
};

KdbxEnvelopeOpening::KdbxEnvelopeOpening() : _state(std::make_unique<State>()) {}
KdbxEnvelopeOpening::~KdbxEnvelopeOpening() = default;
KdbxEnvelopeOpening::KdbxEnvelopeOpening(KdbxEnvelopeOpening&&) noexcept = default;
KdbxEnvelopeOpening& KdbxEnvelopeOpening::operator=(KdbxEnvelopeOpening&&) noexcept = default;

const KdbxHeader& KdbxEnvelopeOpening::header() const { return _state->header; }

namespace {

using OpeningState = KdbxEnvelopeOpening::State;

// Both paths decrypt the file where it lies (the buffer is this read's alone
// by then, or made so): what it held is gone afterwards.

KdbxEnvelopeContent decryptV3(OpeningState& s) {
  KdbxHeader& header = s.header;
  const QByteArray iv = encryptionIv(header, Cipher::aes);
  const QByteArray streamStart = header.requireField(HeaderFields::StreamStartBytes);
  QByteArray& file = s.file;
  const qsizetype offset = s.offset;
  // Decrypt without removing the padding: a wrong key must show as a wrong
  // key, never as a padding error.
  char* const plain = file.data() + offset;
  const qsizetype plainSize = file.size() - offset;
  decryptInSlices(Cipher::aes, s.masterKey, iv, plain, plainSize);
  const QByteArrayView decrypted(plain, plainSize);
  const qsizetype n = streamStart.size();
  if (decrypted.size() < n || !ByteUtils::constantTimeEq(decrypted.first(n), streamStart)) {
    throw KdbxInvalidKeyException();
  }

  qsizetype unpadded = 0;
  try {
    unpadded = AesHelper::unpaddedLength(decrypted);
  } catch (const ArgumentError& e) {
    throw KdbxCorruptedFileException(e.message());
  }
  if (unpadded < n) throw KdbxCorruptedFileException("Invalid or corrupted pad block");
  // The blocks' data, joined where the first block begins.
  const qsizetype payloadSize = HashedBlockReader::readBlocksInPlace(plain + n, unpadded - n);
  ReadCancelScope::check();

  const Compression compression = header.compression();
  log().finer(QStringLiteral("compression: ") + toString(compression));
  qsizetype inflated = 0;
  QByteArray payload;
  if (compression == Compression::gzip) {
    payload = kdbx::gzipDecode(QByteArrayView(plain + n, payloadSize));
    inflated = payload.size();
    file = QByteArray();
  } else {
    // The document is the file's own buffer from its start on (no copy).
    file.remove(0, offset + n);
    file.truncate(payloadSize);
    payload = std::move(file);
  }
  requireValidUtf8(payload);

  KdbxEnvelopeContent content{std::move(header), std::move(payload), inflated, {}};
  return content;
}

KdbxEnvelopeContent decryptV4(OpeningState& s) {
  KdbxHeader& header = s.header;
  const KdbxKeysV4& keys = *s.keys;
  QByteArray& file = s.file;
  // 4. Block stream; every block MAC is checked before decryption. The
  // ciphertext is joined at the front of the file's buffer.
  const qsizetype cipherSize = HmacBlockTransformer::readInPlace(keys.hmacKey, file.data(), s.offset, file.size());
  file.truncate(cipherSize);
  ReadCancelScope::check();

  // 5. Decrypt, where it is.
  const Cipher cipher = cipherV4(header);
  const QByteArray iv = encryptionIv(header, cipher);
  QByteArray payload;
  try {
    decryptInSlices(cipher, keys.cipherKey, iv, file.data(), file.size());
    if (cipher == Cipher::aes) file.truncate(AesHelper::unpaddedLength(file));
    payload = std::move(file);
  } catch (const ArgumentError& e) {
    throw KdbxCorruptedFileException(e.message());
  }

  // 6. Decompress (files without compression are read as they are), 7. the
  // inner header, then the XML document.
  const Compression compression = header.compression();
  log().finer(QStringLiteral("compression: ") + toString(compression));
  qsizetype inflated = 0;
  QByteArray xml;
  std::optional<InflatedPayload> parts;
  if (compression == Compression::gzip) parts = inflatePayloadV4(payload, header.version());
  if (parts) {
    payload = QByteArray();
    header.innerHeader().updateFrom(std::move(parts->inner));
    xml = std::move(parts->xml);
    inflated = parts->inflated;
  } else {
    // As stored: at most one attachment per byte of it.
    const qsizetype stored = payload.size();
    if (compression == Compression::gzip) {
      payload = kdbx::gzipDecode(payload);
      inflated = payload.size();
    }
    qsizetype xmlStart = 0;
    {
      ReaderHelper inner(payload);
      InnerHeader innerHeader = KdbxHeader::readInnerHeaderFields(inner, header.version(), stored);
      header.innerHeader().updateFrom(std::move(innerHeader));
      xmlStart = inner.pos();
    }
    // The fields were copied out: the document keeps the buffer alone, or a
    // copy of its own when the fields took most of it.
    if (xmlStart > payload.size() / 2) {
      xml = payload.sliced(xmlStart);
    } else {
      payload.remove(0, xmlStart);
      xml = std::move(payload);
    }
    payload = QByteArray();
  }
  requireValidUtf8(xml);

  KdbxEnvelopeContent content{std::move(header), std::move(xml), inflated, {}};
  return content;
}

// The read's errors of damaged data, as the read reports them.
template <typename F>
auto damagedAsCorrupted(const F& step) -> decltype(step()) {
  try {
    return step();
  } catch (const RangeError& e) {
    // The data ends inside a field or block (or names a field that does not
    // exist): the file is damaged.
    throw KdbxCorruptedFileException(e.message());
  }
}

thread_local ReadCancelScope* currentCancelScope = nullptr;

}  // namespace

ReadCancelScope::ReadCancelScope(zentrel::CancelFlag flag) : _flag(std::move(flag)), _outer(currentCancelScope) {
  currentCancelScope = this;
}

ReadCancelScope::~ReadCancelScope() { currentCancelScope = _outer; }

bool ReadCancelScope::isCancelled() noexcept {
  for (const ReadCancelScope* scope = currentCancelScope; scope; scope = scope->_outer) {
    if (zentrel::isSet(scope->_flag)) return true;
  }
  return false;
}

void ReadCancelScope::check() {
  if (isCancelled()) throw zentrel::OperationCancelledException();
}

KdbxEnvelopeContent KdbxEnvelopeOpening::decrypt() {
  if (!_state || _state->done) throw StateError(QStringLiteral("The file was decrypted already"));
  _state->done = true;
  ReadCancelScope::check();
  KdbxEnvelopeContent content =
      damagedAsCorrupted([&] { return _state->keys ? decryptV4(*_state) : decryptV3(*_state); });
  content.headerSha256 = std::move(_state->headerSha256);
  _state.reset();
  return content;
}

QString KdbxEnvelopeContent::xml() const { return ByteUtils::decodeUtf8(xmlUtf8); }

QCoro::Task<KdbxEnvelopeOpening> openKdbxEnvelope(QByteArray fileBytes, CredentialsPtr credentials,
                                                  std::shared_ptr<Argon2> argon2, zentrel::CancelFlag cancel,
                                                  std::function<void()> keyAccepted) {
  if (!credentials) throw ArgumentError("No credentials");
  KdbxEnvelopeOpening opening;
  OpeningState& s = *opening._state;
  // Nothing is written into the bytes here: a wrong key leaves them as they were.
  ReaderHelper reader(QByteArray::fromRawData(fileBytes.constData(), fileBytes.size()));
  try {
    // The header, its digest and (4.x) its key derivation parameters are
    // read on a worker: however large a damaged file makes them, the window
    // keeps painting. The job shares the bytes (no copy): a Cancel resumes
    // this frame, and ends it, while the worker may still read them; the job
    // lets go of its share on the worker before this frame goes on, so the
    // bytes are this frame's alone again when they are decrypted in place.
    struct ReadHeader {
      KdbxHeader header;
      qsizetype end = 0;
      QByteArray sha256;
    };
    auto readHeader = [bytes = fileBytes, cancel]() {
      ReadCancelScope scope(cancel);
      ReaderHelper headerReader(QByteArray::fromRawData(bytes.constData(), bytes.size()));
      try {
        KdbxHeader header = KdbxHeader::read(headerReader);
        const KdbxVersion version = header.version();
        if (version.major != 3 && version.major != 4) {
          log().finer(QStringLiteral("Unsupported version for ") + header.toString());
          throw KdbxUnsupportedException(QStringLiteral("Unsupported kdbx version ") + version.toString() +
                                         QStringLiteral(". Only 3.x and 4.x is supported."));
        }
        QByteArray digest = ByteUtils::fromSecure(sha256(bytes.first(header.headerLength().value_or(0))));
        if (version.major == 4) {
          // 1. Header hash, before any key derivation (and before the
          // parameters of the derivation are looked at).
          const QByteArrayView storedHash = headerReader.readBytes(kHashLength);
          if (!ByteUtils::constantTimeEq(digest, storedHash)) {
            log().fine(QStringLiteral("Does not match ") + ByteUtils::toHexList(QByteArrayView(digest)) +
                       QStringLiteral(" vs ") + ByteUtils::toHexList(storedHash));
            throw KdbxCorruptedFileException("Header hash does not match.");
          }
          log().finest(QStringLiteral("Header hash matches."));
          // Read once here for its checks; what the key derivation reads
          // again is known to be small.
          header.readKdfParameters();
        }
        return ReadHeader{std::move(header), headerReader.pos(), std::move(digest)};
      } catch (const RangeError& e) {
        throw KdbxCorruptedFileException(e.message());
      }
    };
    QCoro::Task<ReadHeader> readingHeader = zentrel::runOnWorker(std::move(readHeader), cancel);
    ReadHeader read = co_await std::move(readingHeader);
    KdbxHeader header = std::move(read.header);
    reader.readBytes(read.end);
    const KdbxVersion version = header.version();
    const qsizetype headerLength = header.headerLength().value_or(0);
    const QByteArrayView headerBytes = QByteArrayView(fileBytes).first(headerLength);
    s.headerSha256 = std::move(read.sha256);
    if (version.major == 3) {
      requireAesV3(header);
      const QByteArray iv = encryptionIv(header, Cipher::aes);
      const QByteArray streamStart = header.requireField(HeaderFields::StreamStartBytes);
      QCoro::Task<Botan::secure_vector<uint8_t>> keyTask =
          generateMasterKeyV3(header, std::move(credentials), std::move(cancel));
      s.masterKey = co_await std::move(keyTask);
      // The stream start bytes, decrypted aside.
      const QByteArrayView ciphertext = QByteArrayView(fileBytes).sliced(reader.pos());
      const qsizetype n = streamStart.size();
      std::unique_ptr<AesCbc> aes = AesHelper::createCbc(false, s.masterKey, iv);
      requireWholeAesBlocks(ciphertext.size());
      if (ciphertext.size() < n) {
        log().warning(QStringLiteral("decrypted content was shorter than expected stream start block."));
        throw KdbxInvalidKeyException();
      }
      QByteArray start = ciphertext.first((n + 15) / 16 * 16).toByteArray();
      AesHelper::processInPlace(*aes, start.data(), start.size());
      if (!ByteUtils::constantTimeEq(QByteArrayView(start).first(n), streamStart)) throw KdbxInvalidKeyException();
    } else {
      // 1. The header hash was checked with the header.
      // 2. Keys.
      QCoro::Task<KdbxKeysV4> keysTask =
          computeKeysV4(header, std::move(credentials), std::move(argon2), std::move(cancel));
      s.keys = co_await std::move(keysTask);
      // 3. Header MAC.
      const QByteArray computedMac = getHeaderHmac(headerBytes, s.keys->hmacKey);
      const QByteArrayView storedMac = reader.readBytes(kHashLength);
      if (!ByteUtils::constantTimeEq(computedMac, storedMac)) throw KdbxInvalidKeyException();
    }
    s.offset = reader.pos();
    s.header = std::move(header);
  } catch (const RangeError& e) {
    throw KdbxCorruptedFileException(e.message());
  }
  if (keyAccepted) keyAccepted();
  s.file = std::move(fileBytes);
  co_return opening;
}

QCoro::Task<KdbxEnvelopeContent> readKdbxEnvelope(QByteArray fileBytes, CredentialsPtr credentials,
                                                  std::shared_ptr<Argon2> argon2, zentrel::CancelFlag cancel) {
  QCoro::Task<KdbxEnvelopeOpening> opening =
      openKdbxEnvelope(std::move(fileBytes), std::move(credentials), std::move(argon2), cancel);
  KdbxEnvelopeOpening opened = co_await std::move(opening);
  // The rest takes time in proportion to the file: off the calling thread.
  auto work = [opened = std::move(opened), cancel]() mutable {
    ReadCancelScope scope(cancel);
    return opened.decrypt();
  };
  QCoro::Task<KdbxEnvelopeContent> working = zentrel::runOnWorker(std::move(work), cancel);
  KdbxEnvelopeContent content = co_await std::move(working);
  co_return content;
}

// --- key schedule -------------------------------------------------------------

QCoro::Task<Botan::secure_vector<uint8_t>> generateMasterKeyV3(const KdbxHeader& header,
                                                               CredentialsPtr credentials,
                                                               zentrel::CancelFlag cancel) {
  if (!credentials) throw ArgumentError("No credentials");
  const QByteArray roundsBytes = header.requireField(HeaderFields::TransformRounds);
  const uint64_t rounds = ReaderHelper::singleUint64(roundsBytes);
  KeyEncrypterKdf::checkAesRounds(rounds);
  log().finer(QStringLiteral("Rounds: %1 (").arg(rounds) +
              ByteUtils::toHexList(QByteArrayView(roundsBytes)) + QLatin1Char(')'));
  EncryptAesArgs args;
  args.seed = header.requireField(HeaderFields::TransformSeed);
  args.key = credentials->getHash();
  args.rounds = rounds;
  args.cancel = std::move(cancel);
  const QByteArray masterSeed = header.requireField(HeaderFields::MasterSeed);

  QCoro::Task<Botan::secure_vector<uint8_t>> task = KeyEncrypterKdf::encryptAesAsync(std::move(args));
  const Botan::secure_vector<uint8_t> transformed = co_await std::move(task);
  auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  hash->update(reinterpret_cast<const uint8_t*>(masterSeed.constData()), size_t(masterSeed.size()));
  hash->update(transformed);
  Botan::secure_vector<uint8_t> masterKey = hash->final();
  co_return masterKey;
}

QCoro::Task<KdbxKeysV4> computeKeysV4(const KdbxHeader& header, CredentialsPtr credentials,
                                      std::shared_ptr<Argon2> argon2, zentrel::CancelFlag cancel) {
  if (!credentials) throw ArgumentError("No credentials");
  const QByteArray masterSeed = header.requireField(HeaderFields::MasterSeed);
  VarDictionary parameters = header.readKdfParameters();
  if (masterSeed.size() != 32) throw FormatException("Master seed must be 32 bytes.");

  const KeyEncrypterKdf kdf(std::move(argon2));
  Botan::secure_vector<uint8_t> compositeKey = credentials->getHash();
  QCoro::Task<Botan::secure_vector<uint8_t>> task =
      kdf.encrypt(std::move(compositeKey), std::move(parameters), std::move(cancel));
  const Botan::secure_vector<uint8_t> transformed = co_await std::move(task);

  Botan::secure_vector<uint8_t> buffer;
  buffer.reserve(65);
  buffer.insert(buffer.end(), masterSeed.begin(), masterSeed.end());
  buffer.insert(buffer.end(), transformed.begin(), transformed.end());
  buffer.push_back(0x01);

  KdbxKeysV4 keys;
  keys.cipherKey = sha256(ByteUtils::view(buffer).first(64));
  keys.hmacKey = sha512(ByteUtils::view(buffer));
  co_return keys;
}

QByteArray getHeaderHmac(QByteArrayView headerBytes, const Botan::secure_vector<uint8_t>& hmacKey) {
  return HmacBlockTransformer::headerHmac(hmacKey, headerBytes);
}

std::unique_ptr<ProtectedSaltGenerator> createProtectedSaltGenerator(const KdbxHeader& header) {
  return ProtectedSaltGenerator::forEncryption(header.innerRandomStreamEncryption(),
                                               header.protectedStreamKey());
}

// --- gzip -------------------------------------------------------------------------

qsizetype gzipDecodeCeiling() {
  qsizetype ceiling = qsizetype(1) << 30;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    ceiling = std::min<qsizetype>(ceiling, qsizetype(uint64_t(pages) * uint64_t(pageSize) / 4u));
  }
  // A process limited in address space has less to spend.
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    ceiling = std::min<qsizetype>(ceiling, qsizetype(limit.rlim_cur / 4u));
  }
  return ceiling;
}

namespace {

using zentrel::kHugePageSize;

// Asks the kernel for huge pages for the whole huge pages inside the range.
void adviseHugePages(char* data, qsizetype size) {
#ifdef MADV_HUGEPAGE
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + uintptr_t(size)) & ~(kHugePageSize - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

// Outputs from this size on are faulted in ahead (smaller ones are done
// before the threads would have started).
constexpr qsizetype kPrefaultFrom = qsizetype(4) << 20;

int prefaultThreads() {
  return int(std::clamp<unsigned>(hardwareThreads(), 2, 4)) - 1;
}

uint32_t readLe32(const char* p) { return ReaderHelper::singleUint32(QByteArrayView(p, 4)); }

// The CRC-32 of the bytes; large buffers are cut into parts computed on
// several threads and joined.
uint32_t crc32Of(const uint8_t* data, size_t size) {
  // Below this a part takes less time than starting its thread.
  const size_t minPart = crc32UsesClmul() ? size_t(4) << 20 : size_t(1) << 20;
  const size_t parts = std::min<size_t>({size / minPart, size_t(hardwareThreads()), 4});
  if (parts < 2) return crc32Update(0, data, size);
  const size_t partSize = size / parts;
  // The last part takes the rest.
  const auto lengthOf = [&](size_t i) { return i + 1 == parts ? size - i * partSize : partSize; };
  std::vector<uLong> crcs(parts, 0);
  runParts(parts, [&](size_t i) { crcs[i] = crc32Update(0, data + i * partSize, lengthOf(i)); });
  uLong crc = crcs[0];
  for (size_t i = 1; i < parts; ++i) crc = crc32_combine(crc, crcs[i], z_off_t(lengthOf(i)));
  return uint32_t(crc);
}

// A buffer that output is written into from its start, `capacity` bytes at
// first. A large one starts on a huge-page boundary of an allocation that
// reaches past the next boundary after its end, and asks for huge pages: the
// kernel then backs all of it with them instead of faulting in the partial
// huge pages at both ends 4 KiB at a time (the bytes before the start are
// dropped at the end, which only moves the start). Its pages are faulted in
// on other cores while the first of them are written.
class OutputBuffer {
 public:
  explicit OutputBuffer(qsizetype capacity) : _capacity(capacity) {
    if (capacity >= qsizetype(kHugePageSize)) {
      _bytes.resize(capacity + 2 * qsizetype(kHugePageSize));
      const auto address = reinterpret_cast<uintptr_t>(_bytes.data());
      _lead = qsizetype((kHugePageSize - address % kHugePageSize) % kHugePageSize);
      adviseHugePages(_bytes.data() + _lead, _bytes.size() - _lead);
    } else {
      _bytes.resize(capacity);
    }
    if (capacity >= kPrefaultFrom) _prefault.emplace(_bytes.data() + _lead, size_t(capacity), prefaultThreads());
  }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  char* data() { return _bytes.data() + _lead; }
  qsizetype capacity() const { return _capacity; }
  // Room for `capacity` bytes; what was written stays (the buffer may move).
  void grow(qsizetype capacity) {
    if (capacity <= _capacity) return;
    _prefault.reset();  // waits: the buffer may move
    if (_lead + capacity > _bytes.size()) _bytes.resize(_lead + capacity);
    _capacity = capacity;
  }
  // The first `size` bytes written, as an array of their own. A buffer below
  // a huge page keeps no room beyond them (a million attachments of a few
  // bytes would each keep a buffer of kilobytes): the heap shrinks it where
  // it lies. A larger one keeps its bit of room.
  QByteArray take(qsizetype size) {
    _prefault.reset();
    const bool aligned = _lead > 0;
    _bytes.remove(0, _lead);
    _bytes.resize(size);
    if (!aligned && _bytes.capacity() - size > std::max<qsizetype>(kKeptRoom, size / 8)) _bytes.squeeze();
    _lead = 0;
    _capacity = 0;
    return std::move(_bytes);
  }

  // Room beyond the bytes that is not worth giving back.
  static constexpr qsizetype kKeptRoom = 64;

 private:
  QByteArray _bytes;
  qsizetype _lead = 0;
  qsizetype _capacity = 0;
  std::optional<zentrel::PrefaultPages> _prefault;
};

// `checkHere`: zlib skips the CRC-32 and length checks of the member, done
// here afterwards (the CRC on several threads). Only for one member without a
// header checksum; anything else is left to zlib.
QByteArray gzipDecode(QByteArrayView data, qsizetype maxSize, bool checkHere) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    throw StateError(QStringLiteral("Unable to set up gzip decoding"));
  if (checkHere && inflateValidate(&stream, 0) != Z_OK) checkHere = false;
  // The trailer of a single member tells the size (the buffer is made that
  // large, and one byte more to see the end); a claim far beyond what
  // documents compress to is not believed (the buffer grows as needed).
  qsizetype initial = std::max<qsizetype>(data.size() * 4, 4096);
  if (data.size() >= 18) {
    const qsizetype claimed = qsizetype(readLe32(data.data() + data.size() - 4)) + 1;
    if (claimed <= data.size() * 64) initial = claimed;
  }
  OutputBuffer out(std::min<qsizetype>(initial, maxSize + 1));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = uInt(data.size());
  qsizetype written = 0;
  int rc = Z_OK;
  for (;;) {
    if (written > maxSize) {
      // A small file that inflates past what this machine can hold.
      inflateEnd(&stream);
      throw KdbxUnsupportedException(QStringLiteral("Database too large"));
    }
    // How much output the buffer takes now (it grows up to maxSize + 1).
    if (written == out.capacity()) out.grow(std::min<qsizetype>(out.capacity() * 2, maxSize + 1));
    const qsizetype room = std::min<qsizetype>(out.capacity() - written, kWorkSlice);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    stream.avail_out = uInt(room);
    rc = inflate(&stream, Z_NO_FLUSH);
    written += room - qsizetype(stream.avail_out);
    try {
      ReadCancelScope::check();
    } catch (...) {
      inflateEnd(&stream);
      throw;
    }
    if (rc == Z_STREAM_END) {
      if (stream.avail_in == 0) break;
      if (checkHere) {
        // Concatenated members: zlib checks each of them.
        inflateEnd(&stream);
        return gzipDecode(data, maxSize, false);
      }
      // Concatenated members decode one after the other.
      if (inflateReset(&stream) != Z_OK) break;
      continue;
    }
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;  // ends before the member does
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  const QString message = stream.msg ? QString::fromUtf8(stream.msg) : QString();
  inflateEnd(&stream);
  if (written > maxSize) throw KdbxUnsupportedException(QStringLiteral("Database too large"));
  if (rc != Z_STREAM_END)
    throw KdbxCorruptedFileException(
        QStringLiteral("Invalid gzip data") +
        (message.isEmpty() ? QStringLiteral(": unexpected end of data") : QStringLiteral(": ") + message));
  if (checkHere) {
    // The member ends the data: its last eight bytes are the trailer.
    const char* trailer = data.data() + data.size() - 8;
    if (crc32Of(reinterpret_cast<const uint8_t*>(out.data()), size_t(written)) != readLe32(trailer))
      throw KdbxCorruptedFileException(QStringLiteral("Invalid gzip data: incorrect data check"));
    if (uint32_t(written) != readLe32(trailer + 4))
      throw KdbxCorruptedFileException(QStringLiteral("Invalid gzip data: incorrect length check"));
  }
  return out.take(written);
}

}  // namespace

namespace {
thread_local InflateBudget* currentBudget = nullptr;
}  // namespace

InflateBudget::InflateBudget(qsizetype total, qsizetype refundable)
    : _remaining(std::max<qsizetype>(total, 0)), _refundable(std::max<qsizetype>(refundable, 0)), _outer(currentBudget) {
  currentBudget = this;
}

InflateBudget::~InflateBudget() { currentBudget = _outer; }

void InflateBudget::giveBack(qsizetype bytes) {
  InflateBudget* budget = currentBudget;
  if (!budget || bytes <= 0) return;
  const qsizetype back = std::min(bytes, budget->_refundable);
  budget->_refundable -= back;
  budget->_remaining += back;
}

QByteArray gzipDecode(QByteArrayView data, qsizetype maxSize) {
  InflateBudget* budget = maxSize < 0 ? currentBudget : nullptr;
  if (maxSize < 0) maxSize = budget ? budget->remaining() : gzipDecodeCeiling();
  // FLG bit 1: a CRC-16 of the header, which only zlib's own checking covers.
  const bool headerChecksum = data.size() >= 4 && (uint8_t(data[3]) & 0x02) != 0;
  QByteArray out = gzipDecode(data, maxSize, data.size() >= 18 && !headerChecksum);
  if (budget) budget->spend(out.size());
  return out;
}

namespace {

// The payload of a 4.x file is decoded the plain way (gzipDecode, then the
// inner header read from the result).
struct PlainDecodeNeeded {};

// Inflates one gzip member piece by piece into the buffers its reader gives
// (zlib skips the CRC-32 and length checks, done here on the pieces). The
// whole output may not pass `maxSize` ("Database too large"). Concatenated
// members throw PlainDecodeNeeded.
//
// The inner header's fields are mostly a few bytes each: they are served
// from a stage that zlib fills 64 KiB at a time, so that a field costs a
// copy rather than calls into zlib. Large values and the document are
// inflated straight into their own buffers.
class PayloadInflater final : public InnerHeaderSource {
 public:
  PayloadInflater(QByteArrayView data, qsizetype maxSize) : _data(data), _maxSize(maxSize) {
    if (inflateInit2(&_stream, 16 + MAX_WBITS) != Z_OK)
      throw StateError(QStringLiteral("Unable to set up gzip decoding"));
    if (inflateValidate(&_stream, 0) != Z_OK) {
      inflateEnd(&_stream);
      throw PlainDecodeNeeded{};
    }
    _stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    _stream.avail_in = uInt(data.size());
  }
  ~PayloadInflater() override { inflateEnd(&_stream); }
  PayloadInflater(const PayloadInflater&) = delete;
  PayloadInflater& operator=(const PayloadInflater&) = delete;

  // How many bytes the reader has taken.
  qsizetype produced() const { return _taken; }
  // Whether the member has ended and the reader has taken all of it.
  bool ended() const { return _ended && _stagePos == _stageEnd; }

  // Up to `size` bytes into `out`: fewer only at the end of the member.
  qsizetype inflateInto(char* out, qsizetype size) { return fromStage(out, size); }

  // The member's trailer against what was inflated (once it has ended).
  void checkTrailer() const {
    const char* trailer = _data.data() + _data.size() - 8;
    if (_crc != readLe32(trailer))
      throw KdbxCorruptedFileException(QStringLiteral("Invalid gzip data: incorrect data check"));
    if (uint32_t(_inflated) != readLe32(trailer + 4))
      throw KdbxCorruptedFileException(QStringLiteral("Invalid gzip data: incorrect length check"));
  }

  // What the trailer says the whole member inflates to, when it is to be
  // believed (not far beyond what documents compress to), else -1.
  qsizetype claimedSize() const {
    const qsizetype claimed = qsizetype(readLe32(_data.data() + _data.size() - 4));
    return claimed <= _data.size() * 64 ? claimed : -1;
  }

  // InnerHeaderSource: the inner header's fields as they are inflated.
  void read(char* out, qsizetype size) override {
    const qsizetype at = _taken;
    if (fromStage(out, size) < size) throw endedInside(size, at);
  }
  QByteArray readValue(qsizetype size) override {
    const qsizetype at = _taken;
    if (size == 0) return {};
    if (size <= kSmallValue) {
      QByteArray value(size, Qt::Uninitialized);
      if (fromStage(value.data(), size) < size) throw endedInside(size, at);
      return value;
    }
    // The length was checked against what the rest can give at most; the
    // buffer starts at what it likely gives and grows as the bytes come,
    // within what the budget allows.
    const qsizetype staged = _stageEnd - _stagePos;
    const qsizetype likely = staged + qsizetype(_stream.avail_in) * 64 + 4096;
    OutputBuffer out(std::min<qsizetype>({size, likely, staged + _maxSize + 1 - _inflated}));
    qsizetype written = fromStage(out.data(), std::min(size, staged));
    for (;;) {
      if (written == size) break;
      if (written == out.capacity()) out.grow(std::min<qsizetype>(out.capacity() * 2, size));
      const qsizetype n = inflateRaw(out.data() + written, out.capacity() - written);
      _taken += n;
      written += n;
      if (written < size && _ended) throw endedInside(size, at);
    }
    return out.take(written);
  }
  qsizetype mostBinaries() const override { return _data.size(); }
  qsizetype mostValueBytes() const override {
    // Deflate shrinks by 1032:1 at most; and what is staged.
    return (_stageEnd - _stagePos) + (_ended ? 0 : qsizetype(_stream.avail_in) * 1032 + 4096);
  }

 private:
  static constexpr qsizetype kStageSize = qsizetype(64) << 10;
  static constexpr qsizetype kSmallValue = qsizetype(4) << 10;

  // Takes up to `size` staged bytes, refilling the stage as needed: fewer only
  // at the end of the member.
  qsizetype fromStage(char* out, qsizetype size) {
    qsizetype got = 0;
    while (got < size) {
      if (_stagePos == _stageEnd) {
        if (_ended) break;
        if (size - got >= kStageSize) {
          // Too large to be worth the copy.
          const qsizetype n = inflateRaw(out + got, size - got);
          got += n;
          _taken += n;
          continue;
        }
        if (!_stage) _stage = std::make_unique<char[]>(size_t(kStageSize));
        _stagePos = 0;
        _stageEnd = inflateRaw(_stage.get(), kStageSize);
        continue;
      }
      const qsizetype n = std::min(size - got, _stageEnd - _stagePos);
      std::memcpy(out + got, _stage.get() + _stagePos, size_t(n));
      _stagePos += n;
      got += n;
      _taken += n;
    }
    return got;
  }

  // Up to `size` bytes straight from zlib: fewer only at the end of the
  // member. Slice by slice, looking at the cancellation between them.
  qsizetype inflateRaw(char* out, qsizetype size) {
    qsizetype got = 0;
    while (got < size && !_ended) {
      const qsizetype room = std::min<qsizetype>({size - got, kWorkSlice, _maxSize + 1 - _inflated});
      _stream.next_out = reinterpret_cast<Bytef*>(out + got);
      _stream.avail_out = uInt(room);
      const int rc = inflate(&_stream, Z_NO_FLUSH);
      const qsizetype n = room - qsizetype(_stream.avail_out);
      _crc = crcAppend(_crc, out + got, n);
      got += n;
      _inflated += n;
      if (_inflated > _maxSize) throw KdbxUnsupportedException(QStringLiteral("Database too large"));
      if (rc == Z_STREAM_END) {
        if (_stream.avail_in != 0) throw PlainDecodeNeeded{};
        _ended = true;
        break;
      }
      if ((rc == Z_BUF_ERROR && _stream.avail_in == 0) || (rc != Z_OK && rc != Z_BUF_ERROR)) {
        const QString message = _stream.msg ? QString::fromUtf8(_stream.msg) : QString();
        throw KdbxCorruptedFileException(
            QStringLiteral("Invalid gzip data") +
            (message.isEmpty() ? QStringLiteral(": unexpected end of data") : QStringLiteral(": ") + message));
      }
      ReadCancelScope::check();
    }
    return got;
  }

  // The CRC-32 of what came before and then `size` more bytes: small pieces
  // continue it, large ones are computed on several threads and joined.
  static uint32_t crcAppend(uint32_t crc, const char* data, qsizetype size) {
    if (size <= 0) return crc;
    if (size < (qsizetype(1) << 20)) return crc32Update(crc, data, size_t(size));
    return uint32_t(crc32_combine(crc, crc32Of(reinterpret_cast<const uint8_t*>(data), size_t(size)), z_off_t(size)));
  }

  // What ReaderHelper reports for a read past the end of the whole payload.
  RangeError endedInside(qsizetype count, qsizetype at) {
    // The payload's length, known once the member has ended.
    qsizetype length = _taken + (_stageEnd - _stagePos);
    _stagePos = _stageEnd;
    while (!_ended) {
      char sink[4096];
      length += inflateRaw(sink, sizeof sink);
    }
    return RangeError(QStringLiteral("Read of %1 bytes at offset %2 exceeds the data length %3.")
                          .arg(count)
                          .arg(at)
                          .arg(length));
  }

  QByteArrayView _data;
  qsizetype _maxSize;
  z_stream _stream{};
  // What zlib has inflated, and what the reader has taken of it.
  qsizetype _inflated = 0;
  qsizetype _taken = 0;
  std::unique_ptr<char[]> _stage;
  qsizetype _stagePos = 0;
  qsizetype _stageEnd = 0;
  uint32_t _crc = 0;
  bool _ended = false;
};

std::optional<InflatedPayload> inflatePayloadV4(QByteArrayView data, KdbxVersion version) {
  // FLG bit 1: a CRC-16 of the header, which only zlib's own checking covers.
  if (data.size() < 18 || (uint8_t(data[3]) & 0x02) != 0) return std::nullopt;
  InflateBudget* budget = currentBudget;
  const qsizetype maxSize = budget ? budget->remaining() : gzipDecodeCeiling();
  try {
    PayloadInflater inflater(data, maxSize);
    InflatedPayload result;
    result.inner = KdbxHeader::readInnerHeaderFields(inflater, version);
    const qsizetype claimed = inflater.claimedSize();
    const qsizetype expected = claimed >= inflater.produced() ? claimed - inflater.produced() + 1 : data.size() * 4;
    OutputBuffer xml(std::min<qsizetype>(std::max<qsizetype>(expected, 4096), maxSize + 1 - inflater.produced()));
    qsizetype written = 0;
    for (;;) {
      written += inflater.inflateInto(xml.data() + written, xml.capacity() - written);
      if (inflater.ended()) break;
      xml.grow(std::min<qsizetype>(xml.capacity() * 2, maxSize + 1 - (inflater.produced() - written)));
    }
    inflater.checkTrailer();
    result.xml = xml.take(written);
    result.inflated = inflater.produced();
    if (budget) budget->spend(result.inflated);
    return result;
  } catch (const PlainDecodeNeeded&) {
    return std::nullopt;
  }
}

}  // namespace

namespace {

// A stream of blocks written into `out` as the data comes: each block's
// header (`headerSize` bytes, its data length last, as u32) and then up to
// 1 MiB of data, appended where they belong; what depends on a block's data
// (its hash or MAC) is filled into its header at the end, for all blocks at
// once. No block is copied after it is written.
class BlockFramer {
 public:
  static constexpr qsizetype kBlockSize = 1048576;
  struct Block {
    qsizetype start;  // of its header, in `out`
    qsizetype size;   // of its data
  };

  BlockFramer(QByteArray& out, qsizetype headerSize) : _out(out), _headerSize(headerSize) {}

  // Appends the data to the blocks; `written` is told where each piece of
  // it landed (a piece never crosses a block boundary).
  template <typename Written>
  void append(QByteArrayView data, const Written& written) {
    while (!data.isEmpty()) {
      if (!_open || _fill == kBlockSize) open();
      const qsizetype n = std::min(data.size(), kBlockSize - _fill);
      const qsizetype at = _out.size();
      appendGrowing(_out, data.first(n));
      _fill += n;
      data = data.sliced(n);
      written(at, n);
    }
  }
  // Closes the last block; the blocks written, in order.
  const std::vector<Block>& close() {
    closeBlock();
    return _blocks;
  }
  qsizetype fill() const { return _open ? _fill : 0; }
  qsizetype headerSize() const { return _headerSize; }

 private:
  void open() {
    closeBlock();
    _start = _out.size();
    appendGrowing(_out, QByteArray(_headerSize, '\0'));
    _open = true;
    _fill = 0;
  }
  void closeBlock() {
    if (!_open) return;
    char* length = _out.data() + _start + _headerSize - 4;
    for (int i = 0; i < 4; ++i) length[i] = static_cast<char>(uint32_t(_fill) >> (8 * i));
    _blocks.push_back({_start, _fill});
    _open = false;
  }

  QByteArray& _out;
  const qsizetype _headerSize;
  std::vector<Block> _blocks;
  bool _open = false;
  qsizetype _start = 0;
  qsizetype _fill = 0;
};

// The 3.x hashed block stream of what it is given, appended to `out` block by
// block, terminating block included (what HashedBlockReader::writeBlocks
// writes for the whole payload).
class HashedBlockSink final : public ByteSink {
 public:
  explicit HashedBlockSink(QByteArray& out) : _out(out), _framer(out, 40) {}

  void write(QByteArrayView data) override { _framer.append(data, [](qsizetype, qsizetype) {}); }

  void finish() override {
    const std::vector<BlockFramer::Block>& blocks = _framer.close();
    qsizetype total = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      char* index = _out.data() + blocks[i].start;
      for (int b = 0; b < 4; ++b) index[b] = static_cast<char>(uint32_t(i) >> (8 * b));
      total += blocks[i].size;
    }
    char* const base = _out.data();
    forEachPiece(blocks.size(), total, [&](std::size_t i) {
      const char* data = base + blocks[i].start + 40;
      const Botan::secure_vector<uint8_t> hash = sha256(QByteArrayView(data, blocks[i].size));
      std::memcpy(base + blocks[i].start + 4, hash.data(), hash.size());
    });
    // The terminating block: the next index, 32 zero bytes, length 0.
    QByteArray terminator(40, '\0');
    for (int b = 0; b < 4; ++b) terminator[b] = static_cast<char>(uint32_t(blocks.size()) >> (8 * b));
    appendGrowing(_out, terminator);
  }

 private:
  QByteArray& _out;
  BlockFramer _framer;
};

// The 4.x ciphertext of what it is given, in its HMAC block stream, appended
// to `out` as it comes: each piece is encrypted where it lands (AES-256-CBC
// with PKCS#7 padding, or ChaCha20), and the block MACs are filled in at the
// end, final empty block included.
class CiphertextBlockSink final : public ByteSink {
 public:
  CiphertextBlockSink(QByteArray& out, Cipher cipher, const Botan::secure_vector<uint8_t>& cipherKey,
                      QByteArrayView iv, const Botan::secure_vector<uint8_t>& hmacKey)
      : _out(out), _framer(out, 36), _hmacKey(hmacKey) {
    if (cipher == Cipher::aes) {
      _aes = AesHelper::createCbc(true, cipherKey, iv);
    } else {
      if (cipherKey.size() != 32) throw ArgumentError("ChaCha20 needs a 32-byte key.");
      if (iv.size() != 12) throw ArgumentError("ChaCha20 needs a 12-byte nonce.");
      _chacha = Botan::StreamCipher::create_or_throw("ChaCha(20)");
      _chacha->set_key(cipherKey);
      _chacha->set_iv(reinterpret_cast<const uint8_t*>(iv.data()), static_cast<size_t>(iv.size()));
    }
  }

  void write(QByteArrayView data) override {
    _total += data.size();
    _framer.append(data, [&](qsizetype at, qsizetype n) { encrypt(at, n); });
  }

  void finish() override {
    if (_aes) {
      // PKCS#7: 1 to 16 bytes of their count; blocks end on multiples of 16,
      // so everything is encrypted once they are in.
      const qsizetype n = 16 - (_total % 16);
      write(QByteArray(n, static_cast<char>(n)));
    }
    const std::vector<BlockFramer::Block> blocks = _framer.close();
    const qsizetype finalStart = _out.size();
    appendGrowing(_out, QByteArray(36, '\0'));
    qsizetype total = 0;
    for (const auto& b : blocks) total += b.size;
    char* const base = _out.data();
    forEachPiece(blocks.size() + 1, total, [&](std::size_t i) {
      const bool last = i == blocks.size();
      const qsizetype start = last ? finalStart : blocks[i].start;
      const QByteArrayView data(base + start + 36, last ? 0 : blocks[i].size);
      const QByteArray mac = HmacBlockTransformer::hmacHashForBlock(_hmacKey, i, data);
      std::memcpy(base + start, mac.constData(), 32);
    });
  }

 private:
  // Encrypts what just landed at [at, at + n): ChaCha20 all of it, AES the
  // whole 16-byte blocks of the current block's data not yet encrypted.
  void encrypt(qsizetype at, qsizetype n) {
    if (_chacha) {
      _chacha->cipher1(reinterpret_cast<uint8_t*>(_out.data() + at), static_cast<size_t>(n));
      return;
    }
    const qsizetype fill = _framer.fill();
    const qsizetype dataStart = at + n - fill;
    if (fill == n) _pending = 0;  // a new block began with this piece
    const qsizetype ready = fill / 16 * 16;
    if (ready > _pending) {
      _aes->processInPlace(_out.data() + dataStart + _pending, ready - _pending);
      _pending = ready;
    }
  }

  QByteArray& _out;
  BlockFramer _framer;
  const Botan::secure_vector<uint8_t>& _hmacKey;
  std::unique_ptr<AesCbc> _aes;
  std::unique_ptr<Botan::StreamCipher> _chacha;
  qsizetype _total = 0;
  // AES: how much of the current block's data is encrypted.
  qsizetype _pending = 0;
};

}  // namespace

namespace {

// Small inputs (an attachment of a few bytes, of which a file may hold a
// million) are compressed by a stream kept for them on each thread, with a
// window just large enough for the input: setting up a stream of the full
// window clears and allocates a few hundred KiB each time, for a few bytes.
// The output is the same gzip member.
constexpr int kSmallWindowBits = 13;
// deflate keeps this many bytes ahead of the window.
constexpr qsizetype kLookahead = 262;

class SmallGzip {
 public:
  ~SmallGzip() {
    for (auto& s : _streams) {
      if (s.ready) deflateEnd(&s.stream);
    }
  }

  static bool fits(QByteArrayView data) { return data.size() + kLookahead <= (qsizetype(1) << kSmallWindowBits); }

  QByteArray encode(QByteArrayView data, int level) {
    int bits = 9;
    while ((qsizetype(1) << bits) < data.size() + kLookahead) ++bits;
    Slot& slot = _streams[size_t(bits - 9)];
    if (!slot.ready || slot.level != level) {
      if (slot.ready) deflateEnd(&slot.stream);
      slot = Slot{};
      // The hash table in proportion to the window, as the default is to
      // the default window.
      if (deflateInit2(&slot.stream, level, Z_DEFLATED, 16 + bits, std::max(1, bits - 7), Z_DEFAULT_STRATEGY) != Z_OK) {
        throw StateError(QStringLiteral("Unable to set up gzip encoding"));
      }
      slot.ready = true;
      slot.level = level;
    } else if (deflateReset(&slot.stream) != Z_OK) {
      throw StateError(QStringLiteral("gzip encoding failed"));
    }
    z_stream& z = slot.stream;
    QByteArray out(qsizetype(deflateBound(&z, uLong(data.size()))), Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw StateError(QStringLiteral("gzip encoding failed"));
    out.resize(qsizetype(z.total_out));
    out.squeeze();
    return out;
  }

 private:
  struct Slot {
    z_stream stream{};
    bool ready = false;
    int level = 0;
  };
  std::array<Slot, kSmallWindowBits - 8> _streams{};
};

}  // namespace

QByteArray gzipEncode(QByteArrayView data, int level) {
  if (SmallGzip::fits(data)) {
    thread_local SmallGzip small;
    return small.encode(data, level);
  }
  QByteArray out;
  ByteArraySink sink(out);
  DeflateSink deflater(sink, level);
  deflater.write(data);
  deflater.finish();
  return out;
}

// --- writing ------------------------------------------------------------------

// The stages of one document and the file's bytes they write into, with the
// keys they use: owned together, so that a worker running them keeps all of
// it alive, also past a writer that is gone.
struct KdbxEnvelopeWriter::Pipeline {
  QByteArray output;
  std::optional<KdbxKeysV4> keys;
  // Last one first to receive the text; the first one writes into the
  // output behind the header (3.x: StreamStartBytes and the hashed blocks,
  // encrypted at the end; 4.x: the inner header and the document, compressed
  // or not, encrypted and framed as they come).
  std::vector<std::unique_ptr<ByteSink>> stages;
  ByteSink* document = nullptr;
};

QByteArray KdbxEnvelopeWriter::Gatherer::take(QByteArray spare) {
  spare.resize(0);
  QByteArray bytes = std::move(_bytes);
  _bytes = std::move(spare);
  return bytes;
}

KdbxEnvelopeWriter::KdbxEnvelopeWriter(KdbxHeader& header, CredentialsPtr credentials,
                                       std::shared_ptr<Argon2> argon2)
    : _header(header), _credentials(std::move(credentials)), _argon2(std::move(argon2)) {
  if (!_credentials) throw ArgumentError("No credentials");
  _header.generateSalts();
  WriterHelper writer(_prefix);
  _header.write(writer);
  _headerBytes = _prefix;
  _headerHash = ByteUtils::fromSecure(sha256(_headerBytes));
  const KdbxVersion version = _header.version();
  if (version < KdbxVersion::V3 || version.major > 4)
    throw UnsupportedError(QStringLiteral("Unsupported version ") + version.toString());
  _v4 = version >= KdbxVersion::V4;
  if (_v4) _prefix.append(_headerHash);
}

KdbxEnvelopeWriter::~KdbxEnvelopeWriter() = default;

std::unique_ptr<ProtectedSaltGenerator> KdbxEnvelopeWriter::createProtectedSaltGenerator() const {
  return kdbx::createProtectedSaltGenerator(_header);
}

QCoro::Task<void> KdbxEnvelopeWriter::deriveKeys() {
  if (!_v4) throw StateError(QStringLiteral("Only KDBX 4 files derive their keys before the XML"));
  if (_keys) throw StateError(QStringLiteral("Keys already derived"));
  QCoro::Task<KdbxKeysV4> task = computeKeysV4(_header, _credentials, _argon2);
  KdbxKeysV4 keys = co_await std::move(task);
  _prefix.append(getHeaderHmac(_headerBytes, keys.hmacKey));
  _keys = std::move(keys);
}

ByteSink& KdbxEnvelopeWriter::beginDocument(Stages stages) {
  if (_document) throw StateError(QStringLiteral("The document is already being written"));
  const bool gzip = _header.compression() == Compression::gzip;
  auto pipeline = std::make_shared<Pipeline>();
  QByteArray& output = pipeline->output;
  // Room for what compression adds to bytes it cannot shrink (stored blocks
  // and chunk ends, about 1/5000), the block headers, the padding and the
  // stream start bytes too.
  if (_expectedPayload > 0) {
    output.reserve(_prefix.size() + _expectedPayload + _expectedPayload / 1024 + (qsizetype(64) << 10));
    adviseHugePages(output.data(), output.capacity());
  }
  output.append(_prefix);
  std::optional<InnerHeader> innerHeader;
  // Everything goes straight into the file's bytes behind the header, each
  // stage handing on what it made at once: no stage holds the whole payload.
  if (_v4) {
    if (!_keys) throw StateError(QStringLiteral("deriveKeys must run before finish"));
    const Cipher cipher = cipherV4(_header);
    const QByteArray iv = encryptionIv(_header, cipher);
    pipeline->keys = _keys;
    // The inner header and the document go into one payload (one gzip member
    // when compressed), encrypted and framed as it comes.
    pipeline->stages.push_back(std::make_unique<CiphertextBlockSink>(output, cipher, pipeline->keys->cipherKey, iv,
                                                                     pipeline->keys->hmacKey));
    if (gzip) pipeline->stages.push_back(std::make_unique<DeflateSink>(*pipeline->stages.back(), 6));
    innerHeader = _header.innerHeaderToWrite();
  } else {
    // 3.x: StreamStartBytes and the hashed block stream of the (compressed)
    // payload, encrypted with AES-256-CBC under the master key at the end.
    requireAesV3(_header);
    encryptionIv(_header, Cipher::aes);
    output.append(_header.requireField(HeaderFields::StreamStartBytes));
    pipeline->stages.push_back(std::make_unique<HashedBlockSink>(output));
    if (gzip) pipeline->stages.push_back(std::make_unique<DeflateSink>(*pipeline->stages.back(), 6));
  }
  pipeline->document = pipeline->stages.back().get();
  _gathered.clear();
  if (stages == Stages::inWriter) {
    if (innerHeader) KdbxHeader::writeInnerHeader(*pipeline->document, _header.version(), *innerHeader);
    _document = pipeline->document;
  } else {
    if (innerHeader) {
      // The attachments are the larger part of many files: they go first,
      // on the worker, as the first handover.
      _handover = zentrel::runOnWorker(
          [pipeline, version = _header.version(), innerHeader = std::move(*innerHeader)]() mutable {
            KdbxHeader::writeInnerHeader(*pipeline->document, version, innerHeader);
            innerHeader = InnerHeader();
            return QByteArray();
          });
    }
    _document = &_gathered;
  }
  _pipeline = std::move(pipeline);
  return *_document;
}

QCoro::Task<void> KdbxEnvelopeWriter::handOverDocument() {
  if (!_document) throw StateError(QStringLiteral("beginDocument must run before handOverDocument"));
  if (_handover) {
    std::optional<QCoro::Task<QByteArray>> running = std::move(_handover);
    _handover.reset();
    QByteArray spare = co_await *running;
    if (spare.capacity() > _spare.capacity()) _spare = std::move(spare);
  }
  if (_document != &_gathered || _gathered.size() == 0) co_return;
  _handover = zentrel::runOnWorker([pipeline = _pipeline, bytes = _gathered.take(std::move(_spare))]() mutable {
    pipeline->document->write(bytes);
    bytes.resize(0);
    return std::move(bytes);
  });
  _spare = QByteArray();
}

void KdbxEnvelopeWriter::expectPayload(qsizetype bytes) { _expectedPayload = std::max<qsizetype>(bytes, 0); }

void KdbxEnvelopeWriter::abandonDocument() {
  _document = nullptr;
  // A handover still running keeps the pipeline until it ends.
  _handover.reset();
  _pipeline.reset();
  _gathered.clear();
}

QCoro::Task<QByteArray> KdbxEnvelopeWriter::finishDocument() {
  if (!_document) throw StateError(QStringLiteral("beginDocument must run before finishDocument"));
  // The rest of the text, then the end of the last handover.
  {
    QCoro::Task<void> last = handOverDocument();
    co_await std::move(last);
    QCoro::Task<void> drained = handOverDocument();
    co_await std::move(drained);
  }
  std::shared_ptr<Pipeline> pipeline = std::move(_pipeline);
  _document = nullptr;
  {
    QCoro::Task<void> closing = zentrel::runOnWorker([pipeline]() {
      pipeline->document->finish();
      pipeline->document = nullptr;
      // Last stage first: each one writes into the one before it.
      while (!pipeline->stages.empty()) pipeline->stages.pop_back();
    });
    co_await std::move(closing);
  }
  if (_v4) {
    QByteArray file = std::move(pipeline->output);
    co_return file;
  }
  const QByteArray iv = encryptionIv(_header, Cipher::aes);
  QCoro::Task<Botan::secure_vector<uint8_t>> task = generateMasterKeyV3(_header, _credentials);
  Botan::secure_vector<uint8_t> masterKey = co_await std::move(task);
  // Everything behind the header, where it is.
  QCoro::Task<void> encrypting = zentrel::runOnWorker(
      [pipeline, masterKey = std::move(masterKey), iv, from = _headerBytes.size()]() {
        AesHelper::encryptCbcInPlace(masterKey, iv, pipeline->output, from);
      });
  co_await std::move(encrypting);
  QByteArray file = std::move(pipeline->output);
  co_return file;
}

QCoro::Task<QByteArray> KdbxEnvelopeWriter::finish(QByteArray xmlUtf8) {
  {
    QByteArray xml = std::move(xmlUtf8);
    beginDocument().write(xml);
  }
  QCoro::Task<QByteArray> finishing = finishDocument();
  QByteArray file = co_await std::move(finishing);
  co_return file;
}

QCoro::Task<QByteArray> writeKdbxEnvelope(KdbxHeader& header, QByteArray xmlUtf8,
                                          CredentialsPtr credentials,
                                          std::shared_ptr<Argon2> argon2) {
  KdbxEnvelopeWriter writer(header, std::move(credentials), std::move(argon2));
  if (writer.isV4()) {
    QCoro::Task<void> keys = writer.deriveKeys();
    co_await std::move(keys);
  }
  QCoro::Task<QByteArray> finish = writer.finish(std::move(xmlUtf8));
  QByteArray file = co_await std::move(finish);
  co_return file;
}

}  // namespace kdbx
