/*
 * Hashes a database file's bytes and tells whether two copies hold the same ones. Both hash
 * functions give the same lower-case hex SHA-256. The comparison needs them once a copy has handed
 * its bytes on.
 */
#include "app/storage/file_content.h"

#include <algorithm>

#include <botan/hash.h>

#include "kdbx/crypto/digest.h"

namespace zentrel {

QString fileContentSourceText(FileContentSource source) {
  switch (source) {
    case FileContentSource::origin:
      return QStringLiteral("FileContentSource.origin");
    case FileContentSource::cache:
      return QStringLiteral("FileContentSource.cache");
    case FileContentSource::memoryCache:
      return QStringLiteral("FileContentSource.memoryCache");
  }
  return QStringLiteral("FileContentSource.origin");
}

QByteArray FileContent::digestOf(QByteArrayView bytes) {
  const auto hash = kdbx::sha256(bytes);
  return QByteArray(reinterpret_cast<const char*>(hash.data()), qsizetype(hash.size())).toHex();
}

QByteArray FileContent::digestOf(QByteArrayView bytes, const CancelFlag& cancel) {
  constexpr qsizetype kPiece = qsizetype(1) << 20;
  const auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  // 2.5 MiB goes in as 1, 1 and 0.5 MiB, with the flag read before each piece.
  for (qsizetype done = 0; done < bytes.size();) {
    if (isSet(cancel)) throw OperationCancelledException();
    const qsizetype n = std::min(kPiece, bytes.size() - done);
    hash->update(reinterpret_cast<const uint8_t*>(bytes.data() + done), size_t(n));
    done += n;
  }
  // Catches a cancel during the last piece, and is the only check for empty input.
  if (isSet(cancel)) throw OperationCancelledException();
  const Botan::secure_vector<uint8_t> sum = hash->final();
  return QByteArray(reinterpret_cast<const char*>(sum.data()), qsizetype(sum.size())).toHex();
}

bool FileContent::sameBytes(const FileContent& other) const {
  if (_hasBytes && other._hasBytes) return _content == other._content;
  if (_size != other._size) return false;
  // A digest worked out here is not stored, so the next comparison hashes again.
  const QByteArray mine = _hasBytes && _digest.isEmpty() ? digestOf(_content) : _digest;
  const QByteArray theirs = other._hasBytes && other._digest.isEmpty() ? digestOf(other._content) : other._digest;
  // A copy with neither bytes nor digest matches nothing, not even itself.
  return !mine.isEmpty() && mine == theirs;
}

}  // namespace zentrel
