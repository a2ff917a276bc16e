// Credentials and key files.

#include <gtest/gtest.h>

#include "kdbx/crypto/credentials.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_utils.h"
#include "kdf_test_support.h"

using namespace kdbx;
using namespace kdftest;

namespace {

// The order matters: the password's hash goes first and the key file's key second, and swapping
// them gives another composite key.
QByteArray concat(const Botan::secure_vector<uint8_t>& a, const Botan::secure_vector<uint8_t>& b) {
  return ByteUtils::fromSecure(a) + ByteUtils::fromSecure(b);
}

// The 32 key bytes that the hex, Base64 and XML key files below encode, so that all the valid
// forms can be compared with one value.
const QByteArray kKeyBytes =
    QByteArray::fromHex("8dad788621f2d19e219858424d280fb3ba6dcf558141a25a4383932b563d9c5b");

}  // namespace

// The composite key is the SHA-256 of the present parts joined together. A password contributes
// its own SHA-256, while a key file contributes its 32-byte key without another hash.
TEST(Credentials, CompositeKeys) {
  const ProtectedValue password = ProtectedValue::fromString(QStringLiteral("test"));
  const Botan::secure_vector<uint8_t> passwordHash = sha256("test");
  const QByteArray keyFile = kKeyBytes.toHex();  // 64 hex digits
  const Botan::secure_vector<uint8_t> fileKey = secure(kKeyBytes);

  // A password alone is therefore hashed twice: sha256(sha256("test")).
  EXPECT_EQ(Credentials::create(password)->getHash(), sha256(ByteUtils::view(passwordHash)));
  EXPECT_EQ(Credentials::composite(password, std::nullopt)->getHash(),
            sha256(ByteUtils::view(passwordHash)));
  EXPECT_EQ(Credentials::composite(password, QByteArrayView(keyFile))->getHash(),
            sha256(concat(passwordHash, fileKey)));
  EXPECT_EQ(Credentials::composite(std::nullopt, QByteArrayView(keyFile))->getHash(),
            sha256(kKeyBytes));
  // No parts at all, and an empty password (a present part).
  EXPECT_EQ(Credentials::composite(std::nullopt, std::nullopt)->getHash(), sha256(""));
  // A missing password adds nothing and gives sha256(""), whereas an empty one adds the hash of
  // zero bytes and gives sha256(sha256("")). Treating the two alike would change the key.
  EXPECT_EQ(Credentials::create(ProtectedValue::fromString(QString()))->getHash(),
            sha256(ByteUtils::view(sha256(""))));
  // Non-ASCII passwords contribute the hash of their UTF-8 bytes.
  const QString umlauts = QString::fromUtf8("p\xc3\xa4ss\xe2\x82\xac");
  // The five characters take 1 + 2 + 1 + 1 + 3 = 8 bytes in UTF-8, and those bytes are what is
  // hashed.
  EXPECT_EQ(Credentials::create(ProtectedValue::fromString(umlauts))->getHash(),
            sha256(ByteUtils::view(sha256(umlauts.toUtf8()))));
}

TEST(Credentials, HashCredentialsReturnTheGivenKey) {
  const auto composite = Credentials::composite(ProtectedValue::fromString(QStringLiteral("pw")),
                                                QByteArrayView(kKeyBytes));
  // The stored value is already the composite hash and must come back unchanged; hashing it again
  // would give a different key.
  const HashCredentials stored(composite->getHash());
  EXPECT_EQ(stored.getHash(), composite->getHash());
  // One byte less than a SHA-256 result is refused on construction.
  EXPECT_THROW(HashCredentials(Botan::secure_vector<uint8_t>(31, 1)), ArgumentError);
}

