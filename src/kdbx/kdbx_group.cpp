/*
 * Builds a database's tree of groups and merges a second copy of it into the first. read walks a
 * Group element with an explicit stack and fills the two lists, _groups and _entries, on which the
 * traversals, the lookups by position and toXml rest. A new object is made with its parent set and
 * then appended by addGroup or addEntry, which check that parent. merge takes over newer fields,
 * then hands both lists to _mergeSubObjects, which finds, moves or creates the matching object and
 * merges it in turn, so the merge descends through the tree. The MergeContext passed along holds
 * the index of known objects and the record of changes.
 */
#include "kdbx/kdbx_group.h"

#include <algorithm>

#include "base/logging.h"
#include "kdbx/internal/build_budget.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_merge.h"
#include "kdbx/kdbx_node_index.h"
#include "kdbx/kdbx_read_write_context.h"

namespace kdbx {

namespace {

// The logger is built on the first call, so it does not depend on the order in which static
// objects of different source files are set up.
const zentrel::Logger& groupLog() {
  static const zentrel::Logger logger("kdbx_group");
  return logger;
}

// Removes the first occurrence of `object` from one of the group's lists.
template <typename T>
void removeFirst(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& object,
                 const KdbxGroup& group) {
  // Comparing shared pointers compares addresses: another object with the same UUID is not a
  // match. The throw comes before the erase, so a failed removal leaves the list as it was.
  auto it = std::find(list.begin(), list.end(), object);
  if (it == list.end()) {
    throw StateError(QStringLiteral("Unable to remove ") +
                     (object ? object->toString() : QStringLiteral("null")) +
                     QStringLiteral(" from ") + group.toString() + QStringLiteral(" (Not found)"));
  }
  list.erase(it);
}

}  // namespace

KdbxGroup::KdbxGroup(std::shared_ptr<KdbxReadWriteContext> ctx,
                     const std::shared_ptr<KdbxFile>& file, const std::shared_ptr<KdbxGroup>& parent)
    : KdbxObject(std::move(ctx), file, elementName, parent) {
  // Entries and sub-groups live in the model; the element never gets them.
  setObjectRunContiguous(*this, true);
}

// Leaves open whether the entries and sub-groups stand in one run: read sets that once it has
// scanned the element's children.
KdbxGroup::KdbxGroup(std::shared_ptr<KdbxReadWriteContext> ctx,
                     const std::shared_ptr<KdbxGroup>& parent, pugi::xml_node element)
    : KdbxObject(std::move(ctx), parent, element) {}

std::shared_ptr<KdbxGroup> KdbxGroup::create(std::shared_ptr<KdbxReadWriteContext> ctx,
                                             const QString& name,
                                             const std::shared_ptr<KdbxGroup>& parent) {
  // Without a parent the new group starts with no file either.
  std::shared_ptr<KdbxFile> file = parent ? parent->file() : nullptr;
  // The constructors are private, so std::make_shared could not reach them.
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
  // Depth first with an explicit stack: a group's subgroups (each with all of
  // its own content) come before its entries.
  struct Frame {
    // The group whose subgroups are being read, already built and, below the root, already in its
    // parent's list.
    std::shared_ptr<KdbxGroup> group;
    // The next Group child to descend into; a null node means the subgroups are done and the
    // entries' turn has come.
    pugi::xml_node nextChild;
  };
  // The UUID of each object is there before its object is built, and its
  // parent's before its own (one may be derived from the other).
  const auto logGiven = [](const char* kind, const std::optional<KdbxUuid>& given) {
    if (given && mayLogRepair()) {
      groupLog().warning(QString::fromUtf8(kind) + QStringLiteral(" without UUID in the file; reading it as ") +
                         given->uuid());
    }
  };
  // The number of groups the parent already holds goes along as this group's position among them.
  logGiven("Group", KdbxObject::giveUuidIfMissing(element, parent ? parent->node() : pugi::xml_node(),
                                                  parent ? parent->_groups.size() : 0));
  std::shared_ptr<KdbxGroup> root(new KdbxGroup(ctx, parent, element));
  std::vector<Frame> stack{{root, element.child("Group")}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (pugi::xml_node child = top.nextChild) {
      // Step on before the push below: push_back may reallocate the stack, after which `top`
      // refers to freed memory. For the same reason the loop body ends right after the push.
      top.nextChild = child.next_sibling("Group");
      logGiven("Group", KdbxObject::giveUuidIfMissing(child, top.group->node(), top.group->_groups.size()));
      countBuilt(qsizetype(sizeof(KdbxGroup)) + kObjectOverhead);
      std::shared_ptr<KdbxGroup> group(new KdbxGroup(ctx, top.group, child));
      // Appending at once keeps the order of the file and raises the count used above: the first
      // child is given position 0, the second position 1.
      top.group->_groups.push_back(group);
      stack.push_back(Frame{std::move(group), child.child("Group")});
      continue;
    }
    // Take the pointer out before the pop destroys the frame that holds it.
    const std::shared_ptr<KdbxGroup> group = std::move(top.group);
    stack.pop_back();
    // The entries, and whether anything but entries and sub-groups stands
    // between the first and the last of them (the group's lookups then
    // search all of its children).
    bool seenObject = false;
    bool elementAfterObject = false;
    bool contiguous = true;
    for (auto child = group->node().first_child(); child; child = child.next_sibling()) {
      // Text and comments between the objects do not break the run; other elements do.
      if (child.type() != pugi::node_element) continue;
      const char* name = child.name();
      const bool isEntry = xmlNameIs(name, "Entry");
      if (isEntry || xmlNameIs(name, "Group")) {
        // With Entry, Times, Entry the first Entry sets seenObject, Times sets elementAfterObject,
        // and the second Entry ends up here. With Entry, Group, Times nothing follows the foreign
        // element, so the run stays contiguous.
        if (elementAfterObject) contiguous = false;
        seenObject = true;
        if (isEntry) {
          // An entry's past states are the same entry: they know its UUID.
          const auto pastStates = [child]() -> std::optional<KdbxUuid> {
            for (auto past : child.child("History").children("Entry")) {
              // Blank text counts as no UUID, and the search goes on with the next past state.
              const QString text = xmlInnerText(past.child("UUID")).trimmed();
              if (!text.isEmpty()) return KdbxUuid(text);
            }
            return std::nullopt;
          };
          logGiven("Entry", KdbxObject::giveUuidIfMissing(child, group->node(), group->_entries.size(), pastStates));
          group->_entries.push_back(KdbxEntry::read(ctx, group, child));
        }
      } else if (seenObject) {
        elementAfterObject = true;
      }
    }
    setObjectRunContiguous(*group, contiguous);
  }
  // The root knows its parent but has not been put in the parent's list; that is left to the
  // caller.
  return root;
}

// The parent is fixed first and the list filled second: create the group with this one as its
// parent, then add it, as merge does.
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

// Takes the group out of the list and does not touch the parent the removed group itself names.
// The search runs inside modify, so a StateError passes through it.
void KdbxGroup::internalRemoveGroup(const std::shared_ptr<KdbxGroup>& group) {
  modify([&]() { removeFirst(_groups, group, *this); });
}

void KdbxGroup::internalRemoveEntry(const std::shared_ptr<KdbxEntry>& entry) {
  modify([&]() { removeFirst(_entries, entry, *this); });
}

// For A holding B and C, with D inside B, the result is D, B, C, A.
void KdbxGroup::collectGroups(std::vector<std::shared_ptr<KdbxGroup>>& out) {
  // Post-order (every group after its subgroups), with an explicit stack.
  std::vector<std::pair<KdbxGroup*, std::size_t>> stack{{this, 0}};
  while (!stack.empty()) {
    auto& [group, next] = stack.back();
    if (next < group->_groups.size()) {
      // The position is advanced before emplace_back, which may move the stack and invalidate both
      // `group` and `next`.
      KdbxGroup* child = group->_groups[next++].get();
      stack.emplace_back(child, 0);
      continue;
    }
    out.push_back(std::static_pointer_cast<KdbxGroup>(group->shared_from_this()));
    stack.pop_back();
  }
}

std::vector<std::shared_ptr<KdbxGroup>> KdbxGroup::getAllGroups() {
  std::vector<std::shared_ptr<KdbxGroup>> out;
  collectGroups(out);
  return out;
}

// Because of the post-order, entries of nested groups come first and this group's own entries
// last.
std::vector<std::shared_ptr<KdbxEntry>> KdbxGroup::getAllEntries() {
  std::vector<std::shared_ptr<KdbxEntry>> out;
  for (auto& g : getAllGroups()) out.insert(out.end(), g->_entries.begin(), g->_entries.end());
  return out;
}

std::vector<std::shared_ptr<KdbxGroup>> KdbxGroup::breadcrumbs() {
  std::vector<std::shared_ptr<KdbxGroup>> out;
  // Climbs from this group to the one without a parent, so the path is gathered backwards and has
  // to be reversed.
  for (auto g = std::static_pointer_cast<KdbxGroup>(shared_from_this()); g; g = g->parent()) {
    out.push_back(g);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Compares addresses, not UUIDs. moveHereIfMovedLater relies on the group itself counting as
// contained, which rules out moving a group into itself as well as into a descendant.
bool KdbxGroup::containsGroup(const KdbxGroup& other) const {
  std::vector<const KdbxGroup*> pending{this};
  while (!pending.empty()) {
    const KdbxGroup* g = pending.back();
    pending.pop_back();
    if (g == &other) return true;
    for (const auto& child : g->_groups) pending.push_back(child.get());
  }
  return false;
}

pugi::xml_node KdbxGroup::toXml(pugi::xml_node parent) {
  // The element's own Group and Entry children are left out of the copy, since the two loops below
  // write them from the lists; otherwise they could appear twice.
  pugi::xml_node copy = copyForXml(parent, {"Group", "Entry"});
  for (auto& g : _groups) g->toXml(copy);
  for (auto& e : _entries) e->toXml(copy);
  return copy;
}

QString KdbxGroup::toString() const {
  // The node accessors are not const; here they serve for reading alone.
  auto* self = const_cast<KdbxGroup*>(this);
  const auto uuidValue = self->uuidNode().get();
  const auto nameValue = self->name().get();
  return QStringLiteral("KdbxGroup{uuid=") + (uuidValue ? uuidValue->uuid() : QStringLiteral("null")) +
         QStringLiteral(",name=") + nameValue.value_or(QStringLiteral("null")) + QLatin1Char('}');
}

// Covers the elements behind this class's accessors as well as Group and Entry, whose content is
// held in the lists.
std::vector<const char*> KdbxGroup::modelElementNames() const {
  return {"UUID",      "IconID",         "CustomIconUUID",      "Name",  "Notes",
          "IsExpanded", "DefaultAutoTypeSequence", "EnableAutoType", "EnableSearching",
          "LastTopVisibleEntry", "Times", "Group", "Entry"};
}

// Both sides of an overwrite build their list here, so the fields of the two groups come in the
// same order.
std::vector<KdbxOverwriteNode> KdbxGroup::_overwriteNodes() {
  std::vector<KdbxOverwriteNode> nodes = objectNodes();
  nodes.emplace_back(name());
  nodes.emplace_back(notes());
  nodes.emplace_back(isExpanded());
  nodes.emplace_back(defaultAutoTypeSequence());
  nodes.emplace_back(enableAutoType());
  nodes.emplace_back(enableSearching());
  nodes.emplace_back(lastTopVisibleEntry());
  return nodes;
}

// Child groups and entries are left alone; merge deals with them. The UUID check stands first so
// that a mismatch is met before a field changes, and the times come last so that they replace
// whatever the earlier steps stamped.
void KdbxGroup::_overwriteFrom(OverwriteContext& context, KdbxGroup& other) {
  assertSameUuid(other, QStringLiteral("overwrite"));
  overwriteSubNodesFrom(context, _overwriteNodes(), other._overwriteNodes());
  overwriteExtraElementsFrom(context, other);
  times().overwriteFrom(other.times());
}

// Equal times do not move the object: with 10:00 in both copies it stays, with 10:05 in the
// incoming copy and 10:00 here it moves.
bool KdbxGroup::moveHereIfMovedLater(MergeContext& context, const std::shared_ptr<KdbxObject>& object,
                                     KdbxObject& incoming) {
  const auto theirs = incoming.times().locationChanged().get();
  const auto mine = object->times().locationChanged().get();
  // A missing time is older than a present one; two missing times: no move.
  if (!theirs || (mine && *theirs <= *mine)) return false;
  // For an entry the cast gives null and the check is skipped, as an entry cannot contain this
  // group.
  if (auto group = std::dynamic_pointer_cast<KdbxGroup>(object); group && group->containsGroup(*this)) {
    // The other copy nests these groups the other way round; moving would
    // break the tree, so the group stays where it is.
    groupLog().warning(QStringLiteral("merge: not moving ") + mergeDescription(object.get()) +
                       QStringLiteral(" into its own descendant ") + mergeDescription(this));
    return false;
  }
  auto targetFile = file();
  if (!targetFile) throw StateError("The group belongs to no file.");
  targetFile->move(object, std::static_pointer_cast<KdbxGroup>(shared_from_this()));
  context.trackChange(object, std::nullopt, QStringLiteral("moved to another group"));
  return true;
}

// Looks for each incoming object in this group, then in the whole database through the index, and
// imports it when both fail. Objects that the incoming copy lacks are left as they are. `local` is
// the live list, which an import may extend, while `incoming` is a copy the caller made, so the
// outer loop is not disturbed.
template <typename T, typename Import>
void KdbxGroup::_mergeSubObjects(MergeContext& context, std::vector<std::shared_ptr<T>>& local,
                                 const std::vector<std::shared_ptr<T>>& incoming, Import&& import) {
  for (const auto& theirs : incoming) {
    const KdbxUuid uuid = theirs->uuid();
    const auto theirLocation = theirs->times().locationChanged().get();
    std::shared_ptr<T> mine;
    for (const auto& candidate : local) {
      if (candidate->uuidNode().get() == uuid) {
        mine = candidate;
        break;
      }
    }
    if (!mine) {
      if (auto found = context.objectIndex().get(uuid)) {
        mine = std::dynamic_pointer_cast<T>(found);
        if (!mine) {
          throw StateError(QStringLiteral("Unable to merge ") + uuid.uuid() +
                           QStringLiteral(": it is a group in one copy and an entry in the other."));
        }
        // Taken before the move, which stamps LocationChanged.
        const MergeBaseline before = MergeBaseline::of(*mine);
        const bool moved = moveHereIfMovedLater(context, mine, *theirs);
        mine->merge(context, *theirs, before);
        // The place and its time come from the same copy, whichever copy's
        // values won: the incoming copy's when it moved the object later.
        mine->_keepLocationChanged(moved ? theirLocation : before.locationChanged);
        continue;
      }
      // A new object goes through the merge below as well: the import of a group brings its own
      // fields, and it is that merge which fetches its children.
      mine = import(*theirs);
      context.trackChange(mine, std::nullopt, QStringLiteral("(was created)"));
    }
    // In the same group in both copies: the later of the two moves put it there.
    const MergeBaseline before = MergeBaseline::of(*mine);
    mine->merge(context, *theirs, before);
    mine->_keepLocationChanged(laterLocation(before.locationChanged, theirLocation));
  }
}

// Works from the top down: this group's fields, then its child groups with everything below them,
// then its entries. It is marked as merged after its children are done.
void KdbxGroup::merge(MergeContext& context, KdbxGroup& other, const MergeBaseline& before) {
  assertSameUuid(other, QStringLiteral("merge"));
  auto self = std::static_pointer_cast<KdbxGroup>(shared_from_this());
  if (isModifiedAfter(other.times().lastModificationTime().get(), before.lastModificationTime)) {
    groupLog().finest(QStringLiteral("merge: other group was modified ") + uuid().uuid());
    _overwriteFrom(context, other);
  }
  _mergeSubObjects(context, _groups, other.groups(), [&](KdbxGroup& incoming) {
    auto group = KdbxGroup::create(ctx(), incoming.name().get().value_or(QString()), self);
    // The UUID has to be set before _overwriteFrom, which insists that both groups have the same
    // one; create has given the group another.
    group->forceSetUuid(incoming.uuid());
    addGroup(group);
    group->_overwriteFrom(context, incoming);
    return group;
  });
  _mergeSubObjects(context, _entries, other.entries(),
                   [&](KdbxEntry& incoming) { return incoming.cloneInto(self, false); });
  context.markAsMerged(self);
}

}  // namespace kdbx
