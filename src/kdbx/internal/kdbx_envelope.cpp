#include "kdbx/internal/kdbx_envelope.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <botan/hash.h>

#include "base/huge_page_heap.h"
#include "base/page_prefault.h"
#include "base/logging.h"
#include "kdbx/crypto/aes_helper.h"
#include "kdbx/crypto/cipher.h"
#include "kdbx/crypto/digest.h"
#include "kdbx/crypto/key_encrypter_kdf.h"
#include "kdbx/internal/crc32.h"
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

QByteArray removePadding(QByteArrayView data) {
  try {
    return AesHelper::unpad(data);
  } catch (const ArgumentError& e) {
    throw KdbxCorruptedFileException(e.message());
  }
}

// --- reading ------------------------------------------------------------------

void requireValidUtf8(QByteArrayView bytes) {
  if (!ByteUtils::isValidUtf8(bytes)) throw FormatException("Invalid UTF-8 data.");
}

QCoro::Task<KdbxEnvelopeContent> loadV3(KdbxHeader header, ReaderHelper& reader,
                                        CredentialsPtr credentials, zentrel::CancelFlag cancel) {
  requireAesV3(header);
  const QByteArray iv = encryptionIv(header, Cipher::aes);
  const QByteArray streamStart = header.requireField(HeaderFields::StreamStartBytes);
  QCoro::Task<Botan::secure_vector<uint8_t>> keyTask =
      generateMasterKeyV3(header, std::move(credentials), std::move(cancel));
  const Botan::secure_vector<uint8_t> masterKey = co_await std::move(keyTask);

  // Decrypt without removing the padding: a wrong key must show as a wrong
  // key, never as a padding error.
  const QByteArrayView ciphertext = reader.readRemaining();
  std::unique_ptr<AesCbc> aes = AesHelper::createCbc(false, masterKey, iv);
  const QByteArray decrypted = AesHelper::processBlocks(*aes, ciphertext);
  const qsizetype n = streamStart.size();
  if (decrypted.size() < n) {
    log().warning(QStringLiteral("decrypted content was shorter than expected stream start block."));
    throw KdbxInvalidKeyException();
  }
  if (!ByteUtils::constantTimeEq(QByteArrayView(decrypted).first(n), streamStart))
    throw KdbxInvalidKeyException();

  QByteArray payload;
  {
    const QByteArray unpadded = removePadding(decrypted);
    if (unpadded.size() < n) throw KdbxCorruptedFileException("Invalid or corrupted pad block");
    ReaderHelper blocks(unpadded.sliced(n));
    payload = HashedBlockReader::readBlocks(blocks);
  }

  const Compression compression = header.compression();
  log().finer(QStringLiteral("compression: ") + toString(compression));
  qsizetype inflated = 0;
  if (compression == Compression::gzip) {
    payload = gzipDecode(payload);
    inflated = payload.size();
  }
  requireValidUtf8(payload);

  KdbxEnvelopeContent content{std::move(header), std::move(payload), inflated};
  co_return content;
}

QCoro::Task<KdbxEnvelopeContent> loadV4(KdbxHeader header, ReaderHelper& reader,
                                        CredentialsPtr credentials,
                                        std::shared_ptr<Argon2> argon2, zentrel::CancelFlag cancel) {
  // 1. Header hash, before any key derivation.
  const qsizetype headerLength = header.headerLength().value_or(0);
  const QByteArrayView headerBytes = QByteArrayView(reader.data()).first(headerLength);
  const QByteArray computedHash = ByteUtils::fromSecure(sha256(headerBytes));
  const QByteArrayView storedHash = reader.readBytes(kHashLength);
  if (!ByteUtils::constantTimeEq(computedHash, storedHash)) {
    log().fine(QStringLiteral("Does not match ") + ByteUtils::toHexList(QByteArrayView(computedHash)) +
               QStringLiteral(" vs ") + ByteUtils::toHexList(storedHash));
    throw KdbxCorruptedFileException("Header hash does not match.");
  }
  log().finest(QStringLiteral("Header hash matches."));

  // 2. Keys.
  QCoro::Task<KdbxKeysV4> keysTask =
      computeKeysV4(header, std::move(credentials), std::move(argon2), std::move(cancel));
  const KdbxKeysV4 keys = co_await std::move(keysTask);

  // 3. Header MAC.
  const QByteArray computedMac = getHeaderHmac(headerBytes, keys.hmacKey);
  const QByteArrayView storedMac = reader.readBytes(kHashLength);
  if (!ByteUtils::constantTimeEq(computedMac, storedMac)) throw KdbxInvalidKeyException();

  // 4. Block stream; every block MAC is checked before decryption.
  QByteArray ciphertext = HmacBlockTransformer::read(keys.hmacKey, reader);

  // 5. Decrypt.
  const Cipher cipher = cipherV4(header);
  const QByteArray iv = encryptionIv(header, cipher);
  QByteArray payload;
  try {
    payload = ContentCipher::decryptInPlace(cipher, keys.cipherKey, iv, std::move(ciphertext));
  } catch (const ArgumentError& e) {
    throw KdbxCorruptedFileException(e.message());
  }

  // 6. Decompress (files without compression are read as they are).
  const Compression compression = header.compression();
  log().finer(QStringLiteral("compression: ") + toString(compression));
  qsizetype inflated = 0;
  if (compression == Compression::gzip) {
    payload = gzipDecode(payload);
    inflated = payload.size();
  }

  // 7. Inner header, then the XML document, which stays in the payload's
  // buffer (moved to its front, no copy).
  qsizetype xmlStart = 0;
  {
    ReaderHelper inner(payload);
    const InnerHeader innerHeader = KdbxHeader::readInnerHeaderFields(inner, header.version());
    header.innerHeader().updateFrom(innerHeader);
    xmlStart = inner.pos();
  }
  payload.remove(0, xmlStart);
  requireValidUtf8(payload);

  KdbxEnvelopeContent content{std::move(header), std::move(payload), inflated};
  co_return content;
}

}  // namespace

