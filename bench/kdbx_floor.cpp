// The floor of opening and saving a KDBX 4 file: only the work no reader or
// writer of the format can leave out, written as plainly as possible, so the
// database benchmark can print how far above it our library stands.
//
//   open: read the file, derive the keys (AES-KDF), check the header and block
//         MACs, AES-256-CBC decrypt, inflate with zlib (no CRC: the MACs
//         cover every byte), parse the XML in place
//         with pugixml, walk every node reading every text, and decrypt the
//         protected values with ChaCha20 (in place, into the parsed buffer).
//   edit: open, change the first entry's title, then save: walk the tree and
//         write the XML text with a plain writer (protected values encrypted
//         again with a fresh ChaCha20 stream, as Base64), deflate with zlib
//         (level 6, as the library), AES-256-CBC encrypt, add the block MACs,
//         and replace the file (temporary file, fdatasync, rename). New master
//         seed, IV and stream key; the KDF seed is kept (the derived key is
//         reused, as the format allows).
//
// The process starts as the application does (the huge-page heap set-up), so
// that both touch fresh memory at the same cost.
//
// Usage: kdbx_floor open|edit FILE PASSWORD [--phases]
// (--phases prints each stage's time to stderr). Only AES-KDF files with the
// AES-256 cipher, gzip and a ChaCha20 inner stream are read: what the database
// benchmark generates. Exit status 0 on success.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <botan/base64.h>
#include <botan/block_cipher.h>
#include <botan/cipher_mode.h>
#include <botan/hash.h>
#include <botan/mac.h>
#include <botan/stream_cipher.h>
#include <botan/system_rng.h>
#include <pugixml.hpp>
#include <zlib.h>

#include "base/huge_page_heap.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "kdbx_floor: %s\n", what);
  std::exit(2);
}

bool gPhases = false;
auto gLast = std::chrono::steady_clock::now();

void phase(const char* name) {
  const auto now = std::chrono::steady_clock::now();
  if (gPhases) {
    std::fprintf(stderr, "%-12s %8.2f ms\n", name, std::chrono::duration<double, std::milli>(now - gLast).count());
  }
  gLast = now;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
void put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(v >> (8 * i));
}

Bytes readFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open the file");
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot stat the file");
  Bytes bytes(size_t(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("cannot read the file");
    done += size_t(n);
  }
  ::close(fd);
  return bytes;
}

struct HeaderField {
  uint8_t id;
  Bytes data;
};

struct Database {
  Bytes file;
  std::vector<HeaderField> fields;
  uint32_t version = 0;
  Bytes kdfSeed;
  uint64_t kdfRounds = 0;
  Bytes transformed;  // SHA-256 of the AES-KDF result
  Bytes innerStreamKey;
  std::vector<Bytes> innerBinaries;  // inner header fields of id 3
  Bytes payload;                     // inflated: inner header then XML
  char* xml = nullptr;
  size_t xmlSize = 0;
  pugi::xml_document doc;
};

const HeaderField* field(const Database& db, uint8_t id) {
  for (const auto& f : db.fields)
    if (f.id == id) return &f;
  return nullptr;
}

void readKdfParameters(Database& db, const Bytes& dict) {
  size_t p = 2;
  while (p < dict.size()) {
    const uint8_t type = dict[p++];
    if (type == 0) break;
    const uint32_t nameLen = le32(&dict[p]);
    p += 4;
    const std::string name(reinterpret_cast<const char*>(&dict[p]), nameLen);
    p += nameLen;
    const uint32_t valueLen = le32(&dict[p]);
    p += 4;
    if (name == "S") db.kdfSeed.assign(dict.begin() + long(p), dict.begin() + long(p + valueLen));
    if (name == "R") db.kdfRounds = le64(&dict[p]);
    if (name == "$UUID" && std::memcmp(&dict[p], "\xc9\xd9\xf3\x9a\x62\x8a\x44\x60\xbf\x74\x0d\x08\xc1\x8a\x4f\xea", 16) != 0)
      fail("only AES-KDF files");
    p += valueLen;
  }
}

