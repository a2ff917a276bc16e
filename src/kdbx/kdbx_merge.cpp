/*
 * Merges another copy of a database into the open one, and describes the outcome for the log and
 * the caller. The merge runs in a fixed order: root UUIDs are compared, both copies are checked,
 * the other copy's deletion records and binaries are added, metadata and the group tree are
 * merged, and last the deletion records that a later change overrides are dropped. A MergeContext
 * passes through these steps with the index of local objects, the objects already merged and the
 * list of changes, and is returned at the end.
 */
#include "kdbx/kdbx_merge.h"

#include <unordered_map>
#include <unordered_set>

#include <QScopedValueRollback>
#include <QStringList>

#include "base/logging.h"
#include "kdbx/kdbx_deleted_object.h"
#include "kdbx/kdbx_document.h"
#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_node_index.h"
#include "kdbx/kdbx_meta.h"
#include "kdbx/kdbx_read_write_context.h"
#include "kdbx/kdbx_times.h"

namespace kdbx {

namespace {

const zentrel::Logger& formatLog() {
  static const zentrel::Logger logger("kdbx.format");
  return logger;
}

}  // namespace

// Accepts null because a change can refer to an object that is not in the local index. The result
// reaches the log through debugChanges and KdbxObjectMap::toString, so an entry must not show more
// here than its UUID and an unprotected title.
QString mergeDescription(const KdbxNode* node) {
  if (!node) return QStringLiteral("null");
  if (const auto* entry = dynamic_cast<const KdbxEntry*>(node)) {
    const auto uuid = const_cast<KdbxEntry*>(entry)->uuidNode().get();
    // The title only, and only in the clear when it is not protected.
    const StringValuePtr title = entry->getString(KdbxKeyCommon::title());
    const QString name = title && !title->isProtected() && !title->getText().isEmpty()
                             ? title->getText()
                             : QStringLiteral("null");
    return QStringLiteral("KdbxEntry{uuid=") + (uuid ? uuid->uuid() : QStringLiteral("null")) +
           QStringLiteral(",name=") + name + QLatin1Char('}');
  }
  return node->toString();
}

// ---------------------------------------------------------------------------
// KdbxObjectMap

void KdbxObjectMap::put(const KdbxUuid& uuid, std::shared_ptr<KdbxObject> object) {
  // _index stores positions in _items, so items must not be reordered or erased without rebuilding
  // it. A UUID that is already present has its object replaced in place: putting A, B and then a
  // new A leaves the order A, B with two items.
  auto it = _index.find(uuid);
  if (it != _index.end()) {
    _items[it->second].second = std::move(object);
    return;
  }
  _index.emplace(uuid, _items.size());
  _items.emplace_back(uuid, std::move(object));
}

std::shared_ptr<KdbxObject> KdbxObjectMap::get(const KdbxUuid& uuid) const {
  auto it = _index.find(uuid);
  return it == _index.end() ? nullptr : _items[it->second].second;
}

QString KdbxObjectMap::toString() const {
  QStringList parts;
  for (const auto& [uuid, object] : _items) {
    parts << uuid.uuid() + QStringLiteral(": ") + mergeDescription(object.get());
  }
  return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// ---------------------------------------------------------------------------
// Changes and contexts

MergeBaseline MergeBaseline::of(KdbxObject& object) {
  // Copies both times out by value, so that they still tell the state before the merge once the
  // object's own fields have been overwritten.
  return MergeBaseline{object.times().lastModificationTime().get(), object.times().locationChanged().get()};
}

QString MergeChange::debugString() const {
  QStringList parts;
  if (node) parts << *node;
  if (debug) parts << *debug;
  return parts.join(QLatin1Char(' '));
}

OverwriteContextNoop& OverwriteContextNoop::instance() {
  static OverwriteContextNoop noop;
  return noop;
}

void MergeContext::markAsMerged(const std::shared_ptr<KdbxObject>& object) {
  const KdbxUuid uuid = object->uuid();
  // An object may be merged once per context; a second call for the same UUID throws instead of
  // replacing the first entry, as put alone would do.
  if (_merged.contains(uuid)) {
    throw StateError(QStringLiteral("object was already market as merged! ") + uuid.uuid() +
                     QStringLiteral(": ") + mergeDescription(object.get()));
  }
  _merged.put(uuid, object);
}

void MergeContext::trackChange(const std::shared_ptr<KdbxNode>& object,
                               const std::optional<QString>& node,
                               const std::optional<QString>& debug) {
  _changes.push_back(MergeChange{object, node, debug});
}

QString MergeContext::debugChanges() const {
  std::vector<const KdbxNode*> order;
  std::vector<QStringList> lines;
  for (const auto& change : _changes) {
    const KdbxNode* key = change.object.get();
    // Groups changes by object identity in order of first appearance, so changes recorded as A, B,
    // A print as A with two lines below it, then B. Changes with a null object share one group
    // headed "null". The search is linear in the number of distinct objects.
    std::size_t i = 0;
    while (i < order.size() && order[i] != key) ++i;
    if (i == order.size()) {
      order.push_back(key);
      lines.push_back(QStringList{mergeDescription(key)});
    }
    lines[i] << change.debugString();
  }
  QStringList groups;
  for (const auto& group : lines) groups << group.join(QStringLiteral("\n    "));
  return groups.join(QLatin1Char('\n'));
}

// ---------------------------------------------------------------------------
// The checks made before a merge touches the open database

namespace {

[[noreturn]] void failCheck(const QString& message) {
  throw StateError(QStringLiteral("Unable to merge: ") + message);
}

// A set of a sub-node fails when the owner holds more than one element of its
// name.
void checkWritable(const KdbxSubNode& node, const QString& where) {
  // No element or exactly one passes; the check reads the owner and changes nothing.
  if (childElements(node.owner(), node.name().c_str(), 2).size() > 1) failCheck(where + QStringLiteral(" holds more than one ") + node.qname() + QLatin1Char('.'));
}

void checkReadable(const KdbxOverwriteNode& node, const QString& where) {
  try {
    // Whatever standard exception the decoding raises becomes a StateError that names the field
    // and its owner, so callers of the merge see one kind of failure for unreadable values.
    node.checkReadable();
  } catch (const std::exception& e) {
    failCheck(node.qname() + QStringLiteral(" of ") + where + QStringLiteral(" cannot be read: ") +
              QString::fromUtf8(e.what()));
  }
}

std::vector<KdbxOverwriteNode> timesNodes(KdbxTimes& times) {
  return {times.creationTime(), times.lastModificationTime(), times.lastAccessTime(),
          times.expiryTime(),   times.expires(),              times.usageCount(),
          times.locationChanged()};
}

// The fields of an open object that the merge writes can be written, and the
// times it compares can be read.
void checkLocalObject(KdbxObject& object) {
  const QString where = mergeDescription(&object);
  for (const auto& n : object._overwriteNodes()) checkWritable(n.subNode(), where);
  for (const auto& n : timesNodes(object.times())) checkWritable(n.subNode(), where);
  checkReadable(object.times().lastModificationTime(), where);
  checkReadable(object.times().locationChanged(), where);
}

// Every field of an incoming object that the merge reads can be decoded.
void checkIncomingObject(KdbxObject& object) {
  const QString where = mergeDescription(&object) + QStringLiteral(" of the incoming copy");
  // This must precede the call to uuid() in checkIncoming, which relies on a UUID being there. It
  // applies to history entries too.
  if (!object.uuidNode().get()) failCheck(where + QStringLiteral(" has no UUID."));
  for (const auto& n : object._overwriteNodes()) checkReadable(n, where);
  for (const auto& n : timesNodes(object.times())) checkReadable(n, where);
}

std::vector<KdbxOverwriteNode> metaFields(KdbxMeta& meta) {
  return {meta.databaseName(),        meta.databaseNameChanged(),  meta.databaseDescription(),
          meta.databaseDescriptionChanged(), meta.defaultUserName(), meta.defaultUserNameChanged(),
          meta.masterKeyChanged(),    meta.recycleBinEnabled(),    meta.recycleBinUUID(),
          meta.recycleBinChanged(),   meta.settingsChanged()};
}

void checkMerge(KdbxFile& local, KdbxFile& incoming) {
  if (local.isDisposed()) throw StateError("The database was closed; it can no longer be changed.");

  // The kinds are separate bits, so that one UUID can collect both: a local group gives 1, a local
  // entry 2, and a UUID used by both gives 3.
  enum Kind : unsigned char { group = 1, entry = 2 };
  std::unordered_map<KdbxUuid, unsigned char> localKinds;
  for (const auto& g : local.rootGroup()->getAllGroups()) {
    localKinds[g->uuid()] |= group;
    checkLocalObject(*g);
  }
  for (const auto& e : local.rootGroup()->getAllEntries()) {
    localKinds[e->uuid()] |= entry;
    checkLocalObject(*e);
    // Of a local history entry just the modification time has to be readable; its other fields are
    // not checked.
    for (const auto& h : e->history()) {
      checkReadable(h->times().lastModificationTime(), mergeDescription(h.get()));
    }
  }

  // One UUID twice in the incoming copy first, then a UUID of another kind here.
  std::vector<std::pair<KdbxUuid, Kind>> incomingObjects;
  std::unordered_set<KdbxUuid> seen;
  const auto checkIncoming = [&](KdbxObject& object, Kind kind) {
    checkIncomingObject(object);
    const KdbxUuid uuid = object.uuid();
    // The set spans groups and entries, so a group and an entry of the incoming copy with the same
    // UUID also count as a repeat.
    if (!seen.insert(uuid).second) {
      failCheck(QStringLiteral("the incoming copy holds the UUID ") + uuid.uuid() +
                QStringLiteral(" more than once."));
    }
    incomingObjects.emplace_back(uuid, kind);
  };
  for (const auto& g : incoming.rootGroup()->getAllGroups()) checkIncoming(*g, group);
  for (const auto& e : incoming.rootGroup()->getAllEntries()) {
    checkIncoming(*e, entry);
    // History entries skip the uniqueness test, so one that carries its entry's UUID is not taken
    // for a duplicate.
    for (const auto& h : e->history()) checkIncomingObject(*h);
  }
  for (const auto& [uuid, kind] : incomingObjects) {
    auto it = localKinds.find(uuid);
    // Fails when the local UUID has a bit other than the incoming kind. For an incoming group (1),
    // local 1 leaves 0 and passes, local 2 leaves 2 and fails, and local 3 also leaves 2 and
    // fails. A UUID unknown here passes as a new object.
    if (it != localKinds.end() && (it->second & ~kind) != 0) {
      failCheck(QStringLiteral("the UUID ") + uuid.uuid() +
                QStringLiteral(" is a group in one copy and an entry in the other."));
    }
  }

  // Deletion times are compared after the merge.
  for (const auto& d : local.ctx()->deletedObjects()) {
    checkReadable(d->deletionTime(), QStringLiteral("a deletion record"));
  }
  for (const auto& d : incoming.ctx()->deletedObjects()) {
    checkReadable(d->deletionTime(), QStringLiteral("a deletion record of the incoming copy"));
  }

  // Local metadata is both compared and overwritten, so its fields must pass both checks; the
  // incoming metadata is read only.
  for (const auto& n : metaFields(*local.meta())) checkWritable(n.subNode(), QStringLiteral("the metadata"));
  for (const auto& n : metaFields(*local.meta())) checkReadable(n, QStringLiteral("the metadata"));
  for (const auto& n : metaFields(*incoming.meta())) {
    checkReadable(n, QStringLiteral("the metadata of the incoming copy"));
  }
}

// Removes the deletion records whose object is in the tree with a
// LastModificationTime later than the deletion (a missing deletion time counts
// as the earliest time); answers their UUIDs.
std::unordered_set<KdbxUuid> dropOverriddenDeletions(KdbxGroup& root, KdbxReadWriteContext& ctx) {
  std::unordered_map<KdbxUuid, std::optional<KdbxDateTime>> modified;
  for (const auto& g : root.getAllGroups()) modified[g->uuid()] = g->times().lastModificationTime().get();
  for (const auto& e : root.getAllEntries()) modified[e->uuid()] = e->times().lastModificationTime().get();
  std::unordered_set<KdbxUuid> dropped;
  // The predicate returns true for a record to remove. With a deletion at 10:00, an object changed
  // at 10:01 loses its record, while one changed at exactly 10:00 keeps it. Records without a
  // UUID, without an object in the tree, or whose object has no modification time also stay.
  ctx.removeDeletedObjects([&](KdbxDeletedObject& record) {
    const auto uuid = record.uuid().get();
    if (!uuid) return false;
    const auto it = modified.find(*uuid);
    if (it == modified.end() || !it->second) return false;
    const auto deletion = record.deletionTime().get();
    if (deletion && !(*it->second > *deletion)) return false;
    dropped.insert(*uuid);
    return true;
  });
  return dropped;
}

}  // namespace

// ---------------------------------------------------------------------------
// KdbxFile::merge

KdbxObjectMap KdbxFile::_createObjectIndex(KdbxGroup& root) {
  // Groups go in before entries, and a UUID met twice keeps the later object, so the map's size
  // counts distinct UUIDs. History entries are not added here.
  KdbxObjectMap index;
  for (auto& g : root.getAllGroups()) index.put(g->uuid(), g);
  for (auto& e : root.getAllEntries()) index.put(e->uuid(), e);
  return index;
}

MergeContext KdbxFile::merge(KdbxFile& other) {
  // Both roots must have a UUID before the two are compared; equal root UUIDs are what marks the
  // files as copies of one database.
  const auto mine = rootGroup()->uuidNode().get();
  const auto theirs = other.rootGroup()->uuidNode().get();
  if (!mine || !theirs) throw StateError("Unable to merge: a root group has no UUID.");
  if (*mine != *theirs) {
    throw KdbxUnsupportedException("Root groups of source and dest file do not match.");
  }
  // Everything that can fail is checked before the first change.
  checkMerge(*this, other);

  // Deleted objects: recorded with the time the other copy deleted them (a
  // peer compares that time with the object's last change); nothing is removed.
  std::unordered_set<KdbxUuid> deleted;
  for (const auto& d : _ctx->deletedObjects()) {
    if (auto uuid = d->uuid().get()) deleted.insert(*uuid);
  }
  std::vector<KdbxUuid> newlyDeleted;
  for (const auto& d : other.ctx()->deletedObjects()) {
    const auto uuid = d->uuid().get();
    // The insert both tests and remembers the UUID: one already recorded here keeps its local
    // record and time, and a UUID repeated in the other copy adds a single record.
    if (!uuid || !deleted.insert(*uuid).second) continue;
    auto record = KdbxDeletedObject::create(_ctx, *uuid);
    // Without a time in the other copy, the new record keeps whatever create gave it.
    if (const auto time = d->deletionTime().get()) record->deletionTime().set(*time);
    _ctx->addDeletedObject(std::move(record));
    newlyDeleted.push_back(*uuid);
  }

  MergeContext context(_createObjectIndex(*rootGroup()));

  for (const auto& binary : other.ctx()->binaries()) {
    // Binaries are matched by value, so content that both copies hold is not added again. The pool
    // is filled before the tree is merged.
    if (_ctx->findBinaryByValue(*binary)) continue;
    _ctx->addBinary(binary);
    context.trackChange(_body, std::nullopt,
                        QStringLiteral("adding new binary ") + QString::number(binary->size()));
  }

  {
    // Reset also when a step fails: the file stays usable.
    const QScopedValueRollback<bool> merging(_merging, true);
    meta()->merge(*other.meta());
    auto root = rootGroup();
    // Has to be taken before root->merge, which may overwrite these times; both the merge and the
    // location time set afterwards work from the values as they were.
    const MergeBaseline before = MergeBaseline::of(*root);
    root->merge(context, *other.rootGroup(), before);
    root->_keepLocationChanged(
        KdbxObject::laterLocation(before.locationChanged, other.rootGroup()->times().locationChanged().get()));
  }

  // A record of an object that is still here and was changed after the
  // deletion goes: the change survived, so no copy may delete the object later.
  const std::unordered_set<KdbxUuid> dropped = dropOverriddenDeletions(*rootGroup(), *_ctx);
  for (const auto& uuid : newlyDeleted) {
    if (dropped.contains(uuid)) continue;
    // Just the records that were added by this merge and survived the drop are reported. For an
    // object that was never here, get returns null and the change is listed under "null".
    context.trackChange(context.objectIndex().get(uuid), std::nullopt, QStringLiteral("was deleted."));
  }

  formatLog().info(QStringLiteral("Finished merging:\n") + context.debugChanges());
  formatLog().info(QStringLiteral("Merged: ") + context.merged().toString() +
                   QStringLiteral(" vs. (local objects: ") +
                   QString::number(context.objectIndex().size()) +
                   QStringLiteral(", incoming objects: ") +
                   QString::number(_createObjectIndex(*other.rootGroup()).size()) +
                   QLatin1Char(')'));
  return context;
}

}  // namespace kdbx
