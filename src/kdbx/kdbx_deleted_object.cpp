/*
 * Puts a record of a deletion on an XML element, either one already in the document or a new one
 * that create fills with a UUID and a time. Both constructors get the document for the base class
 * from the context, but keep only a weak reference to that context.
 */
#include "kdbx/kdbx_deleted_object.h"

#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_read_write_context.h"

namespace kdbx {

namespace {

// Runs while the base class is being initialised, before a constructor body could check anything,
// so a null context has to be caught here.
std::shared_ptr<KdbxDocument> documentOf(const std::shared_ptr<KdbxReadWriteContext>& ctx) {
  if (!ctx) throw ArgumentError("A deleted object needs a read/write context.");
  return ctx->document();
}

}  // namespace

KdbxDeletedObject::KdbxDeletedObject(const std::shared_ptr<KdbxReadWriteContext>& ctx, Create)
    : KdbxNode(documentOf(ctx), Create{}, elementName), _ctx(ctx) {}

KdbxDeletedObject::KdbxDeletedObject(const std::shared_ptr<KdbxReadWriteContext>& ctx,
                                     pugi::xml_node element)
    : KdbxNode(documentOf(ctx), element), _ctx(ctx) {}

std::shared_ptr<KdbxDeletedObject> KdbxDeletedObject::read(
    pugi::xml_node element, const std::shared_ptr<KdbxReadWriteContext>& ctx) {
  // The constructors are private, so std::make_shared could not call them.
  return std::shared_ptr<KdbxDeletedObject>(new KdbxDeletedObject(ctx, element));
}

std::shared_ptr<KdbxDeletedObject> KdbxDeletedObject::create(
    const std::shared_ptr<KdbxReadWriteContext>& ctx, const KdbxUuid& uuid) {
  std::shared_ptr<KdbxDeletedObject> record(new KdbxDeletedObject(ctx, Create{}));
  record->uuid().set(uuid);
  record->deletionTime().setToNow();
  return record;
}

std::shared_ptr<KdbxReadWriteContext> KdbxDeletedObject::ctx() const {
  auto ctx = _ctx.lock();
  if (!ctx) throw StateError("The database of this deleted object is gone.");
  return ctx;
}

QString KdbxDeletedObject::toString() const {
  // The uuid accessor is not const, hence the cast; a record without a UUID prints as null.
  auto& self = const_cast<KdbxDeletedObject&>(*this);
  const auto id = self.uuid().get();
  return QStringLiteral("KdbxDeletedObject{uuid: ") + (id ? id->uuid() : QStringLiteral("null")) +
         QLatin1Char('}');
}

}  // namespace kdbx
