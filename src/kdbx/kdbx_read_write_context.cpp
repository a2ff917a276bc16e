/*
 * Keeps the binaries and deletion records that a database's nodes share, and turns a binary into
 * the number that stands for it in the document. The pool grows through addBinary, directly or by
 * way of initContext. beginWrite then lays a temporary numbering over it, which findBinaryId
 * follows until endWrite drops it. Both add methods refuse null, so the searches dereference items
 * unchecked.
 */
#include "kdbx/kdbx_read_write_context.h"

#include "kdbx/kdbx_binary.h"
#include "kdbx/kdbx_deleted_object.h"
#include "kdbx/kdbx_exceptions.h"

namespace kdbx {

std::shared_ptr<KdbxReadWriteContext> KdbxReadWriteContext::create(
    std::shared_ptr<KdbxHeader> header, std::shared_ptr<KdbxDocument> document) {
  if (!header) throw ArgumentError("A read/write context needs a header.");
  if (!document) document = KdbxDocument::create();
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  return std::shared_ptr<KdbxReadWriteContext>(
      new KdbxReadWriteContext(std::move(header), std::move(document)));
}

KdbxReadWriteContext::KdbxReadWriteContext(std::shared_ptr<KdbxHeader> header,
                                           std::shared_ptr<KdbxDocument> document)
    : _header(std::move(header)), _document(std::move(document)) {}

void KdbxReadWriteContext::addBinary(std::shared_ptr<const KdbxBinary> binary) {
  if (!binary) throw ArgumentError("No binary.");
  _binaries.push_back(std::move(binary));
}

void KdbxReadWriteContext::addDeletedObject(std::shared_ptr<KdbxDeletedObject> deletedObject) {
  if (!deletedObject) throw ArgumentError("No deleted object.");
  _deletedObjects.push_back(std::move(deletedObject));
}

void KdbxReadWriteContext::removeDeletedObjects(const std::function<bool(KdbxDeletedObject&)>& drop) {
  std::erase_if(_deletedObjects, [&](const std::shared_ptr<KdbxDeletedObject>& d) { return drop(*d); });
}

void KdbxReadWriteContext::initContext(
    const std::vector<std::shared_ptr<const KdbxBinary>>& binaries,
    const std::vector<std::shared_ptr<KdbxDeletedObject>>& deletedObjects) {
  _binaries.reserve(_binaries.size() + binaries.size());
  // A null item throws here and leaves the items before it already added.
  for (const auto& b : binaries) addBinary(b);
  for (const auto& d : deletedObjects) addDeletedObject(d);
}

void KdbxReadWriteContext::beginWrite(std::vector<std::shared_ptr<const KdbxBinary>> written) {
  _written = std::move(written);
  _writtenIds.clear();
  // The keys are raw pointers, kept valid by the shared pointers in _written. With a pool of A, B,
  // C and a written list of A, C, the id of C is 1 during the save and 2 outside it. emplace keeps
  // the first position if a binary is listed twice.
  for (std::size_t i = 0; i < _written.size(); ++i) _writtenIds.emplace(_written[i].get(), i);
  _writing = true;
}

void KdbxReadWriteContext::endWrite() {
  _writing = false;
  _written.clear();
  _writtenIds.clear();
}

std::size_t KdbxReadWriteContext::findBinaryId(const KdbxBinary& binary) const {
  // During a save there is no fallback to the pool: a pooled binary left out of the written list
  // ends in the exception below.
  if (_writing) {
    const auto it = _writtenIds.find(&binary);
    if (it != _writtenIds.end()) return it->second;
  } else {
    for (std::size_t i = 0; i < _binaries.size(); ++i) {
      if (_binaries[i].get() == &binary) return i;
    }
  }
  throw KdbxCorruptedFileException(QStringLiteral("Unable to find binary. (") +
                                   QString::number(binary.size()) + QLatin1Char(',') +
                                   (binary.isInline() ? QStringLiteral("true")
                                                      : QStringLiteral("false")) +
                                   QLatin1Char(')'));
}

std::shared_ptr<const KdbxBinary> KdbxReadWriteContext::findBinaryByValue(
    const KdbxBinary& binary) const {
  // Searches the whole pool, even during a save.
  for (const auto& b : _binaries) {
    if (b->valueEqual(binary)) return b;
  }
  return nullptr;
}

}  // namespace kdbx
