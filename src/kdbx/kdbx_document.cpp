#include "kdbx/kdbx_document.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <qcoro/qcorotimer.h>

#include "base/logging.h"
#include "kdbx/crypto/protected_salt_generator.h"
#include "kdbx/internal/build_budget.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/internal/parallel_deflate.h"
#include "kdbx/kdbx_binary.h"
#include "kdbx/kdbx_deleted_object.h"
#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_header.h"
#include "kdbx/kdbx_meta.h"
#include "kdbx/kdbx_read_write_context.h"
#include "kdbx/utils/byte_sink.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

namespace {

const zentrel::Logger& formatLog() {
  static const zentrel::Logger logger("kdbx.format");
  return logger;
}

template <std::size_t N>
bool named(pugi::xml_node node, const char (&name)[N]) {
  return node && node.type() == pugi::node_element && xmlNameIs(node.name(), name);
}

// The protected items of a document, in the order their start tags appear.
enum class ProtectedKind { none, text, binary };

ProtectedKind protectedKind(pugi::xml_node element) {
  // Every protected item carries the Protected attribute.
  if (!element.first_attribute()) return ProtectedKind::none;
  const bool isValue = named(element, "Value");
  const bool isPooledBinary = named(element, "Binary") && named(element.parent(), "Binaries");
  if (!isValue && !isPooledBinary) return ProtectedKind::none;
  if (!XmlElementKdbx::getAttributeBool(element, "Protected")) return ProtectedKind::none;
  if (isPooledBinary) return ProtectedKind::binary;
  if (named(element.parent(), "Binary") && !element.attribute("Ref")) return ProtectedKind::binary;
  return ProtectedKind::text;
}

// Calls fn for every element below `start` (itself included), pre-order.
template <typename F>
void forEachElement(pugi::xml_node start, F&& fn) {
  std::vector<pugi::xml_node> stack{start};
  while (!stack.empty()) {
    pugi::xml_node n = stack.back();
    stack.pop_back();
    if (n.type() != pugi::node_element) continue;
    fn(n);
    for (auto c = n.last_child(); c; c = c.previous_sibling()) {
      if (c.type() == pugi::node_element) stack.push_back(c);
    }
  }
}

QString elementText(pugi::xml_node node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw);
  return QString::fromStdString(out.str());
}

// Skips ASCII white space at both ends of single-byte text: what
// QString::trimmed does for text without other characters.
QByteArrayView trimmedAscii(const char* text) {
  QByteArrayView view(text);
  const auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!view.isEmpty() && isSpace(view.front())) view = view.sliced(1);
  while (!view.isEmpty() && isSpace(view.back())) view.chop(1);
  return view;
}

// XORs the Base64 content of a protected attachment with the stream. A text
// in one piece is decoded, XORed and encoded again where it is (the Base64 of
// the result takes exactly the room of the Base64 it replaces), with no copy
// of a large attachment.
void processBinary(pugi::xml_node element, ProtectedSaltGenerator& salt) {
  char* const text = const_cast<char*>(xmlSingleText(element));
  const QByteArrayView base64 = text ? trimmedAscii(text) : QByteArrayView();
  // (Other white space than ASCII at either end is left to QString::trimmed.)
  if (text && *text && (base64.isEmpty() || (uint8_t(base64.front()) < 0x80 && uint8_t(base64.back()) < 0x80))) {
    // The document's own memory.
    char* const begin = text + (base64.data() - text);
    const qsizetype n = ByteUtils::decodeBase64Into(base64, reinterpret_cast<uint8_t*>(begin));
    if (n < 0) throw FormatException("Invalid Base64 data.");
    salt.process(reinterpret_cast<uint8_t*>(begin), size_t(n));
    const qsizetype written = ByteUtils::encodeBase64InPlace(begin, n);
    // What surrounded the Base64 goes, as when the text is set anew.
    if (begin != text || base64.data() + base64.size() != text + std::strlen(text)) {
      std::memmove(text, begin, size_t(written));
      text[written] = '\0';
    }
    return;
  }
  QByteArray bytes = ByteUtils::decodeBase64(xmlInnerText(element).trimmed());
  if (!bytes.isEmpty()) salt.process(reinterpret_cast<uint8_t*>(bytes.data()), size_t(bytes.size()));
  xmlSetText(element, ByteUtils::encodeBase64(bytes));
}

QString textOfChild(pugi::xml_node parent, const char* name) {
  if (!parent) return QStringLiteral("null");
  pugi::xml_node child = parent.child(name);
  return child ? xmlInnerText(child) : QStringLiteral("null");
}

bool isAscii(const char* text) {
  for (; *text; ++text) {
    if (static_cast<unsigned char>(*text) >= 0x80) return false;
  }
  return true;
}

std::optional<ProtectedValue> decryptText(pugi::xml_node el, ProtectedSaltGenerator& salt) {
  // Base64 in one piece of ASCII goes straight from the document's bytes.
  if (const char* raw = xmlSingleText(el); raw && isAscii(raw)) {
    const QByteArrayView cipherText = trimmedAscii(raw);
    // An empty protected value stays protected (and consumes no stream bytes).
    if (cipherText.isEmpty()) return ProtectedValue::fromString(QString());
    return salt.decryptToProtectedValue(cipherText);
  }
  const QString cipherText = xmlInnerText(el).trimmed();
  if (cipherText.isEmpty()) return ProtectedValue::fromString(QString());
  return salt.decryptToProtectedValue(cipherText);
}

// Decrypts the protected items among `candidates` (elements in document order).
void decryptProtectedValues(const std::vector<pugi::xml_node>& candidates, ProtectedSaltGenerator& salt,
                            std::vector<pugi::xml_node>& registered) {
  for (const pugi::xml_node el : candidates) {
    countBuilt(kFieldBytes);
    const ProtectedKind kind = protectedKind(el);
    if (kind == ProtectedKind::none) continue;
    try {
      if (kind == ProtectedKind::binary) {
        processBinary(el, salt);
        continue;
      }
      std::optional<ProtectedValue> value = decryptText(el, salt);
      if (value) {
        // Its bytes, masked, and the pad that unmasks them.
        countBuilt(2 * value->length());
        KdbxFile::addProtectedValueInOrder(el, std::make_shared<const ProtectedValue>(std::move(*value)));
        registered.push_back(el);
      } else {
        KdbxFile::removeProtectedValueForNode(el);
      }
    } catch (const std::exception& e) {
      formatLog().severe(QStringLiteral("Error while decoding protected value in {") +
                             XmlElementExt::breadcrumbsNames(el) + QStringLiteral("} of key {") +
                             textOfChild(el.parent(), "Key") + QStringLiteral("} of entry {") +
                             textOfChild(el.parent().parent(), "UUID") + QStringLiteral("}."),
                         e);
      if (const auto* error = dynamic_cast<const KdbxError*>(&e)) {
        // Text that is no Base64, or a value that is no UTF-8 once decrypted.
        QString what = error->message();
        if (what.endsWith(QLatin1Char('.'))) what.chop(1);
        throw KdbxCorruptedFileException(what + (kind == ProtectedKind::binary
                                                     ? QStringLiteral(" in a protected attachment.")
                                                     : QStringLiteral(" in a protected field.")));
      }
      throw;
    }
  }
}

pugi::xml_node singleChild(pugi::xml_node parent, const char* name) {
  pugi::xml_node found;
  int count = 0;
  for (auto c : parent.children(name)) {
    if (c.type() != pugi::node_element) continue;
    found = c;
    ++count;
  }
  if (count == 0) throw StateError(QStringLiteral("No element ") + QString::fromUtf8(name));
  if (count > 1) throw StateError(QStringLiteral("Too many elements ") + QString::fromUtf8(name));
  return found;
}

