// The database operations of a file: finding, creating, moving and deleting
// groups and entries.

#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_read_write_context.h"
#include "kdbx/utils/clock.h"

namespace kdbx {

// Walks the list from getAllGroups and returns the first match, so the cost grows with the number
// of groups. The result is never null: an unknown uuid ends in a StateError, which callers must
// expect.
std::shared_ptr<KdbxGroup> KdbxFile::findGroupByUuid(const KdbxUuid& uuid) {
  for (auto& g : rootGroup()->getAllGroups()) {
    if (g->uuid() == uuid) return g;
  }
  throw StateError(QStringLiteral("Unable to find group with uuid ") + uuid.uuid());
}

// Passing the parent to create does not list the group there; addGroup does that as a second step.
// Both argument checks come first, so a refused call creates nothing.
std::shared_ptr<KdbxGroup> KdbxFile::createGroup(const std::shared_ptr<KdbxGroup>& parent,
                                                 const QString& name) {
  if (!parent) throw ArgumentError("A new group needs a parent.");
  if (parent->file().get() != this) throw StateError("The parent group belongs to another file.");
  auto group = KdbxGroup::create(_ctx, name, parent);
  parent->addGroup(group);
  return group;
}

std::shared_ptr<KdbxEntry> KdbxFile::createEntry(const std::shared_ptr<KdbxGroup>& parent) {
  if (!parent) throw ArgumentError("A new entry needs a parent.");
  if (parent->file().get() != this) throw StateError("The parent group belongs to another file.");
  auto entry = KdbxEntry::create(shared_from_this(), parent);
  parent->addEntry(entry);
  return entry;
}

// Takes the object out of its old parent, points it at the target and lists it there. The checks
// on file, parent, history and nesting precede the first change, so a move they refuse leaves the
// tree as it was.
void KdbxFile::move(const std::shared_ptr<KdbxObject>& object,
                    const std::shared_ptr<KdbxGroup>& target) {
  if (!object || !target) throw ArgumentError("Nothing to move, or nowhere to move it.");
  if (object->file().get() != this || target->file().get() != this) {
    throw StateError("Objects can only be moved within their own file.");
  }
  auto oldParent = object->parent();
  if (!oldParent) throw StateError(QStringLiteral("Unable to move the root group ") + object->toString());
  auto group = std::dynamic_pointer_cast<KdbxGroup>(object);
  auto entry = std::dynamic_pointer_cast<KdbxEntry>(object);
  if (entry && entry->isHistoryEntry()) throw StateError("History entries cannot be moved.");
  // Moving group A into its own descendant B would make a cycle: A would hang below B, B below A,
  // and neither could be reached from the root.
  if (group && group->containsGroup(*target)) {
    throw StateError(QStringLiteral("Unable to move ") + group->toString() + QStringLiteral(" into ") +
                     target->toString() + QStringLiteral(": the target is inside the group itself."));
  }
  object->times().locationChanged().set(Clock::utcNow());
  if (group) {
    // Removal comes before adding, so the group is never listed twice, even when the target is its
    // old parent.
    oldParent->internalRemoveGroup(group);
    group->internalChangeParent(target);
    target->addGroup(group);
  } else if (entry) {
    oldParent->internalRemoveEntry(entry);
    entry->internalChangeParent(target);
    target->addEntry(entry);
  } else {
    throw ArgumentError("Only groups and entries can be moved.");
  }
}

// Nothing is erased here: the entry moves to the recycle bin, and the checks in move apply too, so
// a history entry is refused.
void KdbxFile::deleteEntry(const std::shared_ptr<KdbxEntry>& entry) {
  if (!entry || !entry->parent()) throw StateError("The entry is in no group.");
  move(entry, getRecycleBinOrCreate());
}

void KdbxFile::deleteGroup(const std::shared_ptr<KdbxGroup>& group) {
  if (!group) throw ArgumentError("No group.");
  if (!group->parent()) throw StateError("The root group cannot be deleted.");
  // Looks the bin up without creating it, so this refusal leaves no new bin behind.
  if (auto bin = recycleBin(); bin && group->containsGroup(*bin)) {
    throw StateError(QStringLiteral("Unable to delete ") + group->toString() +
                     QStringLiteral(": it holds the recycle bin."));
  }
  move(group, getRecycleBinOrCreate());
}

}  // namespace kdbx
