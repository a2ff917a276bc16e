#include "kdbx/kdbx_format.h"

#include <malloc.h>

#include <exception>
#include <unordered_set>

#include "base/logging.h"
#include "base/off_thread.h"
#include "base/page_prefault.h"
#include "kdbx/crypto/digest.h"
#include "kdbx/internal/build_budget.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/utils/byte_utils.h"
#include "kdbx/kdbx_binary.h"
#include "kdbx/kdbx_document.h"
#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_header.h"
#include "kdbx/kdbx_meta.h"
#include "kdbx/kdbx_read_write_context.h"

namespace kdbx {

namespace {

const zentrel::Logger& formatLog() {
  static const zentrel::Logger logger("kdbx.format");
  return logger;
}

}  // namespace

KdbxFormat::KdbxFormat(std::shared_ptr<Argon2> argon2)
    : _argon2(argon2 ? std::move(argon2) : std::make_shared<Argon2Runner>()) {}

namespace {

constexpr qsizetype kSignatureLength = 8;
// Files from this size on grow the heap by megabytes as they load; from the
// second size on, by tens of megabytes, fast enough for the heap to grow
// ahead of its use.
constexpr qsizetype kHeapPrefaultFrom = qsizetype(256) << 10;
constexpr qsizetype kHeapGrowAheadFrom = qsizetype(1) << 20;
constexpr qsizetype kHashLength = 32;

bool hasSignature(QByteArrayView bytes) {
  return bytes.size() >= kSignatureLength && ReaderHelper::singleUint32(bytes.first(4)) == KdbxHeader::signature1 &&
         ReaderHelper::singleUint32(bytes.sliced(4, 4)) == KdbxHeader::signature2;
}

// Empty and foreign files, told apart from damaged ones before anything else.
void checkSignature(QByteArrayView bytes) {
  if (bytes.isEmpty()) throw KdbxEmptyFileException();
  if (hasSignature(bytes)) return;
  // The first bytes of a signature and then the end: a file cut off.
  QByteArray signature;
  WriterHelper writer(signature);
  writer.writeUint32(KdbxHeader::signature1);
  writer.writeUint32(KdbxHeader::signature2);
  if (bytes.size() < kSignatureLength && QByteArrayView(signature).startsWith(bytes)) {
    throw KdbxCorruptedFileException("The file ends inside its header.");
  }
  throw KdbxNotKdbxFileException();
}

// The 4.x block stream after the header: blocks of a MAC, a length and the
// data, up to the block of length 0.
void checkBlocksV4(ReaderHelper& reader) {
  for (;;) {
    if (reader.remainingLength() < kHashLength + 4) {
      throw KdbxCorruptedFileException("The file ends before its last block.");
    }
    reader.readBytes(kHashLength);
    const int32_t length = reader.readInt32();
    if (length < 0) throw KdbxCorruptedFileException("Invalid block length.");
    if (length == 0) return;
    if (reader.remainingLength() < length) throw KdbxCorruptedFileException("The file ends inside a block.");
    reader.readBytes(length);
  }
}

}  // namespace

void KdbxFormat::checkFile(QByteArrayView bytes) {
  checkSignature(bytes);
  // A view of the caller's bytes, no copy.
  ReaderHelper reader{QByteArray::fromRawData(bytes.data(), bytes.size())};
  std::optional<KdbxHeader> header;
  try {
    header.emplace(KdbxHeader::read(reader));
  } catch (const RangeError& e) {
    throw KdbxCorruptedFileException(e.message().isEmpty() ? QStringLiteral("The file ends inside its header.")
                                                           : e.message());
  } catch (const KdbxError& e) {
    throw KdbxCorruptedFileException(e.message());
  }
  const int major = header->version().major;
  if (major != 3 && major != 4) {
    throw KdbxUnsupportedException(QStringLiteral("Unsupported kdbx version ") + header->version().toString() +
                                   QStringLiteral(". Only 3.x and 4.x is supported."));
  }
  if (major == 3) {
    // AES-CBC: whole blocks, at least the one holding the stream start bytes.
    const qsizetype rest = reader.remainingLength();
    if (rest == 0 || rest % 16 != 0) {
      throw KdbxCorruptedFileException("The encrypted content is incomplete.");
    }
    return;
  }
  if (reader.remainingLength() < 2 * kHashLength) {
    throw KdbxCorruptedFileException("The file ends inside its header.");
  }
  const QByteArrayView headerBytes = bytes.first(reader.pos());
  if (!ByteUtils::constantTimeEq(ByteUtils::fromSecure(sha256(headerBytes)), reader.readBytes(kHashLength))) {
    throw KdbxCorruptedFileException("Header hash does not match.");
  }
  reader.readBytes(kHashLength);  // the header MAC needs the key
  checkBlocksV4(reader);
}

QCoro::Task<std::shared_ptr<KdbxFile>> KdbxFormat::read(QByteArray bytes, CredentialsPtr credentials,
                                                        zentrel::CancelFlag cancel,
                                                        std::function<void()> keyAccepted) const {
  checkSignature(bytes);
  const KdbxFormat self = *this;
  // A large file's document and model take tens of megabytes of fresh heap:
  // its pages are faulted in on another core as the heap grows.
  std::optional<zentrel::HeapPrefault> prefault;
  if (bytes.size() >= kHeapPrefaultFrom) prefault.emplace(bytes.size() >= kHeapGrowAheadFrom);
  // Running out of memory while reading is the file's doing (a small file that
  // inflates past what this process can hold), not a failure of the program.
  try {
    QCoro::Task<KdbxEnvelopeOpening> opening =
        openKdbxEnvelope(std::move(bytes), credentials, self._argon2, cancel, std::move(keyAccepted));
    KdbxEnvelopeOpening opened = co_await std::move(opening);
    // Everything after the credentials' check grows with the file: it runs on
    // a worker (the window stays responsive) and stops when cancelled.
    // Nothing else knows the new database until it is done.
    // What was built of a failed or cancelled read goes on the worker.
    struct Loaded {
      std::shared_ptr<KdbxHeader> header;
      std::shared_ptr<KdbxReadWriteContext> ctx;
      std::shared_ptr<KdbxBody> body;
    };
    auto build = [](KdbxEnvelopeOpening& opened, const zentrel::CancelFlag& cancel) {
      Loaded loaded;
      {
        ReadCancelScope cancelling(cancel);
        // What the document and the model take, counted as they are built.
        BuildBudget building(qsizetype(double(openBuildBudget()) * kBuiltShare));
        std::shared_ptr<KdbxHeader> header;
        QByteArray xml;
        qsizetype inflated = 0;
        // 3.x files carry the header's SHA-256 inside the encrypted document: a
        // changed header (its protected-stream key, say) is refused there.
        std::optional<QByteArray> headerSha256;
        {
          // The file's bytes are decrypted where they lie and go with the
          // decryption's buffers before the XML is loaded.
          KdbxEnvelopeContent content = opened.decrypt();
          header = std::make_shared<KdbxHeader>(std::move(content.header));
          xml = std::move(content.xmlUtf8);
          inflated = content.inflatedSize;
          if (header->version().major < 4 && header->headerLength()) headerSha256 = content.headerSha256;
        }
        ReadCancelScope::check();
        BuildBudget::spend(xml.size());
        auto ctx = KdbxReadWriteContext::create(header);
        // The payload and all attachments together inflate to at most what one
        // of them may; the document's text that attachments are taken out of
        // goes back to the budget as it is let go.
        InflateBudget inflating(gzipDecodeCeiling() - inflated, inflated);
        loaded.body = KdbxBody::loadXml(ctx, *header, std::move(xml), headerSha256);
        ReadCancelScope::check();
        // Memory refused after the last counted object leaves a node out
        // without a word from the tree: such a model is not the file's.
        BuildBudget::throwIfExceeded();
        if (const qsizetype unlogged = building.unloggedRepairs()) {
          formatLog().warning(QStringLiteral("%1 more objects and times were mended as above (not logged).").arg(unlogged));
        }
        // The attachments are the pool's now (each save lists them anew).
        std::vector<InnerHeaderField>().swap(header->innerHeader().binaries);
        loaded.header = std::move(header);
        loaded.ctx = std::move(ctx);
      }
      return loaded;
    };
    auto load = [opened = std::move(opened), cancel, build]() mutable {
      try {
        return build(opened, cancel);
      } catch (...) {
        // What a refused or cancelled open built is gone: the heap's free
        // memory goes back to the system too.
        malloc_trim(0);
        throw;
      }
    };
    QCoro::Task<Loaded> loading = zentrel::runOnWorker(std::move(load), cancel);
    Loaded loaded = co_await std::move(loading);
    co_return KdbxFile::create(std::move(loaded.ctx), self, std::move(credentials), std::move(loaded.header),
                               std::move(loaded.body));
  } catch (const std::bad_alloc&) {
    throw KdbxUnsupportedException(QStringLiteral("Database too large"));
  }
}

std::shared_ptr<KdbxFile> KdbxFormat::create(CredentialsPtr credentials, const QString& name) const {
  if (!credentials) throw ArgumentError("No credentials");
  auto header = std::make_shared<KdbxHeader>(KdbxHeader::createV4());
  auto ctx = KdbxReadWriteContext::create(header);
  auto meta = KdbxMeta::create(ctx, name);
  auto root = KdbxGroup::create(ctx, name, nullptr);
  auto body = KdbxBody::create(ctx, std::move(meta), std::move(root));
  return KdbxFile::create(std::move(ctx), *this, std::move(credentials), std::move(header),
                          std::move(body));
}

QCoro::Task<QByteArray> KdbxFormat::save(std::shared_ptr<KdbxFile> file) const {
  if (!file) throw ArgumentError("No file to save.");
  const KdbxFormat self = *this;
  formatLog().finer(QStringLiteral("Saving ") + file->rootGroup()->uuid().uuid() +
                    QStringLiteral(" (locked: ") +
                    (file->saveLock().isLocked() ? QStringLiteral("true") : QStringLiteral("false")) +
                    QLatin1Char(')'));
  auto guard = co_await file->saveLock().lock();
  auto saving = self.saveSynchronized(std::move(file));
  QByteArray bytes = co_await std::move(saving);
  co_return bytes;
}

namespace {

// The binaries of the pool that an entry or a history item of the tree refers
// to, in pool order: a removed attachment is not written out, though the pool
// keeps it (an undo can bring it back).
std::vector<std::shared_ptr<const KdbxBinary>> referencedBinaries(KdbxFile& file) {
  std::unordered_set<const KdbxBinary*> used;
  const auto collect = [&](KdbxEntry& entry) {
    for (const auto& [key, binary] : entry.binaryEntries()) {
      if (binary && !binary->isInline()) used.insert(binary.get());
    }
  };
  for (const auto& entry : file.rootGroup()->getAllEntries()) {
    collect(*entry);
    for (const auto& h : entry->history()) collect(*h);
  }
  std::vector<std::shared_ptr<const KdbxBinary>> written;
  for (const auto& binary : file.ctx()->binaries()) {
    if (used.contains(binary.get())) written.push_back(binary);
  }
  return written;
}

// Numbers the binaries of one save for as long as it writes.
class BinaryWriteScope {
 public:
  explicit BinaryWriteScope(KdbxFile& file) : _ctx(file.ctx()) { _ctx->beginWrite(referencedBinaries(file)); }
  ~BinaryWriteScope() { _ctx->endWrite(); }
  BinaryWriteScope(const BinaryWriteScope&) = delete;
  BinaryWriteScope& operator=(const BinaryWriteScope&) = delete;

