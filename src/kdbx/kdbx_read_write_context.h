#pragma once

// The per-database context that every node of one database shares: the
// header (for the major version that picks the date and attachment forms), the
// XML store, the attachment pool and the deleted-object records.

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kdbx/kdbx_header.h"
#include "kdbx/kdbx_node.h"

namespace kdbx {

class KdbxBinary;
class KdbxDeletedObject;

class KdbxReadWriteContext {
 public:
  // `header` is shared with the file object, so that an upgrade of the header
  // reaches every node. A new, empty document is made when none is given.
  static std::shared_ptr<KdbxReadWriteContext> create(
      std::shared_ptr<KdbxHeader> header, std::shared_ptr<KdbxDocument> document = nullptr);

  KdbxReadWriteContext(const KdbxReadWriteContext&) = delete;
  KdbxReadWriteContext& operator=(const KdbxReadWriteContext&) = delete;

  const std::shared_ptr<KdbxHeader>& header() const { return _header; }
  int versionMajor() const { return _header->version().major; }
  const std::shared_ptr<KdbxDocument>& document() const { return _document; }

  // The attachment pool; a binary's position is its id in the document.
  const std::vector<std::shared_ptr<const KdbxBinary>>& binaries() const { return _binaries; }
  void addBinary(std::shared_ptr<const KdbxBinary> binary);
  // The deleted-object records, in the order they are written.
  const std::vector<std::shared_ptr<KdbxDeletedObject>>& deletedObjects() const {
    return _deletedObjects;
  }
  void addDeletedObject(std::shared_ptr<KdbxDeletedObject> deletedObject);
  // Removes the records for which `drop` answers true; the others keep their order.
  void removeDeletedObjects(const std::function<bool(KdbxDeletedObject&)>& drop);

  // Appends the given binaries and deleted objects, in order.
  void initContext(const std::vector<std::shared_ptr<const KdbxBinary>>& binaries,
                   const std::vector<std::shared_ptr<KdbxDeletedObject>>& deletedObjects);

  // While a save writes the document, only the binaries that some entry or
  // history item refers to are written, numbered by their place in that list
  // (pool order kept); the pool itself keeps every binary for the session.
  // Between beginWrite and endWrite, findBinaryId and writtenBinaries answer
  // for that list; otherwise for the whole pool.
  void beginWrite(std::vector<std::shared_ptr<const KdbxBinary>> written);
  void endWrite();
  const std::vector<std::shared_ptr<const KdbxBinary>>& writtenBinaries() const {
    return _writing ? _written : _binaries;
  }

  // The position of this very binary (by identity) in the pool (or in the
  // list being written); KdbxCorruptedFileException "Unable to find binary.
  // (<length>,<isInline>)" when it is not there.
  std::size_t findBinaryId(const KdbxBinary& binary) const;
  // The first pooled binary with the same bytes (KdbxBinary::valueEqual), or null.
  std::shared_ptr<const KdbxBinary> findBinaryByValue(const KdbxBinary& binary) const;

 private:
  KdbxReadWriteContext(std::shared_ptr<KdbxHeader> header, std::shared_ptr<KdbxDocument> document);

  std::shared_ptr<KdbxHeader> _header;
  std::shared_ptr<KdbxDocument> _document;
  std::vector<std::shared_ptr<const KdbxBinary>> _binaries;
  std::vector<std::shared_ptr<KdbxDeletedObject>> _deletedObjects;
  bool _writing = false;
  std::vector<std::shared_ptr<const KdbxBinary>> _written;
  std::unordered_map<const KdbxBinary*, std::size_t> _writtenIds;
};

}  // namespace kdbx
