#pragma once

// The common base of groups and entries: an element-backed node with a UUID,
// an icon, a custom icon, its Times block, its parent group and the file it
// belongs to. Every modification stamps the times and puts the object into its
// file's set of changed objects.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_node.h"
#include "kdbx/kdbx_times.h"
#include "kdbx/kdbx_uuid.h"
#include "kdbx/kdbx_xml.h"

namespace kdbx {

class KdbxFile;
class KdbxGroup;
class OverwriteContext;
struct KdbxCustomIcon;

// One field of an object that an overwrite copies from the same field of
// another object of the same kind: a value node of kdbx_xml.h behind one face.
class KdbxOverwriteNode {
 public:
  template <typename N>
  KdbxOverwriteNode(N node)  // NOLINT: made from any value node
      : _impl(std::make_shared<Impl<N>>(std::move(node))) {}

  const KdbxSubNode& subNode() const { return _impl->sub(); }
  QString qname() const { return _impl->sub().qname(); }
  // Sets this field to the other's decoded value (none when its element is
  // missing); true when that changed something. ArgumentError when the other
  // is a field of another value type.
  bool setFrom(const KdbxOverwriteNode& other) const { return _impl->setFrom(*other._impl); }
  // Decodes the field; fails with the codec's error when its text is bad.
  void checkReadable() const { _impl->checkReadable(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual const KdbxSubNode& sub() const = 0;
    virtual bool setFrom(const Base& other) = 0;
    virtual void checkReadable() const = 0;
  };
  template <typename N>
  struct Impl final : Base {
    explicit Impl(N n) : node(std::move(n)) {}
    const KdbxSubNode& sub() const override { return node; }
    bool setFrom(const Base& other) override {
      const auto* same = dynamic_cast<const Impl<N>*>(&other);
      if (!same) throw ArgumentError("Fields of different types cannot be overwritten.");
      return node.set(same->node.get());
    }
    void checkReadable() const override { (void)node.get(); }
    N node;
  };

  std::shared_ptr<Base> _impl;
};

class KdbxObject : public KdbxNode,
                   public KdbxNodeContext,
                   public std::enable_shared_from_this<KdbxObject> {
 public:
  std::shared_ptr<KdbxReadWriteContext> ctx() const override { return _ctx; }

  // The file of the object; null while it is being built or once the file is gone.
  std::shared_ptr<KdbxFile> file() const { return _file.lock(); }
  virtual void setFile(const std::shared_ptr<KdbxFile>& file) { _file = file; }

  KdbxTimes& times() const { return *_times; }
  const std::shared_ptr<KdbxTimes>& timesNode() const { return _times; }
  // The containing group; null for the root group.
  std::shared_ptr<KdbxGroup> parent() const { return _parent.lock(); }

  // The UUID (StateError when the element has none).
  KdbxUuid uuid();
  UuidNode uuidNode() { return UuidNode(*this, "UUID"); }
  IconNode icon() { return IconNode(*this, "IconID"); }
  UuidNode customIconUuid() { return UuidNode(*this, "CustomIconUUID"); }

  // The custom icon named by CustomIconUUID in the file's metadata, or none.
  // StateError when the object belongs to no file.
  std::optional<KdbxCustomIcon> customIcon();
  // Adds the icon to the metadata (unless one with its UUID is there) and
  // points CustomIconUUID at it; none removes the reference.
  void setCustomIcon(const std::optional<KdbxCustomIcon>& icon);

  // Sets the parent inside modify (the move operation of the file uses it).
  void internalChangeParent(const std::shared_ptr<KdbxGroup>& parent);

  // A copy of the element (the object becomes clean) without its Times child,
  // with the current times appended as the last child.
  pugi::xml_node toXml(pugi::xml_node parent) override;

  // --- used by the merge (kdbx_merge.h) ----------------------------------------
  // This object's LastModificationTime is strictly later than the other's. A
  // missing time counts as older than a present one (reading repairs it, so
  // this happens only for broken objects).
  bool wasModifiedAfter(KdbxObject& other);
  // The same comparison of two modification times: `time` is strictly later
  // than `than`, a missing time counting as older than a present one.
  static bool isModifiedAfter(const std::optional<KdbxDateTime>& time, const std::optional<KdbxDateTime>& than);
  // The later of two times by that comparison (`first` when neither is later).
  static std::optional<KdbxDateTime> laterLocation(const std::optional<KdbxDateTime>& first,
                                                   const std::optional<KdbxDateTime>& second) {
    return isModifiedAfter(second, first) ? second : first;
  }
  // StateError "Uuid of other object does not match current object for
  // <operation>" unless both UUIDs are present and equal.
  void assertSameUuid(KdbxObject& other, const QString& operation);
  // Writes the UUID, also over an existing one.
  void forceSetUuid(const KdbxUuid& uuid);
  // Sets LocationChanged inside modify, so that the object counts as changed,
  // unless it holds that time already. The merge gives an object the time
  // that belongs to the place where it leaves it.
  void _keepLocationChanged(const std::optional<KdbxDateTime>& time);


  // Reading: an element ("Group" or "Entry") without a UUID, or with an empty
  // one, gets one written into it before its object is built, as other
  // KeePass programs do; the rest of the element is left as it is and nothing
  // is marked changed. The UUID is the one `known` gives (an entry's past
  // states know it), else one derived from the element's place (the UUID of
  // `parent`, the parent group's element, and its `index` among the parent's
  // children of its kind) and
  // its name and creation time, so that every read of the same file, and so
  // a reload that merges it, gives the same one. Returns the UUID written,
  // or none when the element had one. More than one UUID:
  // KdbxCorruptedFileException.
  static std::optional<KdbxUuid> giveUuidIfMissing(pugi::xml_node element, pugi::xml_node parent,
                                                   std::size_t index,
                                                   const std::function<std::optional<KdbxUuid>()>& known = {});
  // IconID and CustomIconUUID.
  std::vector<KdbxOverwriteNode> objectNodes();
  // The fields an overwrite copies from another object of the same kind, in
  // order (objectNodes first).
  virtual std::vector<KdbxOverwriteNode> _overwriteNodes() = 0;
  // Sets each of `mine` from the field at the same place in `theirs`; every
  // field that changed is recorded with its element name.
  void overwriteSubNodesFrom(OverwriteContext& context, const std::vector<KdbxOverwriteNode>& mine,
                             const std::vector<KdbxOverwriteNode>& theirs);
  // The child elements this model keeps no accessor or list for (AutoType,
  // CustomData, QualityCheck, PreviousParentGroup, ...), in document order.
  std::vector<pugi::xml_node> extraElements() const;
  // Replaces those children by deep copies of the other's, inside modify, when
  // they differ; each differing element name is recorded.
  void overwriteExtraElementsFrom(OverwriteContext& context, KdbxObject& other);

 protected:
  // A new object on a new element (dirty). Call initCreated() once the object
  // is owned by a shared pointer.
  KdbxObject(std::shared_ptr<KdbxReadWriteContext> ctx, const std::shared_ptr<KdbxFile>& file,
             const char* elementName, const std::shared_ptr<KdbxGroup>& parent);
  // An object on an element of the document (clean). The element must have
  // exactly one Times child (KdbxCorruptedFileException otherwise).
  KdbxObject(std::shared_ptr<KdbxReadWriteContext> ctx, const std::shared_ptr<KdbxGroup>& parent,
             pugi::xml_node element);

  // Gives a new object its random UUID (which puts it into its file's dirty set).
  void initCreated();

  void onAfterAnyModify() override;

  // Appends to `parent` a copy of the element without the children named in
  // `skip` (and without Times), then the times; cleans the object.
  pugi::xml_node copyForXml(pugi::xml_node parent, std::initializer_list<const char*> skip);

  // The same copy, but the object and its times stay as they are (clean or
  // dirty): a snapshot of the current state.
  pugi::xml_node copyForSnapshot(pugi::xml_node parent, std::initializer_list<const char*> skip);

  void setParentDirect(const std::shared_ptr<KdbxGroup>& parent) { _parent = parent; }

  // The names of the child elements the model reads and writes itself (UUID,
  // Times, the accessors, the collections); everything else is extra.
  virtual std::vector<const char*> modelElementNames() const = 0;

 private:
  std::shared_ptr<KdbxReadWriteContext> _ctx;
  std::weak_ptr<KdbxFile> _file;
  std::shared_ptr<KdbxTimes> _times;
  std::weak_ptr<KdbxGroup> _parent;
};

// Copies `element` as the last child of `parent` (any document), leaving out
// the direct children whose names are in `skip`. Returns the copy.
pugi::xml_node copyElementExcept(pugi::xml_node parent, pugi::xml_node element,
                                 std::initializer_list<const char*> skip);

}  // namespace kdbx