void purgeRegistrations(pugi::xml_node start) {
  forEachElement(start, [](pugi::xml_node el) {
    if (named(el, "Value")) KdbxFile::removeProtectedValueForNode(el);
  });
}

// A time value of the document: the Times children, a deleted object's time,
// a custom data item's time and the "...Changed" times of Meta.
bool isTimeElement(pugi::xml_node el) {
  const char* name = el.name();
  // By first character first: most elements asked about are no time.
  switch (name[0]) {
    case 'C':
      if (xmlNameIs(name, "CreationTime")) return true;
      break;
    case 'L':
      if (xmlNameIs(name, "LastModificationTime") || xmlNameIs(name, "LastAccessTime") ||
          xmlNameIs(name, "LocationChanged")) {
        return true;
      }
      break;
    case 'E':
      if (xmlNameIs(name, "ExpiryTime")) return true;
      break;
    case 'D':
      if (xmlNameIs(name, "DeletionTime")) return true;
      break;
    default:
      break;
  }
  const std::size_t len = std::strlen(name);
  return len > 7 && xmlNameIs(name + len - 7, "Changed") && named(el.parent(), "Meta");
}

// 4.x files hold times in the Base64 form only (strict readers refuse the 3.x
// text form): a time still in text form, kept from a 3.x file that was
// upgraded, is written in the 4.x form.
void writeTimeInV4Form(pugi::xml_node el) {
  if (!isTimeElement(el)) return;
  const QString text = xmlInnerText(el).trimmed();
  if (!text.contains(QLatin1Char(':'))) return;
  try {
    xmlSetText(el, DateTimeUtils::toKdbx4Base64(DateTimeUtils::parseIso8601(text)));
  } catch (const FormatException&) {
    // Not a time after all: left as it is.
  }
}

// Refuses documents nested deeper than KdbxBody::maxDepth (the model's walks
// then stay within a bounded depth). The walk itself keeps no stack. On the
// way it gathers, in document order, the elements below top-level
// KeePassFile elements that may hold a protected value ("Value" and
// "Binary" with attributes), so that decrypting needs no second walk.
void checkDepth(pugi::xml_node documentNode, std::vector<pugi::xml_node>& candidates) {
  int depth = 0;
  pugi::xml_node n = documentNode.first_child();
  if (!n) return;
  depth = 1;
  bool inKeePassFile = false;
  // A few milliseconds of nodes between looks at the cancellation.
  unsigned untilCheck = 1u << 16;
  while (n) {
    if (--untilCheck == 0) {
      untilCheck = 1u << 16;
      ReadCancelScope::check();
    }
    if (n.type() != pugi::node_element) {
      if (depth == 1) inKeePassFile = false;
    } else {
      if (depth > KdbxBody::maxDepth) {
        throw KdbxCorruptedFileException(
            QStringLiteral("Invalid XML document: nested deeper than %1 elements").arg(KdbxBody::maxDepth));
      }
      if (depth == 1) {
        inKeePassFile = xmlNameIs(n.name(), KdbxBody::elementName);
      } else if (inKeePassFile && n.first_attribute()) {
        // Every protected item carries the Protected attribute: elements
        // without attributes need no look at their names.
        const char* name = n.name();
        if (xmlNameIs(name, "Value") || xmlNameIs(name, "Binary")) candidates.push_back(n);
      }
    }
    if (pugi::xml_node child = n.first_child()) {
      n = child;
      ++depth;
      continue;
    }
    for (;;) {
      if (pugi::xml_node next = n.next_sibling()) {
        n = next;
        break;
      }
      n = n.parent();
      --depth;
      if (!n || n == documentNode) return;
    }
  }
}

void checkHeaderHash(pugi::xml_node keePassFile, const QByteArray& headerSha256) {
  const pugi::xml_node stored = keePassFile.child("Meta").child("HeaderHash");
  if (!stored) return;
  const QString text = xmlInnerText(stored).trimmed();
  if (text.isEmpty()) return;
  if (ByteUtils::decodeBase64(text) != headerSha256) {
    throw KdbxCorruptedFileException("Header hash does not match.");
  }
}

// pugixml prints a carriage return in text as it is, and a reader takes a
// carriage return of the document for a line break (XML's end-of-line
// rule): the text would come back with a line feed instead. Written as a
// character reference it comes back as itself. (The document is printed
// without indentation, so such a byte stands in content only; attribute
// values have it escaped already.)
template <typename Append>
void appendEscapingCarriageReturns(const char* data, qsizetype size, Append&& append) {
  while (size > 0) {
    const auto* cr = static_cast<const char*>(std::memchr(data, '\r', size_t(size)));
    if (!cr) {
      append(data, size);
      return;
    }
    if (cr > data) append(data, qsizetype(cr - data));
    append("&#13;", qsizetype(5));
    size -= qsizetype(cr - data) + 1;
    data = cr + 1;
  }
}

struct ByteArrayWriter final : pugi::xml_writer {
  QByteArray out;
  void write(const void* data, size_t size) override {
    appendEscapingCarriageReturns(static_cast<const char*>(data), qsizetype(size),
                                  [this](const char* d, qsizetype n) { out.append(d, n); });
  }
};


// What generating does to every element of the new document, in document
// order: times in the 4.x form, protected values and attachments encrypted
// with the stream.
void prepareForOutput(pugi::xml_node el, bool v4, ProtectedSaltGenerator& salt) {
  if (v4) writeTimeInV4Form(el);
  const ProtectedKind kind = protectedKind(el);
  if (kind == ProtectedKind::none) return;
  if (kind == ProtectedKind::binary) {
    processBinary(el, salt);
    return;
  }
  const StringValuePtr value = KdbxFile::takeProtectedValueForNode(el);
  if (!value) {
    throw StateError(QStringLiteral("Unable to find protected value for ") + elementText(el) +
                     QStringLiteral(" ") + elementText(el.parent()));
  }
  QString text;
  if (const auto* pv = dynamic_cast<const ProtectedValue*>(value.get())) {
    text = salt.encryptProtectedValue(*pv);
  } else {
    text = salt.encryptToBase64(value->getText());
  }
  xmlSetText(el, text);
}

// Whether a time element in a 4.x file needs preparing (see writeTimeInV4Form).
bool timeNeedsV4Form(pugi::xml_node el) {
  if (!isTimeElement(el)) return false;
  if (std::strchr(el.value(), ':')) return true;
  for (auto c = el.first_child(); c; c = c.next_sibling()) {
    if (std::strchr(c.value(), ':')) return true;
  }
  return el.first_child() && el.first_child().first_child();
}

// Whether prepareForOutput would change anything below `start` (itself
// included). A protected item carries the Protected attribute, so elements
// without attributes are only asked about times.
bool needsPreparing(pugi::xml_node start, bool v4) {
  pugi::xml_node n = start;
  for (;;) {
    if (n.type() == pugi::node_element) {
      if (n.first_attribute() && protectedKind(n) != ProtectedKind::none) return true;
      if (v4 && timeNeedsV4Form(n)) return true;
      if (pugi::xml_node child = n.first_child()) {
        n = child;
        continue;
      }
    }
    while (n != start && !n.next_sibling()) n = n.parent();
    if (n == start) return false;
    n = n.next_sibling();
  }
}

constexpr unsigned kOutputFlags = pugi::format_raw | pugi::format_skip_control_chars;

// Collects the document's small pieces into chunks of about 64 KiB for the
// sink; larger pieces go through at once. The chunk is one buffer, reused.
class ChunkedSinkWriter final : public pugi::xml_writer {
 public:
  static constexpr qsizetype chunkSize = 64 * 1024;
  explicit ChunkedSinkWriter(ByteSink& sink) : _sink(sink), _chunk(new char[chunkSize]) {}

