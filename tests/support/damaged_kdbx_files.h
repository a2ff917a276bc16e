#pragma once

// Small damaged database files, made with the format library's own writer and
// then spoiled where a careless tool or a broken disk would: values that are
// no Base64 or no UTF-8, key-derivation parameters of the wrong type, objects
// with two UUIDs, a document without its group. Each opens with the password
// "pw" up to its damage, and carries the words a user is told for it.

#include <functional>
#include <ostream>
#include <vector>

#include <QByteArray>
#include <QString>

#include "kdbx/crypto/digest.h"
#include "kdbx/crypto/protected_salt_generator.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/kdbx.h"
#include "kdbx/utils/byte_utils.h"
#include "task_wait.h"

namespace damaged_kdbx_files {

struct DamagedFile {
  const char* name;
  std::function<QByteArray()> bytes;
  // What readErrorMessage tells of it.
  QString words;
};

inline void PrintTo(const DamagedFile& f, std::ostream* os) { *os << f.name; }

inline kdbx::CredentialsPtr pw() { return kdbx::Credentials::create(kdbx::ProtectedValue::fromString("pw")); }

inline void useFewAesRounds(kdbx::KdbxHeader& header) {
  kdbx::VarDictionary aes;
  aes.set(kdbx::ValueType::typeBytes, QStringLiteral("$UUID"), kdbx::VarValue(kdbx::KdfIds::aesKdf().toBytes()));
  aes.set(kdbx::ValueType::typeBytes, QStringLiteral("S"), kdbx::VarValue(QByteArray(32, 's')));
  aes.set(kdbx::ValueType::typeUInt64, QStringLiteral("R"), kdbx::VarValue(uint64_t(100)));
  header.writeKdfParameters(aes);
}

// A 4.0 file (AES-KDF, few rounds) of the document the function makes; it is
// given the stream that protected values are encrypted with.
inline QByteArray fileOf(const std::function<QByteArray(kdbx::ProtectedSaltGenerator&)>& documentFor) {
  kdbx::KdbxHeader header = kdbx::KdbxHeader::createV4();
  useFewAesRounds(header);
  kdbx::KdbxEnvelopeWriter writer(header, pw(), nullptr);
  zentrel::test::wait(writer.deriveKeys());
  auto salt = writer.createProtectedSaltGenerator();
  return zentrel::test::wait(writer.finish(documentFor(*salt)));
}

// A whole document: the extra Meta content, then the root group "Damaged"
// with the given content.
inline QByteArray document(const QByteArray& meta, const QByteArray& rootGroupContent) {
  return QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><Generator>a tool</Generator>"
                    "<DatabaseName>Damaged</DatabaseName>") +
         meta + "</Meta><Root><Group><UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID><Name>Damaged</Name><Times/>" +
         rootGroupContent + "</Group></Root></KeePassFile>";
}

inline QByteArray entry(const QByteArray& content) {
  return "<Entry><UUID>EBESExQVFhcYGRobHB0eHw==</UUID><Times/><String><Key>Title</Key><Value>Mail</Value></String>" +
         content + "</Entry>";
}

// The bytes, encrypted with the stream, in Base64.
inline QByteArray protectedValue(kdbx::ProtectedSaltGenerator& salt, QByteArray bytes) {
  salt.process(reinterpret_cast<uint8_t*>(bytes.data()), size_t(bytes.size()));
  return kdbx::ByteUtils::encodeBase64(bytes).toLatin1();
}

// A sound file whose key-derivation parameters are replaced (the header's
// hash made to match again): the damage shows before any key is derived.
inline QByteArray withKdfParameters(const QByteArray& parameters) {
  const QByteArray sound = fileOf([](kdbx::ProtectedSaltGenerator&) { return document({}, {}); });
  kdbx::ReaderHelper reader(sound);
  kdbx::KdbxHeader header = kdbx::KdbxHeader::read(reader);
  const qsizetype headerEnd = reader.pos();
  header.setHeaderField(kdbx::HeaderFields::KdfParameters, parameters);
  QByteArray file;
  kdbx::WriterHelper writer(file);
  header.write(writer);
  file.append(kdbx::ByteUtils::fromSecure(kdbx::sha256(file)));
  return file + sound.mid(headerEnd + 32);
}

