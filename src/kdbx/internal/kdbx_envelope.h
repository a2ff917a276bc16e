#pragma once

// The encrypted envelope of KDBX 3.1 and 4.x files, between the file bytes and
// the XML document's text: outer header, header hash and MAC, key schedule,
// content cipher, block streams, compression, inner header and strict UTF-8.
//
// Reading is one call (readKdbxEnvelope). Writing runs in the steps the save
// pipeline needs, because the XML document is generated in between:
//   3.x: KdbxEnvelopeWriter(header) -> headerHash() for Meta/HeaderHash ->
//        createProtectedSaltGenerator() -> beginDocument() -> write the XML into
//        it -> finishDocument() (runs the KDF)
//   4.x: KdbxEnvelopeWriter(header) -> createProtectedSaltGenerator() ->
//        deriveKeys() (runs the KDF) -> update binaries -> beginDocument() ->
//        write the XML into it -> finishDocument()
// finish(xml) does the last three steps for XML text held in one buffer.
// writeKdbxEnvelope does all of it for XML text that is known up front.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <botan/secmem.h>
#include <qcoro/qcorotask.h>

#include "kdbx/crypto/argon2.h"
#include "kdbx/crypto/credentials.h"
#include "kdbx/crypto/protected_salt_generator.h"
#include "kdbx/kdbx_header.h"
#include "kdbx/utils/byte_sink.h"

namespace kdbx {

// The two keys of a KDBX 4 file.
struct KdbxKeysV4 {
  Botan::secure_vector<uint8_t> hmacKey;    // 64 bytes
  Botan::secure_vector<uint8_t> cipherKey;  // 32 bytes
};

// What a file decrypts to.
struct KdbxEnvelopeContent {
  // The outer header as read (with its headerLength); for 4.x the inner header
  // read from the payload has been merged into it. (Default-constructed only as
  // a placeholder.)
  KdbxHeader header{KdbxHeader::signature1, KdbxHeader::signature2, KdbxVersion(), {}};
  // The XML document: its UTF-8 bytes (checked to be valid), in a buffer of
  // its own that the XML loader parses in place.
  QByteArray xmlUtf8;
  // How many bytes the decompression of the payload produced (0 for a payload
  // stored without compression).
  qsizetype inflatedSize = 0;
  // SHA-256 of the outer header's bytes (3.x files carry it in Meta/HeaderHash).
  QByteArray headerSha256;
  // The document as text (decoded on each call).
  QString xml() const;
};

// The cancellation of the read that runs on this thread: while a scope lives,
// the read's long loops (decryption, decompression, the inner header's fields,
// the document's checks) look at its flag between slices of a few
// milliseconds and stop with zentrel::OperationCancelledException. Scopes
// nest; one must not live across a suspension point.
class ReadCancelScope {
 public:
  explicit ReadCancelScope(zentrel::CancelFlag flag);
  ~ReadCancelScope();
  ReadCancelScope(const ReadCancelScope&) = delete;
  ReadCancelScope& operator=(const ReadCancelScope&) = delete;
  // Throws zentrel::OperationCancelledException when the read of this thread
  // was cancelled.
  static void check();
  // Whether it was (for code that may not throw).
  static bool isCancelled() noexcept;

 private:
  zentrel::CancelFlag _flag;
  ReadCancelScope* _outer;
};

// A file whose credentials were accepted: what is left of its read is work
// on its bytes alone (block checks, decryption, decompression, the inner
// header, the document's encoding), which may run on any thread.
class KdbxEnvelopeOpening {
 public:
  KdbxEnvelopeOpening();
  ~KdbxEnvelopeOpening();
  KdbxEnvelopeOpening(KdbxEnvelopeOpening&&) noexcept;
  KdbxEnvelopeOpening& operator=(KdbxEnvelopeOpening&&) noexcept;

  // The outer header as read.
  const KdbxHeader& header() const;
  // Decrypts the file where its bytes lie (when nobody else holds them; else
  // in a copy of its own) down to its XML text. Errors as readKdbxEnvelope's
  // after the key check; a cancelled ReadCancelScope of this thread stops it.
  // Once.
  KdbxEnvelopeContent decrypt();

  // What the reader keeps between its two parts (its own business).
  struct State;

