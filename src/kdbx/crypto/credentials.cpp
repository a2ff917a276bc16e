/*
 * Reduces a password, a key file or both to the composite key. The key-file bytes are tried as a
 * raw key, then as hexadecimal, then as XML, and whatever fits none of these is used through its
 * SHA-256. KeyFileReader reaches the same result from pieces, moving from a buffer to a running
 * hash once the file grows past the parsed size. KeyFileComposite then hashes the parts it holds,
 * password first, while HashCredentials bypasses all this and returns a key computed before.
 */
#include "kdbx/crypto/credentials.h"

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <botan/hash.h>
#include <botan/mem_ops.h>
#include <pugixml.hpp>

#include "base/logging.h"
#include "kdbx/crypto/digest.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

namespace {

const zentrel::Logger& log() {
  static const zentrel::Logger logger("kdbx.format");
  return logger;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict hexadecimal into a secure buffer; none on an odd length or a bad digit.
std::optional<Botan::secure_vector<uint8_t>> decodeHexSecure(const char* text, size_t length) {
  // Two digits make one byte, the first being the high half: "4f" gives (4 << 4) | 15 = 79. Empty
  // text is valid and gives an empty key.
  if (length % 2 != 0) return std::nullopt;
  Botan::secure_vector<uint8_t> out(length / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t((hi << 4) | lo);
  }
  return out;
}

void scrub(QByteArray& bytes) {
  // The non-const data() detaches a shared QByteArray first, so the overwrite reaches only the
  // copy this object holds.
  if (!bytes.isEmpty()) Botan::secure_scrub_memory(bytes.data(), size_t(bytes.size()));
}

void scrub(std::string& text) {
  if (!text.empty()) Botan::secure_scrub_memory(text.data(), text.size());
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr int kMaxKeyFileDepth = 1000;

// Calls fn for every node below `start` in document order, without recursion.
// FormatException for a document nested deeper than kMaxKeyFileDepth.
template <typename F>
void walkBelow(const pugi::xml_node& start, F&& fn) {
  // The walk is iterative so that a deeply nested file cannot exhaust the stack. A start node
  // without children ends it before fn is called.
  pugi::xml_node n = start.first_child();
  int depth = 1;
  while (n) {
    if (depth > kMaxKeyFileDepth) throw FormatException("XML key file is nested too deeply.");
    fn(n);
    if (pugi::xml_node child = n.first_child()) {
      n = child;
      ++depth;
      continue;
    }
    // After a leaf, climb until some ancestor has a next sibling. Reaching start ends the walk
    // before start's own siblings are looked at, so nothing outside its subtree is visited.
    while (!n.next_sibling()) {
      n = n.parent();
      --depth;
      if (!n || n == start) return;
    }
    n = n.next_sibling();
  }
}

// All text below a node, in document order.
void collectText(const pugi::xml_node& node, std::string& out) {
  walkBelow(node, [&](const pugi::xml_node& child) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  });
}

void collectElements(const pugi::xml_node& node, const char* name,
                     std::vector<pugi::xml_node>& out) {
  walkBelow(node, [&](const pugi::xml_node& child) {
    if (child.type() == pugi::node_element && std::strcmp(child.name(), name) == 0) out.push_back(child);
  });
}

// The key of an XML key file; throws FormatException when the text is not one.
// Messages never quote the file's content.
Botan::secure_vector<uint8_t> parseXmlKeyFile(QByteArrayView utf8) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(utf8.data(), size_t(utf8.size()), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed)
    throw FormatException(QStringLiteral("Not an XML key file: ") +
                          QString::fromUtf8(parsed.description()));

  std::vector<pugi::xml_node> versions;
  collectElements(doc, "Version", versions);
  // The version stays empty when the file has no Version element or several, and the data is then
  // read as Base64.
  std::optional<std::string> version;
  if (versions.size() == 1) {
    version.emplace();
    collectText(versions.front(), *version);
  }

  std::vector<pugi::xml_node> keys;
  collectElements(doc, "Key", keys);
  if (keys.size() != 1) throw FormatException("XML key file needs exactly one Key element.");
  std::vector<pugi::xml_node> data;
  // Key elements are searched for at every depth, but Data counts only as a direct child of the
  // one Key.
  for (const pugi::xml_node& child : keys.front().children("Data")) data.push_back(child);
  if (data.size() != 1) throw FormatException("XML key file needs exactly one Data element.");

  std::string text;
  collectText(data.front(), text);
  std::string compact;
  // With the full size reserved, push_back never reallocates, which would leave unscrubbed key
  // characters in freed memory.
  compact.reserve(text.size());
  for (char c : text)
    if (!isXmlSpace(c)) compact.push_back(c);
  scrub(text);

  Botan::secure_vector<uint8_t> key;
  // rfind from position 0 can match only at the very start: "2.0" selects hexadecimal, while
  // "1.00" and "12.0" go on to Base64.
  if (version && version->rfind("2.", 0) == 0) {
    auto decoded = decodeHexSecure(compact.data(), compact.size());
    // Scrubbing comes before the check below, so the text is also overwritten when decoding failed
    // and the function throws.
    scrub(compact);
    if (!decoded) throw FormatException("Invalid hexadecimal data in XML key file.");
    key = std::move(*decoded);
  } else {
    std::optional<QByteArray> decoded =
        ByteUtils::tryDecodeBase64(QString::fromLatin1(compact.data(), qsizetype(compact.size())));
    scrub(compact);
    if (!decoded) throw FormatException("Invalid Base64 data in XML key file.");
    key = ByteUtils::toSecure(*decoded);
    scrub(*decoded);
  }
  log().finer(QStringLiteral("Decoded base64 of keyfile."));
  return key;
}

bool isAllHex(QByteArrayView bytes) {
  for (char c : bytes)
    if (hexValue(c) < 0) return false;
  return true;
}

}  // namespace