  // What pugixml prints.
  void write(const void* data, size_t size) override {
    appendEscapingCarriageReturns(static_cast<const char*>(data), qsizetype(size),
                                  [this](const char* d, qsizetype n) { append(d, n); });
  }
  void append(const char* data, qsizetype size) {
    if (size <= chunkSize - _used) {
      std::memcpy(_chunk.get() + _used, data, size_t(size));
      _used += size;
      return;
    }
    appendToFresh(data, size);
  }
  void append(const char* text) { append(text, qsizetype(std::strlen(text))); }
  void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }

  // Room for `size` bytes (at most chunkSize) at the end of the chunk; commit
  // then says how many of them were written.
  char* room(qsizetype size) {
    if (chunkSize - _used < size) flush();
    return _chunk.get() + _used;
  }
  void commit(qsizetype size) { _used += size; }

  void flush() {
    if (_used == 0) return;
    _sink.write(QByteArrayView(_chunk.get(), _used));
    _flushed += _used;
    _used = 0;
  }
  qsizetype total() const { return _flushed + _used; }

 private:
  // What does not fit into the chunk: the chunk goes to the sink first.
  void appendToFresh(const char* data, qsizetype size) {
    flush();
    if (size >= chunkSize) {
      _sink.write(QByteArrayView(data, size));
      _flushed += size;
    } else {
      std::memcpy(_chunk.get(), data, size_t(size));
      _used = size;
    }
  }

  ByteSink& _sink;
  std::unique_ptr<char[]> _chunk;
  qsizetype _used = 0;
  qsizetype _flushed = 0;
};

// How pugixml prints each ASCII character, in text content or in an
// attribute value (characters from 128 on go through as they are).
struct EscapeTable {
  struct Escape {
    bool verbatim = true;
    QByteArray text;
  };
  std::array<Escape, 128> chars{};
  qsizetype longest = 1;
  // Attribute values only: the quote pugixml puts around them, and whether the
  // table could be derived at all (otherwise pugixml prints attributes itself).
  char quote = '"';
  bool usable = true;

  void set(int c, const QByteArray& printed) {
    chars[size_t(c)].verbatim = printed.size() == 1 && printed[0] == char(c);
    chars[size_t(c)].text = printed;
    longest = std::max(longest, printed.size());
  }
};

// Both tables are asked of pugixml itself, once.
const EscapeTable& textEscapes() {
  static const EscapeTable table = [] {
    EscapeTable t;
    pugi::xml_document doc;
    pugi::xml_node el = doc.append_child("a");
    pugi::xml_node pc = el.append_child(pugi::node_pcdata);
    for (int c = 1; c < 128; ++c) {
      const char chars[2] = {char(c), '\0'};
      pc.set_value(chars);
      ByteArrayWriter w;
      el.print(w, "", kOutputFlags, pugi::encoding_utf8);
      QByteArray printed = w.out.mid(3, w.out.size() - 7);  // between <a> and </a>
      if (w.out == "<a/>") printed.clear();
      t.set(c, printed);
    }
    return t;
  }();
  return table;
}

const EscapeTable& attributeEscapes() {
  static const EscapeTable table = [] {
    EscapeTable t;
    pugi::xml_document doc;
    pugi::xml_node el = doc.append_child("a");
    pugi::xml_attribute attr = el.append_attribute("x");
    const auto printed = [&] {
      ByteArrayWriter w;
      el.print(w, "", kOutputFlags, pugi::encoding_utf8);
      return w.out;
    };
    // <a x=""/>, with either quote.
    const QByteArray empty = printed();
    if (empty.size() != 9 || !empty.startsWith("<a x=") || !empty.endsWith("/>") || empty[5] != empty[6]) {
      t.usable = false;
      return t;
    }
    t.quote = empty[5];
    for (int c = 1; c < 128; ++c) {
      const char chars[2] = {char(c), '\0'};
      attr.set_value(chars);
      const QByteArray out = printed();
      if (!out.startsWith(empty.left(6)) || !out.endsWith(empty.right(3))) {
        t.usable = false;
        return t;
      }
      t.set(c, out.mid(6, out.size() - 9));
    }
    return t;
  }();
  return table;
}

// What pugixml's value() gives for a node without a value (an empty value is
// stored as none); a value of its own is never this very string.
const char* const kNoValue = pugi::xml_node().value();

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The element names an entry and a group write themselves (their times come
// last, the others from the model).
bool rebuiltInEntry(const char* name) {
  switch (name[0]) {
    case 'T': return xmlNameIs(name, KdbxTimes::elementName);
    case 'S': return xmlNameIs(name, "String");
    case 'B': return xmlNameIs(name, "Binary");
    case 'H': return xmlNameIs(name, "History");
    default: return false;
  }
}

bool rebuiltInGroup(const char* name) {
  switch (name[0]) {
    case 'T': return xmlNameIs(name, KdbxTimes::elementName);
    case 'G': return xmlNameIs(name, "Group");
    case 'E': return xmlNameIs(name, "Entry");
    default: return false;
  }
}

}  // namespace

// Writes the document of a save straight from the live tree, with the bytes
// the document of generateXml serialises to: the parts the model rebuilds
// (object elements, strings, attachments, history) and the simple elements of
// the tree (text only, or children only) are written here with pugixml's own
// escaping; anything else is printed by pugixml. Parts that need preparing
// (old-form times, protected items outside the strings) are copied to a
// scratch document, prepared and printed from there. The group tree is walked
// with an explicit stack, so the walk can stop between two objects.
class LiveTreeWriter {
 public:
  LiveTreeWriter(bool v4, ProtectedSaltGenerator& salt, const KdbxReadWriteContext& ctx,
                 ByteSink& sink)
      : _v4(v4), _salt(salt), _ctx(ctx), _out(sink) {
    _scratchRoot = _scratch.append_child("_scratch");
  }

  ChunkedSinkWriter& out() { return _out; }

  void raw(const char* text) { _out.append(text); }
  void raw(const char* text, qsizetype n) { _out.append(text, n); }
  template <std::size_t N>
  void lit(const char (&text)[N]) {
    _out.append(text, qsizetype(N - 1));
  }

  // UTF-8 text content, escaped as pugixml escapes PCDATA (up to a NUL, as
  // pugixml stores C strings).
  void text(const char* utf8) { escaped(utf8, textEscapes()); }

  // The same for the UTF-8 of a text (as QString::toUtf8 makes it: a lone
  // surrogate becomes '?'), without converting it first.
  bool text(QStringView s) {
    const EscapeTable& table = textEscapes();
    const char16_t* p = s.utf16();
    const char16_t* const end = p + s.size();
    // Every UTF-16 unit takes at most this many bytes.
    const qsizetype perUnit = std::max<qsizetype>(4, table.longest);
    const qsizetype unitsPerRoom = ChunkedSinkWriter::chunkSize / perUnit - 1;
    while (p < end) {
      const qsizetype units = std::min<qsizetype>(end - p, unitsPerRoom);
      char* const start = _out.room(units * perUnit);
      char* o = start;
      const char16_t* const stop = p + units;
      while (p < stop) {
        const char16_t u = *p;
        if (u < 0x80) {
          if (u == 0) {
            _out.commit(o - start);
            return false;
          }
          const auto& e = table.chars[u];
          if (e.verbatim) {
            *o++ = char(u);
          } else {
            std::memcpy(o, e.text.constData(), size_t(e.text.size()));
            o += e.text.size();
          }
          ++p;
        } else if (u < 0x800) {
          *o++ = char(0xc0 | (u >> 6));
          *o++ = char(0x80 | (u & 0x3f));
          ++p;
        } else if (!QChar::isSurrogate(u)) {
          *o++ = char(0xe0 | (u >> 12));
          *o++ = char(0x80 | ((u >> 6) & 0x3f));
          *o++ = char(0x80 | (u & 0x3f));
          ++p;
        } else if (QChar::isHighSurrogate(u) && p + 1 < end && QChar::isLowSurrogate(p[1])) {
          // The pair may reach past this room's units: its four bytes fit in
          // the room of two units.
          const char32_t c = QChar::surrogateToUcs4(u, p[1]);
          *o++ = char(0xf0 | (c >> 18));
          *o++ = char(0x80 | ((c >> 12) & 0x3f));
          *o++ = char(0x80 | ((c >> 6) & 0x3f));
          *o++ = char(0x80 | (c & 0x3f));
          p += 2;
        } else {
          const auto& e = table.chars[size_t('?')];
          std::memcpy(o, e.text.constData(), size_t(e.text.size()));
          o += e.text.size();
          ++p;
        }
      }
      _out.commit(o - start);
    }
    return true;
  }

