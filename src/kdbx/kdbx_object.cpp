/*
 * Implements the part of the model shared by objects that carry a UUID, times and a parent group:
 * creating and reading them, stamping changes, copying them to XML and merging one into another.
 * Setters end in modify, whose closing hook updates the times and reports the object to its file
 * as dirty. The times live in a node of their own, so every copy puts them together with the
 * object's element again. Merging compares two objects field by field, then compares the elements
 * the model does not know by their serialised text, and records what changed in the context.
 */
#include "kdbx/kdbx_object.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "kdbx/crypto/digest.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_merge.h"
#include "kdbx/kdbx_meta.h"
#include "kdbx/kdbx_read_write_context.h"

namespace kdbx {

namespace {

// Called while the base class is initialised, which happens before the members, so ctx has not yet
// been moved into _ctx. The null check has to sit here because the base already needs the
// document.
std::shared_ptr<KdbxDocument> documentOf(const std::shared_ptr<KdbxReadWriteContext>& ctx) {
  if (!ctx) throw ArgumentError("An object needs a read/write context.");
  return ctx->document();
}

// Looks at direct children only. None or several both throw, so a read object stands on exactly
// one Times element.
pugi::xml_node requireTimes(pugi::xml_node element) {
  pugi::xml_node found;
  int count = 0;
  for (auto child = element.first_child(); child; child = child.next_sibling()) {
    const char* name = child.name();
    if (!xmlNameIs(name, KdbxTimes::elementName) || child.type() != pugi::node_element) continue;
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

// Whether the element's name is one of `names`.
template <typename Names>
bool isNamedOneOf(pugi::xml_node element, const Names& names) {
  for (const char* name : names) {
    if (std::strcmp(element.name(), name) == 0) return true;
  }
  return false;
}

// The skip list applies to direct children; an element of the same name deeper down goes along
// with its copied parent. Attributes, comments and unknown elements are kept.
template <typename Names>
pugi::xml_node copyWithout(pugi::xml_node parent, pugi::xml_node element, const Names& skip) {
  pugi::xml_node copy = parent.append_child(element.name());
  for (auto attr : element.attributes()) copy.append_copy(attr);
  // A text before the first child, held as the element's own value.
  if (const char* own = element.value(); *own) copy.append_child(pugi::node_pcdata).set_value(own);
  for (auto child : element.children()) {
    if (child.type() == pugi::node_element && isNamedOneOf(child, skip)) continue;
    copy.append_copy(child);
  }
  return copy;
}

}  // namespace

pugi::xml_node copyElementExcept(pugi::xml_node parent, pugi::xml_node element,
                                 std::initializer_list<const char*> skip) {
  return copyWithout(parent, element, skip);
}

// _times is built from _ctx, so _ctx has to be initialised before it; the parameter is empty by
// then.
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

// Not part of the constructor: setting the UUID runs the modify hook, which reports the object
// through weak_from_this, and that is empty until a shared_ptr owns the object.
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

// The icon is added to the meta data before the object refers to it, so the reference is not
// written first. Passing none clears the reference and leaves the icon in the meta data.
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

// Changes the parent pointer only; the element is not moved here. Going through modify makes the
// move count as a change of this object.
void KdbxObject::internalChangeParent(const std::shared_ptr<KdbxGroup>& parent) {
  modify([&]() { _parent = parent; });
}

// During a merge the times are left alone, since stamping them with the present would replace the
// times being merged. An object without a file still gets its times updated.
void KdbxObject::onAfterAnyModify() {
  const auto f = file();
  if (!f || !f->isMerging()) _times->modifiedNow();
  if (f) {
    if (auto self = weak_from_this().lock()) f->dirtyObject(self);
  }
}

// Returns before modify when the time is the same, so the object does not become dirty for
// nothing. The outer modify is needed because the set itself changes the node of the times, not
// this one.
void KdbxObject::_keepLocationChanged(const std::optional<KdbxDateTime>& time) {
  if (_times->locationChanged().get() == time) return;
  modify([&]() { _times->locationChanged().set(time); });
}

pugi::xml_node KdbxObject::copyForXml(pugi::xml_node parent,
                                      std::initializer_list<const char*> skip) {
  clean();
  pugi::xml_node copy = copyForSnapshot(parent, skip);
  _times->clean();
  return copy;
}

// Leaves the dirty flags as they are, unlike copyForXml. Any Times child is skipped and the
// element _times stands on is appended instead, so the copy holds one Times element, in last
// place, wherever that element sits.
pugi::xml_node KdbxObject::copyForSnapshot(pugi::xml_node parent,
                                           std::initializer_list<const char*> skip) {
  std::vector<const char*> names(skip);
  names.push_back(KdbxTimes::elementName);
  pugi::xml_node copy = copyWithout(parent, node(), names);
  copy.append_copy(_times->node());
  return copy;
}

pugi::xml_node KdbxObject::toXml(pugi::xml_node parent) { return copyForXml(parent, {}); }

bool KdbxObject::wasModifiedAfter(KdbxObject& other) {
  return isModifiedAfter(_times->lastModificationTime().get(), other.times().lastModificationTime().get());
}

// A missing time counts as older than any other: none against a time is false, a time against none
// is true. Two equal times, or two missing ones, give false.
bool KdbxObject::isModifiedAfter(const std::optional<KdbxDateTime>& time,
                                 const std::optional<KdbxDateTime>& than) {
  if (!time) return false;
  if (!than) return true;
  return *time > *than;
}

void KdbxObject::assertSameUuid(KdbxObject& other, const QString& operation) {
  const auto mine = uuidNode().get();
  const auto theirs = other.uuidNode().get();
  if (!mine || !theirs || *mine != *theirs) {
    throw StateError(QStringLiteral("Uuid of other object does not match current object for ") +
                     operation);
  }
}

// Forced, so the modification runs even when the UUID is already the same.
void KdbxObject::forceSetUuid(const KdbxUuid& uuid) { uuidNode().set(uuid, true); }

// Works on the bare elements without modify, so nothing becomes dirty; the caller learns from the
// result that a UUID was given, and none means the element already had one. `known` is asked only
// when the UUID is missing or blank.
std::optional<KdbxUuid> KdbxObject::giveUuidIfMissing(pugi::xml_node element, pugi::xml_node parent,
                                                      std::size_t index,
                                                      const std::function<std::optional<KdbxUuid>()>& known) {
  pugi::xml_node found;
  int count = 0;
  for (auto child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element || !xmlNameIs(child.name(), "UUID")) continue;
    found = child;
    ++count;
  }
  if (count > 1) {
    const QString what = xmlNameIs(element.name(), "Entry")   ? QStringLiteral("An entry")
                         : xmlNameIs(element.name(), "Group") ? QStringLiteral("A group")
                                                              : QStringLiteral("A ") + QString::fromUtf8(element.name());
    const QString howMany = count == 2 ? QStringLiteral("two") : QString::number(count);
    throw KdbxCorruptedFileException(what + QStringLiteral(" has ") + howMany + QStringLiteral(" UUIDs."));
  }
  if (found && !xmlInnerText(found).trimmed().isEmpty()) return std::nullopt;
  KdbxUuid given;
  if (std::optional<KdbxUuid> uuid = known ? known() : std::nullopt; uuid && !uuid->uuid().trimmed().isEmpty()) {
    given = *uuid;
  } else {
    // The same element at the same place always gets the same UUID. Its name
    // (a group's, or an entry's plain title) and creation time keep two
    // databases apart whose root lacks one, and keep an object that moved to
    // another place from taking the UUID of the one that was there.
    QString name = xmlInnerText(element.child("Name"));
    // The first unprotected title replaces the name. The mere presence of a Protected attribute,
    // whatever its value, rules a title out.
    for (auto field : element.children("String")) {
      const pugi::xml_node value = field.child("Value");
      if (xmlInnerText(field.child("Key")) != QLatin1String("Title") || value.attribute("Protected")) continue;
      name = xmlInnerText(value);
      break;
    }
    const QString parentUuid = parent ? xmlInnerText(parent.child("UUID")) : QString();
    // The line breaks keep neighbouring parts apart: index 1 with name "2x" and index 12 with name
    // "x" would otherwise give the same seed. Any change to the parts or their order gives
    // different UUIDs for the same file.
    const QString seed = QString::fromUtf8(element.name()) + QLatin1Char('\n') + parentUuid + QLatin1Char('\n') +
                         QString::number(index) + QLatin1Char('\n') + name + QLatin1Char('\n') +
                         xmlInnerText(element.child(KdbxTimes::elementName).child("CreationTime"));
    const auto digest = sha256(seed.toUtf8());
    QByteArray bytes(reinterpret_cast<const char*>(digest.data()), 16);
    // Marked as a UUID of version 8 (made by this program's own rule), RFC 9562 variant.
    bytes[6] = char((uchar(bytes[6]) & 0x0F) | 0x80);
    // For example, 0x5A in byte 6 becomes 0x8A, and 0xE7 in byte 8 becomes 0xA7.
    bytes[8] = char((uchar(bytes[8]) & 0x3F) | 0x80);
    given = KdbxUuid::fromBytes(bytes);
  }
  // A blank UUID element is filled where it stands; a new one becomes the first child.
  if (!found) found = element.prepend_child("UUID");
  xmlSetText(found, given.uuid());
  return given;
}

std::vector<KdbxOverwriteNode> KdbxObject::objectNodes() { return {icon(), customIconUuid()}; }

// The lists are matched by position, so both sides must name their fields in the same order. The
// length is checked before anything is written.
void KdbxObject::overwriteSubNodesFrom(OverwriteContext& context,
                                       const std::vector<KdbxOverwriteNode>& mine,
                                       const std::vector<KdbxOverwriteNode>& theirs) {
  if (mine.size() != theirs.size()) throw ArgumentError("Field lists of different length.");
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (mine[i].setFrom(theirs[i])) context.trackChange(shared_from_this(), mine[i].qname());
  }
}

namespace {

// Joins the elements of one name in document order, so a different order among them counts as a
// difference.
std::string serialized(const std::vector<pugi::xml_node>& elements, const char* name) {
  std::ostringstream out;
  for (auto el : elements) {
    if (std::strcmp(el.name(), name) == 0) el.print(out, "", pugi::format_raw);
  }
  return out.str();
}

}  // namespace

std::vector<pugi::xml_node> KdbxObject::extraElements() const {
  const std::vector<const char*> names = modelElementNames();
  std::vector<pugi::xml_node> out;
  for (auto child : node().children()) {
    if (child.type() == pugi::node_element && !isNamedOneOf(child, names)) out.push_back(child);
  }
  return out;
}

// When one name differs, all extra elements are replaced, but only the differing names are
// tracked. With A1, B1 here and A1, B2, C1 there, B and C are reported while A is swapped for an
// equal copy.
void KdbxObject::overwriteExtraElementsFrom(OverwriteContext& context, KdbxObject& other) {
  const std::vector<pugi::xml_node> mine = extraElements();
  const std::vector<pugi::xml_node> theirs = other.extraElements();
  // The element names of either side, first seen first.
  std::vector<std::string> names;
  for (const auto* list : {&mine, &theirs}) {
    for (auto el : *list) {
      if (std::find(names.begin(), names.end(), el.name()) == names.end()) names.emplace_back(el.name());
    }
  }
  std::vector<std::string> changed;
  for (const auto& name : names) {
    if (serialized(mine, name.c_str()) != serialized(theirs, name.c_str())) changed.push_back(name);
  }
  if (changed.empty()) return;
  // Both lists were collected beforehand, so removing children does not disturb a running
  // iteration. The other object's elements are copied and stay in place there.
  modify([&]() {
    for (auto el : mine) node().remove_child(el);
    for (auto el : theirs) node().append_copy(el);
  });
  for (const auto& name : changed) {
    context.trackChange(shared_from_this(), QString::fromStdString(name));
  }
}

}  // namespace kdbx
