#include "kdbx/kdbx_document.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/logging.h"
#include "kdbx/crypto/protected_salt_generator.h"
#include "kdbx/internal/kdbx_envelope.h"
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

bool named(pugi::xml_node node, const char* name) {
  return node && node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
}

// The protected items of a document, in the order their start tags appear.
enum class ProtectedKind { none, text, binary };

ProtectedKind protectedKind(pugi::xml_node element) {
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

// XORs the Base64 content of a protected attachment with the stream in place.
void processBinary(pugi::xml_node element, ProtectedSaltGenerator& salt) {
  QByteArray bytes = ByteUtils::decodeBase64(xmlInnerText(element).trimmed());
  if (!bytes.isEmpty()) salt.process(reinterpret_cast<uint8_t*>(bytes.data()), size_t(bytes.size()));
  xmlSetText(element, ByteUtils::encodeBase64(bytes));
}

QString textOfChild(pugi::xml_node parent, const char* name) {
  if (!parent) return QStringLiteral("null");
  pugi::xml_node child = parent.child(name);
  return child ? xmlInnerText(child) : QStringLiteral("null");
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
    const ProtectedKind kind = protectedKind(el);
    if (kind == ProtectedKind::none) continue;
    try {
      if (kind == ProtectedKind::binary) {
        processBinary(el, salt);
        continue;
      }
      std::optional<ProtectedValue> value = decryptText(el, salt);
      if (value) {
        KdbxFile::setProtectedValueForNode(el, std::make_shared<const ProtectedValue>(std::move(*value)));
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
  static const char* const names[] = {"CreationTime", "LastModificationTime", "LastAccessTime",
                                      "ExpiryTime",   "LocationChanged",      "DeletionTime"};
  for (const char* n : names) {
    if (std::strcmp(el.name(), n) == 0) return true;
  }
  if (!named(el.parent(), "Meta")) return false;
  const std::size_t len = std::strlen(el.name());
  return len > 7 && std::strcmp(el.name() + len - 7, "Changed") == 0;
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
// "Binary"), so that decrypting needs no second walk.
void checkDepth(pugi::xml_node documentNode, std::vector<pugi::xml_node>& candidates) {
  int depth = 0;
  pugi::xml_node n = documentNode.first_child();
  if (!n) return;
  depth = 1;
  bool inKeePassFile = false;
  while (n) {
    if (n.type() != pugi::node_element) {
      if (depth == 1) inKeePassFile = false;
    } else {
      if (depth > KdbxBody::maxDepth) {
        throw KdbxCorruptedFileException(
            QStringLiteral("Invalid XML document: nested deeper than %1 elements").arg(KdbxBody::maxDepth));
      }
      const char* name = n.name();
      if (depth == 1) {
        inKeePassFile = std::strcmp(name, KdbxBody::elementName) == 0;
      } else if (inKeePassFile && ((name[0] == 'V' && std::strcmp(name, "Value") == 0) ||
                                   (name[0] == 'B' && std::strcmp(name, "Binary") == 0))) {
        candidates.push_back(n);
      }
    }
    if (pugi::xml_node child = n.first_child()) {
      n = child;
      ++depth;
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      --depth;
      if (n == documentNode) return;
    }
    if (n) n = n.next_sibling();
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

struct ByteArrayWriter final : pugi::xml_writer {
  QByteArray out;
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), static_cast<qsizetype>(size));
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

// Whether prepareForOutput would change anything below `start` (itself included).
bool needsPreparing(pugi::xml_node start, bool v4) {
  bool found = false;
  forEachElement(start, [&](pugi::xml_node el) {
    if (found) return;
    if (protectedKind(el) != ProtectedKind::none) {
      found = true;
    } else if (v4 && isTimeElement(el)) {
      if (std::strchr(el.value(), ':')) found = true;
      for (auto c = el.first_child(); c; c = c.next_sibling()) {
        if (std::strchr(c.value(), ':')) found = true;
      }
      if (el.first_child() && el.first_child().first_child()) found = true;
    }
  });
  return found;
}

constexpr unsigned kOutputFlags = pugi::format_raw | pugi::format_skip_control_chars;

// Collects the document's small pieces into chunks of about 64 KiB for the
// sink; larger pieces go through at once.
class ChunkedSinkWriter final : public pugi::xml_writer {
 public:
  static constexpr qsizetype chunkSize = 64 * 1024;
  explicit ChunkedSinkWriter(ByteSink& sink) : _sink(sink) { _chunk.reserve(chunkSize); }

  void write(const void* data, size_t size) override {
    append(static_cast<const char*>(data), static_cast<qsizetype>(size));
  }
  void append(const char* data, qsizetype size) {
    _total += size;
    if (_chunk.size() + size <= chunkSize) {
      _chunk.append(data, size);
      if (_chunk.size() == chunkSize) flush();
      return;
    }
    flush();
    if (size >= chunkSize) {
      _sink.write(QByteArrayView(data, size));
    } else {
      _chunk.append(data, size);
    }
  }
  void append(const char* text) { append(text, qsizetype(std::strlen(text))); }
  void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }
  void flush() {
    if (_chunk.isEmpty()) return;
    _sink.write(_chunk);
    _chunk.resize(0);
  }
  qsizetype total() const { return _total; }

 private:
  ByteSink& _sink;
  QByteArray _chunk;
  qsizetype _total = 0;
};

// Writes the document of a save straight from the live tree, with the bytes
// the document of generateXml serialises to: unchanged parts are printed by
// pugixml itself, the parts the model rebuilds (object elements, strings,
// attachments, history) are written here with pugixml's own escaping. Parts
// that need preparing (old-form times, protected items outside the strings)
// are copied to a scratch document, prepared and printed from there. The
// group tree is walked with an explicit stack.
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

  // Text content, escaped as pugixml escapes PCDATA (up to a NUL, as pugixml
  // stores C strings).
  void text(const QByteArray& utf8) {
    const auto& table = escapes();
    const char* p = utf8.constData();
    const char* run = p;
    for (; *p; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 128 || table[c].verbatim) continue;
      _out.append(run, p - run);
      _out.append(table[c].text);
      run = p + 1;
    }
    _out.append(run, p - run);
  }

  void startTag(pugi::xml_node el) {
    if (!el.first_attribute()) {
      raw("<");
      raw(el.name());
      raw(">");
      return;
    }
    // pugixml prints the attributes: the element without children ends in "/>".
    pugi::xml_node shallow = _scratchRoot.append_child(el.name());
    for (auto a : el.attributes()) shallow.append_copy(a);
    ByteArrayWriter w;
    shallow.print(w, "", kOutputFlags, pugi::encoding_utf8);
    _scratchRoot.remove_child(shallow);
    w.out.chop(2);
    _out.append(w.out);
    raw(">");
  }

  void endTag(pugi::xml_node el) {
    raw("</");
    raw(el.name());
    raw(">");
  }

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
  void objectHead(KdbxObject& object, std::initializer_list<const char*> rebuilt) {
    object.clean();
    pugi::xml_node el = object.node();
    startTag(el);
    // A text before the first child is held as the element's own value.
    if (const char* own = el.value(); *own) text(QByteArray(own));
    for (auto child = el.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) {
        if (std::strcmp(child.name(), KdbxTimes::elementName) == 0) continue;
        bool skip = false;
        for (const char* name : rebuilt) skip = skip || std::strcmp(child.name(), name) == 0;
        if (skip) continue;
      }
      verbatim(child, el.name());
    }
    verbatim(object.times().node(), el.name());
    object.times().clean();
  }

  void entry(KdbxEntry& e) {
    objectHead(e, {"String", "Binary", "History"});
    for (const auto& [key, value] : e.stringEntries()) {
      raw("<String>");
      keyElement(key);
      if (!value) {
        raw("<Value/>");
      } else if (value->isProtected()) {
        QString cipherText;
        if (const auto* pv = dynamic_cast<const ProtectedValue*>(value.get())) {
          cipherText = _salt.encryptProtectedValue(*pv);
        } else {
          cipherText = _salt.encryptToBase64(value->getText());
        }
        if (cipherText.isEmpty()) {
          raw("<Value Protected=\"True\"/>");
        } else {
          raw("<Value Protected=\"True\">");
          text(cipherText.toUtf8());
          raw("</Value>");
        }
      } else {
        valueElement(value->getText());
      }
      raw("</String>");
    }
    for (const auto& [key, binary] : e.binaryEntries()) {
      if (binary->isInline()) {
        pugi::xml_node b = scratchParent("Binary");
        XmlUtils::createTextNode(b, "Key", key.key());
        writeBinaryXml(b.append_child("Value"), *binary);
        scratchElement(b);
        continue;
      }
      raw("<Binary>");
      keyElement(key);
      raw("<Value Ref=\"");
      raw(QByteArray::number(qulonglong(_ctx.findBinaryId(*binary))).constData());
      raw("\"/></Binary>");
    }
    if (!e.isHistoryEntry()) {
      if (e.history().empty()) {
        raw("<History/>");
      } else {
        raw("<History>");
        for (const auto& h : e.history()) entry(*h);
        raw("</History>");
      }
    }
    endTag(e.node());
  }

  void group(std::shared_ptr<KdbxGroup> root) {
    struct Frame {
      std::shared_ptr<KdbxGroup> group;
      std::vector<std::shared_ptr<KdbxGroup>> children;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    const auto open = [&](std::shared_ptr<KdbxGroup> g) {
      objectHead(*g, {"Group", "Entry"});
      auto children = g->groups();
      stack.push_back(Frame{std::move(g), std::move(children), 0});
    };
    open(std::move(root));
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.children.size()) {
        open(top.children[top.next++]);
        continue;
      }
      for (const auto& e : top.group->entries()) entry(*e);
      endTag(top.group->node());
      stack.pop_back();
    }
  }

 private:
  struct Escape {
    bool verbatim = true;
    QByteArray text;
  };
  // How pugixml prints each ASCII character in text content, asked of
  // pugixml itself once.
  static const std::array<Escape, 128>& escapes() {
    static const std::array<Escape, 128> table = [] {
      std::array<Escape, 128> t{};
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
        t[size_t(c)].verbatim = printed.size() == 1 && printed[0] == char(c);
        t[size_t(c)].text = printed;
      }
      return t;
    }();
    return table;
  }

  void keyElement(const KdbxKey& key) {
    const QByteArray utf8 = key.key().toUtf8();
    if (utf8.isEmpty()) {
      raw("<Key/>");
      return;
    }
    raw("<Key>");
    text(utf8);
    raw("</Key>");
  }

  void valueElement(const QString& value) {
    const QByteArray utf8 = value.toUtf8();
    if (utf8.isEmpty()) {
      raw("<Value/>");
      return;
    }
    raw("<Value>");
    text(utf8);
    raw("</Value>");
  }

  bool _v4;
  ProtectedSaltGenerator& _salt;
  const KdbxReadWriteContext& _ctx;
  ChunkedSinkWriter _out;
  pugi::xml_document _scratch;
  pugi::xml_node _scratchRoot;
};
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
      for (const auto& field : header.innerHeader().binaries) {
        binaries.push_back(KdbxBinary::readBinaryInnerHeader(field));
      }
    }
    std::vector<std::shared_ptr<KdbxDeletedObject>> deleted;
    std::vector<pugi::xml_node> deletedLists;
    for (auto c : rootEl.children("DeletedObjects")) deletedLists.push_back(c);
    if (deletedLists.size() == 1) {
      for (auto d : deletedLists.front().children(KdbxDeletedObject::elementName)) {
        deleted.push_back(KdbxDeletedObject::read(d, ctx));
      }
    }
    ctx->initContext(binaries, deleted);

    pugi::xml_node groupEl = singleChild(rootEl, KdbxGroup::elementName);
    auto root = KdbxGroup::read(ctx, nullptr, groupEl);
    formatLog().fine(QStringLiteral("successfully read Meta."));
    for (auto el : registered) KdbxFile::removeProtectedValueForNode(el);
    return std::shared_ptr<KdbxBody>(new KdbxBody(ctx, std::move(meta), std::move(root), keePassFile));
  } catch (...) {
    for (auto el : registered) KdbxFile::removeProtectedValueForNode(el);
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

QByteArray KdbxBody::writeXml(ProtectedSaltGenerator& salt) {
  QByteArray out;
  // One buffer of about the final size: growing it step by step copies and
  // touches fresh memory each time.
  const qsizetype expected = std::max(_lastWrittenSize, document()->loadedTextSize());
  out.reserve(expected + expected / 8 + 4096);
  ByteArraySink sink(out);
  writeXml(salt, sink);
  return out;
}

void KdbxBody::writeXml(ProtectedSaltGenerator& salt, ByteSink& sink) {
  const bool v4 = _ctx->versionMajor() >= 4;
  LiveTreeWriter writer(v4, salt, *_ctx, sink);
  {
    pugi::xml_document head;
    pugi::xml_node decl = head.append_child(pugi::node_declaration);
    decl.append_attribute("version").set_value("1.0");
    decl.append_attribute("encoding").set_value("utf-8");
    decl.append_attribute("standalone").set_value("yes");
    ByteArrayWriter w;
    head.save(w, "", kOutputFlags, pugi::encoding_utf8);
    writer.out().append(w.out);
  }
  writer.raw("<KeePassFile>");
  {
    pugi::xml_node holder = writer.scratchParent(elementName);
    _meta->toXml(holder);
    writer.scratchElement(holder.first_child());
    holder.parent().remove_child(holder);
  }
  writer.raw("<Root>");
  writer.group(_rootGroup);
  {
    pugi::xml_node deleted = writer.scratchParent("DeletedObjects");
    for (const auto& d : _ctx->deletedObjects()) d->toXml(deleted);
    writer.scratchElement(deleted);
  }
  clean();
  writer.raw("</Root></KeePassFile>");
  writer.out().flush();
  _lastWrittenSize = writer.out().total();
}

QByteArray KdbxBody::serialize(const pugi::xml_document& document) {
  ByteArrayWriter writer;
  document.save(writer, "", pugi::format_raw | pugi::format_skip_control_chars, pugi::encoding_utf8);
  return std::move(writer.out);
}

}  // namespace kdbx
