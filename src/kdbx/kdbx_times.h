#pragma once

// The Times block of a group or entry: when it was created, last changed, last
// used and moved, when it expires and whether it does, and how often it was
// used. Each accessor reads or writes its child element when used.

#include <memory>

#include "kdbx/kdbx_node.h"
#include "kdbx/kdbx_xml.h"

namespace kdbx {

class KdbxTimes final : public KdbxNode, public KdbxNodeContext {
 public:
  static constexpr char elementName[] = "Times";

  // A new Times element (dirty) with CreationTime, LastModificationTime,
  // LastAccessTime, ExpiryTime = now (one clock reading), Expires = false,
  // UsageCount = 0, LocationChanged = now, in that order.
  static std::shared_ptr<KdbxTimes> create(std::shared_ptr<KdbxReadWriteContext> ctx);
  // Attaches to an existing Times element (clean) and repairs a missing or
  // empty LastModificationTime (from CreationTime, else now), LastAccessTime
  // (from LastModificationTime, else now) and ExpiryTime (now, with Expires
  // false), logging a warning for each on "kdbx_times".
  static std::shared_ptr<KdbxTimes> read(pugi::xml_node element,
                                         std::shared_ptr<KdbxReadWriteContext> ctx);

  std::shared_ptr<KdbxReadWriteContext> ctx() const override { return _ctx; }

  DateTimeUtcNode creationTime() { return DateTimeUtcNode(*this, "CreationTime"); }
  DateTimeUtcNode lastModificationTime() { return DateTimeUtcNode(*this, "LastModificationTime"); }
  DateTimeUtcNode lastAccessTime() { return DateTimeUtcNode(*this, "LastAccessTime"); }
  DateTimeUtcNode expiryTime() { return DateTimeUtcNode(*this, "ExpiryTime"); }
  BooleanNode expires() { return BooleanNode(*this, "Expires"); }
  IntNode usageCount() { return IntNode(*this, "UsageCount"); }
  DateTimeUtcNode locationChanged() { return DateTimeUtcNode(*this, "LocationChanged"); }

  // accessedNow, then LastModificationTime := now (a second clock reading).
  void modifiedNow();
  // LastAccessTime := now.
  void accessedNow();
  // Each of the seven values := the other's (none, which removes the element,
  // where the other has none), in the order above.
  void overwriteFrom(KdbxTimes& other);

  QString toString() const override;

  // Only the times themselves can name this; it lets create() and read() make
  // the object and its control block in one allocation.
  class MakeTag {
    friend class KdbxTimes;
    explicit MakeTag() = default;
  };
  KdbxTimes(MakeTag, std::shared_ptr<KdbxReadWriteContext> ctx, Create);
  KdbxTimes(MakeTag, std::shared_ptr<KdbxReadWriteContext> ctx, pugi::xml_node element);

 private:
  std::shared_ptr<KdbxReadWriteContext> _ctx;
};

}  // namespace kdbx
