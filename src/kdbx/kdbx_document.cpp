#include "kdbx/kdbx_document.h"

#include <cstring>
#include <sstream>
#include <vector>

#include "base/logging.h"
#include "kdbx/crypto/protected_salt_generator.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/kdbx_binary.h"
#include "kdbx/kdbx_deleted_object.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_header.h"
#include "kdbx/kdbx_meta.h"
#include "kdbx/kdbx_read_write_context.h"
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

void decryptProtectedValues(pugi::xml_node start, ProtectedSaltGenerator& salt,
                            std::vector<pugi::xml_node>& registered) {
  forEachElement(start, [&](pugi::xml_node el) {
    const ProtectedKind kind = protectedKind(el);
    if (kind == ProtectedKind::none) return;
    try {
      if (kind == ProtectedKind::binary) {
        processBinary(el, salt);
        return;
      }
      const QString cipherText = xmlInnerText(el).trimmed();
      // An empty protected value stays protected (and consumes no stream bytes).
      std::optional<ProtectedValue> value = cipherText.isEmpty()
                                                ? std::optional<ProtectedValue>(ProtectedValue::fromString(QString()))
                                                : salt.decryptToProtectedValue(cipherText);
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
  });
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
// then stay within a bounded depth). The walk itself keeps no stack.
void checkDepth(pugi::xml_node documentNode) {
  int depth = 0;
  pugi::xml_node n = documentNode.first_child();
  if (!n) return;
  depth = 1;
  while (n) {
    if (n.type() == pugi::node_element && depth > KdbxBody::maxDepth) {
      throw KdbxCorruptedFileException(
          QStringLiteral("Invalid XML document: nested deeper than %1 elements").arg(KdbxBody::maxDepth));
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
  checkDepth(document->document());
  std::vector<pugi::xml_node> registered;
  try {
    pugi::xml_node keePassFile = singleChild(document->document(), elementName);
    if (headerSha256) checkHeaderHash(keePassFile, *headerSha256);
    decryptProtectedValues(keePassFile, *salt, registered);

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
    forEachElement(keePassFile, [&](pugi::xml_node el) {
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
    });
  } catch (...) {
    purgeRegistrations(keePassFile);
    throw;
  }
  return doc;
}

QByteArray KdbxBody::serialize(const pugi::xml_document& document) {
  ByteArrayWriter writer;
  document.save(writer, "", pugi::format_raw | pugi::format_skip_control_chars, pugi::encoding_utf8);
  return std::move(writer.out);
}

}  // namespace kdbx