  void startTag(pugi::xml_node el) {
    const char* name = el.name();
    if (!el.first_attribute()) {
      lit("<");
      raw(name);
      lit(">");
      return;
    }
    const EscapeTable& table = attributeEscapes();
    bool direct = table.usable && *name;
    for (auto a = el.first_attribute(); direct && a; a = a.next_attribute()) direct = *a.name() != '\0';
    if (!direct) {
      // pugixml prints the attributes: the element without children ends in "/>".
      pugi::xml_node shallow = _scratchRoot.append_child(name);
      for (auto a : el.attributes()) shallow.append_copy(a);
      ByteArrayWriter w;
      shallow.print(w, "", kOutputFlags, pugi::encoding_utf8);
      _scratchRoot.remove_child(shallow);
      w.out.chop(2);
      _out.append(w.out);
      lit(">");
      return;
    }
    lit("<");
    raw(name);
    for (auto a = el.first_attribute(); a; a = a.next_attribute()) {
      lit(" ");
      raw(a.name());
      lit("=");
      raw(&table.quote, 1);
      escaped(a.value(), table);
      raw(&table.quote, 1);
    }
    lit(">");
  }

  void endTag(const char* name) {
    lit("</");
    raw(name);
    lit(">");
  }
  void endTag(pugi::xml_node el) { endTag(el.name()); }

  // A part of the tree written as it is (prepared on a scratch copy when needed).
  void verbatim(pugi::xml_node n, const char* parentName) {
    if (n.type() == pugi::node_element && needsPreparing(n, _v4)) {
      pugi::xml_node wrapper = _scratchRoot.append_child(parentName);
      pugi::xml_node copy = wrapper.append_copy(n);
      try {
        forEachElement(copy, [&](pugi::xml_node el) { prepareForOutput(el, _v4, _salt); });
      } catch (...) {
        _scratchRoot.remove_child(wrapper);
        throw;
      }
      copy.print(_out, "", kOutputFlags, pugi::encoding_utf8);
      _scratchRoot.remove_child(wrapper);
      return;
    }
    n.print(_out, "", kOutputFlags, pugi::encoding_utf8);
  }

  // The same, written here where the node is a simple element: one without
  // attributes that holds only a text, or (`levels` deep) only children, and
  // needs no preparing. Its children come out in document order, so the
  // stream meets protected items in the same order as in verbatim.
  void node(pugi::xml_node n, const char* parentName, int levels) {
    if (n.type() == pugi::node_element && !n.first_attribute() && *n.name()) {
      const char* name = n.name();
      const char* own = n.value();
      const pugi::xml_node first = n.first_child();
      const bool hasOwn = own != kNoValue;
      // An own value that is empty all the same (a character reference to
      // NUL) is none in the generated document's copy too.
      if (!first && !*own) {
        lit("<");
        raw(name);
        lit("/>");
        return;
      }
      // An element holds its text as its own value, or (built in memory) as
      // its single child.
      const char* single = nullptr;
      if (!first && *own) single = own;
      else if (!hasOwn && first.type() == pugi::node_pcdata && !first.next_sibling()) single = first.value();
      if (single) {
        if (!(_v4 && std::strchr(single, ':') && isTimeElement(n))) {
          lit("<");
          raw(name);
          lit(">");
          text(single);
          endTag(name);
          return;
        }
      } else if (!hasOwn && first && levels > 0 && !(_v4 && isTimeElement(n))) {
        lit("<");
        raw(name);
        lit(">");
        for (auto c = first; c; c = c.next_sibling()) node(c, name, levels - 1);
        endTag(name);
        return;
      }
    }
    verbatim(n, parentName);
  }

  // An element built on the scratch document: prepared, printed, dropped.
  void scratchElement(pugi::xml_node built) {
    try {
      forEachElement(built, [&](pugi::xml_node el) { prepareForOutput(el, _v4, _salt); });
    } catch (...) {
      purgeRegistrations(built);
      built.parent().remove_child(built);
      throw;
    }
    built.print(_out, "", kOutputFlags, pugi::encoding_utf8);
    built.parent().remove_child(built);
  }
  pugi::xml_node scratchParent(const char* name) { return _scratchRoot.append_child(name); }

  // The children of an object's element except those the model writes, then
  // its times (the object and its times become clean, as in toXml).
  void objectHead(KdbxObject& object, bool (*rebuilt)(const char*)) {
    object.clean();
    pugi::xml_node el = object.node();
    startTag(el);
    // A text before the first child is held as the element's own value.
    if (const char* own = el.value(); *own) text(own);
    const char* name = el.name();
    for (auto child = el.first_child(); child; child = child.next_sibling()) {
      if (rebuilt(child.name()) && child.type() == pugi::node_element) continue;
      node(child, name, 2);
    }
    node(object.times().node(), name, 1);
    object.times().clean();
  }

  // --- the document in steps ---------------------------------------------------
  //
  // The document is written in steps of bounded work (an object's head, a few
  // dozen fields, attachments or icons, a piece of a long value or of an
  // attachment's content), so that a writer in pieces can stop between any
  // two of them, however much one object holds. Writing in one go runs the
  // same steps without stopping: both give the same bytes.

  // The work done so far, in units of about an item (an object's head, a
  // field, an attachment, an icon) or 4 KiB written. A step does at most
  // kStepWork of it (a single piece of a value may pass that a little).
  std::uint64_t work() const { return _items + std::uint64_t(_out.total()) / 4096; }
  static constexpr std::uint64_t kStepWork = 64;

  // The declaration, KeePassFile's start and Meta; continueDocument writes
  // the rest.
  void startDocument(std::shared_ptr<KdbxMeta> meta, std::shared_ptr<KdbxGroup> root) {
    {
      pugi::xml_document head;
      pugi::xml_node decl = head.append_child(pugi::node_declaration);
      decl.append_attribute("version").set_value("1.0");
      decl.append_attribute("encoding").set_value("utf-8");
      decl.append_attribute("standalone").set_value("yes");
      ByteArrayWriter w;
      head.save(w, "", kOutputFlags, pugi::encoding_utf8);
      _out.append(w.out);
    }
    lit("<KeePassFile>");
    _meta = std::move(meta);
    _root = std::move(root);
    // Meta built on the scratch document (with Binary elements that carry
    // their attributes only, and no icons): its content written in steps.
    _metaHolder = scratchParent(KdbxBody::elementName);
    _metaElement = _meta->toXml(_metaHolder, false, false);
    _phase = Phase::meta;
  }

