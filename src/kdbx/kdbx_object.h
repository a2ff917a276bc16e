#pragma once

// The common base of groups and entries: an element-backed node with a UUID,
// an icon, a custom icon, its Times block, its parent group and the file it
// belongs to. Every modification stamps the times and puts the object into its
// file's set of changed objects.

#include <memory>
#include <optional>

#include "kdbx/kdbx_node.h"
#include "kdbx/kdbx_times.h"
#include "kdbx/kdbx_uuid.h"
#include "kdbx/kdbx_xml.h"

namespace kdbx {

class KdbxFile;
class KdbxGroup;
struct KdbxCustomIcon;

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

  void setParentDirect(const std::shared_ptr<KdbxGroup>& parent) { _parent = parent; }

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
