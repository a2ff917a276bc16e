/*
 * Creates, loads and updates a Times element through the typed child nodes its accessors hand out.
 * Loading has a fast path: one pass finds the three times that may need repair, and those already
 * in valid binary form are not decoded through their nodes. The others go through the general
 * decoding, and a time that comes back empty gets a replacement. The repairs run in a fixed order
 * because a later one may draw on an earlier result.
 */
#include "kdbx/kdbx_times.h"

#include <cstring>

#include "base/logging.h"
#include "kdbx/internal/build_budget.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_read_write_context.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

namespace {

const zentrel::Logger& timesLog() {
  static const zentrel::Logger logger("kdbx_times");
  return logger;
}

// Runs while the base class is being initialised, so a null context is refused before anything
// uses it. The constructors move ctx into _ctx only after this call, since bases are initialised
// before members.
std::shared_ptr<KdbxDocument> documentOf(const std::shared_ptr<KdbxReadWriteContext>& ctx) {
  if (!ctx) throw ArgumentError("Times need a read/write context.");
  return ctx->document();
}

void repair(DateTimeUtcNode node, KdbxDateTime replacement) {
  // Only the warning depends on mayLogRepair; the replacement is written either way.
  if (mayLogRepair()) {
    timesLog().warning(node.qname() + QStringLiteral(" was not defined. setting to ") +
                       DateTimeUtils::toDisplayString(replacement));
  }
  node.set(replacement);
}

// True when the element holds a time in the 4.x form that decodes: the
// text of eight bytes in Base64, in one piece and without white space. Any
// other text is for the general decoding to judge (and to report).
bool holdsBinaryTime(pugi::xml_node element) {
  if (!element) return false;
  const char* text = xmlSingleText(element);
  // Eight bytes are two full groups of three plus two left over, so their Base64 text has 3 * 4 =
  // 12 characters and ends in a single '='. Text ending in "==" also passes this test but yields
  // seven bytes, and the length check after decoding rejects it.
  if (!text || std::strlen(text) != 12 || text[11] != '=') return false;
  // Twelve Base64 characters can stand for up to nine bytes, one more than a valid time needs.
  uint8_t bytes[9];
  if (ByteUtils::decodeBase64Into(QByteArrayView(text, 12), bytes) != 8) return false;
  const uint64_t seconds = ReaderHelper::singleUint64(QByteArrayView(reinterpret_cast<const char*>(bytes), 8));
  // Only whether the conversion throws matters here. A count it cannot represent makes the answer
  // false, which sends the element to the general decoding.
  try {
    (void)DateTimeUtils::fromSecondsSinceYear1(static_cast<int64_t>(seconds));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The times reading repairs, found in one pass over the children: each the
// only child element of its name, else null.
struct TimesToCheck {
  pugi::xml_node lastModification, lastAccess, expiry;

  explicit TimesToCheck(pugi::xml_node times) {
    int lastModificationCount = 0, lastAccessCount = 0, expiryCount = 0;
    for (auto c = times.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      const char* name = c.name();
      // The first letter is a cheap filter that spares most other names the two longer
      // comparisons.
      if (name[0] == 'L') {
        if (xmlNameIs(name, "LastModificationTime")) {
          lastModification = c;
          ++lastModificationCount;
        } else if (xmlNameIs(name, "LastAccessTime")) {
          lastAccess = c;
          ++lastAccessCount;
        }
      } else if (xmlNameIs(name, "ExpiryTime")) {
        expiry = c;
        ++expiryCount;
      }
    }
    // With duplicates the loop has kept the last one, so the count decides: two LastAccessTime
    // elements give null here, holdsBinaryTime answers false for null, and the accessor's own
    // decoding deals with the case.
    if (lastModificationCount != 1) lastModification = pugi::xml_node();
    if (lastAccessCount != 1) lastAccess = pugi::xml_node();
    if (expiryCount != 1) expiry = pugi::xml_node();
  }
};

}  // namespace

KdbxTimes::KdbxTimes(MakeTag, std::shared_ptr<KdbxReadWriteContext> ctx, Create)
    : KdbxNode(documentOf(ctx), Create{}, elementName), _ctx(std::move(ctx)) {}

KdbxTimes::KdbxTimes(MakeTag, std::shared_ptr<KdbxReadWriteContext> ctx, pugi::xml_node element)
    : KdbxNode(documentOf(ctx), element), _ctx(std::move(ctx)) {}

std::shared_ptr<KdbxTimes> KdbxTimes::create(std::shared_ptr<KdbxReadWriteContext> ctx) {
  auto times = std::make_shared<KdbxTimes>(MakeTag(), std::move(ctx), Create{});
  // A single reading makes the four times set from it exactly equal.
  const KdbxDateTime now = Clock::utcNow();
  times->creationTime().set(now);
  times->lastModificationTime().set(now);
  times->lastAccessTime().set(now);
  times->expiryTime().set(now);
  times->expires().set(false);
  times->usageCount().set(0);
  times->locationChanged().set(now);
  return times;
}

std::shared_ptr<KdbxTimes> KdbxTimes::read(pugi::xml_node element,
                                           std::shared_ptr<KdbxReadWriteContext> ctx) {
  auto times = std::make_shared<KdbxTimes>(MakeTag(), std::move(ctx), element);
  // Times that are plainly there are not decoded now.
  const TimesToCheck present(element);
  // get() runs only when the quick test fails, so a well-formed binary time skips the node
  // decoding. A missing element fails the quick test and then reads as none.
  if (!holdsBinaryTime(present.lastModification) && !times->lastModificationTime().get()) {
    repair(times->lastModificationTime(),
           times->creationTime().get().value_or(Clock::utcNow()));
  }
  if (!holdsBinaryTime(present.lastAccess) && !times->lastAccessTime().get()) {
    // LastModificationTime has been repaired by now, so an element lacking both times gets its
    // CreationTime for both, if it has one.
    repair(times->lastAccessTime(), times->lastModificationTime().get().value_or(Clock::utcNow()));
  }
  if (!holdsBinaryTime(present.expiry) && !times->expiryTime().get()) {
    // The replacement expiry is the current moment, so Expires must be false or the object would
    // count as expired at once.
    times->expires().set(false);
    repair(times->expiryTime(), Clock::utcNow());
  }
  return times;
}

void KdbxTimes::accessedNow() { lastAccessTime().setToNow(); }

void KdbxTimes::modifiedNow() {
  // Access is stamped first, from its own clock reading, so the two times may differ slightly.
  accessedNow();
  lastModificationTime().setToNow();
}

void KdbxTimes::overwriteFrom(KdbxTimes& other) {
  creationTime().set(other.creationTime().get());
  lastModificationTime().set(other.lastModificationTime().get());
  lastAccessTime().set(other.lastAccessTime().get());
  expiryTime().set(other.expiryTime().get());
  expires().set(other.expires().get());
  usageCount().set(other.usageCount().get());
  locationChanged().set(other.locationChanged().get());
}

QString KdbxTimes::toString() const {
  // The accessors are not const because their nodes refer to a mutable object; here they are used
  // only to format text.
  auto& self = const_cast<KdbxTimes&>(*this);
  return QStringLiteral("KdbxTimes{creationTime: ") + self.creationTime().toString() +
         QStringLiteral(", lastModificationTime: ") + self.lastModificationTime().toString() +
         QLatin1Char('}');
}

}  // namespace kdbx
