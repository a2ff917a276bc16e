// Writes the seeds of fuzz_kdbx_read into a directory: small databases that
// open with the password "pw" and the fixed Argon2 key of kdbx_fuzz_support.h,
// one per kind of envelope the reader knows, so that the fuzzer starts past
// the header. Run by hand when the writer or the stand-in changes, over
// tests/fuzz/seeds:
//
//   make_fuzz_seeds tests/fuzz/seeds
//
// The seed replay test checks that each of them opens.

#include <cstdio>
#include <functional>

#include <QFile>
#include <QString>

#include "kdbx_fuzz_support.h"

namespace {

using namespace kdbx;

QByteArray uint64Bytes(uint64_t value) {
  QByteArray bytes;
  WriterHelper writer(bytes);
  writer.writeUint64(value);
  return bytes;
}

void useAesKdfOfOneRound(KdbxHeader& header) {
  VarDictionary aes;
  KdfFields::uuid().write(aes, KdfIds::aesKdf().toBytes());
  KdfFields::salt().write(aes, QByteArray(32, 's'));
  KdfFields::rounds().write(aes, 1);
  header.writeKdfParameters(aes);
}

// A 3.1 header (AES, AES-KDF of one round, Salsa20 inner stream); its seeds
// come with the save.
KdbxHeader header31(Compression compression) {
  KdbxHeader header(KdbxHeader::signature1, KdbxHeader::signature2, KdbxVersion(3, 1), {});
  header.setHeaderField(HeaderFields::CipherID, CryptoConsts::aesUuid().toBytes());
  header.setHeaderField(HeaderFields::CompressionFlags, WriterHelper::singleUint32Bytes(uint32_t(compression)));
  header.setHeaderField(HeaderFields::TransformRounds, uint64Bytes(1));
  header.setHeaderField(HeaderFields::InnerRandomStreamID,
                        WriterHelper::singleUint32Bytes(uint32_t(ProtectedValueEncryption::salsa20)));
  return header;
}

void setCipher(KdbxHeader& header, Cipher cipher, Compression compression) {
  header.setHeaderField(HeaderFields::CipherID, CryptoConsts::uuidForCipher(cipher).toBytes());
  header.setHeaderField(HeaderFields::CompressionFlags, WriterHelper::singleUint32Bytes(uint32_t(compression)));
}

// A group, an entry with plain and protected fields, a custom field, an
// attachment and a history version, custom data and a deleted entry in the
// recycle bin: each element kind once, for a small seed.
QByteArray seed(const std::function<void(KdbxHeader&)>& shapeHeader) {
  const KdbxFormat& format = kdbx_fuzz::fixedKeyFormat();
  auto file = format.create(kdbx_fuzz::credentials(), QStringLiteral("Seed"));
  shapeHeader(file->header());
  file->meta()->customData().set(QStringLiteral("seed"), QStringLiteral("1"));
  auto group = file->createGroup(file->rootGroup(), QStringLiteral("Mail"));
  auto mail = file->createEntry(group);
  mail->setString(KdbxKeyCommon::title(), PlainValue::create(QStringLiteral("Mail")));
  mail->setString(KdbxKeyCommon::userName(), PlainValue::create(QStringLiteral("alice")));
  mail->setString(KdbxKeyCommon::password(), ProtectedValue::create(QStringLiteral("s3cret")));
  mail->setString(KdbxKeyCommon::url(), PlainValue::create(QStringLiteral("https://mail.example.org/")));
  mail->setString(KdbxKey(QStringLiteral("PIN")), ProtectedValue::create(QStringLiteral("1234")));
  mail->setString(KdbxKeyCommon::notes(), PlainValue::create(QStringLiteral("two\nlines")));
  mail->setBinary(KdbxKey(QStringLiteral("note.txt")), mail->createBinary(QByteArray("attached"), QStringLiteral("note.txt")));
  auto old = file->createEntry(file->rootGroup());
  old->setString(KdbxKeyCommon::title(), PlainValue::create(QStringLiteral("Old")));
  QCoro::waitFor(format.save(file));
  // A change of a saved entry keeps its earlier version in the history.
  mail->setString(KdbxKeyCommon::password(), ProtectedValue::create(QStringLiteral("n3w")));
  file->deleteEntry(old);
  return QCoro::waitFor(format.save(file));
}

// The same bytes with an Argon2 salt byte changed and the first block's MAC
// cleared: it opens only where the header hash and the MACs are computed anew.
QByteArray staleSeals(QByteArray bytes) {
  ReaderHelper reader(bytes);
  const KdbxHeader header = KdbxHeader::read(reader);
  const QByteArray salt = *KdfFields::salt().read(header.readKdfParameters());
  const qsizetype at = bytes.indexOf(salt);
  bytes[at] = char(uint8_t(bytes[at]) ^ 0x01);
  bytes.replace(reader.pos() + 64, 32, QByteArray(32, '\0'));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds <directory>\n");
    return 2;
  }
  kdbx_fuzz::ensureApplication();
  const QString dir = QString::fromLocal8Bit(argv[1]);
  const QByteArray chacha = seed([](KdbxHeader& h) { setCipher(h, Cipher::chaCha20, Compression::none); });
  const std::pair<const char*, QByteArray> seeds[] = {
      {"kdbx4_argon2_aes_gzip.kdbx", seed([](KdbxHeader&) {})},
      // ChaCha20 without compression: a changed byte of the content is the
      // same change of the document.
      {"kdbx4_argon2_chacha20_stored.kdbx", chacha},
      {"kdbx4_aeskdf_aes_stored.kdbx",
       seed([](KdbxHeader& h) {
         useAesKdfOfOneRound(h);
         setCipher(h, Cipher::aes, Compression::none);
       })},
      {"kdbx31_aes_gzip.kdbx", seed([](KdbxHeader& h) { h = header31(Compression::gzip); })},
      {"kdbx31_aes_stored.kdbx", seed([](KdbxHeader& h) { h = header31(Compression::none); })},
      {"kdbx4_stale_seals.kdbx", staleSeals(chacha)},
  };
  for (const auto& [name, bytes] : seeds) {
    QFile out(dir + QLatin1Char('/') + QString::fromLatin1(name));
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(out.fileName()));
      return 1;
    }
    std::printf("%s: %lld bytes\n", name, static_cast<long long>(bytes.size()));
  }
  return 0;
}
