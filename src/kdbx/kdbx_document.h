#pragma once

// The KeePassFile document of a database: loading the decrypted XML into the
// model (with the decryption of protected values and protected attachments)
// and generating the document for a save (with their re-encryption).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include <pugixml.hpp>

#include "kdbx/kdbx_node.h"

namespace kdbx {

class ByteSink;

class KdbxGroup;
class KdbxHeader;
class KdbxMeta;
class LiveTreeWriter;
class KdbxReadWriteContext;
class ProtectedSaltGenerator;

// The KeePassFile node with the metadata and the root group.
class KdbxBody final : public KdbxNode {
 public:
  static constexpr char elementName[] = "KeePassFile";

  // The body of a new database.
  static std::shared_ptr<KdbxBody> create(std::shared_ptr<KdbxReadWriteContext> ctx,
                                          std::shared_ptr<KdbxMeta> meta,
                                          std::shared_ptr<KdbxGroup> rootGroup);

  // Parses the XML text into the context's document (in place: the document
  // keeps the buffer) and builds the model.
  // Protected values are decrypted with the header's inner random stream in
  // document order (protected attachments too). Malformed XML fails with
  // KdbxCorruptedFileException; a wrong document shape with StateError. A
  // document nested deeper than maxDepth elements fails with
  // KdbxCorruptedFileException before any of it is used. With
  // `headerSha256` (3.x files), a Meta/HeaderHash that differs from it fails
  // with KdbxCorruptedFileException "Header hash does not match." before any
  // protected value is decrypted.
  static constexpr int maxDepth = 1000;
  static std::shared_ptr<KdbxBody> loadXml(std::shared_ptr<KdbxReadWriteContext> ctx,
                                           const KdbxHeader& header, QByteArray xmlUtf8,
                                           const std::optional<QByteArray>& headerSha256 = std::nullopt);

  const std::shared_ptr<KdbxMeta>& meta() const { return _meta; }
  const std::shared_ptr<KdbxGroup>& rootGroup() const { return _rootGroup; }

  // A new document for saving (serialises, and so cleans, every node). Protected
  // values and attachments are encrypted with `salt` in document order.
  std::unique_ptr<pugi::xml_document> generateXml(ProtectedSaltGenerator& salt);
  // What serialize(generateXml(salt)) gives, written straight from the live
  // tree without building a second document (the save path).
  QByteArray writeXml(ProtectedSaltGenerator& salt);
  // The same bytes, handed to `sink` in pieces as they are written (the sink's
  // finish() is left to the caller).
  void writeXml(ProtectedSaltGenerator& salt, ByteSink& sink);
  // Where a writing in pieces may stop besides the end of a slice, and what
  // it does there: `due` asks between two steps of the writing whether to
  // stop now (a sink that holds enough to hand on, say), `take` runs at
  // every stop (without it, a stop only lets the event loop run).
  struct SliceBreaks {
    std::function<bool()> due;
    std::function<QCoro::Task<void>()> take;
  };
  // The same, from the event loop in pieces of about `slice` each, so that a
  // large database does not hold up the application's thread, however much
  // one of its objects holds (a long value, many fields, attachments, history
  // items, icons or deleted objects are written in steps of bounded work).
  // Between two pieces the model may be changed: when it was, the writing
  // stops and gives false (what reached the sink is of no use; the caller
  // starts over), else true once all of it is written.
  QCoro::Task<bool> writeXmlInSlices(ProtectedSaltGenerator& salt, ByteSink& sink,
                                     std::chrono::milliseconds slice, SliceBreaks breaks = {});
  // The document as UTF-8 text without indentation; characters XML 1.0 forbids
  // are left out.
  static QByteArray serialize(const pugi::xml_document& document);
  // About how long the next document written will be: as long as the last
  // one written, or as the text the document was loaded from.
  qsizetype expectedXmlSize() const;

 private:
  KdbxBody(std::shared_ptr<KdbxReadWriteContext> ctx, std::shared_ptr<KdbxMeta> meta,
           std::shared_ptr<KdbxGroup> rootGroup, pugi::xml_node element);
  KdbxBody(std::shared_ptr<KdbxReadWriteContext> ctx, std::shared_ptr<KdbxMeta> meta,
           std::shared_ptr<KdbxGroup> rootGroup);

  // The end of a document the writer wrote: the body is clean, the size noted.
  void finishWriting(LiveTreeWriter& writer);

  std::shared_ptr<KdbxReadWriteContext> _ctx;
  // The size of the last document writeXml wrote (what the next one reserves).
  qsizetype _lastWrittenSize = 0;
  std::shared_ptr<KdbxMeta> _meta;
  std::shared_ptr<KdbxGroup> _rootGroup;
};

}  // namespace kdbx