Bytes hash(const char* algo, std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
  auto h = Botan::HashFunction::create_or_throw(algo);
  for (const auto& [data, size] : parts) h->update(data, size);
  const auto out = h->final();
  return Bytes(out.begin(), out.end());
}

Bytes deriveTransformed(const Database& db, const std::string& password) {
  const Bytes pw = hash("SHA-256", {{reinterpret_cast<const uint8_t*>(password.data()), password.size()}});
  Bytes composite = hash("SHA-256", {{pw.data(), pw.size()}});
  auto aes = Botan::BlockCipher::create_or_throw("AES-256");
  aes->set_key(db.kdfSeed.data(), db.kdfSeed.size());
  for (uint64_t r = 0; r < db.kdfRounds; ++r) aes->encrypt_n(composite.data(), composite.data(), 2);
  return hash("SHA-256", {{composite.data(), composite.size()}});
}

struct Keys {
  Bytes cipherKey, hmacKey;
};

Keys keys(const Bytes& masterSeed, const Bytes& transformed) {
  const uint8_t one = 1;
  return {hash("SHA-256", {{masterSeed.data(), masterSeed.size()}, {transformed.data(), transformed.size()}}),
          hash("SHA-512", {{masterSeed.data(), masterSeed.size()}, {transformed.data(), transformed.size()}, {&one, 1}})};
}

// The MAC of a block (the index, then the length and data) or, with the index
// 2^64-1, of the header (its bytes only).
Bytes blockHmac(const Bytes& hmacKey, uint64_t index, const uint8_t* lengthAndData, size_t size) {
  uint8_t idx[8];
  put64(idx, index);
  const Bytes key = hash("SHA-512", {{idx, 8}, {hmacKey.data(), hmacKey.size()}});
  auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
  mac->set_key(key.data(), key.size());
  if (index != ~uint64_t(0)) mac->update(idx, 8);
  mac->update(lengthAndData, size);
  const auto out = mac->final();
  return Bytes(out.begin(), out.end());
}

// The inner stream of protected values: ChaCha20 keyed from SHA-512 of the key.
std::unique_ptr<Botan::StreamCipher> innerStream(const Bytes& key) {
  const Bytes k = hash("SHA-512", {{key.data(), key.size()}});
  auto c = Botan::StreamCipher::create_or_throw("ChaCha(20)");
  c->set_key(k.data(), 32);
  c->set_iv(k.data() + 32, 12);
  return c;
}

bool isProtected(pugi::xml_node n) {
  const pugi::xml_attribute a = n.attribute("Protected");
  return a && (a.value()[0] == 'T' || a.value()[0] == 't');
}

