#include "kdbx/kdbx_object.h"

#include <cstring>

#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_meta.h"
#include "kdbx/kdbx_read_write_context.h"

namespace kdbx {

namespace {

std::shared_ptr<KdbxDocument> documentOf(const std::shared_ptr<KdbxReadWriteContext>& ctx) {
  if (!ctx) throw ArgumentError("An object needs a read/write context.");
  return ctx->document();
}

pugi::xml_node requireTimes(pugi::xml_node element) {
  pugi::xml_node found;
  int count = 0;
  for (auto child : element.children(KdbxTimes::elementName)) {
    if (child.type() != pugi::node_element) continue;
    found = child;
    ++count;
  }
  if (count != 1) {
    throw KdbxCorruptedFileException(QStringLiteral("Expected exactly one Times element in ") +
                                     QString::fromUtf8(element.name()) +
                                     QStringLiteral(", found %1").arg(count));
  }
  return found;
}

}  // namespace

pugi::xml_node copyElementExcept(pugi::xml_node parent, pugi::xml_node element,
                                 std::initializer_list<const char*> skip) {
  pugi::xml_node copy = parent.append_child(element.name());
  for (auto attr : element.attributes()) copy.append_copy(attr);
  for (auto child : element.children()) {
    if (child.type() == pugi::node_element) {
      bool skipped = false;
      for (const char* name : skip) {
        if (std::strcmp(child.name(), name) == 0) {
          skipped = true;
          break;
        }
      }
      if (skipped) continue;
    }
    copy.append_copy(child);
  }
  return copy;
}

KdbxObject::KdbxObject(std::shared_ptr<KdbxReadWriteContext> ctx,
                       const std::shared_ptr<KdbxFile>& file, const char* elementName,
                       const std::shared_ptr<KdbxGroup>& parent)
    : KdbxNode(documentOf(ctx), Create{}, elementName),
      _ctx(std::move(ctx)),
      _file(file),
      _times(KdbxTimes::create(_ctx)),
      _parent(parent) {}

KdbxObject::KdbxObject(std::shared_ptr<KdbxReadWriteContext> ctx,
                       const std::shared_ptr<KdbxGroup>& parent, pugi::xml_node element)
    : KdbxNode(documentOf(ctx), element),
      _ctx(std::move(ctx)),
      _times(KdbxTimes::read(requireTimes(element), _ctx)),
      _parent(parent) {}

void KdbxObject::initCreated() { uuidNode().set(KdbxUuid::random()); }

KdbxUuid KdbxObject::uuid() {
  auto value = uuidNode().get();
  if (!value) {
    throw StateError(QStringLiteral("No UUID in ") + QString::fromUtf8(node().name()));
  }
  return *value;
}

std::optional<KdbxCustomIcon> KdbxObject::customIcon() {
  auto f = file();
  if (!f) throw StateError("The object belongs to no file.");
  const auto uuid = customIconUuid().get();
  if (!uuid) return std::nullopt;
  return f->meta()->customIcon(*uuid);
}

void KdbxObject::setCustomIcon(const std::optional<KdbxCustomIcon>& icon) {
  auto f = file();
  if (!f) throw StateError("The object belongs to no file.");
  if (!icon) {
    customIconUuid().set(std::nullopt);
    return;
  }
  f->meta()->addCustomIcon(*icon);
  customIconUuid().set(icon->uuid);
}

void KdbxObject::internalChangeParent(const std::shared_ptr<KdbxGroup>& parent) {
  modify([&]() { _parent = parent; });
}

void KdbxObject::onAfterAnyModify() {
  _times->modifiedNow();
  if (auto f = file()) {
    if (auto self = weak_from_this().lock()) f->dirtyObject(self);
  }
}

pugi::xml_node KdbxObject::copyForXml(pugi::xml_node parent,
                                      std::initializer_list<const char*> skip) {
  clean();
  std::vector<const char*> names(skip);
  names.push_back(KdbxTimes::elementName);
  pugi::xml_node copy = parent.append_child(node().name());
  for (auto attr : node().attributes()) copy.append_copy(attr);
  for (auto child : node().children()) {
    if (child.type() == pugi::node_element) {
      bool skipped = false;
      for (const char* name : names) {
        if (std::strcmp(child.name(), name) == 0) {
          skipped = true;
          break;
        }
      }
      if (skipped) continue;
    }
    copy.append_copy(child);
  }
  _times->toXml(copy);
  return copy;
}

pugi::xml_node KdbxObject::toXml(pugi::xml_node parent) { return copyForXml(parent, {}); }

}  // namespace kdbx
