#pragma once

// The record that an object with a given UUID was deleted (a DeletedObject
// element of Root/DeletedObjects). It keeps its element as read, so children
// this library has no accessor for are written back.

#include <memory>

#include "kdbx/kdbx_node.h"
#include "kdbx/kdbx_uuid.h"
#include "kdbx/kdbx_xml.h"

namespace kdbx {

class KdbxDeletedObject final : public KdbxNode, public KdbxNodeContext {
 public:
  static constexpr const char* elementName = "DeletedObject";

  // A record on an existing DeletedObject element (clean).
  static std::shared_ptr<KdbxDeletedObject> read(pugi::xml_node element,
                                                 const std::shared_ptr<KdbxReadWriteContext>& ctx);
  // A new record (dirty): UUID := uuid, then DeletionTime := now.
  static std::shared_ptr<KdbxDeletedObject> create(const std::shared_ptr<KdbxReadWriteContext>& ctx,
                                                   const KdbxUuid& uuid);

  // The context is held weakly (the context's list holds the records);
  // StateError once it is gone.
  std::shared_ptr<KdbxReadWriteContext> ctx() const override;

  UuidNode uuid() { return UuidNode(*this, "UUID"); }
  DateTimeUtcNode deletionTime() { return DateTimeUtcNode(*this, "DeletionTime"); }

  // "KdbxDeletedObject{uuid: <uuid>}"
  QString toString() const override;

 private:
  KdbxDeletedObject(const std::shared_ptr<KdbxReadWriteContext>& ctx, Create);
  KdbxDeletedObject(const std::shared_ptr<KdbxReadWriteContext>& ctx, pugi::xml_node element);

  std::weak_ptr<KdbxReadWriteContext> _ctx;
};

}  // namespace kdbx
