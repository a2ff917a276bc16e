#pragma once

// Key derivation: the 32-byte composite key of the credentials becomes the
// 32-byte transformed key, through AES-KDF or Argon2d as the KDF parameters
// (the variant dictionary of a 4.x header) say. 3.x files call the AES rounds
// directly (encryptAesAsync). Both functions run off the calling thread.

#include <cstdint>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include <botan/secmem.h>
#include <qcoro/qcorotask.h>

#include "base/cancellation.h"
#include "kdbx/crypto/argon2.h"
#include "kdbx/crypto/kdf_type.h"
#include "kdbx/kdbx_uuid.h"
#include "kdbx/kdbx_var_dictionary.h"

namespace kdbx {

// A named, typed KDF parameter.
template <typename T>
class KdfField {
 public:
  KdfField(QString key, ValueType type) : _key(std::move(key)), _type(type) {}

  const QString& key() const { return _key; }
  ValueType type() const { return _type; }

  // The value, or none. Integer fields read an item of any integer type.
  std::optional<T> read(const VarDictionary& dictionary) const {
    return dictionary.template get<T>(_key);
  }
  void write(VarDictionary& dictionary, T value) const {
    dictionary.set(_type, _key, VarValue(std::move(value)));
  }
  VarDictionaryItem item(T value) const { return VarDictionaryItem(_key, _type, VarValue(std::move(value))); }

 private:
  QString _key;
  ValueType _type;
};

// The parameters of both functions.
struct KdfFields {
  static const KdfField<QByteArray>& uuid();      // "$UUID", bytes
  static const KdfField<QByteArray>& salt();      // "S", bytes: Argon2 salt or AES-KDF seed
  static const KdfField<uint32_t>& parallelism(); // "P", UInt32
  static const KdfField<uint64_t>& memory();      // "M", UInt64, bytes
  static const KdfField<uint64_t>& iterations();  // "I", UInt64
  static const KdfField<uint32_t>& version();     // "V", UInt32
  static const KdfField<int64_t>& rounds();       // "R", Int64
};

// One AES-KDF job.
struct EncryptAesArgs {
  QByteArray seed;                    // the AES key (16, 24 or 32 bytes)
  Botan::secure_vector<uint8_t> key;  // the key to transform (a multiple of 16 bytes)
  uint64_t rounds = 0;
  // Optional: checked every kAesCancelCheckRounds rounds; once set the job
  // fails with zentrel::OperationCancelledException.
  zentrel::CancelFlag cancel = nullptr;
};

constexpr uint64_t kAesCancelCheckRounds = uint64_t(1) << 16;

// Which AES implementation runs the rounds. `automatic` takes the interleaved
// AES-NI loop when the processor has AES-NI and the job is AES-256 over 32
// bytes, otherwise Botan's AES.
enum class AesKdfEngine { automatic, botan, aesNi };

class KeyEncrypterKdf {
 public:
  explicit KeyEncrypterKdf(std::shared_ptr<Argon2> argon2);

  // Dispatches on "$UUID": KdbxCorruptedFileException "No Kdf UUID" when absent,
  // "Invalid KDF UUID <base64>" when not in the table. A set `cancel` flag
  // stops the running function (zentrel::OperationCancelledException).
  QCoro::Task<Botan::secure_vector<uint8_t>> encrypt(Botan::secure_vector<uint8_t> key,
                                                     VarDictionary parameters,
                                                     zentrel::CancelFlag cancel = nullptr) const;
  // AES-KDF with "S" and "R".
  QCoro::Task<Botan::secure_vector<uint8_t>> encryptAes(Botan::secure_vector<uint8_t> key,
                                                        VarDictionary parameters,
                                                        zentrel::CancelFlag cancel = nullptr) const;
  // Argon2d with "S", "M", "I", "P", "V" through the held Argon2 implementation.
  QCoro::Task<Botan::secure_vector<uint8_t>> encryptArgon2(Botan::secure_vector<uint8_t> key,
                                                           VarDictionary parameters,
                                                           zentrel::CancelFlag cancel = nullptr) const;

  // The AES rounds on a background task, then SHA-256 of the result.
  static QCoro::Task<Botan::secure_vector<uint8_t>> encryptAesAsync(EncryptAesArgs args);
  // The same on the calling thread.
  static Botan::secure_vector<uint8_t> encryptAesSync(const EncryptAesArgs& args,
                                                      AesKdfEngine engine = AesKdfEngine::automatic);
  // Whether the processor runs the AES-NI loop.
  static bool aesNiAvailable();

  // The Argon2 arguments for a composite key and parameter dictionary: memory
  // is "M" / 1024 (KiB), length 32, type 0 (Argon2d). A missing parameter throws
  // KdbxCorruptedFileException "Missing KDF parameter <key>"; values out of
  // range throw KdbxUnsupportedException.
  static Argon2Arguments argon2ArgumentsFor(const Botan::secure_vector<uint8_t>& key,
                                            const VarDictionary& parameters);

  // Work ceilings: a file may not make the machine derive for hours or run out
  // of memory. Above them: KdbxUnsupportedException "Key derivation parameters
  // are out of range".
  static constexpr uint64_t maxAesRounds = uint64_t(1) << 36;
  static constexpr uint64_t maxArgon2WorkKiB = uint64_t(1) << 30;  // memory x iterations
  static void checkAesRounds(uint64_t rounds);
  // Memory in KiB: at most half the physical memory, and memory x iterations
  // at most maxArgon2WorkKiB.
  static void checkArgon2Work(uint64_t memoryKiB, uint64_t iterations);

  static KdfType kdfTypeFor(const VarDictionary& parameters);
  static const KdbxUuid& kdfUuidForType(KdfType type);

  const std::shared_ptr<Argon2>& argon2() const { return _argon2; }

 private:
  std::shared_ptr<Argon2> _argon2;
};

}  // namespace kdbx