  // Writes on until all of Root but its end is written (true), or `pause`,
  // asked between steps, says to stop (false; the next call goes on there).
  bool continueDocument(const std::function<bool()>& pause) {
    for (;;) {
      switch (_phase) {
        case Phase::meta:
          if (!continueMeta(pause)) return false;
          lit("<Root>");
          startGroups(_root);
          _phase = Phase::groups;
          break;
        case Phase::groups:
          if (!continueGroups(pause)) return false;
          _phase = Phase::deleted;
          break;
        case Phase::deleted:
          if (!continueDeleted(pause)) return false;
          _phase = Phase::done;
          break;
        case Phase::done:
          return true;
      }
    }
  }

  // The groups from `root` down, each followed by its entries, written in
  // pieces: startGroups, then continueGroups until it returns true.
  void startGroups(std::shared_ptr<KdbxGroup> root) {
    _groups.clear();
    _entries.clear();
    openGroup(std::move(root));
  }
  // Writes on until the last group is closed (true) or `pause`, asked before
  // every step, says to stop (false; the next call goes on there).
  bool continueGroups(const std::function<bool()>& pause) {
    while (!_groups.empty()) {
      if (pause && pause()) return false;
      if (!_entries.empty()) {
        continueEntry();
        continue;
      }
      GroupFrame& top = _groups.back();
      if (top.nextGroup < top.groups.size()) {
        openGroup(top.groups[top.nextGroup++]);
        continue;
      }
      if (top.nextEntry < top.entries.size()) {
        openEntry(top.entries[top.nextEntry++]);
        continue;
      }
      endTag(top.group->node());
      _groups.pop_back();
    }
    return true;
  }

  ~LiveTreeWriter() {
    // What a writing that stopped half-way left on the scratch document
    // (Meta's copy) takes its registrations along.
    purgeRegistrations(_scratchRoot);
  }

 private:
  enum class Phase : uint8_t { meta, groups, deleted, done };

  struct GroupFrame {
    std::shared_ptr<KdbxGroup> group;
    std::vector<std::shared_ptr<KdbxGroup>> groups;
    std::vector<std::shared_ptr<KdbxEntry>> entries;
    std::size_t nextGroup = 0;
    std::size_t nextEntry = 0;
  };
  void openGroup(std::shared_ptr<KdbxGroup> g) {
    objectHead(*g, rebuiltInGroup);
    ++_items;
    auto groups = g->groups();
    auto entries = g->entries();
    _groups.push_back(GroupFrame{std::move(g), std::move(groups), std::move(entries), 0, 0});
  }

  // An entry (or one of its history items) being written: where the writing
  // stands in it. Its lists are the entry's own, looked at by position: a
  // change of the model between two steps stops a writing in pieces.
  struct EntryFrame {
    enum class Part : uint8_t { strings, binaries, history, end };
    std::shared_ptr<KdbxEntry> entry;
    Part part = Part::strings;
    std::size_t index = 0;
    bool historyOpen = false;
    // The value of strings[index] while its text is written in pieces (held:
    // the entry may let go of it meanwhile), and how much of it is written.
    StringValuePtr value;
    qsizetype offset = 0;
  };

  // Texts and protected values up to these sizes are written at once;
  // longer ones in pieces of about this size (UTF-16 units; bytes, a
  // multiple of 3 so that the Base64 of the pieces is the Base64 of the
  // whole).
  static constexpr qsizetype kTextPiece = qsizetype(32) << 10;
  static constexpr qsizetype kProtectedPiece = qsizetype(3) << 14;
  // Attachments of a 3.x Meta are written in pieces of this much content.
  static constexpr qsizetype kBinaryPiece = qsizetype(256) << 10;

  void openEntry(std::shared_ptr<KdbxEntry> e) {
    objectHead(*e, rebuiltInEntry);
    ++_items;
    EntryFrame frame;
    frame.entry = std::move(e);
    _entries.push_back(std::move(frame));
    continueEntry();
  }

  // Goes on with the entry on top until it ends (and is popped), a history
  // item of it begins (pushed above it) or the step's work is done.
  void continueEntry() {
    const std::uint64_t stepEnd = work() + kStepWork;
    EntryFrame& f = _entries.back();
    KdbxEntry& e = *f.entry;
    using Part = EntryFrame::Part;
    if (f.part == Part::strings) {
      const auto& strings = e.stringEntries();
      while (f.index < strings.size()) {
        if (work() >= stepEnd) return;
        if (f.value) {
          if (!continueValue(f, stepEnd)) return;
          continue;
        }
        const auto& [key, value] = strings[f.index];
        ++_items;
        lit("<String>");
        keyElement(key);
        if (!value) {
          lit("<Value/>");
        } else if (!startValue(f, value)) {
          continue;
        }
        lit("</String>");
        ++f.index;
      }
      f.part = Part::binaries;
      f.index = 0;
    }
    if (f.part == Part::binaries) {
      const auto& binaries = e.binaryEntries();
      while (f.index < binaries.size()) {
        if (work() >= stepEnd) return;
        const auto& [key, binary] = binaries[f.index];
        ++_items;
        binaryElement(key, *binary);
        ++f.index;
      }
      f.part = e.isHistoryEntry() ? Part::end : Part::history;
      f.index = 0;
    }
    if (f.part == Part::history) {
      const auto& history = e.history();
      if (!f.historyOpen) {
        if (history.empty()) {
          lit("<History/>");
          f.part = Part::end;
        } else {
          lit("<History>");
          f.historyOpen = true;
        }
      }
      if (f.part == Part::history) {
        if (f.index < history.size()) {
          // The frame goes on once the item is written (f is not used after).
          std::shared_ptr<KdbxEntry> item = history[f.index++];
          openEntry(std::move(item));
          return;
        }
        lit("</History>");
        f.part = Part::end;
      }
    }
    endTag(e.node());
    _entries.pop_back();
  }

  // The Value element of a field: written whole (true), or begun, its text
  // to come in pieces from continueValue (false).
  bool startValue(EntryFrame& f, const StringValuePtr& value) {
    if (value->isProtected()) {
      const auto* pv = dynamic_cast<const ProtectedValue*>(value.get());
      if (!pv || pv->length() <= kProtectedPiece) {
        protectedValueElement(*value);
        return true;
      }
      lit("<Value Protected=\"True\">");
    } else {
      const QString text = value->getText();
      if (text.size() <= kTextPiece) {
        valueElement(text);
        return true;
      }
      lit("<Value>");
    }
    f.value = value;
    f.offset = 0;
    return false;
  }

  // Writes on in the value in pieces until it is written (true; its field
  // is closed) or the step's work is done (false).
  bool continueValue(EntryFrame& f, std::uint64_t stepEnd) {
    if (f.value->isProtected()) {
      // Only a ProtectedValue is written in pieces: each piece is unmasked,
      // encrypted with the stream and written as Base64, the clear bytes
      // wiped.
      const auto& pv = static_cast<const ProtectedValue&>(*f.value);
      Botan::secure_vector<uint8_t> piece(size_t(std::min(kProtectedPiece, pv.length())));
      while (f.offset < pv.length()) {
        if (work() >= stepEnd) return false;
        const qsizetype n = std::min(kProtectedPiece, pv.length() - f.offset);
        pv.clearBytesInto(f.offset, n, piece.data());
        _salt.process(piece.data(), size_t(n));
        base64(piece.data(), size_t(n));
        f.offset += n;
      }
    } else {
      const QString value = f.value->getText();
      while (f.offset < value.size()) {
        if (work() >= stepEnd) return false;
        qsizetype n = std::min(kTextPiece, value.size() - f.offset);
        // A surrogate pair stays in one piece.
        if (f.offset + n < value.size() && value[f.offset + n - 1].isHighSurrogate()) --n;
        // A NUL ends the text, as it ends the text of an element.
        if (!text(QStringView(value).sliced(f.offset, n))) n = value.size() - f.offset;
        f.offset += n;
      }
    }
    lit("</Value></String>");
    f.value.reset();
    f.offset = 0;
    ++f.index;
    return true;
  }