TEST(KeyFiles, Table) {
  const QByteArray upperHex = kKeyBytes.toHex().toUpper();
  const QByteArray lowerHex = kKeyBytes.toHex();
  const QByteArray base64 = kKeyBytes.toBase64();
  QByteArray raw32;
  // The bytes 0xA0 to 0xBF are neither hex digits nor valid UTF-8, so only the length of 32 can
  // make this file a key.
  for (int i = 0; i < 32; ++i) raw32.append(char(0xA0 + i));
  const QByteArray badUtf8 = QByteArray("\xff\xfe key \xc3\x28 more bytes than thirty-two, so hashed");

  // Version 1.00 holds the key as Base64.
  const QByteArray xml10 =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile>\n  <Meta><Version>1.00</Version></Meta>\n"
      "  <Key><Data>" + base64 + "</Data></Key>\n</KeyFile>\n";
  // Version 2.0 holds the key as hex, and the spaces and line breaks between the groups must be
  // ignored when it is decoded.
  const QByteArray xml20 =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KeyFile>\n  <Meta>\n    <Version>2.0</Version>\n"
      "  </Meta>\n  <Key>\n    <Data Hash=\"00000000\">\n      8DAD7886 21F2D19E 21985842 4D280FB3\n"
      "      BA6DCF55 8141A25A 4383932B 563D9C5B\n    </Data>\n  </Key>\n</KeyFile>\n";
  // Without a version the data is read as Base64, as in version 1.00.
  const QByteArray xmlNoVersion = "<KeyFile><Key><Data>" + base64 + "</Data></Key></KeyFile>";
  // Both keys are valid and equal, yet a file with more than one is not taken as an XML key file.
  const QByteArray xmlTwoKeys = "<KeyFile><Key><Data>" + base64 + "</Data></Key><Key><Data>" +
                                base64 + "</Data></Key></KeyFile>";
  const QByteArray xmlNoData = "<KeyFile><Meta><Version>2.0</Version></Meta><Key/></KeyFile>";
  // The version selects hex, and "ZZ" is not hex, so the whole file is hashed instead of being
  // refused.
  const QByteArray xmlBadHex =
      "<KeyFile><Meta><Version>2.0</Version></Meta><Key><Data>8DAD78ZZ</Data></Key></KeyFile>";
  const QByteArray xmlBadBase64 = "<KeyFile><Key><Data>not base64!</Data></Key></KeyFile>";

  struct Case {
    const char* name;
    QByteArray file;
    KeyFileType type;
    QByteArray key;
  };
  // The length decides first: 32 hex digits are 32 bytes and are used as they stand, not decoded
  // to 16. Exactly 64 digits are decoded, but a trailing newline makes 65 bytes, which are not
  // trimmed and so are hashed. In the hashed cases the expected key is the SHA-256 of the complete
  // file.
  const Case cases[] = {
      {"raw 32 bytes", raw32, KeyFileType::raw, raw32},
      {"32 hex digits are raw", lowerHex.left(32), KeyFileType::raw, lowerHex.left(32)},
      {"64 hex upper case", upperHex, KeyFileType::hex, kKeyBytes},
      {"64 hex lower case", lowerHex, KeyFileType::hex, kKeyBytes},
      {"64 hex and a newline", lowerHex + "\n", KeyFileType::hashed,
       ByteUtils::fromSecure(sha256(lowerHex + "\n"))},
      {"128 hex digits", lowerHex + lowerHex, KeyFileType::hashed,
       ByteUtils::fromSecure(sha256(lowerHex + lowerHex))},
      {"XML 1.0", xml10, KeyFileType::xml, kKeyBytes},
      {"XML 2.0 spaced hex", xml20, KeyFileType::xml, kKeyBytes},
      {"XML without version", xmlNoVersion, KeyFileType::xml, kKeyBytes},
      {"XML with two keys", xmlTwoKeys, KeyFileType::hashed, ByteUtils::fromSecure(sha256(xmlTwoKeys))},
      {"XML key without data", xmlNoData, KeyFileType::hashed, ByteUtils::fromSecure(sha256(xmlNoData))},
      {"XML 2.0 bad hex", xmlBadHex, KeyFileType::hashed, ByteUtils::fromSecure(sha256(xmlBadHex))},
      {"XML bad Base64", xmlBadBase64, KeyFileType::hashed,
       ByteUtils::fromSecure(sha256(xmlBadBase64))},
      {"invalid UTF-8", badUtf8, KeyFileType::hashed, ByteUtils::fromSecure(sha256(badUtf8))},
      {"empty file", QByteArray(), KeyFileType::hashed, ByteUtils::fromSecure(sha256(""))},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps an earlier warning from counting for a later file.
    LogCaptureGuard logs;
    const KeyFileCredentials credentials(c.file);
    EXPECT_EQ(credentials.type(), c.type) << c.name;
    // Compared as hex so that a mismatch prints readable text.
    EXPECT_EQ(ByteUtils::fromSecure(credentials.getBinary()).toHex(), c.key.toHex()) << c.name;
    // Compares two truth values: the warning must appear for hashed files and must be absent for
    // the other types.
    EXPECT_EQ(logs.contains(QStringLiteral("kdbx.format"), zentrel::LogLevel::WARNING,
                             QStringLiteral("Unable to parse key file as hex or XML, use as is.")),
              c.type == KeyFileType::hashed)
        << c.name;
    // The message is expected for version 2.0 files too, although their data is hex.
    if (c.type == KeyFileType::xml) {
      EXPECT_TRUE(logs.contains(QStringLiteral("kdbx.format"), zentrel::LogLevel::FINER,
                                 QStringLiteral("Decoded base64 of keyfile.")))
          << c.name;
    }
  }
}

TEST(KeyFiles, LogsNeverQuoteTheFile) {
  // Well-formed XML that is turned down for its second Data element, while the next sample is not
  // well-formed at all. The two reach the fallback in different ways.
  const QByteArray secretish = "<KeyFile><Key><Data>SuperSecretKeyMaterial42==</Data><Data>"
                               "SuperSecretKeyMaterial42==</Data></Key></KeyFile>";
  const QByteArray notXml = "SuperSecretKeyMaterial42 <unterminated";
  LogCaptureGuard logs;
  const KeyFileCredentials a(secretish);
  const KeyFileCredentials b(notXml);
  EXPECT_EQ(a.type(), KeyFileType::hashed);
  EXPECT_EQ(b.type(), KeyFileType::hashed);
  // Shows that both files got as far as the warning; otherwise finding no quoted text below would
  // prove little.
  EXPECT_EQ(logs.count(QStringLiteral("Unable to parse key file")), 2);
  EXPECT_FALSE(logs.mentions(QStringLiteral("SuperSecret")));
}