 private:
  friend QCoro::Task<KdbxEnvelopeOpening> openKdbxEnvelope(QByteArray, CredentialsPtr, std::shared_ptr<Argon2>,
                                                          zentrel::CancelFlag, std::function<void()>);
  std::unique_ptr<State> _state;
};

// The first part of a read, up to the check of the credentials: the header,
// the key derivation (off this thread), the header MAC (4.x) or the stream
// start bytes (3.x, decrypted aside: the bytes stay as they are). Then
// `keyAccepted` runs on this thread, before anything else is done with the
// bytes: a caller that holds them elsewhere may let go of them there, so
// that the rest works where they lie. Errors as readKdbxEnvelope's up to
// KdbxInvalidKeyException.
QCoro::Task<KdbxEnvelopeOpening> openKdbxEnvelope(QByteArray fileBytes, CredentialsPtr credentials,
                                                  std::shared_ptr<Argon2> argon2, zentrel::CancelFlag cancel = nullptr,
                                                  std::function<void()> keyAccepted = {});

// Decrypts a KDBX 3.x or 4.x file down to its XML text, where the bytes lie
// (a caller that keeps `fileBytes` has them copied once): openKdbxEnvelope,
// then the rest on a worker thread. Errors:
//   UnsupportedError / KdbxUnsupportedException  bad signature, version other than 3.x/4.x,
//                                                unknown cipher, bad KDF values
//   KdbxCorruptedFileException  "Header hash does not match." (before any key derivation),
//                               a bad block, damaged gzip data, data that ends early
//   KdbxInvalidKeyException     the credentials do not open the file
//   FormatException             "Master seed must be 32 bytes.", malformed UTF-8
// A set `cancel` flag stops the key derivation and the work after it
// (zentrel::OperationCancelledException).
QCoro::Task<KdbxEnvelopeContent> readKdbxEnvelope(QByteArray fileBytes, CredentialsPtr credentials,
                                                  std::shared_ptr<Argon2> argon2,
                                                  zentrel::CancelFlag cancel = nullptr);

// The 3.x master key: SHA-256(MasterSeed || AES-KDF(composite key, TransformSeed,
// TransformRounds)). Reads the header and the credentials before it first suspends.
QCoro::Task<Botan::secure_vector<uint8_t>> generateMasterKeyV3(const KdbxHeader& header,
                                                               CredentialsPtr credentials,
                                                               zentrel::CancelFlag cancel = nullptr);
// The 4.x keys from MasterSeed and the KDF parameters. Reads the header and the
// credentials before it first suspends.
QCoro::Task<KdbxKeysV4> computeKeysV4(const KdbxHeader& header, CredentialsPtr credentials,
                                      std::shared_ptr<Argon2> argon2, zentrel::CancelFlag cancel = nullptr);
// HMAC-SHA-256 of the header bytes with the block key of index 2^64-1.
QByteArray getHeaderHmac(QByteArrayView headerBytes, const Botan::secure_vector<uint8_t>& hmacKey);
// The protected-value stream of a header: Salsa20 or ChaCha20 as its inner random
// stream id says (KdbxUnsupportedException "Inner encryption: ..." otherwise).
std::unique_ptr<ProtectedSaltGenerator> createProtectedSaltGenerator(const KdbxHeader& header);

// gzip (RFC 1952). Decoding fails with KdbxCorruptedFileException on damaged data.
// Decoding stops past `maxSize` bytes (by default gzipDecodeCeiling(): the
// smaller of 1 GiB and a quarter of the physical memory) with
// KdbxUnsupportedException "Database too large".
qsizetype gzipDecodeCeiling();
QByteArray gzipDecode(QByteArrayView data, qsizetype maxSize = -1);

// One allowance of inflated bytes for everything a read decompresses (the
// payload and then every attachment): while a budget lives on this thread,
// gzipDecode without an explicit maxSize may produce at most what is left of it
// (past that: "Database too large") and spends what it produced. Budgets nest;
// a budget must not live across a suspension point.
//
// Inflated bytes that are let go while the budget lives (the Base64 text of
// an attachment, taken out of the inflated document) may be given back, up
// to `refundable` bytes in all: what is alive at once stays within the same
// allowance.
class InflateBudget {
 public:
  explicit InflateBudget(qsizetype total, qsizetype refundable = 0);
  ~InflateBudget();
  InflateBudget(const InflateBudget&) = delete;
  InflateBudget& operator=(const InflateBudget&) = delete;

  qsizetype remaining() const { return _remaining; }
  void spend(qsizetype bytes) { _remaining = std::max<qsizetype>(_remaining - bytes, 0); }
  // Gives `bytes` that were let go back to the budget of this thread, if
  // there is one (within what it may get back).
  static void giveBack(qsizetype bytes);