  // One Binary of an entry: a reference into the pool, or (inline) the
  // attachment itself.
  void binaryElement(const KdbxKey& key, const KdbxBinary& binary) {
    if (binary.isInline()) {
      pugi::xml_node b = scratchParent("Binary");
      XmlUtils::createTextNode(b, "Key", key.key());
      writeBinaryXml(b.append_child("Value"), binary);
      scratchElement(b);
      return;
    }
    lit("<Binary>");
    keyElement(key);
    lit("<Value Ref=\"");
    char digits[24];
    const int n =
        std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(_ctx.findBinaryId(binary)));
    raw(digits, n);
    lit("\"/></Binary>");
  }

  // --- Meta: written as scratchElement would write its copy, with the pool's
  // attachments (3.x) streamed into it, gzip-compressed or XORed with the
  // stream, into their Base64 (neither the compressed bytes nor the text of
  // a large attachment is ever held whole), and the icons one by one.

  bool continueMeta(const std::function<bool()>& pause) {
    try {
      if (!stepMeta(pause)) return false;
    } catch (...) {
      dropMeta(true);
      throw;
    }
    dropMeta(false);
    return true;
  }

  // Meta's copy goes (`failed`: with the registrations of what it did not
  // write).
  void dropMeta(bool failed) {
    _binary.reset();
    if (_metaHolder) {
      if (failed) purgeRegistrations(_metaHolder);
      _scratchRoot.remove_child(_metaHolder);
    }
    if (_iconsHolder) _scratchRoot.remove_child(_iconsHolder);
    _metaHolder = _metaElement = _metaChild = _iconsHolder = pugi::xml_node();
  }

  bool stepMeta(const std::function<bool()>& pause) {
    const pugi::xml_node meta = _metaElement;
    if (!meta.first_child()) {
      scratchElement(meta);
      return true;
    }
    if (!_metaOpen) {
      startTag(meta);
      if (const char* own = meta.value(); *own) text(own);
      _metaOpen = true;
      _metaChild = meta.first_child();
    }
    while (_metaChild) {
      if (pause && pause()) return false;
      if (named(_metaChild, "Binaries") && _metaChild.first_child()) {
        if (!continueBinaries(pause)) return false;
      } else if (named(_metaChild, "CustomIcons") && !_metaChild.first_child() && !_meta->customIcons().empty()) {
        if (!continueIcons(pause)) return false;
      } else {
        forEachElement(_metaChild, [&](pugi::xml_node el) { prepareForOutput(el, _v4, _salt); });
        _metaChild.print(_out, "", kOutputFlags, pugi::encoding_utf8);
        ++_items;
      }
      _metaChild = _metaChild.next_sibling();
    }
    endTag(meta);
    return true;
  }

  // The icons, a few dozen a step, each built on the scratch document as
  // KdbxMeta::toXml builds it.
  bool continueIcons(const std::function<bool()>& pause) {
    if (!_iconsHolder) {
      lit("<CustomIcons>");
      _iconsHolder = scratchParent("CustomIcons");
      _nextIcon = 0;
    }
    while (_nextIcon < _meta->customIcons().size()) {
      if (pause && pause()) return false;
      const std::uint64_t stepEnd = work() + kStepWork;
      while (_nextIcon < _meta->customIcons().size() && work() < stepEnd) {
        scratchElement(_meta->customIconToXml(_iconsHolder, _nextIcon++));
        ++_items;
      }
    }
    lit("</CustomIcons>");
    _scratchRoot.remove_child(_iconsHolder);
    _iconsHolder = pugi::xml_node();
    return true;
  }

  // Base64 of what it is given, written on as it comes (up to two bytes wait
  // for the next piece).
  class Base64Stream final : public ByteSink {
   public:
    explicit Base64Stream(ChunkedSinkWriter& out) : _out(out) {}
    void write(QByteArrayView data) override {
      if (_carried > 0) {
        const qsizetype take = std::min<qsizetype>(3 - _carried, data.size());
        std::memcpy(_carry + _carried, data.data(), size_t(take));
        _carried += take;
        data = data.sliced(take);
        if (_carried < 3) return;
        encode(QByteArrayView(reinterpret_cast<const char*>(_carry), 3));
        _carried = 0;
      }
      const qsizetype whole = data.size() / 3 * 3;
      // As many groups as a room of the writer holds, at a time.
      constexpr qsizetype kPerRoom = (ChunkedSinkWriter::chunkSize / 4 - 1) * 3;
      for (qsizetype at = 0; at < whole; at += kPerRoom) encode(data.sliced(at, std::min(kPerRoom, whole - at)));
      _carried = data.size() - whole;
      std::memcpy(_carry, data.data() + whole, size_t(_carried));
    }
    void finish() override {
      if (_carried > 0) encode(QByteArrayView(reinterpret_cast<const char*>(_carry), _carried));
      _carried = 0;
    }

   private:
    void encode(QByteArrayView bytes) {
      char* const room = _out.room(ByteUtils::base64Length(bytes.size()));
      _out.commit(ByteUtils::encodeBase64Into(bytes, room));
    }
    ChunkedSinkWriter& _out;
    uint8_t _carry[3] = {};
    qsizetype _carried = 0;
  };

  // Pooled attachments up to this size are compressed and written at once.
  static constexpr qsizetype kSmallBinary = qsizetype(4) << 10;

  // The pooled attachment being written into Meta, and how far.
  struct BinaryInMeta {
    std::shared_ptr<const KdbxBinary> binary;
    qsizetype offset = 0;
    std::unique_ptr<Base64Stream> base64;
    // Unprotected attachments are compressed (as KdbxBinary::saveToXml
    // does; its finish() ends the Base64).
    std::unique_ptr<DeflateSink> gzip;
  };

  // The Binaries element of Meta: one Binary per pooled attachment, each
  // one's content a piece a step.
  bool continueBinaries(const std::function<bool()>& pause) {
    const auto& pool = _ctx.writtenBinaries();
    if (!_binariesOpen) {
      lit("<Binaries>");
      _binariesOpen = true;
      _binaryElement = _metaChild.first_child();
      _binaryIndex = 0;
    }
    for (; _binaryElement; _binaryElement = _binaryElement.next_sibling(), ++_binaryIndex) {
      if (!_binary) {
        if (pause && pause()) return false;
        if (_binaryIndex >= pool.size()) throw StateError(QStringLiteral("More Binary elements than attachments"));
        const std::shared_ptr<const KdbxBinary>& binary = pool[_binaryIndex];
        ++_items;
        // A protected empty attachment has no text: the element is empty.
        if (binary->isProtected() && binary->size() == 0) {
          _binaryElement.print(_out, "", kOutputFlags, pugi::encoding_utf8);
          continue;
        }
        startTag(_binaryElement);
        if (!binary->isProtected() && binary->size() <= kSmallBinary) {
          // A small one in one go (most files hold small ones only, some a
          // million of them).
          const QByteArray packed = KdbxBinary::gzip(binary->value());
          char* const room = _out.room(ByteUtils::base64Length(packed.size()));
          _out.commit(ByteUtils::encodeBase64Into(packed, room));
          endTag(_binaryElement);
          continue;
        }
        _binary = BinaryInMeta{binary, 0, std::make_unique<Base64Stream>(_out), nullptr};
        if (!binary->isProtected()) _binary->gzip = std::make_unique<DeflateSink>(*_binary->base64, 6);
      }
      BinaryInMeta& b = *_binary;
      const QByteArrayView value = b.binary->value();
      while (b.offset < value.size()) {
        if (pause && pause()) return false;
        const qsizetype n = std::min(kBinaryPiece, value.size() - b.offset);
        if (b.gzip) {
          b.gzip->write(value.sliced(b.offset, n));
        } else {
          // The clear bytes XORed with the next stream bytes, a piece at a time.
          constexpr qsizetype kPiece = qsizetype(48) << 10;
          if (!_xorPiece) _xorPiece.reset(new uint8_t[kPiece]);
          for (qsizetype at = 0; at < n; at += kPiece) {
            const qsizetype m = std::min(kPiece, n - at);
            std::memcpy(_xorPiece.get(), value.data() + b.offset + at, size_t(m));
            _salt.process(_xorPiece.get(), size_t(m));
            b.base64->write(QByteArrayView(reinterpret_cast<const char*>(_xorPiece.get()), m));
          }
        }
        b.offset += n;
        // Compressing costs about as much as writing as many bytes.
        _items += std::uint64_t(n) / 4096;
      }
      if (b.gzip) {
        b.gzip->finish();
      } else {
        b.base64->finish();
      }
      endTag(_binaryElement);
      _binary.reset();
    }
    lit("</Binaries>");
    return true;
  }

  // --- DeletedObjects: the records, a few dozen a step.
  bool continueDeleted(const std::function<bool()>& pause) {
    if (!_deletedOpen) {
      _deleted = _ctx.deletedObjects();
      _nextDeleted = 0;
      _deletedOpen = true;
      if (_deleted.empty()) {
        scratchElement(scratchParent("DeletedObjects"));
        return true;
      }
      lit("<DeletedObjects>");
    }
    pugi::xml_node holder = scratchParent("DeletedObjects");
    try {
      while (_nextDeleted < _deleted.size()) {
        if (pause && pause()) {
          _scratchRoot.remove_child(holder);
          return false;
        }
        const std::uint64_t stepEnd = work() + kStepWork;
        while (_nextDeleted < _deleted.size() && work() < stepEnd) {
          scratchElement(_deleted[_nextDeleted++]->toXml(holder));
          ++_items;
        }
      }
    } catch (...) {
      _scratchRoot.remove_child(holder);
      throw;
    }
    _scratchRoot.remove_child(holder);
    lit("</DeletedObjects>");
    _deleted.clear();
    return true;
  }

  // A C string escaped with the table (ASCII runs that need no escaping are
  // copied at once).
  void escaped(const char* p, const EscapeTable& table) {
    const char* run = p;
    for (; *p; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 128 || table.chars[c].verbatim) continue;
      _out.append(run, p - run);
      _out.append(table.chars[c].text);
      run = p + 1;
    }
    _out.append(run, p - run);
  }

  void keyElement(const KdbxKey& key) {
    if (key.key().isEmpty()) {
      lit("<Key/>");
      return;
    }
    lit("<Key>");
    text(QStringView(key.key()));
    lit("</Key>");
  }

  void valueElement(const QString& value) {
    if (value.isEmpty()) {
      lit("<Value/>");
      return;
    }
    lit("<Value>");
    text(QStringView(value));
    lit("</Value>");
  }

  // A protected value encrypted with the next stream bytes, as Base64 (which
  // needs no escaping).
  void protectedValueElement(const StringValue& value) {
    const auto* pv = dynamic_cast<const ProtectedValue*>(&value);
    if (!pv) {
      const QString cipherText = _salt.encryptToBase64(value.getText());
      if (cipherText.isEmpty()) {
        lit("<Value Protected=\"True\"/>");
      } else {
        lit("<Value Protected=\"True\">");
        text(QStringView(cipherText));
        lit("</Value>");
      }
      return;
    }
    Botan::secure_vector<uint8_t> bytes = pv->binaryValue();
    _salt.process(bytes.data(), bytes.size());
    if (bytes.empty()) {
      lit("<Value Protected=\"True\"/>");
      return;
    }
    lit("<Value Protected=\"True\">");
    base64(bytes.data(), bytes.size());
    lit("</Value>");
  }

  void base64(const uint8_t* data, std::size_t size) {
    // Whole groups of three bytes per room, the padded rest at the end.
    constexpr std::size_t groupsPerRoom = ChunkedSinkWriter::chunkSize / 4 - 1;
    while (size > 0) {
      const std::size_t groups = std::min(groupsPerRoom, (size + 2) / 3);
      char* const start = _out.room(qsizetype(groups * 4));
      char* o = start;
      for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t n = std::min<std::size_t>(3, size);
        const uint32_t v = (uint32_t(data[0]) << 16) | (n > 1 ? uint32_t(data[1]) << 8 : 0u) |
                           (n > 2 ? uint32_t(data[2]) : 0u);
        *o++ = kBase64Alphabet[(v >> 18) & 0x3f];
        *o++ = kBase64Alphabet[(v >> 12) & 0x3f];
        *o++ = n > 1 ? kBase64Alphabet[(v >> 6) & 0x3f] : '=';
        *o++ = n > 2 ? kBase64Alphabet[v & 0x3f] : '=';
        data += n;
        size -= n;
      }
      _out.commit(o - start);
    }
  }

  bool _v4;
  ProtectedSaltGenerator& _salt;
  const KdbxReadWriteContext& _ctx;
  ChunkedSinkWriter _out;
  pugi::xml_document _scratch;
  pugi::xml_node _scratchRoot;
  std::uint64_t _items = 0;
  Phase _phase = Phase::meta;
  std::shared_ptr<KdbxMeta> _meta;
  std::shared_ptr<KdbxGroup> _root;
  // Meta: its copy on the scratch document, the child to write next, the
  // icon to write next and the attachment being written.
  pugi::xml_node _metaHolder;
  pugi::xml_node _metaElement;
  pugi::xml_node _metaChild;
  bool _metaOpen = false;
  pugi::xml_node _iconsHolder;
  std::size_t _nextIcon = 0;
  bool _binariesOpen = false;
  pugi::xml_node _binaryElement;
  std::size_t _binaryIndex = 0;
  std::optional<BinaryInMeta> _binary;
  std::unique_ptr<uint8_t[]> _xorPiece;
  std::vector<GroupFrame> _groups;
  std::vector<EntryFrame> _entries;
  bool _deletedOpen = false;
  std::vector<std::shared_ptr<KdbxDeletedObject>> _deleted;
  std::size_t _nextDeleted = 0;
};