// Every node of the tree, every text read; protected texts decoded and
// decrypted into their own place in the parsed buffer.
size_t walkAndDecrypt(pugi::xml_node root, Botan::StreamCipher& stream) {
  size_t touched = 0;
  Bytes scratch;
  std::vector<pugi::xml_node> stack{root};
  while (!stack.empty()) {
    pugi::xml_node n = stack.back();
    stack.pop_back();
    for (auto a = n.first_attribute(); a; a = a.next_attribute()) touched += std::strlen(a.value());
    if (n.type() == pugi::node_element && isProtected(n)) {
      pugi::xml_node text = n.first_child();
      if (text.type() == pugi::node_pcdata) {
        char* value = const_cast<char*>(text.value());
        const size_t len = std::strlen(value);
        scratch.resize(Botan::base64_decode_max_output(len));
        const size_t out = Botan::base64_decode(scratch.data(), value, len, true);
        stream.cipher1(scratch.data(), out);
        std::memcpy(value, scratch.data(), out);
        value[out] = '\0';
        touched += out;
      }
      continue;
    }
    touched += std::strlen(n.value());
    for (auto c = n.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  }
  return touched;
}

void open(Database& db, const char* path, const std::string& password) {
  gLast = std::chrono::steady_clock::now();
  db.file = readFile(path);
  phase("read");
  const Bytes& f = db.file;
  if (f.size() < 12 || le32(&f[0]) != 0x9AA2D903u || le32(&f[4]) != 0xB54BFB67u) fail("not a KDBX file");
  db.version = le32(&f[8]);
  if ((db.version >> 16) != 4) fail("only KDBX 4");
  size_t p = 12;
  for (;;) {
    const uint8_t id = f[p];
    const uint32_t size = le32(&f[p + 1]);
    p += 5;
    if (id == 0) {
      p += size;
      break;
    }
    db.fields.push_back({id, Bytes(f.begin() + long(p), f.begin() + long(p + size))});
    p += size;
  }
  const size_t headerLength = p;
  if (const auto* kdf = field(db, 11)) readKdfParameters(db, kdf->data);
  const Bytes sha = hash("SHA-256", {{f.data(), headerLength}});
  if (std::memcmp(sha.data(), &f[p], 32) != 0) fail("header hash");
  phase("header");
  db.transformed = deriveTransformed(db, password);
  const Keys k = keys(field(db, 4)->data, db.transformed);
  phase("kdf");
  {
    const Bytes headerMac = blockHmac(k.hmacKey, ~uint64_t(0), f.data(), headerLength);
    if (std::memcmp(headerMac.data(), &f[p + 32], 32) != 0) fail("wrong password");
  }
  p += 64;
  // The blocks, checked and joined into one buffer of cipher text.
  Bytes cipherText;
  cipherText.reserve(f.size() - p);
  for (uint64_t index = 0;; ++index) {
    const uint32_t length = le32(&f[p + 32]);
    const Bytes mac = blockHmac(k.hmacKey, index, &f[p + 32], 4 + size_t(length));
    if (std::memcmp(mac.data(), &f[p], 32) != 0) fail("block MAC");
    if (length == 0) break;
    cipherText.insert(cipherText.end(), f.begin() + long(p + 36), f.begin() + long(p + 36 + length));
    p += 36 + length;
  }
  phase("mac+join");
  {
    auto aes = Botan::Cipher_Mode::create_or_throw("AES-256/CBC/NoPadding", Botan::DECRYPTION);
    aes->set_key(k.cipherKey.data(), k.cipherKey.size());
    const Bytes& iv = field(db, 7)->data;
    aes->start(iv.data(), iv.size());
    aes->process(cipherText.data(), cipherText.size());
    const uint8_t pad = cipherText.back();
    if (pad == 0 || pad > 16) fail("padding");
    cipherText.resize(cipherText.size() - pad);
  }
  phase("decrypt");
  {
    const uint32_t isize = le32(&cipherText[cipherText.size() - 4]);
    db.payload.resize(size_t(isize) + 1);
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) fail("zlib");
    // The block MACs have authenticated every byte: the gzip CRC adds nothing.
    inflateValidate(&z, 0);
    z.next_in = cipherText.data();
    z.avail_in = uInt(cipherText.size());
    z.next_out = db.payload.data();
    z.avail_out = uInt(db.payload.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) fail("inflate");
    db.payload.resize(z.total_out);
    inflateEnd(&z);
  }
  Bytes().swap(cipherText);
  phase("inflate");
  size_t q = 0;
  for (;;) {
    const uint8_t id = db.payload[q];
    const uint32_t size = le32(&db.payload[q + 1]);
    q += 5;
    if (id == 0) {
      q += size;
      break;
    }
    if (id == 1 && le32(&db.payload[q]) != 3) fail("only ChaCha20 inner streams");
    if (id == 2) db.innerStreamKey.assign(db.payload.begin() + long(q), db.payload.begin() + long(q + size));
    if (id == 3) db.innerBinaries.emplace_back(db.payload.begin() + long(q), db.payload.begin() + long(q + size));
    q += size;
  }
  db.xml = reinterpret_cast<char*>(db.payload.data() + q);
  db.xmlSize = db.payload.size() - q;
  const auto parsed = db.doc.load_buffer_inplace(db.xml, db.xmlSize);
  if (!parsed) fail("XML");
  phase("parse");
  auto stream = innerStream(db.innerStreamKey);
  if (walkAndDecrypt(db.doc, *stream) == 0) fail("empty document");
  phase("walk+chacha");
}