 private:
  qsizetype _remaining;
  qsizetype _refundable;
  InflateBudget* _outer;
};
QByteArray gzipEncode(QByteArrayView data, int level = 6);

class KdbxEnvelopeWriter {
 public:
  // Renews the header's seeds (generateSalts), writes the outer header and, for
  // 4.x, its SHA-256. A major version other than 3 or 4 fails in generateSalts
  // with KdbxUnsupportedException "Unsupported version <v>". The header must
  // outlive the writer.
  KdbxEnvelopeWriter(KdbxHeader& header, CredentialsPtr credentials,
                     std::shared_ptr<Argon2> argon2);
  ~KdbxEnvelopeWriter();
  KdbxEnvelopeWriter(const KdbxEnvelopeWriter&) = delete;
  KdbxEnvelopeWriter& operator=(const KdbxEnvelopeWriter&) = delete;

  KdbxHeader& header() { return _header; }
  bool isV4() const { return _v4; }
  // SHA-256 of the header bytes just written (3.x stores it in Meta/HeaderHash).
  const QByteArray& headerHash() const { return _headerHash; }
  // The protected-value stream for the XML document, keyed with the new stream key.
  std::unique_ptr<ProtectedSaltGenerator> createProtectedSaltGenerator() const;

  // 4.x: runs the key derivation and appends the header MAC. Must precede
  // finish. StateError for 3.x.
  QCoro::Task<void> deriveKeys();
  // Encrypts the XML document and yields the complete file. 3.x runs the key
  // derivation here; 4.x writes the header's inner header (binaries included)
  // in front of the XML and needs deriveKeys first.
  QCoro::Task<QByteArray> finish(QByteArray xmlUtf8);

  // How the document's text reaches the stages (compression, blocks,
  // encryption).
  enum class Stages {
    // On the thread that writes it, as it is written.
    inWriter,
    // On a worker: the text is gathered here and handed over by
    // handOverDocument, one handover after the other, while the next one is
    // gathered (the writing thread only makes the text). The 4.x inner header
    // goes first, on the worker, from the values the header holds at
    // beginDocument.
    onWorker,
  };
  // The sink the XML document is written into, piece by piece. 4.x writes
  // the inner header (binaries included) first, so the binaries must be set;
  // it needs deriveKeys first (StateError otherwise). Called once (again after
  // abandonDocument).
  ByteSink& beginDocument(Stages stages = Stages::inWriter);
  // Stages::onWorker: the text written since the last handover.
  qsizetype pendingDocumentBytes() const { return _gathered.size(); }
  // Stages::onWorker: waits for the handover before (without holding up the
  // event loop), then hands over what was written since and returns while
  // the worker runs the stages over it. A stage's error comes out of the
  // next handover or finishDocument.
  QCoro::Task<void> handOverDocument();
  // Makes room for a payload of about `bytes` (the file's bytes are then
  // written into one buffer, backed by huge pages where the system gives
  // them, instead of growing step by step). Before beginDocument.
  void expectPayload(qsizetype bytes);
  // Drops what was written since beginDocument, which may then be called
  // again (same keys, same header: the new document replaces the old). A
  // handover still running ends on its own, and what it made is dropped.
  void abandonDocument();
  // Closes the document and yields the complete file (3.x runs the key
  // derivation here). StateError without beginDocument. The last stages'
  // work (the compression's end, the block MACs and hashes, the 3.x
  // encryption of the whole) runs on a worker.
  QCoro::Task<QByteArray> finishDocument();

  // The stages and what they write (shared with the worker that runs them).
  struct Pipeline;

 private:
  // The document's text gathered for the next handover (Stages::onWorker).
  class Gatherer final : public ByteSink {
   public:
    void write(QByteArrayView data) override { appendGrowing(_bytes, data); }
    qsizetype size() const { return _bytes.size(); }
    // What was gathered; the spare buffer (emptied) takes its place.
    QByteArray take(QByteArray spare);
    void clear() { _bytes.resize(0); }

   private:
    QByteArray _bytes;
  };

  KdbxHeader& _header;
  CredentialsPtr _credentials;
  std::shared_ptr<Argon2> _argon2;
  bool _v4 = false;
  // The header (and for 4.x its hash and MAC): what the file starts with.
  QByteArray _prefix;
  QByteArray _headerBytes;
  QByteArray _headerHash;
  std::optional<KdbxKeysV4> _keys;
  qsizetype _expectedPayload = 0;
  std::shared_ptr<Pipeline> _pipeline;
  ByteSink* _document = nullptr;
  Gatherer _gathered;
  // The handover the worker runs (it gives its buffer back, emptied).
  std::optional<QCoro::Task<QByteArray>> _handover;
  QByteArray _spare;
};

// The whole write for XML text known up front. `header` must stay alive until
// the task completes.
QCoro::Task<QByteArray> writeKdbxEnvelope(KdbxHeader& header, QByteArray xmlUtf8,
                                          CredentialsPtr credentials,
                                          std::shared_ptr<Argon2> argon2);

}  // namespace kdbx
