// Hostile files, made by the test from small recipes: each ends with its typed
// error (or opens) within the ctest timeout, under a 1 GiB address-space limit,
// without a crash.

#include <sys/resource.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QString>

#include <gtest/gtest.h>

#include "database_test_support.h"
#include "kdbx/crypto/digest.h"
#include "kdbx/crypto/key_encrypter_kdf.h"
#include "kdbx/crypto/aes_helper.h"
#include "kdbx/internal/hmac_block_transformer.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "test_paths.h"

namespace kdbx {
namespace {

using namespace dbtest;

constexpr rlim_t kAddressSpace = rlim_t(1) << 30;

class HostileFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kAddressSpace);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  }
};

// gzip of `size` zero bytes, made in pieces (the test never holds them all).
QByteArray gzipOfZeros(qint64 size) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const QByteArray chunk(1 << 20, '\0');
  QByteArray out;
  QByteArray buffer(1 << 16, '\0');
  for (qint64 left = size; left >= 0;) {
    const qint64 n = std::min<qint64>(left, chunk.size());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    stream.avail_in = uInt(n);
    left -= n;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = uInt(buffer.size());
      rc = deflate(&stream, flush);
      out.append(buffer.constData(), buffer.size() - qsizetype(stream.avail_out));
    } while (stream.avail_out == 0);
    if (flush == Z_FINISH) {
      EXPECT_EQ(rc, Z_STREAM_END);
      break;
    }
  }
  deflateEnd(&stream);
  return out;
}

// gzip members of 64 MiB of zeros each, back to back: `mebibytes` in all
// (decoders read concatenated members one after the other).
QByteArray bombOf(qint64 mebibytes) {
  static const QByteArray member = gzipOfZeros(qint64(64) << 20);
  return member.repeated(int((mebibytes + 63) / 64));
}

QByteArray repeat(const char* piece, int times) { return QByteArray(piece).repeated(times); }

const QByteArray kHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile>";
const QByteArray kRootGroupOpen = "<Root><Group><UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID><Name>Root</Name><Times/>";
const QByteArray kRootGroupClose = "</Group></Root></KeePassFile>";

// A 4.0 file (AES-KDF, 100 rounds) around the XML document.
QByteArray file40(const QByteArray& xml) {
  KdbxHeader header = KdbxHeader::createV4();
  useAesKdf(header, 100);
  return await(writeKdbxEnvelope(header, xml, password(QStringLiteral("pw")), format().argon2()));
}

// Only the outer header (and its SHA-256 for 4.x), then filler: enough for the
// reader to reach the key derivation.
QByteArray headerOnly(KdbxHeader header) {
  header.generateSalts();
  QByteArray bytes;
  WriterHelper writer(bytes);
  header.write(writer);
  if (header.version().major >= 4) bytes += ByteUtils::fromSecure(sha256(bytes));
  bytes += QByteArray(256, '\0');
  return bytes;
}

QByteArray aesKdf40(uint64_t rounds) {
  KdbxHeader header = KdbxHeader::createV4();
  VarDictionary aes;
  aes.set(ValueType::typeBytes, QStringLiteral("$UUID"), VarValue(KdfIds::aesKdf().toBytes()));
  aes.set(ValueType::typeBytes, QStringLiteral("S"), VarValue(QByteArray(32, 'x')));
  aes.set(ValueType::typeUInt64, QStringLiteral("R"), VarValue(rounds));
  header.writeKdfParameters(aes);
  return headerOnly(header);
}

QByteArray argon2d40(uint64_t memoryBytes, uint64_t iterations) {
  KdbxHeader header = KdbxHeader::createV4();
  VarDictionary kdf = header.readKdfParameters();
  KdfFields::memory().write(kdf, memoryBytes);
  KdfFields::iterations().write(kdf, iterations);
  header.writeKdfParameters(kdf);
  return headerOnly(header);
}