QString KdbxEnvelopeContent::xml() const { return ByteUtils::decodeUtf8(xmlUtf8); }

QCoro::Task<KdbxEnvelopeContent> readKdbxEnvelope(QByteArray fileBytes, CredentialsPtr credentials,
                                                  std::shared_ptr<Argon2> argon2, zentrel::CancelFlag cancel) {
  if (!credentials) throw ArgumentError("No credentials");
  ReaderHelper reader(std::move(fileBytes));
  try {
    KdbxHeader header = KdbxHeader::read(reader);
    const KdbxVersion version = header.version();
    if (version.major == 3 || version.major == 4) {
      QCoro::Task<KdbxEnvelopeContent> task =
          version.major == 3
              ? loadV3(std::move(header), reader, std::move(credentials), std::move(cancel))
              : loadV4(std::move(header), reader, std::move(credentials), std::move(argon2),
                       std::move(cancel));
      KdbxEnvelopeContent content = co_await std::move(task);
      co_return content;
    }
    log().finer(QStringLiteral("Unsupported version for ") + header.toString());
    throw KdbxUnsupportedException(QStringLiteral("Unsupported kdbx version ") +
                                   version.toString() +
                                   QStringLiteral(". Only 3.x and 4.x is supported."));
  } catch (const RangeError& e) {
    // The data ends inside a field or block (or names a field that does not
    // exist): the file is damaged.
    throw KdbxCorruptedFileException(e.message());
  }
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
  return int(std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, 4)) - 1;
}

uint32_t readLe32(const char* p) { return ReaderHelper::singleUint32(QByteArrayView(p, 4)); }

