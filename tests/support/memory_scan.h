#pragma once

// Looks through this process's own writable memory (heap, stacks, the data of
// its libraries) for a secret, as a core file or a debugger would see it.
//
// The secret is a random marker made at run time. The scanner holds it only
// masked, so the plain bytes exist nowhere but where the test hands them on
// (SecretMarker::text) and where the program keeps copies of them. The forms
// a program may hold are looked for: UTF-8 (the same as Latin-1 for the
// ASCII marker), UTF-16 (a QString's storage), and any form the test derives
// from the marker (an HTTP header value, say).
//
// Read through /proc/self/mem, region by region of /proc/self/maps; only
// writable regions are read (code and constants cannot hold a copy made at
// run time), and those that cannot be read are skipped.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>

namespace zentrel::test {

// Bytes to look for, kept masked.
class MemoryNeedle {
 public:
  MemoryNeedle() = default;
  // Takes the bytes over and wipes them.
  static MemoryNeedle taking(QByteArray& bytes) {
    MemoryNeedle needle;
    needle._mask = std::uint8_t(0x80 | QRandomGenerator::global()->bounded(0x80));
    for (const char c : std::as_const(bytes)) needle._masked.push_back(std::uint8_t(c) ^ needle._mask);
    if (bytes.isDetached() && !bytes.isEmpty()) std::memset(bytes.data(), 0, std::size_t(bytes.size()));
    bytes = QByteArray();
    return needle;
  }
  std::size_t size() const { return _masked.size(); }
  // Writes the plain bytes to `out` (size() bytes).
  void unmaskInto(char* out) const {
    for (std::size_t i = 0; i < _masked.size(); ++i) out[i] = char(_masked[i] ^ _mask);
  }

  // The places in the bytes where the needle starts, counting only those
  // that start before `limit`.
  int countIn(const unsigned char* data, std::size_t size, std::size_t limit) const {
    const std::size_t n = _masked.size();
    if (n == 0) return 0;
    const unsigned char first = _masked[0] ^ _mask;
    int hits = 0;
    for (std::size_t i = 0; i + n <= size && i < limit; ++i) {
      if (data[i] != first) continue;
      bool same = true;
      for (std::size_t k = 1; k < n && same; ++k) same = data[i + k] == (_masked[k] ^ _mask);
      if (same) ++hits;
    }
    return hits;
  }

 private:
  std::vector<std::uint8_t> _masked;
  std::uint8_t _mask = 0;
};

// How many copies of each needle the writable memory of the process holds.
inline std::vector<int> findInMemory(const std::vector<const MemoryNeedle*>& needles) {
  std::vector<int> hits(needles.size(), 0);
  std::size_t longest = 0;
  for (const MemoryNeedle* n : needles) longest = std::max(longest, n->size());
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return hits;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  constexpr std::uint64_t kPiece = 1 << 20;
  std::vector<unsigned char> buffer(kPiece);
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    const auto dash = range.find('-');
    const std::uint64_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    // Pieces overlap by the longest needle; a copy is counted in the piece
    // where it starts.
    for (std::uint64_t at = from; at < to;) {
      const std::uint64_t size = std::min(kPiece, to - at);
      const ssize_t got = ::pread(fd, buffer.data(), size, off_t(at));
      if (got <= 0) break;
      const bool last = std::uint64_t(got) < size || at + size >= to || size <= longest;
      const std::size_t limit = last ? std::size_t(got) : std::size_t(size - longest);
      for (std::size_t i = 0; i < needles.size(); ++i) hits[i] += needles[i]->countIn(buffer.data(), std::size_t(got), limit);
      if (last) break;
      at += size - longest;
    }
  }
  ::close(fd);
  // The scan's own buffer holds the last piece read.
  std::fill(buffer.begin(), buffer.end(), 0);
  return hits;
}

class SecretMarker {
 public:
  // `prefix` (plain ASCII letters) followed by 20 random letters.
  explicit SecretMarker(const char* prefix = "Mk") {
    QByteArray plain(prefix);
    for (int i = 0; i < 20; ++i) plain += char('a' + QRandomGenerator::global()->bounded(26));
    QByteArray utf16;
    for (const char c : std::as_const(plain)) {
      utf16 += c;
      utf16 += '\0';
    }
    _utf16 = MemoryNeedle::taking(utf16);
    _utf8 = MemoryNeedle::taking(plain);
  }

  // A new text holding the marker (its only copy is the caller's).
  QString text() const {
    QString out;
    withPlainUtf8([&](const QByteArray& utf8) { out = QString::fromLatin1(utf8); });
    return out;
  }
  // The same as UTF-8 bytes.
  QByteArray bytes() const {
    QByteArray out(qsizetype(_utf8.size()), '\0');
    _utf8.unmaskInto(out.data());
    return out;
  }

  // Another form of the marker to look for, made from its text (the
  // temporaries are wiped; a form is best built from QByteArrays).
  MemoryNeedle derived(const std::function<QByteArray(const QByteArray& utf8)>& form) const {
    MemoryNeedle needle;
    withPlainUtf8([&](const QByteArray& utf8) {
      QByteArray made = form(utf8);
      needle = MemoryNeedle::taking(made);
    });
    return needle;
  }

  // Wipes a text this test holds alone (a shared one is not touched: the
  // other holder keeps its copy, and a detach would make one more).
  static void wipe(QString& text) {
    if (text.isDetached() && !text.isEmpty()) {
      std::memset(static_cast<void*>(text.data()), 0, std::size_t(text.size()) * sizeof(QChar));
    }
    text = QString();
  }
  static void wipe(QByteArray& bytes) {
    if (bytes.isDetached() && !bytes.isEmpty()) std::memset(bytes.data(), 0, std::size_t(bytes.size()));
    bytes = QByteArray();
  }

  struct Hits {
    int utf8 = 0;
    int utf16 = 0;
    int any() const { return utf8 + utf16; }
  };
  Hits findInMemory() const {
    const std::vector<int> found = zentrel::test::findInMemory({&_utf8, &_utf16});
    return Hits{found[0], found[1]};
  }
  const MemoryNeedle& utf8() const { return _utf8; }
  const MemoryNeedle& utf16() const { return _utf16; }

 private:
  // Hands the plain UTF-8 bytes to `use` and wipes them afterwards.
  void withPlainUtf8(const std::function<void(const QByteArray&)>& use) const {
    QByteArray plain(qsizetype(_utf8.size()), '\0');
    _utf8.unmaskInto(plain.data());
    use(plain);
    wipe(plain);
  }

  MemoryNeedle _utf8;
  MemoryNeedle _utf16;
};

}  // namespace zentrel::test