QByteArray aesKdf31(uint64_t rounds) {
  KdbxHeader header(KdbxHeader::signature1, KdbxHeader::signature2, KdbxVersion(3, 1), {});
  header.setHeaderField(HeaderFields::CipherID, CryptoConsts::aesUuid().toBytes());
  header.setHeaderField(HeaderFields::CompressionFlags, WriterHelper::singleUint32Bytes(1));
  QByteArray roundBytes;
  WriterHelper w(roundBytes);
  w.writeUint64(rounds);
  header.setHeaderField(HeaderFields::TransformRounds, roundBytes);
  header.setHeaderField(HeaderFields::InnerRandomStreamID, WriterHelper::singleUint32Bytes(2));
  return headerOnly(header);
}

// A 4.0 file whose inner header holds `count` attachments, value(i) each, as
// the writer writes them.
QByteArray file40WithAttachments(int count, const std::function<QByteArray(int)>& value) {
  KdbxHeader header = KdbxHeader::createV4();
  useAesKdf(header, 100);
  std::vector<InnerHeaderField> fields;
  fields.reserve(size_t(count));
  for (int i = 0; i < count; ++i) fields.push_back({InnerHeaderFields::Binary, QByteArray(1, '\0') + value(i)});
  header.innerHeader().updateBinaries(std::move(fields));
  return await(writeKdbxEnvelope(header, kHead + "<Meta/>" + kRootGroupOpen + kRootGroupClose,
                                 password(QStringLiteral("pw")), format().argon2()));
}

// One inner header field as it is stored: id, a length (the value's own
// unless given) and the value.
QByteArray innerField(uint8_t id, const QByteArray& value, std::optional<uint32_t> length = std::nullopt) {
  QByteArray out;
  WriterHelper writer(out);
  writer.writeUint8(id);
  writer.writeUint32(length.value_or(uint32_t(value.size())));
  writer.writeBytes(value);
  return out;
}

// The inner random stream's two fields (ChaCha20, a fixed key).
QByteArray innerStreamFields() {
  return innerField(1, WriterHelper::singleUint32Bytes(3)) + innerField(2, QByteArray(64, 'k'));
}

// A 4.0 file (AES-KDF, 100 rounds, AES) around a payload given byte for byte
// (inner header and document), gzip-compressed or stored as it is.
QByteArray sealed40(const QByteArray& payload, bool compressed) {
  KdbxHeader header = KdbxHeader::createV4();
  useAesKdf(header, 100);
  if (!compressed) header.setHeaderField(HeaderFields::CompressionFlags, WriterHelper::singleUint32Bytes(0));
  header.generateSalts();
  QByteArray out;
  WriterHelper writer(out);
  header.write(writer);
  const QByteArray headerBytes = out;
  out += ByteUtils::fromSecure(sha256(headerBytes));
  const KdbxKeysV4 keys = await(computeKeysV4(header, password(QStringLiteral("pw")), format().argon2()));
  out += getHeaderHmac(headerBytes, keys.hmacKey);
  const QByteArray ciphertext = AesHelper::encryptCbc(keys.cipherKey, header.requireField(HeaderFields::EncryptionIV),
                                                      compressed ? gzipEncode(payload) : payload);
  out += HmacBlockTransformer::write(keys.hmacKey, ciphertext);
  return out;
}

// Stream fields, one attachment whose field claims 4 GiB but holds 1000
// bytes, the end marker and a document.
QByteArray claimOf4GiB(bool compressed) {
  return sealed40(innerStreamFields() + innerField(3, QByteArray(1000, 'a'), 0xFFFFFFFFu) + innerField(0, {}) + kHead +
                      "<Meta/>" + kRootGroupOpen + kRootGroupClose,
                  compressed);
}

struct Recipe {
  const char* name;
  std::function<QByteArray()> make;
  const char* expected;  // "opened" or "<type>: <text>"
  friend void PrintTo(const Recipe& recipe, std::ostream* os) { *os << recipe.name; }
};

QString outcome(const QByteArray& bytes) {
  try {
    auto file = await(format().read(bytes, password(QStringLiteral("pw"))));
    return QStringLiteral("opened");
  } catch (const KdbxCorruptedFileException& e) {
    return QStringLiteral("corrupted: ") + e.message.value_or(QStringLiteral("null"));
  } catch (const KdbxUnsupportedException& e) {
    return QStringLiteral("unsupported: ") + e.hint;
  } catch (const KdbxInvalidKeyException&) {
    return QStringLiteral("invalid key");
  } catch (const std::exception& e) {
    return QStringLiteral("other: ") + QString::fromUtf8(e.what());
  }
}