QString toString(KeyFileType type) {
  switch (type) {
    case KeyFileType::raw:
      return QStringLiteral("KeyFileType.raw");
    case KeyFileType::hex:
      return QStringLiteral("KeyFileType.hex");
    case KeyFileType::xml:
      return QStringLiteral("KeyFileType.xml");
    case KeyFileType::hashed:
      return QStringLiteral("KeyFileType.hashed");
  }
  return QStringLiteral("KeyFileType.?");
}

// --- parts ------------------------------------------------------------------

PasswordCredentials::PasswordCredentials(ProtectedValue password)
    : _password(std::move(password)) {}

Botan::secure_vector<uint8_t> PasswordCredentials::getBinary() const { return _password.hash(); }

std::pair<Botan::secure_vector<uint8_t>, KeyFileType> KeyFileCredentials::parseKeyFile(
    QByteArrayView bytes) {
  // Length decides first: any 32-byte file is the key itself, even if it is readable text.
  if (bytes.size() == 32) return {ByteUtils::toSecure(bytes), KeyFileType::raw};
  // The dereference below relies on this test: 64 is even and each character is a digit, so
  // decoding cannot yield none. A 64-byte file with another character goes on to the XML attempt.
  if (bytes.size() == 64 && isAllHex(bytes))
    return {*decodeHexSecure(bytes.data(), 64), KeyFileType::hex};
  try {
    // Thrown inside the try on purpose, so that bad UTF-8 ends in the same hashed fallback as bad
    // XML.
    if (!ByteUtils::isValidUtf8(bytes)) throw FormatException("Key file is not valid UTF-8.");
    return {parseXmlKeyFile(bytes), KeyFileType::xml};
  } catch (const std::exception& e) {
    log().warning(QStringLiteral("Unable to parse key file as hex or XML, use as is."), e);
  }
  return {sha256(bytes), KeyFileType::hashed};
}

KeyFileCredentials::KeyFileCredentials(QByteArrayView keyFileBytes)
    : KeyFileCredentials(parseKeyFile(keyFileBytes)) {}

KeyFileCredentials::KeyFileCredentials(std::pair<Botan::secure_vector<uint8_t>, KeyFileType> parsed)
    : _key(ProtectedValue::fromBinary(parsed.first)), _type(parsed.second) {}

Botan::secure_vector<uint8_t> KeyFileCredentials::getBinary() const { return _key.binaryValue(); }