inline QByteArray aesParametersWith(kdbx::ValueType type, const QString& key, kdbx::VarValue value) {
  kdbx::KdbxHeader header = kdbx::KdbxHeader::createV4();
  useFewAesRounds(header);
  kdbx::VarDictionary parameters = header.readKdfParameters();
  parameters.set(type, key, std::move(value));
  return parameters.write();
}

inline QString damaged(const QString& detail) {
  return QStringLiteral("The file is damaged or incomplete (") + detail + QLatin1Char(')');
}

inline const std::vector<DamagedFile>& all() {
  using kdbx::ProtectedSaltGenerator;
  using kdbx::ValueType;
  static const std::vector<DamagedFile> files = {
      {"ProtectedFieldNotBase64",
       [] {
         return fileOf([](ProtectedSaltGenerator&) {
           return document({}, entry("<String><Key>Password</Key><Value Protected=\"True\">%%not base64%%</Value>"
                                     "</String>"));
         });
       },
       damaged("Invalid Base64 data in a protected field.")},
      {"ProtectedFieldNotUtf8",
       [] {
         return fileOf([](ProtectedSaltGenerator& salt) {
           return document({}, entry("<String><Key>Password</Key><Value Protected=\"True\">" +
                                     protectedValue(salt, "pass\xc3\x28word") + "</Value></String>"));
         });
       },
       damaged("Invalid UTF-8 data in a protected field.")},
      {"AttachmentNotBase64",
       [] {
         return fileOf([](ProtectedSaltGenerator&) {
           return document("<Binaries><Binary ID=\"0\">%%not base64%%</Binary></Binaries>",
                           entry("<Binary><Key>a.txt</Key><Value Ref=\"0\"/></Binary>"));
         });
       },
       damaged("Invalid Base64 data in an attachment.")},
      {"ProtectedAttachmentNotBase64",
       [] {
         return fileOf([](ProtectedSaltGenerator&) {
           return document("<Binaries><Binary ID=\"0\" Protected=\"True\">%%not base64%%</Binary></Binaries>",
                           entry("<Binary><Key>a.txt</Key><Value Ref=\"0\"/></Binary>"));
         });
       },
       damaged("Invalid Base64 data in a protected attachment.")},
      {"DocumentNotUtf8",
       [] {
         return fileOf([](ProtectedSaltGenerator&) {
           return document({}, entry("<String><Key>UserName</Key><Value>b\xff\xfe</Value></String>"));
         });
       },
       damaged("Invalid UTF-8 data in the XML document.")},
      {"KdfSaltOfWrongType",
       [] { return withKdfParameters(aesParametersWith(ValueType::typeString, QStringLiteral("S"), QStringLiteral("salt"))); },
       damaged("The key derivation parameter S has the wrong type.")},
      {"KdfRoundsOfWrongType",
       [] { return withKdfParameters(aesParametersWith(ValueType::typeBytes, QStringLiteral("R"), QByteArray(8, '\1'))); },
       damaged("The key derivation parameter R has the wrong type.")},
      {"KdfIdOfWrongType",
       [] { return withKdfParameters(aesParametersWith(ValueType::typeUInt32, QStringLiteral("$UUID"), uint32_t(7))); },
       damaged("The key derivation parameter $UUID has the wrong type.")},
      {"KdfValueOfUnknownType",
       [] {
         // Version 1.0, one item of type 0x77 "X" = "y", the end.
         return withKdfParameters(QByteArray("\x00\x01\x77\x01\x00\x00\x00X\x01\x00\x00\x00y\x00", 14));
       },
       damaged("The key derivation parameters hold a value of an unknown type.")},
      {"EntryWithTwoUuids",
       [] {
         return fileOf([](ProtectedSaltGenerator&) {
           return document({}, entry("<UUID>ICEiIyQlJicoKSorLC0uLw==</UUID>"));
         });
       },
       damaged("An entry has two UUIDs.")},
      {"GroupWithTwoUuids",
       [] {
         return fileOf([](ProtectedSaltGenerator&) {
           return document({}, "<Group><UUID>AAECAwQFBgcICQoLDA0ODw==</UUID><UUID>MDEyMzQ1Njc4OTo7PD0+Pw==</UUID>"
                               "<Name>Sub</Name><Times/></Group>");
         });
       },
       damaged("A group has two UUIDs.")},
      {"NoRootGroup",
       [] {
         return fileOf([](ProtectedSaltGenerator&) {
           return QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta/><Root/></KeePassFile>");
         });
       },
       damaged("No element Group")},
  };
  return files;
}

}  // namespace damaged_kdbx_files