 private:
  std::shared_ptr<KdbxReadWriteContext> _ctx;
};

}  // namespace

QCoro::Task<QByteArray> KdbxFormat::saveSynchronized(std::shared_ptr<KdbxFile> file) const {
  // Change notifications still queued belong to what is about to be written.
  flushDeferred();
  KdbxHeader& header = file->header();
  KdbxEnvelopeWriter writer(header, file->credentials(), _argon2);
  if (!writer.isV4()) {
    file->meta()->storeHeaderHash(writer.headerHash());
  } else {
    auto deriving = writer.deriveKeys();
    co_await std::move(deriving);
  }
  // The document is written in pieces from the event loop, while a worker
  // compresses, encrypts and frames what was written before. A change of the
  // database in between spoils what was written; the document is then
  // written again, in pieces again a few times, then (a database that keeps
  // changing) in one piece.
  constexpr int kAttemptsInSlices = 3;
  for (int attempt = 1;; ++attempt) {
    const bool inSlices = attempt <= kAttemptsInSlices;
    BinaryWriteScope binaries(*file);
    if (writer.isV4()) {
      std::vector<InnerHeaderField> fields;
      for (const auto& binary : file->ctx()->writtenBinaries()) fields.push_back(binary->writeToInnerHeader());
      header.innerHeader().updateBinaries(std::move(fields));
    }
    std::unique_ptr<ProtectedSaltGenerator> salt = writer.createProtectedSaltGenerator();
    // About what the payload takes (3.x: the attachments are in the
    // document's text), before it is compressed.
    qsizetype attachments = 0;
    for (const auto& binary : file->ctx()->writtenBinaries()) attachments += binary->size();
    const qsizetype xml = file->body().expectedXmlSize();
    writer.expectPayload(writer.isV4() ? attachments + xml : std::max(xml, attachments / 3 * 4));
    if (!inSlices) {
      ByteSink& document = writer.beginDocument();
      file->body().writeXml(*salt, document);
      break;
    }
    ByteSink& document = writer.beginDocument(KdbxEnvelopeWriter::Stages::onWorker);
    // What is written goes to the worker a few megabytes at a time, and at
    // the end of every slice.
    constexpr qsizetype kHandOverBytes = qsizetype(4) << 20;
    KdbxBody::SliceBreaks breaks{[&writer]() { return writer.pendingDocumentBytes() >= kHandOverBytes; },
                                 [&writer]() { return writer.handOverDocument(); }};
    auto writing = file->body().writeXmlInSlices(*salt, document, _saveSlice, std::move(breaks));
    if (co_await std::move(writing)) break;
    formatLog().fine(QStringLiteral("The database changed while it was written; writing it again."));
    writer.abandonDocument();
  }
  auto finishing = writer.finishDocument();
  QByteArray bytes = co_await std::move(finishing);
  file->onSaved();
  co_return bytes;
}

}  // namespace kdbx