// A plain XML writer over the tree: escaped texts, protected values encrypted
// again as Base64. It writes through a pointer into a buffer that grows
// rarely, and copies runs of text that need no escaping at once.
class Writer {
 public:
  Writer(std::string& out, Botan::StreamCipher& stream) : _out(out), _stream(stream) {
    _used = _out.size();
    _out.resize(std::max<size_t>(_out.capacity(), _used + (1 << 20)));
  }
  ~Writer() { _out.resize(_used); }

  void document(pugi::xml_node doc) {
    literal("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>");
    for (auto c = doc.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) element(c);
  }

 private:
  char* room(size_t n) {
    if (_used + n > _out.size()) _out.resize(std::max(_out.size() * 2, _used + n));
    return &_out[_used];
  }
  void append(const char* p, size_t n) {
    std::memcpy(room(n), p, n);
    _used += n;
  }
  template <size_t N>
  void literal(const char (&text)[N]) {
    append(text, N - 1);
  }
  void append(const char* p) { append(p, std::strlen(p)); }

  void escaped(const char* p, bool attribute) {
    for (;;) {
      const char* run = p;
      while (*p && *p != '&' && *p != '<' && *p != '>' && !(attribute && *p == '"')) ++p;
      append(run, size_t(p - run));
      switch (*p) {
        case '\0': return;
        case '&': literal("&amp;"); break;
        case '<': literal("&lt;"); break;
        case '>': literal("&gt;"); break;
        default: literal("&quot;"); break;
      }
      ++p;
    }
  }

  void element(pugi::xml_node n) {
    const char* name = n.name();
    literal("<");
    append(name);
    for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
      literal(" ");
      append(a.name());
      literal("=\"");
      escaped(a.value(), true);
      literal("\"");
    }
    pugi::xml_node first = n.first_child();
    if (!first) {
      literal("/>");
      return;
    }
    literal(">");
    if (first.type() == pugi::node_pcdata && !first.next_sibling() && isProtected(n)) {
      protectedText(first.value());
    } else {
      for (auto c = first; c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) element(c);
        else if (c.type() == pugi::node_pcdata) escaped(c.value(), false);
      }
    }
    literal("</");
    append(name);
    literal(">");
  }

  void protectedText(const char* plain) {
    const size_t len = std::strlen(plain);
    _scratch.assign(plain, plain + len);
    _stream.cipher1(_scratch.data(), _scratch.size());
    char* out = room(Botan::base64_encode_max_output(len));
    size_t consumed = 0;
    _used += Botan::base64_encode(out, _scratch.data(), _scratch.size(), consumed, true);
  }

  std::string& _out;
  size_t _used = 0;
  Botan::StreamCipher& _stream;
  Bytes _scratch;
};