const char* const kTooDeep = "corrupted: Invalid XML document: nested deeper than 1000 elements";
const char* const kKdfRange = "unsupported: Key derivation parameters are out of range";
const char* const kTooManyAttachments =
    "corrupted: its inner header lists more attachments than a file of its size can hold";
const char* const kClaimOf4GiB =
    "corrupted: a field of its inner header claims 4294967295 bytes, more than the rest of the file holds";

const Recipe kRecipes[] = {
    {"groups_40000_deep",
     [] {
       return file40(kHead + "<Meta/>" + kRootGroupOpen +
                     repeat("<Group><UUID>AAECAwQFBgcICQoLDA0ODw==</UUID><Name>g</Name><Times/>", 40000) +
                     repeat("</Group>", 40000) + kRootGroupClose);
     },
     kTooDeep},
    {"history_chain_40000_deep",
     [] {
       return file40(kHead + "<Meta/>" + kRootGroupOpen +
                     repeat("<Entry><UUID>EBESExQVFhcYGRobHB0eHw==</UUID><Times/><History>", 40000) +
                     repeat("</History></Entry>", 40000) + kRootGroupClose);
     },
     kTooDeep},
    {"groups_900_deep_open",
     [] {
       return file40(kHead + "<Meta/>" + kRootGroupOpen +
                     repeat("<Group><UUID>AAECAwQFBgcICQoLDA0ODw==</UUID><Name>g</Name><Times/>", 900) +
                     repeat("</Group>", 900) + kRootGroupClose);
     },
     "opened"},
    {"attachment_bomb",
     [] {
       const QByteArray bomb = bombOf(1024 + 64).toBase64();
       return file40(kHead + "<Meta><Binaries><Binary ID=\"0\" Compressed=\"True\">" + bomb +
                     "</Binary></Binaries></Meta>" + kRootGroupOpen + kRootGroupClose);
     },
     "unsupported: Database too large"},
    {"fields_100000",
     [] {
       QByteArray fields;
       for (int i = 0; i < 100000; ++i) {
         fields += "<String><Key>f" + QByteArray::number(i) + "</Key><Value>v</Value></String>";
       }
       return file40(kHead + "<Meta/>" + kRootGroupOpen + "<Entry><UUID>EBESExQVFhcYGRobHB0eHw==</UUID><Times/>" +
                     fields + "</Entry>" + kRootGroupClose);
     },
     "opened"},
    {"custom_icons_100000",
     [] {
       QByteArray icons;
       for (int i = 0; i < 100000; ++i) {
         QByteArray uuid(16, '\0');
         std::memcpy(uuid.data(), &i, sizeof i);
         icons += "<Icon><UUID>" + uuid.toBase64() + "</UUID><Data>iVBORw0KGgo=</Data></Icon>";
       }
       return file40(kHead + "<Meta><CustomIcons>" + icons + "</CustomIcons></Meta>" + kRootGroupOpen +
                     kRootGroupClose);
     },
     "opened"},
    // A few KiB that inflate to a million attachments of one byte each.
    {"inner_header_1000000_one_byte_attachments",
     [] { return file40WithAttachments(1000000, [](int) { return QByteArray("A"); }); }, kTooManyAttachments},
    {"inner_header_100000_distinct_attachments",
     [] {
       return file40WithAttachments(100000, [](int i) {
         QByteArray value(8, '\0');
         std::memcpy(value.data(), &i, sizeof i);
         return value;
       });
     },
     "opened"},
    {"inner_header_field_claiming_4_GiB", [] { return claimOf4GiB(true); }, kClaimOf4GiB},
    {"inner_header_field_claiming_4_GiB_stored", [] { return claimOf4GiB(false); }, kClaimOf4GiB},
    {"aes_kdf_2_63_rounds_v4", [] { return aesKdf40(uint64_t(1) << 63); }, kKdfRange},
    {"aes_kdf_2_37_rounds_v4", [] { return aesKdf40(uint64_t(1) << 37); }, kKdfRange},
    {"aes_kdf_2_63_rounds_v31", [] { return aesKdf31(uint64_t(1) << 63); }, kKdfRange},
    {"argon2_iterations_2_32", [] { return argon2d40(1 << 20, uint64_t(1) << 32); }, kKdfRange},
    {"argon2_memory_4_GiB", [] { return argon2d40(uint64_t(4) << 30, 2); }, kKdfRange},
    {"argon2_work_above_2_30_KiB", [] { return argon2d40(uint64_t(64) << 20, 20000); }, kKdfRange},
    // Read off the window's thread and refused before anything is derived.
    {"kdf_parameters_100",
     [] {
       KdbxHeader header = KdbxHeader::createV4();
       useAesKdf(header, 100);
       header.generateSalts();
       VarDictionary parameters = header.readKdfParameters();
       for (int i = 0; i < 100; ++i) {
         parameters.set(ValueType::typeUInt32, QStringLiteral("p%1").arg(i), VarValue(uint32_t(i)));
       }
       header.writeKdfParameters(parameters);
       // As headerOnly, without new salts (which read the parameters).
       QByteArray bytes;
       WriterHelper writer(bytes);
       header.write(writer);
       return bytes + ByteUtils::fromSecure(sha256(bytes)) + QByteArray(256, '\0');
     },
     "corrupted: its key derivation parameters hold more items than any key derivation has"},
    {"header_of_2_MiB_public_custom_data",
     [] {
       KdbxHeader header = KdbxHeader::createV4();
       useAesKdf(header, 100);
       header.setHeaderField(HeaderFields::PublicCustomData, QByteArray(2 << 20, 'x'));
       return headerOnly(header);
     },
     "corrupted: its header is larger than the header of a database can be"},
    {"header_of_1000_comments_v31",
     [] {
       // Repeated fields (a 3.x header's lengths are 16-bit), written by
       // hand right behind the version (fields come in any order).
       QByteArray bytes = aesKdf31(100);
       QByteArray comments;
       WriterHelper writer(comments);
       for (int i = 0; i < 1000; ++i) {
         writer.writeUint8(uint8_t(HeaderFields::Comment));
         writer.writeUint16(65535);
         writer.writeBytes(QByteArray(65535, 'c'));
       }
       bytes.insert(12, comments);
       return bytes;
     },
     "corrupted: its header is larger than the header of a database can be"},
};