namespace {
}  // namespace

KdbxBody::KdbxBody(std::shared_ptr<KdbxReadWriteContext> ctx, std::shared_ptr<KdbxMeta> meta,
                   std::shared_ptr<KdbxGroup> rootGroup, pugi::xml_node element)
    : KdbxNode(ctx->document(), element),
      _ctx(std::move(ctx)),
      _meta(std::move(meta)),
      _rootGroup(std::move(rootGroup)) {}

KdbxBody::KdbxBody(std::shared_ptr<KdbxReadWriteContext> ctx, std::shared_ptr<KdbxMeta> meta,
                   std::shared_ptr<KdbxGroup> rootGroup)
    : KdbxNode(ctx->document(), Create{}, elementName),
      _ctx(std::move(ctx)),
      _meta(std::move(meta)),
      _rootGroup(std::move(rootGroup)) {}

std::shared_ptr<KdbxBody> KdbxBody::create(std::shared_ptr<KdbxReadWriteContext> ctx,
                                           std::shared_ptr<KdbxMeta> meta,
                                           std::shared_ptr<KdbxGroup> rootGroup) {
  if (!ctx || !meta || !rootGroup) throw ArgumentError("A body needs metadata and a root group.");
  std::shared_ptr<KdbxBody> body(new KdbxBody(std::move(ctx), std::move(meta), std::move(rootGroup)));
  body->node().append_child("Root");
  return body;
}

