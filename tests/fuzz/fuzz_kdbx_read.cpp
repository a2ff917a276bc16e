// Fuzzes the reader below the key derivation, fast enough to get deep: the
// inner header, the ciphers, the block streams, gzip, the XML document and
// the model built from it. Every input ends with a library error or an opened
// file, never a crash, hang or exhausted memory.
//
// Each input is read with the password "pw" through a format service whose
// Argon2 is a stand-in that gives one fixed key at once (kdbx_fuzz_support.h);
// AES-KDF runs for real, so inputs asking for more than a thousand rounds are
// left out. The seeds (seeds/kdbx*.kdbx, written by make_fuzz_seeds) open with
// that key.
//
// A 4.x file's header SHA-256, header MAC and block MACs are computed anew
// before the read, from the input's header and the fixed key: no mutation
// gets them right by chance, and the code behind them is what this target is
// for. fuzz_kdbx_header reads the inputs as they come, with the real key
// derivation, for the header and its checks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "kdbx/crypto/digest.h"
#include "kdbx/internal/hmac_block_transformer.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx_fuzz_support.h"

namespace {

void overwrite(QByteArray& bytes, qsizetype at, QByteArrayView with) {
  std::memcpy(bytes.data() + at, with.data(), size_t(with.size()));
}

// The keys of a 4.x header with the fixed key, or none where the header
// does not give any. (An error must not leave the coroutine: QCoro::waitFor
// would then wait for ever.)
QCoro::Task<std::optional<kdbx::KdbxKeysV4>> keysOf(const kdbx::KdbxHeader& header) {
  try {
    auto computing = kdbx::computeKeysV4(header, kdbx_fuzz::credentials(), kdbx_fuzz::fixedKeyFormat().argon2());
    co_return co_await std::move(computing);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The header hash, header MAC and block MACs of a 4.x file, as the writer
// would have made them with the fixed key. Leaves anything it cannot follow
// (no 4.x header, seals cut off, a block that runs past the end) as it is.
void resealV4(QByteArray& bytes, const kdbx::KdbxHeader& header, qsizetype headerLength) {
  constexpr qsizetype kHash = 32;
  try {
    if (header.version().major != 4 || bytes.size() - headerLength < 2 * kHash) return;
    const QByteArrayView headerBytes = QByteArrayView(bytes).first(headerLength);
    const std::optional<kdbx::KdbxKeysV4> keys = QCoro::waitFor(keysOf(header));
    if (!keys) return;
    const QByteArray hash = kdbx::ByteUtils::fromSecure(kdbx::sha256(headerBytes));
    const QByteArray mac = kdbx::getHeaderHmac(headerBytes, keys->hmacKey);
    overwrite(bytes, headerLength, hash);
    overwrite(bytes, headerLength + kHash, mac);
    qsizetype pos = headerLength + 2 * kHash;
    for (uint64_t index = 0; bytes.size() - pos >= kHash + 4; ++index) {
      const auto length = int32_t(kdbx::ReaderHelper::singleUint32(QByteArrayView(bytes).sliced(pos + kHash, 4)));
      if (length < 0 || bytes.size() - pos - kHash - 4 < length) return;
      const QByteArrayView block = QByteArrayView(bytes).sliced(pos + kHash + 4, length);
      overwrite(bytes, pos, kdbx::HmacBlockTransformer::hmacHashForBlock(keys->hmacKey, index, block));
      if (length == 0) return;
      pos += kHash + 4 + length;
    }
  } catch (...) {
    // The reader refuses it the same way.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kdbx_fuzz::ensureApplication();
  QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  if (const auto parsed = kdbx_fuzz::readHeader(bytes)) {
    if (!kdbx_fuzz::derivationWithin(parsed->header, {1000, UINT64_MAX, UINT64_MAX})) return 0;
    resealV4(bytes, parsed->header, parsed->length);
  }
  const QString outcome =
      QCoro::waitFor(kdbx_fuzz::readOnce(kdbx_fuzz::fixedKeyFormat(), bytes, kdbx_fuzz::credentials()));
#ifdef ZENTREL_FUZZ_REPLAY
  std::printf("%s\n", qPrintable(outcome));
#else
  (void)outcome;
#endif
  return 0;
}
