#include "kdbx/kdbx_group.h"

#include <algorithm>

#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_read_write_context.h"

namespace kdbx {

KdbxGroup::KdbxGroup(std::shared_ptr<KdbxReadWriteContext> ctx,
                     const std::shared_ptr<KdbxFile>& file, const std::shared_ptr<KdbxGroup>& parent)
    : KdbxObject(std::move(ctx), file, elementName, parent) {}

KdbxGroup::KdbxGroup(std::shared_ptr<KdbxReadWriteContext> ctx,
                     const std::shared_ptr<KdbxGroup>& parent, pugi::xml_node element)
    : KdbxObject(std::move(ctx), parent, element) {}

std::shared_ptr<KdbxGroup> KdbxGroup::create(std::shared_ptr<KdbxReadWriteContext> ctx,
                                             const QString& name,
                                             const std::shared_ptr<KdbxGroup>& parent) {
  std::shared_ptr<KdbxFile> file = parent ? parent->file() : nullptr;
  std::shared_ptr<KdbxGroup> group(new KdbxGroup(std::move(ctx), file, parent));
  group->initCreated();
  group->name().set(name);
  group->icon().set(KdbxIcon::Folder);
  group->isExpanded().set(true);
  return group;
}

std::shared_ptr<KdbxGroup> KdbxGroup::read(std::shared_ptr<KdbxReadWriteContext> ctx,
                                           const std::shared_ptr<KdbxGroup>& parent,
                                           pugi::xml_node element) {
  std::shared_ptr<KdbxGroup> group(new KdbxGroup(ctx, parent, element));
  for (auto child : element.children("Group")) {
    group->_groups.push_back(KdbxGroup::read(ctx, group, child));
  }
  for (auto child : element.children("Entry")) {
    group->_entries.push_back(KdbxEntry::read(ctx, group, child));
  }
  return group;
}

void KdbxGroup::addGroup(const std::shared_ptr<KdbxGroup>& group) {
  if (!group || group->parent().get() != this) {
    throw StateError("Invalid operation. Trying to add group which is already in another group.");
  }
  modify([&]() { _groups.push_back(group); });
}

void KdbxGroup::addEntry(const std::shared_ptr<KdbxEntry>& entry) {
  if (!entry || entry->parent().get() != this) {
    throw StateError("Invalid operation. Trying to add entry which is already in another group.");
  }
  modify([&]() { _entries.push_back(entry); });
}

void KdbxGroup::internalRemoveGroup(const std::shared_ptr<KdbxGroup>& group) {
  modify([&]() {
    auto it = std::find(_groups.begin(), _groups.end(), group);
    if (it == _groups.end()) {
      throw StateError(QStringLiteral("Unable to remove ") + (group ? group->toString() : QStringLiteral("null")) +
                       QStringLiteral(" from ") + toString() + QStringLiteral(" (Not found)"));
    }
    _groups.erase(it);
  });
}

void KdbxGroup::internalRemoveEntry(const std::shared_ptr<KdbxEntry>& entry) {
  modify([&]() {
    auto it = std::find(_entries.begin(), _entries.end(), entry);
    if (it == _entries.end()) {
      throw StateError(QStringLiteral("Unable to remove ") + (entry ? entry->toString() : QStringLiteral("null")) +
                       QStringLiteral(" from ") + toString() + QStringLiteral(" (Not found)"));
    }
    _entries.erase(it);
  });
}

void KdbxGroup::collectGroups(std::vector<std::shared_ptr<KdbxGroup>>& out) {
  for (auto& g : _groups) g->collectGroups(out);
  out.push_back(std::static_pointer_cast<KdbxGroup>(shared_from_this()));
}

std::vector<std::shared_ptr<KdbxGroup>> KdbxGroup::getAllGroups() {
  std::vector<std::shared_ptr<KdbxGroup>> out;
  collectGroups(out);
  return out;
}

std::vector<std::shared_ptr<KdbxEntry>> KdbxGroup::getAllEntries() {
  std::vector<std::shared_ptr<KdbxEntry>> out;
  for (auto& g : getAllGroups()) out.insert(out.end(), g->_entries.begin(), g->_entries.end());
  return out;
}

std::vector<std::shared_ptr<KdbxGroup>> KdbxGroup::breadcrumbs() {
  std::vector<std::shared_ptr<KdbxGroup>> out;
  if (auto p = parent()) out = p->breadcrumbs();
  out.push_back(std::static_pointer_cast<KdbxGroup>(shared_from_this()));
  return out;
}

bool KdbxGroup::containsGroup(const KdbxGroup& other) const {
  if (&other == this) return true;
  for (const auto& g : _groups) {
    if (g->containsGroup(other)) return true;
  }
  return false;
}

pugi::xml_node KdbxGroup::toXml(pugi::xml_node parent) {
  pugi::xml_node copy = copyForXml(parent, {"Group", "Entry"});
  for (auto& g : _groups) g->toXml(copy);
  for (auto& e : _entries) e->toXml(copy);
  return copy;
}

QString KdbxGroup::toString() const {
  auto* self = const_cast<KdbxGroup*>(this);
  const auto uuidValue = self->uuidNode().get();
  const auto nameValue = self->name().get();
  return QStringLiteral("KdbxGroup{uuid=") + (uuidValue ? uuidValue->uuid() : QStringLiteral("null")) +
         QStringLiteral(",name=") + nameValue.value_or(QStringLiteral("null")) + QLatin1Char('}');
}

}  // namespace kdbx