// The CRC-32 of the bytes; large buffers are cut into parts computed on
// several threads and joined.
uint32_t crc32Of(const uint8_t* data, size_t size) {
  // Below this a part takes less time than starting its thread.
  const size_t minPart = crc32UsesClmul() ? size_t(4) << 20 : size_t(1) << 20;
  const size_t parts = std::min<size_t>({size / minPart, size_t(std::max(1u, std::thread::hardware_concurrency())), 4});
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

// `checkHere`: zlib skips the CRC-32 and length checks of the member, done
// here afterwards (the CRC on several threads). Only for one member without a
// header checksum; anything else is left to zlib.
QByteArray gzipDecode(QByteArrayView data, qsizetype maxSize, bool checkHere) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    throw StateError(QStringLiteral("Unable to set up gzip decoding"));
  if (checkHere && inflateValidate(&stream, 0) != Z_OK) checkHere = false;
  // The trailer of a single member tells the size; a claim far beyond what
  // documents compress to is not believed (the buffer grows as needed).
  qsizetype initial = std::max<qsizetype>(data.size() * 4, 4096);
  if (data.size() >= 18) {
    const qsizetype claimed = qsizetype(readLe32(data.data() + data.size() - 4)) + 1;
    if (claimed <= data.size() * 64) initial = std::max<qsizetype>(claimed, 4096);
  }
  // A large output starts on a huge-page boundary of a buffer that reaches
  // past the next boundary after its end, and asks for huge pages: the
  // kernel then backs all of it with them instead of faulting in the partial
  // huge pages at both ends 4 KiB at a time. `lead` bytes before the start
  // are dropped at the end (which only moves the start).
  const qsizetype capacity = std::min<qsizetype>(initial, maxSize + 1);
  QByteArray out;
  qsizetype lead = 0;
  // How much output the buffer takes now (it grows up to maxSize + 1).
  qsizetype limit = capacity;
  if (capacity >= qsizetype(kHugePageSize)) {
    out.resize(capacity + 2 * qsizetype(kHugePageSize));
    const auto address = reinterpret_cast<uintptr_t>(out.data());
    lead = qsizetype((kHugePageSize - address % kHugePageSize) % kHugePageSize);
    adviseHugePages(out.data() + lead, out.size() - lead);
  } else {
    out.resize(capacity);
  }
  // A large output's pages are faulted in on other cores while zlib fills
  // the first of them.
  std::optional<zentrel::PrefaultPages> prefault;
  if (capacity >= kPrefaultFrom) prefault.emplace(out.data() + lead, size_t(capacity), prefaultThreads());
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
    if (written == limit) {
      limit = std::min<qsizetype>(limit * 2, maxSize + 1);
      prefault.reset();  // waits: the buffer may move
      if (lead + limit > out.size()) out.resize(lead + limit);
    }
    const qsizetype room = std::min<qsizetype>(limit - written, 1 << 30);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + lead + written);
    stream.avail_out = uInt(room);
    rc = inflate(&stream, Z_NO_FLUSH);
    written += room - qsizetype(stream.avail_out);
    if (rc == Z_STREAM_END) {
      if (stream.avail_in == 0) break;
      if (checkHere) {
        // Concatenated members: zlib checks each of them.
        inflateEnd(&stream);
        out = QByteArray();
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
    if (crc32Of(reinterpret_cast<const uint8_t*>(out.constData() + lead), size_t(written)) != readLe32(trailer))
      throw KdbxCorruptedFileException(QStringLiteral("Invalid gzip data: incorrect data check"));
    if (uint32_t(written) != readLe32(trailer + 4))
      throw KdbxCorruptedFileException(QStringLiteral("Invalid gzip data: incorrect length check"));
  }
  out.remove(0, lead);
  out.resize(written);
  return out;
}

}  // namespace

namespace {
thread_local InflateBudget* currentBudget = nullptr;
}  // namespace

InflateBudget::InflateBudget(qsizetype total) : _remaining(std::max<qsizetype>(total, 0)), _outer(currentBudget) {
  currentBudget = this;
}

InflateBudget::~InflateBudget() { currentBudget = _outer; }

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

// The 3.x hashed block stream of what it is given, appended to `out` block by
// block, terminating block included (what HashedBlockReader::writeBlocks
// writes for the whole payload).
class HashedBlockSink final : public ByteSink {
 public:
  explicit HashedBlockSink(QByteArray& out) : _out(out) {}

  void write(QByteArrayView data) override {
    while (!data.isEmpty()) {
      if (_block.isEmpty() && data.size() >= HashedBlockReader::blockSize) {
        emitBlock(data.first(HashedBlockReader::blockSize));
        data = data.sliced(HashedBlockReader::blockSize);
        continue;
      }
      if (_block.capacity() < HashedBlockReader::blockSize) _block.reserve(HashedBlockReader::blockSize);
      const qsizetype n = std::min(data.size(), HashedBlockReader::blockSize - _block.size());
      _block.append(data.first(n));
      data = data.sliced(n);
      if (_block.size() == HashedBlockReader::blockSize) {
        emitBlock(_block);
        _block.resize(0);
      }
    }
  }

  void finish() override {
    if (!_block.isEmpty()) emitBlock(_block);
    _block = QByteArray();
    WriterHelper writer(_out);
    writer.writeUint32(_index);
    writer.writeBytes(QByteArray(32, '\0'));
    writer.writeUint32(0);
  }

 private:
  void emitBlock(QByteArrayView slice) {
    WriterHelper writer(_out);
    writer.writeUint32(_index);
    writer.writeBytes(ByteUtils::view(sha256(slice)));
    writer.writeUint32(static_cast<uint64_t>(slice.size()));
    writer.writeBytes(slice);
    ++_index;
  }

  QByteArray& _out;
  QByteArray _block;
  uint32_t _index = 0;
};

}  // namespace

