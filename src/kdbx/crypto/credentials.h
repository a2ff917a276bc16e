#pragma once

// Credentials: a master password, a key file, or both, reduced to the 32-byte
// composite key that key derivation transforms. HashCredentials carries a
// composite key obtained earlier from getHash (quick unlock).

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QByteArrayView>

#include <botan/secmem.h>

namespace Botan {
class HashFunction;
}

#include "kdbx/crypto/protected_value.h"

namespace kdbx {

class CredentialsPart {
 public:
  virtual ~CredentialsPart() = default;
  // This part's contribution to the composite key.
  virtual Botan::secure_vector<uint8_t> getBinary() const = 0;
};

class PasswordCredentials final : public CredentialsPart {
 public:
  explicit PasswordCredentials(ProtectedValue password);
  const ProtectedValue& password() const { return _password; }
  // SHA-256 of the password's UTF-8 bytes.
  Botan::secure_vector<uint8_t> getBinary() const override;

 private:
  ProtectedValue _password;
};

// How a key file was read.
enum class KeyFileType {
  raw,     // exactly 32 bytes: the key itself
  hex,     // exactly 64 hexadecimal characters, decoded
  xml,     // an XML key file (version 1.x Base64, 2.x hexadecimal)
  hashed,  // anything else: SHA-256 of the file
};

// "KeyFileType.raw" ...
QString toString(KeyFileType type);

class KeyFileCredentials final : public CredentialsPart {
 public:
  // Parses the key file at once; never fails on its content (an unreadable
  // file is used through its SHA-256). The file's bytes are not kept.
  explicit KeyFileCredentials(QByteArrayView keyFileBytes);
  // The key derived from the file.
  Botan::secure_vector<uint8_t> getBinary() const override;
  KeyFileType type() const { return _type; }

  // The key of a key file and how it was read.
  static std::pair<Botan::secure_vector<uint8_t>, KeyFileType> parseKeyFile(QByteArrayView bytes);

 private:
  friend class KeyFileReader;
  explicit KeyFileCredentials(std::pair<Botan::secure_vector<uint8_t>, KeyFileType> parsed);

  ProtectedValue _key;
  KeyFileType _type;
};

// Builds the key-file part from the file's bytes handed over in pieces as
// they are read, so that a file of any size costs bounded memory. The forms
// that are parsed are small: a file of at most kLargestParsed bytes is kept
// (in secure memory) and read as KeyFileCredentials reads it; a larger one is
// used through its SHA-256, computed piece by piece, which is the key the
// whole file gives.
class KeyFileReader {
 public:
  // Larger than any XML key file (a few hundred bytes) by far.
  static constexpr qsizetype kLargestParsed = qsizetype(1) << 20;

  KeyFileReader();
  ~KeyFileReader();
  KeyFileReader(const KeyFileReader&) = delete;
  KeyFileReader& operator=(const KeyFileReader&) = delete;

  // The next piece of the file.
  void add(QByteArrayView piece);
  // The bytes handed over so far.
  qint64 size() const { return _size; }
  // The key-file part of all the pieces; the reader starts anew afterwards.
  KeyFileCredentials finish();

 private:
  Botan::secure_vector<uint8_t> _head;
  std::unique_ptr<Botan::HashFunction> _hash;  // once the file is larger than kLargestParsed
  qint64 _size = 0;
};

class KeyFileComposite;

class Credentials {
 public:
  virtual ~Credentials() = default;
  // The 32-byte composite key.
  virtual Botan::secure_vector<uint8_t> getHash() const = 0;

  // A password alone.
  static std::shared_ptr<const KeyFileComposite> create(const ProtectedValue& password);
  // A password and/or a key file (its bytes, parsed at once); a missing
  // argument leaves that part out.
  static std::shared_ptr<const KeyFileComposite> composite(
      std::optional<ProtectedValue> password, std::optional<QByteArrayView> keyFile);
};

using CredentialsPtr = std::shared_ptr<const Credentials>;

class KeyFileComposite final : public Credentials {
 public:
  KeyFileComposite(std::optional<PasswordCredentials> password,
                   std::optional<KeyFileCredentials> keyFile);
  // SHA-256 of the password part's binary followed by the key-file part's
  // binary (each only when present), computed anew on every call.
  Botan::secure_vector<uint8_t> getHash() const override;

  const std::optional<PasswordCredentials>& password() const { return _password; }
  const std::optional<KeyFileCredentials>& keyFile() const { return _keyFile; }

 private:
  std::optional<PasswordCredentials> _password;
  std::optional<KeyFileCredentials> _keyFile;
};

class HashCredentials final : public Credentials {
 public:
  // A composite key of 32 bytes (ArgumentError otherwise).
  explicit HashCredentials(const Botan::secure_vector<uint8_t>& hash);
  static std::shared_ptr<const HashCredentials> create(const Botan::secure_vector<uint8_t>& hash) {
    return std::make_shared<const HashCredentials>(hash);
  }
  // The given bytes, unchanged.
  Botan::secure_vector<uint8_t> getHash() const override;

 private:
  ProtectedValue _hash;
};

}  // namespace kdbx
