#include "kdbx/kdbx_format.h"

#include "base/logging.h"
#include "kdbx/crypto/digest.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/utils/byte_utils.h"
#include "kdbx/kdbx_binary.h"
#include "kdbx/kdbx_document.h"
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

QCoro::Task<std::shared_ptr<KdbxFile>> KdbxFormat::read(QByteArray bytes, CredentialsPtr credentials,
                                                        zentrel::CancelFlag cancel) const {
  const KdbxFormat self = *this;
  std::shared_ptr<KdbxHeader> header;
  QByteArray xml;
  // 3.x files carry the header's SHA-256 inside the encrypted document: a
  // changed header (its protected-stream key, say) is refused there.
  std::optional<QByteArray> headerSha256;
  {
    // The file's bytes and the decryption's buffers go before the XML is loaded.
    QByteArray fileBytes = std::move(bytes);
    auto reading = readKdbxEnvelope(fileBytes, credentials, self._argon2, std::move(cancel));
    KdbxEnvelopeContent content = co_await std::move(reading);
    header = std::make_shared<KdbxHeader>(std::move(content.header));
    xml = std::move(content.xmlUtf8);
    if (header->version().major < 4 && header->headerLength()) {
      headerSha256 = ByteUtils::fromSecure(sha256(QByteArrayView(fileBytes).first(*header->headerLength())));
    }
  }
  auto ctx = KdbxReadWriteContext::create(header);
  auto body = KdbxBody::loadXml(ctx, *header, std::move(xml), headerSha256);
  co_return KdbxFile::create(std::move(ctx), self, std::move(credentials), std::move(header),
                             std::move(body));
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

QCoro::Task<QByteArray> KdbxFormat::saveSynchronized(std::shared_ptr<KdbxFile> file) const {
  // Change notifications still queued belong to what is about to be written.
  flushDeferred();
  KdbxHeader& header = file->header();
  KdbxEnvelopeWriter writer(header, file->credentials(), _argon2);
  std::unique_ptr<ProtectedSaltGenerator> salt = writer.createProtectedSaltGenerator();
  QByteArray bytes;
  if (!writer.isV4()) {
    file->meta()->storeHeaderHash(writer.headerHash());
    file->body().writeXml(*salt, writer.beginDocument());
  } else {
    auto deriving = writer.deriveKeys();
    co_await std::move(deriving);
    std::vector<InnerHeaderField> fields;
    for (const auto& binary : file->ctx()->binaries()) fields.push_back(binary->writeToInnerHeader());
    header.innerHeader().updateBinaries(std::move(fields));
    file->body().writeXml(*salt, writer.beginDocument());
  }
  auto finishing = writer.finishDocument();
  bytes = co_await std::move(finishing);
  file->onSaved();
  co_return bytes;
}

}  // namespace kdbx