class HostileFileTable : public HostileFiles, public ::testing::WithParamInterface<Recipe> {};

TEST_P(HostileFileTable, EndsWithItsTypedError) {
  const Recipe& recipe = GetParam();
  const QByteArray bytes = recipe.make();
  EXPECT_EQ(outcome(bytes).toStdString(), std::string(recipe.expected));
}

INSTANTIATE_TEST_SUITE_P(Recipes, HostileFileTable, ::testing::ValuesIn(kRecipes),
                         [](const auto& info) { return std::string(info.param.name); });

// The inflation ceiling applies to the whole payload too.
TEST_F(HostileFiles, GzipBombStopsAtTheCeiling) {
  // Past the absolute ceiling of 1 GiB, whatever the machine.
  const QByteArray bomb = bombOf(1024 + 64);
  EXPECT_LT(bomb.size(), 8 << 20);
  try {
    gzipDecode(bomb);
    FAIL() << "inflated";
  } catch (const KdbxUnsupportedException& e) {
    EXPECT_EQ(e.hint, QStringLiteral("Database too large"));
  }
  EXPECT_LE(gzipDecodeCeiling(), qsizetype(1) << 30);
  EXPECT_EQ(gzipDecode(gzipOfZeros(1000)), QByteArray(1000, '\0'));
}

// A key file nested 100,000 deep is no XML key file: it is used hashed.
TEST_F(HostileFiles, DeepKeyFileXmlIsHashed) {
  const QByteArray keyFile = "<?xml version=\"1.0\"?><KeyFile><Meta><Version>2.0</Version></Meta><Key><Data>" +
                             repeat("<a>", 100000) + repeat("</a>", 100000) + "</Data></Key></KeyFile>";
  const auto parsed = KeyFileCredentials::parseKeyFile(keyFile);
  EXPECT_EQ(parsed.second, KeyFileType::hashed);
}