QByteArray gzipEncode(QByteArrayView data, int level) {
  QByteArray out;
  ByteArraySink sink(out);
  DeflateSink deflater(sink, level);
  deflater.write(data);
  deflater.finish();
  return out;
}

// --- writing ------------------------------------------------------------------

KdbxEnvelopeWriter::KdbxEnvelopeWriter(KdbxHeader& header, CredentialsPtr credentials,
                                       std::shared_ptr<Argon2> argon2)
    : _header(header), _credentials(std::move(credentials)), _argon2(std::move(argon2)) {
  if (!_credentials) throw ArgumentError("No credentials");
  _header.generateSalts();
  WriterHelper writer(_output);
  _header.write(writer);
  _headerBytes = _output;
  _headerHash = ByteUtils::fromSecure(sha256(_headerBytes));
  const KdbxVersion version = _header.version();
  if (version < KdbxVersion::V3 || version.major > 4)
    throw UnsupportedError(QStringLiteral("Unsupported version ") + version.toString());
  _v4 = version >= KdbxVersion::V4;
  if (_v4) _output.append(_headerHash);
}

std::unique_ptr<ProtectedSaltGenerator> KdbxEnvelopeWriter::createProtectedSaltGenerator() const {
  return kdbx::createProtectedSaltGenerator(_header);
}

QCoro::Task<void> KdbxEnvelopeWriter::deriveKeys() {
  if (!_v4) throw StateError(QStringLiteral("Only KDBX 4 files derive their keys before the XML"));
  if (_keys) throw StateError(QStringLiteral("Keys already derived"));
  QCoro::Task<KdbxKeysV4> task = computeKeysV4(_header, _credentials, _argon2);
  KdbxKeysV4 keys = co_await std::move(task);
  _output.append(getHeaderHmac(_headerBytes, keys.hmacKey));
  _keys = std::move(keys);
}

ByteSink& KdbxEnvelopeWriter::beginDocument() {
  if (_document) throw StateError(QStringLiteral("The document is already being written"));
  const bool gzip = _header.compression() == Compression::gzip;
  if (_v4) {
    if (!_keys) throw StateError(QStringLiteral("deriveKeys must run before finish"));
    // The inner header and the document go into one payload (one gzip member
    // when compressed).
    _stages.push_back(std::make_unique<ByteArraySink>(_payload));
    if (gzip) _stages.push_back(std::make_unique<DeflateSink>(*_stages.back(), 6));
    QByteArray innerHeader;
    {
      WriterHelper inner(innerHeader);
      _header.writeInnerHeader(inner);
    }
    _stages.back()->write(innerHeader);
  } else {
    // 3.x: StreamStartBytes and the hashed block stream of the (compressed)
    // payload, encrypted with AES-256-CBC under the master key.
    requireAesV3(_header);
    encryptionIv(_header, Cipher::aes);
    _payload.append(_header.requireField(HeaderFields::StreamStartBytes));
    _stages.push_back(std::make_unique<HashedBlockSink>(_payload));
    if (gzip) _stages.push_back(std::make_unique<DeflateSink>(*_stages.back(), 6));
  }
  _document = _stages.back().get();
  return *_document;
}

void KdbxEnvelopeWriter::abandonDocument() {
  _document = nullptr;
  // Last stage first: each one writes into the one before it.
  while (!_stages.empty()) _stages.pop_back();
  _payload = QByteArray();
}

QCoro::Task<QByteArray> KdbxEnvelopeWriter::finishDocument() {
  if (!_document) throw StateError(QStringLiteral("beginDocument must run before finishDocument"));
  _document->finish();
  _document = nullptr;
  _stages.clear();
  if (_v4) {
    QByteArray file = finishV4();
    co_return file;
  }
  const QByteArray iv = encryptionIv(_header, Cipher::aes);
  QCoro::Task<Botan::secure_vector<uint8_t>> task = generateMasterKeyV3(_header, _credentials);
  const Botan::secure_vector<uint8_t> masterKey = co_await std::move(task);
  _output.append(AesHelper::encryptCbc(masterKey, iv, _payload));
  _payload = QByteArray();
  QByteArray file = std::move(_output);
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

QByteArray KdbxEnvelopeWriter::finishV4() {
  // Each stage's buffer goes as soon as the next one holds the data.
  const Cipher cipher = cipherV4(_header);
  const QByteArray iv = encryptionIv(_header, cipher);
  QByteArray ciphertext = ContentCipher::encrypt(cipher, _keys->cipherKey, iv, _payload);
  _payload = QByteArray();
  _output.append(HmacBlockTransformer::write(_keys->hmacKey, ciphertext));
  return std::move(_output);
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
