#pragma once

// Merging a second copy of a database (read freshly from its file) into the
// open one: KdbxFile::merge. The merge changes the open database through the
// same operations as a user's edits and records what it did to groups,
// entries, the attachment pool and the deleted-object records as MergeChange
// values in the MergeContext it returns.
//
// The receiver of those records while one object is overwritten from another
// is an OverwriteContext: the MergeContext of a merge, or OverwriteContextNoop
// when an entry is merely cloned.

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QString>

#include "kdbx/kdbx_uuid.h"
#include "kdbx/utils/clock.h"

namespace kdbx {

class KdbxNode;
class KdbxObject;

// How merge log lines and merge errors name an object: groups by UUID and
// name, entries by UUID and a plain (unprotected) title only, other nodes by
// their text form; "null" for none. Field values never appear.
QString mergeDescription(const KdbxNode* node);
inline QString mergeDescription(const std::shared_ptr<KdbxNode>& node) {
  return mergeDescription(node.get());
}

// A map from UUID to group or entry that keeps insertion order. Putting a UUID
// again replaces the object and keeps the first place.
class KdbxObjectMap {
 public:
  using Item = std::pair<KdbxUuid, std::shared_ptr<KdbxObject>>;

  void put(const KdbxUuid& uuid, std::shared_ptr<KdbxObject> object);
  // The object, or null.
  std::shared_ptr<KdbxObject> get(const KdbxUuid& uuid) const;
  bool contains(const KdbxUuid& uuid) const { return _index.count(uuid) != 0; }
  std::size_t size() const { return _items.size(); }
  bool empty() const { return _items.empty(); }
  const std::vector<Item>& items() const { return _items; }
  std::vector<Item>::const_iterator begin() const { return _items.begin(); }
  std::vector<Item>::const_iterator end() const { return _items.end(); }

  // "{<uuid>: <object>, <uuid>: <object>}", objects by mergeDescription.
  QString toString() const;

 private:
  std::vector<Item> _items;
  std::unordered_map<KdbxUuid, std::size_t> _index;
};

// How an open object stood when the merge came to it, before the merge moved
// it to the incoming copy's group. The two versions are compared by this
// object's own times, and the version that the incoming one replaces goes to
// the history with them.
struct MergeBaseline {
  std::optional<KdbxDateTime> lastModificationTime;
  std::optional<KdbxDateTime> locationChanged;

  static MergeBaseline of(KdbxObject& object);
};

// One recorded change of a merge.
struct MergeChange {
  // The node concerned, or none (a deletion record of an unknown object).
  std::shared_ptr<KdbxNode> object;
  // The element name of a changed field, or "strings".
  std::optional<QString> node;
  std::optional<QString> debug;

  // `node` and `debug`, the absent ones left out, joined by one blank.
  QString debugString() const;
};

class OverwriteContext {
 public:
  virtual ~OverwriteContext() = default;
  virtual void trackChange(const std::shared_ptr<KdbxNode>& object,
                           const std::optional<QString>& node = std::nullopt,
                           const std::optional<QString>& debug = std::nullopt) = 0;
};

// Records nothing (used when an entry is cloned).
class OverwriteContextNoop final : public OverwriteContext {
 public:
  static OverwriteContextNoop& instance();
  void trackChange(const std::shared_ptr<KdbxNode>&, const std::optional<QString>& = std::nullopt,
                   const std::optional<QString>& = std::nullopt) override {}
};

// The state and the outcome of one merge.
class MergeContext final : public OverwriteContext {
 public:
  explicit MergeContext(KdbxObjectMap objectIndex) : _objectIndex(std::move(objectIndex)) {}
  MergeContext(MergeContext&&) = default;
  MergeContext& operator=(MergeContext&&) = default;

  // Every group and entry of the open database as it was when the merge
  // began (groups in getAllGroups order, then entries; no history entries).
  const KdbxObjectMap& objectIndex() const { return _objectIndex; }
  // The open objects merged so far, in the order merged.
  const KdbxObjectMap& merged() const { return _merged; }
  // The changes in the order recorded.
  const std::vector<MergeChange>& changes() const { return _changes; }

  // StateError "object was already market as merged! <uuid>: <object>" when
  // an object with that UUID was merged before.
  void markAsMerged(const std::shared_ptr<KdbxObject>& object);
  void trackChange(const std::shared_ptr<KdbxNode>& object,
                   const std::optional<QString>& node = std::nullopt,
                   const std::optional<QString>& debug = std::nullopt) override;

  // The changes grouped by object (in the order of each object's first
  // change): the object, then each change's debugString on a line of its own
  // indented by four blanks; groups on lines of their own.
  QString debugChanges() const;

 private:
  KdbxObjectMap _objectIndex;
  KdbxObjectMap _merged;
  std::vector<MergeChange> _changes;
};

}  // namespace kdbx