// Constructor and destructor are defined here because the header only forward-declares
// Botan::HashFunction, and unique_ptr needs the complete type to delete it.
KeyFileReader::KeyFileReader() = default;
KeyFileReader::~KeyFileReader() = default;

void KeyFileReader::add(QByteArrayView piece) {
  if (piece.isEmpty()) return;
  _size += piece.size();
  const auto* data = reinterpret_cast<const uint8_t*>(piece.data());
  // Once the hash exists, the pieces go straight into it and _head stays empty until finish.
  if (_hash) {
    _hash->update(data, size_t(piece.size()));
    return;
  }
  // The limit is inclusive. With 1048000 bytes kept, a piece of 576 still fits, making 1048576,
  // while one of 577 starts the hash.
  if (qsizetype(_head.size()) + piece.size() <= kLargestParsed) {
    _head.insert(_head.end(), data, data + piece.size());
    return;
  }
  // Too large for any parsed form: from here on only its hash is kept.
  _hash = Botan::HashFunction::create_or_throw("SHA-256");
  // The kept bytes precede this piece in the file, so they must be hashed first for the digest to
  // equal that of the whole file.
  _hash->update(_head);
  _hash->update(data, size_t(piece.size()));
  _head.clear();
  _head.shrink_to_fit();
}

// Without any piece, the empty content fails as XML and the key is the SHA-256 of no bytes.
KeyFileCredentials KeyFileReader::finish() {
  std::pair<Botan::secure_vector<uint8_t>, KeyFileType> parsed;
  if (_hash) {
    log().warning(QStringLiteral("Unable to parse key file as hex or XML, use as is."),
                  FormatException(QStringLiteral("Key file of %1 bytes is larger than any key file that is parsed.")
                                      .arg(_size)));
    parsed = {_hash->final(), KeyFileType::hashed};
  } else {
    parsed = KeyFileCredentials::parseKeyFile(
        QByteArrayView(reinterpret_cast<const char*>(_head.data()), qsizetype(_head.size())));
  }
  // Dropping the hash is what returns the next add to buffering; otherwise a second file would be
  // hashed whatever its size.
  _hash.reset();
  _head.clear();
  _size = 0;
  return KeyFileCredentials(std::move(parsed));
}

// --- credentials ------------------------------------------------------------

std::shared_ptr<const KeyFileComposite> Credentials::create(const ProtectedValue& password) {
  return std::make_shared<const KeyFileComposite>(PasswordCredentials(password), std::nullopt);
}

std::shared_ptr<const KeyFileComposite> Credentials::composite(
    std::optional<ProtectedValue> password, std::optional<QByteArrayView> keyFile) {
  std::optional<PasswordCredentials> passwordPart;
  if (password) passwordPart.emplace(std::move(*password));
  std::optional<KeyFileCredentials> keyFilePart;
  // The key file is parsed here, so the caller's view need not outlive this call.
  if (keyFile) keyFilePart.emplace(*keyFile);
  return std::make_shared<const KeyFileComposite>(std::move(passwordPart), std::move(keyFilePart));
}

KeyFileComposite::KeyFileComposite(std::optional<PasswordCredentials> password,
                                   std::optional<KeyFileCredentials> keyFile)
    : _password(std::move(password)), _keyFile(std::move(keyFile)) {}

// The order is part of the result: password hash first, then the file key. A password alone is
// therefore hashed twice, and an empty password still adds 32 bytes, unlike a missing one. With
// neither part the result is the SHA-256 of no input.
Botan::secure_vector<uint8_t> KeyFileComposite::getHash() const {
  auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  if (_password) hash->update(_password->getBinary());
  if (_keyFile) hash->update(_keyFile->getBinary());
  return hash->final();
}

HashCredentials::HashCredentials(const Botan::secure_vector<uint8_t>& hash)
    : _hash([&] {
        // Checked inside the initializer, so a key of the wrong length is never stored.
        if (hash.size() != 32) throw ArgumentError("Composite key must be 32 bytes.");
        return ProtectedValue::fromBinary(hash);
      }()) {}

Botan::secure_vector<uint8_t> HashCredentials::getHash() const { return _hash.binaryValue(); }

}  // namespace kdbx
