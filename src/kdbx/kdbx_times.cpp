#include "kdbx/kdbx_times.h"

#include "base/logging.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_read_write_context.h"

namespace kdbx {

namespace {

const zentrel::Logger& timesLog() {
  static const zentrel::Logger logger("kdbx_times");
  return logger;
}

std::shared_ptr<KdbxDocument> documentOf(const std::shared_ptr<KdbxReadWriteContext>& ctx) {
  if (!ctx) throw ArgumentError("Times need a read/write context.");
  return ctx->document();
}

void repair(DateTimeUtcNode node, KdbxDateTime replacement) {
  timesLog().warning(node.qname() + QStringLiteral(" was not defined. setting to ") +
                     DateTimeUtils::toDisplayString(replacement));
  node.set(replacement);
}

}  // namespace

KdbxTimes::KdbxTimes(std::shared_ptr<KdbxReadWriteContext> ctx, Create)
    : KdbxNode(documentOf(ctx), Create{}, elementName), _ctx(std::move(ctx)) {}

KdbxTimes::KdbxTimes(std::shared_ptr<KdbxReadWriteContext> ctx, pugi::xml_node element)
    : KdbxNode(documentOf(ctx), element), _ctx(std::move(ctx)) {}

std::shared_ptr<KdbxTimes> KdbxTimes::create(std::shared_ptr<KdbxReadWriteContext> ctx) {
  std::shared_ptr<KdbxTimes> times(new KdbxTimes(std::move(ctx), Create{}));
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
  std::shared_ptr<KdbxTimes> times(new KdbxTimes(std::move(ctx), element));
  if (!times->lastModificationTime().get()) {
    repair(times->lastModificationTime(),
           times->creationTime().get().value_or(Clock::utcNow()));
  }
  if (!times->lastAccessTime().get()) {
    repair(times->lastAccessTime(), times->lastModificationTime().get().value_or(Clock::utcNow()));
  }
  if (!times->expiryTime().get()) {
    times->expires().set(false);
    repair(times->expiryTime(), Clock::utcNow());
  }
  return times;
}

void KdbxTimes::accessedNow() { lastAccessTime().setToNow(); }

void KdbxTimes::modifiedNow() {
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
  auto& self = const_cast<KdbxTimes&>(*this);
  return QStringLiteral("KdbxTimes{creationTime: ") + self.creationTime().toString() +
         QStringLiteral(", lastModificationTime: ") + self.lastModificationTime().toString() +
         QLatin1Char('}');
}

}  // namespace kdbx