std::shared_ptr<KdbxBody> KdbxBody::loadXml(std::shared_ptr<KdbxReadWriteContext> ctx,
                                            const KdbxHeader& header, QByteArray xmlUtf8,
                                            const std::optional<QByteArray>& headerSha256) {
  std::unique_ptr<ProtectedSaltGenerator> salt = createProtectedSaltGenerator(header);
  const auto& document = ctx->document();
  const pugi::xml_parse_result parsed = document->load(std::move(xmlUtf8));
  if (!parsed) {
    // The parse ends early once the read is cancelled or its tree outgrows
    // what an open may build (the tree's memory is refused then).
    ReadCancelScope::check();
    BuildBudget::throwIfExceeded();
    throw KdbxCorruptedFileException(QStringLiteral("Invalid XML document: ") +
                                     QString::fromUtf8(parsed.description()) +
                                     QStringLiteral(" at offset %1").arg(parsed.offset));
  }
  std::vector<pugi::xml_node> candidates;
  checkDepth(document->document(), candidates);
  std::vector<pugi::xml_node> registered;
  registered.reserve(candidates.size());
  try {
    pugi::xml_node keePassFile = singleChild(document->document(), elementName);
    if (headerSha256) checkHeaderHash(keePassFile, *headerSha256);
    decryptProtectedValues(candidates, *salt, registered);

    pugi::xml_node metaEl = singleChild(keePassFile, KdbxMeta::elementName);
    pugi::xml_node rootEl = singleChild(keePassFile, "Root");
    auto meta = KdbxMeta::read(metaEl, ctx);

    std::vector<KdbxBinaryPtr> binaries;
    if (meta->binaries() && !meta->binaries()->empty()) {
      binaries = *meta->binaries();
    } else {
      binaries.reserve(header.innerHeader().binaries.size());
      for (const auto& field : header.innerHeader().binaries) {
        binaries.push_back(KdbxBinary::readBinaryInnerHeader(field));
      }
    }
    std::vector<std::shared_ptr<KdbxDeletedObject>> deleted;
    std::vector<pugi::xml_node> deletedLists;
    for (auto c : rootEl.children("DeletedObjects")) deletedLists.push_back(c);
    if (deletedLists.size() == 1) {
      for (auto d : deletedLists.front().children(KdbxDeletedObject::elementName)) {
        countBuilt(qsizetype(sizeof(KdbxDeletedObject)) + kObjectOverhead);
        deleted.push_back(KdbxDeletedObject::read(d, ctx));
      }
    }
    ctx->initContext(binaries, deleted);

    pugi::xml_node groupEl = singleChild(rootEl, KdbxGroup::elementName);
    auto root = KdbxGroup::read(ctx, nullptr, groupEl);
    formatLog().fine(QStringLiteral("successfully read Meta."));
    KdbxFile::dropProtectedValues(registered);
    return std::shared_ptr<KdbxBody>(new KdbxBody(ctx, std::move(meta), std::move(root), keePassFile));
  } catch (const KdbxError& e) {
    // Whatever of the document cannot be read (a value that is no Base64 or
    // no UTF-8, an element missing or repeated, a UUID of the wrong length)
    // makes the file a damaged one.
    KdbxFile::dropProtectedValues(registered);
    throw KdbxCorruptedFileException(e.message());
  } catch (...) {
    KdbxFile::dropProtectedValues(registered);
    throw;
  }
}

std::unique_ptr<pugi::xml_document> KdbxBody::generateXml(ProtectedSaltGenerator& salt) {
  auto doc = std::make_unique<pugi::xml_document>();
  pugi::xml_node decl = doc->append_child(pugi::node_declaration);
  decl.append_attribute("version").set_value("1.0");
  decl.append_attribute("encoding").set_value("utf-8");
  decl.append_attribute("standalone").set_value("yes");
  pugi::xml_node keePassFile = doc->append_child(elementName);
  try {
    _meta->toXml(keePassFile);
    pugi::xml_node root = keePassFile.append_child("Root");
    _rootGroup->toXml(root);
    pugi::xml_node deleted = root.append_child("DeletedObjects");
    for (const auto& d : _ctx->deletedObjects()) d->toXml(deleted);
    clean();

    const bool v4 = _ctx->versionMajor() >= 4;
    forEachElement(keePassFile, [&](pugi::xml_node el) { prepareForOutput(el, v4, salt); });
  } catch (...) {
    purgeRegistrations(keePassFile);
    throw;
  }
  return doc;
}

qsizetype KdbxBody::expectedXmlSize() const { return std::max(_lastWrittenSize, document()->loadedTextSize()); }

QByteArray KdbxBody::writeXml(ProtectedSaltGenerator& salt) {
  QByteArray out;
  // One buffer of about the final size: growing it step by step copies and
  // touches fresh memory each time.
  const qsizetype expected = expectedXmlSize();
  out.reserve(expected + expected / 8 + 4096);
  ByteArraySink sink(out);
  writeXml(salt, sink);
  return out;
}

void KdbxBody::writeXml(ProtectedSaltGenerator& salt, ByteSink& sink) {
  const bool v4 = _ctx->versionMajor() >= 4;
  LiveTreeWriter writer(v4, salt, *_ctx, sink);
  writer.startDocument(_meta, _rootGroup);
  writer.continueDocument({});
  finishWriting(writer);
}

QCoro::Task<bool> KdbxBody::writeXmlInSlices(ProtectedSaltGenerator& salt, ByteSink& sink,
                                            std::chrono::milliseconds slice, SliceBreaks breaks) {
  const bool v4 = _ctx->versionMajor() >= 4;
  const std::shared_ptr<KdbxDocument> document = this->document();
  // A document that takes more than one piece: what the change that led to
  // the save queued on the application's thread (the list's new layout, a
  // repaint) goes first.
  constexpr qsizetype kLarge = qsizetype(1) << 20;
  if (expectedXmlSize() >= kLarge) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
  }
  LiveTreeWriter writer(v4, salt, *_ctx, sink);
  writer.startDocument(_meta, _rootGroup);
  using Clock = std::chrono::steady_clock;
  Clock::time_point sliceEnd = Clock::now() + slice;
  std::uint64_t checkedAt = 0;
  const auto pause = [&]() {
    if (breaks.due && breaks.due()) return true;
    // The clock is read every few items only.
    const std::uint64_t done = writer.work();
    if (done - checkedAt < 32) return false;
    checkedAt = done;
    return Clock::now() >= sliceEnd;
  };
  while (!writer.continueDocument(pause)) {
    const std::uint64_t changes = document->changeCount();
    const bool sliceOver = Clock::now() >= sliceEnd;
    if (breaks.take) {
      QCoro::Task<void> taking = breaks.take();
      co_await std::move(taking);
    }
    if (sliceOver) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // What was written no longer matches the model: the caller starts again.
    if (document->changeCount() != changes) co_return false;
    if (sliceOver) sliceEnd = Clock::now() + slice;
  }
  finishWriting(writer);
  co_return true;
}

void KdbxBody::finishWriting(LiveTreeWriter& writer) {
  clean();
  writer.lit("</Root></KeePassFile>");
  writer.out().flush();
  _lastWrittenSize = writer.out().total();
}

QByteArray KdbxBody::serialize(const pugi::xml_document& document) {
  ByteArrayWriter writer;
  document.save(writer, "", pugi::format_raw | pugi::format_skip_control_chars, pugi::encoding_utf8);
  return std::move(writer.out);
}

}  // namespace kdbx