TEST(KeyFiles, KeyFilesMadeByKeepassxc) {
  KeepassxcCli cli;
  ASSERT_TRUE(cli.available());
  // The program creates the key file along with the database. Its key is not known here, so only
  // the type and the length can be checked.
  cli.run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("--set-key-file"),
          cli.path(QStringLiteral("k.keyx")), cli.path(QStringLiteral("db.kdbx"))});
  const QByteArray file = cli.read(QStringLiteral("k.keyx"));
  const KeyFileCredentials credentials(file);
  EXPECT_EQ(credentials.type(), KeyFileType::xml);
  EXPECT_EQ(credentials.getBinary().size(), 32u);
}

// A key file handed over in pieces gives the key of the whole file: the small
// forms are parsed as a whole, a file larger than any parsed form is hashed
// as it comes, also when it would have been a valid XML key file.
TEST(KeyFiles, ReadInPiecesGivesTheKeyOfTheWholeFile) {
  // The closing tag is left off so that the cases below can either close the document at once or
  // put padding in front of the end.
  const QByteArray xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile><Meta><Version>1.00</Version></Meta>"
                         "<Key><Data>" + kKeyBytes.toBase64() + "</Data></Key>";
  // Fills an XML comment with "x" until the file has exactly the given size. With 170 bytes up to
  // the comment's start and 15 bytes of ending, a size of 1000 takes 815 of them. The size must be
  // at least the sum of the two fixed parts.
  const auto paddedXml = [&](qsizetype size) {
    const QByteArray close = "-->\n</KeyFile>\n";
    QByteArray file = xml + "<!--";
    file += QByteArray(size - file.size() - close.size(), 'x');
    return file + close;
  };
  // Three times the limit plus 5 bytes, so the end does not fall on a multiple of the limit.
  QByteArray random(3 * KeyFileReader::kLargestParsed + 5, '\0');
  // The first term repeats every 256 bytes; the second shifts it every 512, so neighbouring blocks
  // differ and pieces hashed in the wrong order would show.
  for (qsizetype i = 0; i < random.size(); ++i) random[i] = char((i * 7919 + (i >> 9) * 31) & 0xff);
  QByteArray raw32;
  for (int i = 0; i < 32; ++i) raw32.append(char(0xC0 + i));

  struct Case {
    const char* name;
    QByteArray file;
    KeyFileType type;
  };
  // The two padded files differ by a single byte of padding and sit on either side of the limit,
  // which itself still counts as parsed.
  const Case cases[] = {
      {"empty", QByteArray(), KeyFileType::hashed},
      {"raw 32 bytes", raw32, KeyFileType::raw},
      {"64 hex digits", kKeyBytes.toHex(), KeyFileType::hex},
      {"XML", xml + "</KeyFile>", KeyFileType::xml},
      {"XML of the largest parsed size", paddedXml(KeyFileReader::kLargestParsed), KeyFileType::xml},
      {"XML one byte larger", paddedXml(KeyFileReader::kLargestParsed + 1), KeyFileType::hashed},
      {"large random file", random, KeyFileType::hashed},
  };
  for (const Case& c : cases) {
    const bool parsed = c.file.size() <= KeyFileReader::kLargestParsed;
    // For files within the limit the expected key comes from parsing the whole file at once, so
    // the two ways of reading are compared with each other. Above it the key is the plain SHA-256.
    const QByteArray expected = parsed ? ByteUtils::fromSecure(KeyFileCredentials(c.file).getBinary())
                                       : ByteUtils::fromSecure(sha256(c.file));
    // Single bytes, a size that does not line up with powers of two, and 1 MiB, which hands the
    // small files over in one call.
    for (const qsizetype pieceSize : {qsizetype(1), qsizetype(4093), qsizetype(1) << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
      LogCaptureGuard logs;
      KeyFileReader reader;
      // The last piece is cut to what is left: 10000 bytes in pieces of 4093 give 4093, 4093 and
      // 1814. For the empty file nothing is added at all, and finish() must still give a key.
      for (qsizetype at = 0; at < c.file.size(); at += pieceSize)
        reader.add(QByteArrayView(c.file).sliced(at, std::min(pieceSize, c.file.size() - at)));
      EXPECT_EQ(reader.size(), c.file.size());
      const KeyFileCredentials credentials = reader.finish();
      EXPECT_EQ(credentials.type(), c.type);
      EXPECT_EQ(ByteUtils::fromSecure(credentials.getBinary()).toHex(), expected.toHex());
      // A file too large to be parsed logs the same warning as one whose parsing failed.
      EXPECT_EQ(logs.contains(QStringLiteral("kdbx.format"), zentrel::LogLevel::WARNING,
                               QStringLiteral("Unable to parse key file as hex or XML, use as is.")),
                c.type == KeyFileType::hashed);
    }
  }
}
