#pragma once

// One group of a database: ordered child groups and entries. The lists are the
// truth; the element's own Group and Entry children are rebuilt from them when
// the group is serialised.

#include <memory>
#include <vector>

#include <QString>

#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_object.h"

namespace kdbx {

class MergeContext;
struct MergeBaseline;
class OverwriteContext;

class KdbxGroup final : public KdbxObject {
 public:
  static constexpr const char* elementName = "Group";

  // A new group (dirty): UUID, Name, IconID Folder, IsExpanded true. It is not
  // added to the parent (KdbxFile::createGroup does that).
  static std::shared_ptr<KdbxGroup> create(std::shared_ptr<KdbxReadWriteContext> ctx,
                                           const QString& name,
                                           const std::shared_ptr<KdbxGroup>& parent);
  // A group on a Group element with all its descendants (clean).
  static std::shared_ptr<KdbxGroup> read(std::shared_ptr<KdbxReadWriteContext> ctx,
                                         const std::shared_ptr<KdbxGroup>& parent,
                                         pugi::xml_node element);

  StringNode name() { return StringNode(*this, "Name"); }
  StringNode notes() { return StringNode(*this, "Notes"); }
  BooleanNode enableAutoType() { return BooleanNode::triState(*this, "EnableAutoType"); }
  BooleanNode enableSearching() { return BooleanNode::triState(*this, "EnableSearching"); }
  BooleanNode isExpanded() { return BooleanNode(*this, "IsExpanded"); }
  StringNode defaultAutoTypeSequence() { return StringNode(*this, "DefaultAutoTypeSequence"); }
  UuidNode lastTopVisibleEntry() { return UuidNode(*this, "LastTopVisibleEntry"); }

  // Copies of the lists.
  std::vector<std::shared_ptr<KdbxGroup>> groups() const { return _groups; }
  std::vector<std::shared_ptr<KdbxEntry>> entries() const { return _entries; }
  std::size_t groupCount() const { return _groups.size(); }
  std::size_t entryCount() const { return _entries.size(); }

  // Append inside modify; the object's parent must already be this group
  // (StateError "Invalid operation. Trying to add group which is already in
  // another group." / "... entry ..." otherwise).
  void addGroup(const std::shared_ptr<KdbxGroup>& group);
  void addEntry(const std::shared_ptr<KdbxEntry>& entry);
  // Remove the first occurrence inside modify (StateError "Unable to remove
  // <object> from <group> (Not found)" when absent).
  void internalRemoveGroup(const std::shared_ptr<KdbxGroup>& group);
  void internalRemoveEntry(const std::shared_ptr<KdbxEntry>& entry);

  // This group and all its descendants, in post-order (this group last).
  std::vector<std::shared_ptr<KdbxGroup>> getAllGroups();
  // The entries of getAllGroups(), in that order (no history entries).
  std::vector<std::shared_ptr<KdbxEntry>> getAllEntries();
  // The groups from the root down to this one.
  std::vector<std::shared_ptr<KdbxGroup>> breadcrumbs();
  // Whether `other` is this group or one of its descendants.
  bool containsGroup(const KdbxGroup& other) const;

  void setFile(const std::shared_ptr<KdbxFile>& file) override { KdbxObject::setFile(file); }

  // The Group element: other children, Times, the child groups, the entries.
  pugi::xml_node toXml(pugi::xml_node parent) override;

  // "KdbxGroup{uuid=<uuid>,name=<name>}"
  QString toString() const override;

  // --- merge (kdbx_merge.h) ----------------------------------------------------
  // Merges the same group of the incoming copy into this one: its fields and
  // times when they are strictly newer than this group was before the merge
  // moved it (`before`), then its child groups and entries (created here when
  // the database lacks them, moved here when the incoming copy moved them
  // later, each with the LocationChanged of the copy whose place it keeps),
  // then this group counts as merged.
  void merge(MergeContext& context, KdbxGroup& other, const MergeBaseline& before);
  // Takes the other group's fields and times.
  void _overwriteFrom(OverwriteContext& context, KdbxGroup& other);
  // IconID, CustomIconUUID, Name, Notes, IsExpanded, DefaultAutoTypeSequence,
  // EnableAutoType, EnableSearching, LastTopVisibleEntry.
  std::vector<KdbxOverwriteNode> _overwriteNodes() override;

 protected:
  std::vector<const char*> modelElementNames() const override;

 private:
  template <typename T, typename Import>
  void _mergeSubObjects(MergeContext& context, std::vector<std::shared_ptr<T>>& local,
                        const std::vector<std::shared_ptr<T>>& incoming, Import&& import);
  // Moves an object found elsewhere in the database here when the incoming
  // copy moved it later; true when it did.
  bool moveHereIfMovedLater(MergeContext& context, const std::shared_ptr<KdbxObject>& object,
                            KdbxObject& incoming);

  KdbxGroup(std::shared_ptr<KdbxReadWriteContext> ctx, const std::shared_ptr<KdbxFile>& file,
            const std::shared_ptr<KdbxGroup>& parent);
  KdbxGroup(std::shared_ptr<KdbxReadWriteContext> ctx, const std::shared_ptr<KdbxGroup>& parent,
            pugi::xml_node element);

  void collectGroups(std::vector<std::shared_ptr<KdbxGroup>>& out);

  std::vector<std::shared_ptr<KdbxGroup>> _groups;
  std::vector<std::shared_ptr<KdbxEntry>> _entries;
};

}  // namespace kdbx