// An entry holding `count` inline attachments of `mebibytes` each (zeros,
// compressed): a 4.0 file of a few KiB.
QByteArray manyInlineAttachments(int count, qint64 mebibytes) {
  const QByteArray value = "<Value Compressed=\"True\">" + bombOf(mebibytes).toBase64() + "</Value>";
  QByteArray binaries;
  for (int i = 0; i < count; ++i) binaries += "<Binary><Key>a" + QByteArray::number(i) + "</Key>" + value + "</Binary>";
  return file40(kHead + "<Meta/>" + kRootGroupOpen + "<Entry><UUID>EBESExQVFhcYGRobHB0eHw==</UUID><Times/>" +
                binaries + "</Entry>" + kRootGroupClose);
}

// Each attachment stays under the ceiling; all of them together do not.
TEST_F(HostileFiles, AttachmentsShareOneInflationCeiling) {
  ASSERT_EQ(gzipDecodeCeiling(), qsizetype(256) << 20);  // a quarter of the 1 GiB limit
  EXPECT_EQ(outcome(manyInlineAttachments(3, 64)), QStringLiteral("opened"));
  EXPECT_EQ(outcome(manyInlineAttachments(5, 64)), QStringLiteral("unsupported: Database too large"));
}

TEST(InflateBudget, EveryDecodeSpendsFromOneAllowance) {
  const QByteArray member = gzipOfZeros(1 << 20);
  {
    InflateBudget budget((3 << 20) / 2);
    EXPECT_EQ(gzipDecode(member).size(), 1 << 20);
    EXPECT_EQ(budget.remaining(), (1 << 20) / 2);
    try {
      gzipDecode(member);
      FAIL() << "inflated past the allowance";
    } catch (const KdbxUnsupportedException& e) {
      EXPECT_EQ(e.hint, QStringLiteral("Database too large"));
    }
    // An explicit limit is not charged to the allowance.
    EXPECT_EQ(gzipDecode(member, 2 << 20).size(), 1 << 20);
  }
  EXPECT_EQ(gzipDecode(member).size(), 1 << 20);  // no allowance once it is gone
}

// A 4.0 file of some 70 KiB whose five attachments inflate to 4.4 GiB, read in
// a process limited to 4 GiB of address space (ulimit -v 4194304): what the
// open may hold there (seven eighths of a quarter of it, 939 MB) is less than
// the document and its first attachment together.
TEST(AttachmentTotal, SmallFileOfGiBsOfAttachmentsIsTooLargeUnderAMemoryLimit) {
  const QByteArray bytes = manyInlineAttachments(5, 896);
  EXPECT_LT(bytes.size(), 128 * 1024);  // about 70 KiB
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("bomb.kdbx"));
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  QProcess probe;
  probe.start(QStringLiteral("/bin/sh"),
              {QStringLiteral("-c"), QStringLiteral("ulimit -v 4194304 && exec \"$0\" \"$1\" pw"),
               zentrel::test::binDir() + QStringLiteral("/kdbx_read_probe"), path});
  ASSERT_TRUE(probe.waitForFinished(120000));
  EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << probe.readAllStandardError().toStdString();
  EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
  EXPECT_EQ(probe.readAllStandardOutput().trimmed(),
            QByteArray("unsupported: The database is too large to open on this computer: opening it would take "
                       "more than 939 MB of memory."));
}

// What the user is told of a file that claims more attachments than it holds
// (run without the address-space limit of the suites above).
TEST(DamagedFileWords, TooManyAttachments) {
  const QByteArray bytes = file40WithAttachments(200000, [](int) { return QByteArray(); });
  try {
    await(format().read(bytes, password(QStringLiteral("pw"))));
    FAIL() << "opened";
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_EQ(readErrorMessage(e).value_or(QString()).toStdString(),
              "The file is damaged or incomplete (its inner header lists more attachments than a file of its "
              "size can hold)");
  }
}

}  // namespace
}  // namespace kdbx