void save(Database& db, const char* path) {
  Botan::System_RNG rng;
  Bytes masterSeed(32), iv(16), streamKey(64);
  rng.randomize(masterSeed.data(), masterSeed.size());
  rng.randomize(iv.data(), iv.size());
  rng.randomize(streamKey.data(), streamKey.size());
  // The inner header, then the document text.
  std::string plain;
  plain.reserve(db.payload.size() + db.payload.size() / 8);
  const auto innerField = [&](uint8_t id, const uint8_t* data, size_t size) {
    plain += char(id);
    for (int i = 0; i < 4; ++i) plain += char(uint8_t(size >> (8 * i)));
    plain.append(reinterpret_cast<const char*>(data), size);
  };
  const uint8_t chacha[4] = {3, 0, 0, 0};
  innerField(1, chacha, 4);
  innerField(2, streamKey.data(), streamKey.size());
  for (const auto& b : db.innerBinaries) innerField(3, b.data(), b.size());
  innerField(0, nullptr, 0);
  {
    auto stream = innerStream(streamKey);
    Writer(plain, *stream).document(db.doc);
  }
  phase("write xml");
  Bytes packed(compressBound(uLong(plain.size())) + 64);
  {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("zlib");
    z.next_in = reinterpret_cast<Bytef*>(plain.data());
    z.avail_in = uInt(plain.size());
    z.next_out = packed.data();
    z.avail_out = uInt(packed.size() - 16);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) fail("deflate");
    packed.resize(z.total_out);
    deflateEnd(&z);
  }
  std::string().swap(plain);
  phase("deflate");
  const Keys k = keys(masterSeed, db.transformed);
  {
    const uint8_t pad = uint8_t(16 - packed.size() % 16);
    packed.insert(packed.end(), pad, pad);
    auto aes = Botan::Cipher_Mode::create_or_throw("AES-256/CBC/NoPadding", Botan::ENCRYPTION);
    aes->set_key(k.cipherKey.data(), k.cipherKey.size());
    aes->start(iv.data(), iv.size());
    aes->process(packed.data(), packed.size());
  }
  phase("encrypt");
  Bytes out;
  out.reserve(packed.size() + packed.size() / 16 + 4096);
  put32(out, 0x9AA2D903u);
  put32(out, 0xB54BFB67u);
  put32(out, db.version);
  for (const auto& f : db.fields) {
    const Bytes& data = f.id == 4 ? masterSeed : f.id == 7 ? iv : f.data;
    out.push_back(f.id);
    put32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  out.push_back(0);
  put32(out, 4);
  for (const uint8_t c : {'\r', '\n', '\r', '\n'}) out.push_back(c);
  const size_t headerLength = out.size();
  const Bytes sha = hash("SHA-256", {{out.data(), headerLength}});
  const Bytes headerMac = blockHmac(k.hmacKey, ~uint64_t(0), out.data(), headerLength);
  out.insert(out.end(), sha.begin(), sha.end());
  out.insert(out.end(), headerMac.begin(), headerMac.end());
  constexpr size_t kBlock = 1 << 20;
  for (uint64_t index = 0, at = 0;; ++index) {
    const size_t length = std::min(kBlock, packed.size() - at);
    const size_t macAt = out.size();
    out.resize(macAt + 32);
    put32(out, uint32_t(length));
    out.insert(out.end(), packed.begin() + long(at), packed.begin() + long(at + length));
    const Bytes mac = blockHmac(k.hmacKey, index, &out[macAt + 32], 4 + length);
    std::memcpy(&out[macAt], mac.data(), 32);
    if (length == 0) break;
    at += length;
  }
  phase("blocks");
  const std::string target = path;
  std::string temp = target + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) fail("cannot create the temporary file");
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) fail("cannot write");
    done += size_t(n);
  }
  if (::fdatasync(fd) != 0 || ::close(fd) != 0) fail("cannot sync");
  if (::rename(temp.c_str(), target.c_str()) != 0) fail("cannot rename");
  phase("file");
}

// The first entry's title, changed the way a writer changes a text.
void changeFirstTitle(Database& db) {
  const auto entry = db.doc.select_node("//Entry").node();
  for (auto s : entry.children("String")) {
    if (std::string_view(s.child_value("Key")) == "Title") {
      s.child("Value").text().set("changed");
      return;
    }
  }
  fail("no entry with a title");
}

}  // namespace

int main(int argc, char** argv) {
  // The application's heap set-up: taken up when kdbx_database_bench starts
  // this program with it (as the zentrel command starts the application);
  // run by hand, the program restarts itself with it.
  zentrel::preferHugePageHeap(argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: kdbx_floor open|edit FILE PASSWORD [--phases]\n");
    return 2;
  }
  gPhases = argc > 4 && std::strcmp(argv[4], "--phases") == 0;
  const std::string mode = argv[1];
  Database db;
  open(db, argv[2], argv[3]);
  if (mode == "edit") {
    changeFirstTitle(db);
    save(db, argv[2]);
  } else if (mode != "open") {
    return 2;
  }
  return 0;
}
