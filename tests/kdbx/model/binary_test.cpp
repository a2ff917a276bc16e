// Attachments in their three forms, and finding them in the pool.

#include <gtest/gtest.h>

#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/kdbx_binary.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_xml.h"
#include "kdbx/utils/byte_utils.h"
#include "model_test_support.h"

namespace kdbx {

// Lets a test give a binary a chosen cached hash.
struct KdbxBinaryTestAccess {
  // Writes through a const reference, which works because the cached hash is a mutable member. No
  // bytes change, so a binary given a foreign hash has a cache that disagrees with its content.
  static void setHash(const KdbxBinary& b, std::size_t hash) { b._hash = hash; }
};

namespace {

using test::makeCtx;
using test::xmlText;

// The returned element is a handle into doc, so doc has to outlive it, and loading doc again
// invalidates it. A parse failure is recorded but does not stop the test.
pugi::xml_node parse(pugi::xml_document& doc, const std::string& xml) {
  EXPECT_TRUE(doc.load_string(xml.c_str()));
  return doc.document_element();
}

// Only the word "true", in any mix of case, switches a flag on; "1" counts as false, just like a
// missing attribute. Each text matches the flag its row expects, so a misread Compressed attribute
// gives wrong bytes or an error instead of "hello". The line breaks and spaces around the text
// must not reach the base64 decoder.
TEST(BinaryTest, FlagAttributesReadWithoutRegardToCase) {
  const QString plain = ByteUtils::encodeBase64(QByteArray("hello"));
  const QString zipped = ByteUtils::encodeBase64(KdbxBinary::gzip(QByteArray("hello")));
  struct Case {
    const char* attrs;
    bool compressed;
    bool isProtected;
  } cases[] = {
      {"", false, false},
      {"Protected=\"TRUE\"", false, true},
      {"Protected=\"tRuE\" Compressed=\"True\"", true, true},
      {"Protected=\"1\" Compressed=\"true\"", true, false},
      {"Compressed=\"1\"", false, false},
      {"Compressed=\"FALSE\"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attrs);
    pugi::xml_document doc;
    const QString text = c.compressed ? zipped : plain;
    auto el = parse(doc, std::string("<Value ") + c.attrs + ">\n  " + text.toStdString() + "\n</Value>");
    // The second argument is what isInline() reports later: true here, false where the pool's
    // elements are read.
    auto b = KdbxBinary::readBinaryXml(el, true);
    EXPECT_EQ(b->toByteArray(), QByteArray("hello"));
    EXPECT_EQ(b->isProtected(), c.isProtected);
    EXPECT_TRUE(b->isInline());
  }
}

// The flag that was missing on reading appears on writing, and the text becomes base64 of a gzip
// stream. The 3000 equal bytes compress well, which the size comparison below relies on.
TEST(BinaryTest, UncompressedAttachmentIsWrittenBackCompressed) {
  pugi::xml_document doc;
  const QByteArray content(3000, 'x');
  auto el = parse(doc, "<Binary ID=\"0\" Protected=\"False\">" +
                           ByteUtils::encodeBase64(content).toStdString() + "</Binary>");
  auto b = KdbxBinary::readBinaryXml(el, false);
  pugi::xml_document out;
  auto written = out.append_child("Binary");
  b->saveToXml(written);
  EXPECT_STREQ(written.attribute("Protected").value(), "False");
  EXPECT_STREQ(written.attribute("Compressed").value(), "True");
  const QByteArray stored = ByteUtils::decodeBase64(QString::fromUtf8(written.text().get()));
  // Stops the test before the two index accesses, which need at least two bytes; 0x1f 0x8b is the
  // mark that begins gzip data.
  ASSERT_GE(stored.size(), 2);
  EXPECT_EQ(static_cast<uint8_t>(stored[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(stored[1]), 0x8b);
  EXPECT_LT(stored.size(), content.size());
  EXPECT_EQ(KdbxBinary::readBinaryXml(written, false)->toByteArray(), content);
}

// The two failures come from different steps and have different types: text that is not base64
// fails in the decoder, while well-formed base64 that holds no gzip data fails on inflating and is
// reported as a corrupted file.
TEST(BinaryTest, BadContentFails) {
  pugi::xml_document doc;
  EXPECT_THROW(KdbxBinary::readBinaryXml(parse(doc, "<Value>no base64!</Value>"), true),
               FormatException);
  pugi::xml_document doc2;
  EXPECT_THROW(KdbxBinary::readBinaryXml(parse(doc2, "<Value Compressed=\"True\">aGVsbG8=</Value>"), true),
               KdbxCorruptedFileException);
}

// Taking an attachment out of its element, as Meta's pool is read: the same
// bytes and flags as reading it, and the element is left without its text.
TEST(BinaryTest, TakenAttachmentLeavesNoText) {
  // Random bytes give text without a pattern. The row that splits the text cuts it after 8
  // characters, a multiple of four, so the first piece is valid base64 by itself: code that took
  // only the first text node would return 6 bytes without any error.
  const QByteArray content = ByteUtils::randomBytes(5000);
  const std::string plain = ByteUtils::encodeBase64(content).toStdString();
  const std::string zipped = ByteUtils::encodeBase64(KdbxBinary::gzip(content)).toStdString();
  const struct {
    const char* name;
    std::string xml;
    QByteArray bytes;
    bool isProtected;
  } cases[] = {
      {"compressed, with white space", "<Binary Compressed=\"True\">\n  " + zipped + "\n</Binary>", content, false},
      {"plain", "<Binary Protected=\"False\">" + plain + "</Binary>", content, false},
      {"protected", "<Binary Protected=\"True\">" + plain + "</Binary>", content, true},
      {"empty", "<Binary Compressed=\"True\"></Binary>", QByteArray(), false},
      {"no-break spaces around", "<Binary>\xc2\xa0" + plain + "\xc2\xa0</Binary>", content, false},
      {"text in two pieces", "<Binary>" + plain.substr(0, 8) + "<!-- cut -->" + plain.substr(8) + "</Binary>", content,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    auto el = parse(doc, c.xml);
    auto b = KdbxBinary::takeBinaryXml(el, false);
    EXPECT_EQ(b->toByteArray(), c.bytes);
    EXPECT_EQ(b->isProtected(), c.isProtected);
    EXPECT_FALSE(b->isInline());
    // A comment node may stand between the pieces, so the text has to be gone from each text node
    // and not just from the first.
    EXPECT_EQ(xmlInnerText(el), QString());
  }
  pugi::xml_document doc;
  EXPECT_THROW(KdbxBinary::takeBinaryXml(parse(doc, "<Binary>no base64!</Binary>"), false), FormatException);
}

// The text an attachment is taken out of goes back to the inflation budget:
// an attachment whose text and bytes together pass the allowance opens when
// taken, not when read beside its text, nor when nothing may be given back.
TEST(BinaryTest, TakenAttachmentGivesItsTextBack) {
  // Random content does not shrink under gzip, so 300 KiB stay about 300 KiB and their base64
  // takes about 400 KiB. The content alone is already over the 250 KiB allowance, so it can only
  // open with credit for the text.
  const QByteArray content = ByteUtils::randomBytes(300 * 1024);
  const std::string xml =
      "<Binary Compressed=\"True\">" + ByteUtils::encodeBase64(KdbxBinary::gzip(content)).toStdString() + "</Binary>";
  constexpr qsizetype kAllowance = 250 * 1024;
  {
    // The budget is not passed to the call; it applies for as long as the object lives. The braces
    // end it before the loop below sets up its own.
    InflateBudget budget(kAllowance, qsizetype(1) << 20);
    pugi::xml_document doc;
    EXPECT_EQ(KdbxBinary::takeBinaryXml(parse(doc, xml), false)->toByteArray(), content);
  }
  // Both rounds must fail, for different reasons: reading leaves the text in place and earns no
  // credit although up to 1 MiB could be given back, and taking earns none because the limit for
  // giving back is 0.
  for (const bool take : {false, true}) {
    SCOPED_TRACE(take ? "taken, nothing to give back" : "read");
    InflateBudget budget(kAllowance, take ? 0 : qsizetype(1) << 20);
    pugi::xml_document doc;
    try {
      take ? KdbxBinary::takeBinaryXml(parse(doc, xml), false) : KdbxBinary::readBinaryXml(parse(doc, xml), false);
      // Records the failure without leaving the test, so the second round still runs.
      ADD_FAILURE() << "no error";
    } catch (const KdbxUnsupportedException& e) {
      EXPECT_EQ(e.hint, QStringLiteral("Database too large"));
    }
  }
}

// The first byte holds the flags and the rest is the content. Bit 0 means protected; the other bit
// set in 0x03 is not kept, so the field is written back with 0x01.
TEST(BinaryTest, InnerHeaderFlagsAndSharedBytes) {
  InnerHeaderField field{InnerHeaderFields::Binary, QByteArray("\x03payload", 8)};
  auto b = KdbxBinary::readBinaryInnerHeader(field);
  EXPECT_TRUE(b->isProtected());
  EXPECT_FALSE(b->isInline());
  EXPECT_EQ(b->toByteArray(), QByteArray("payload"));
  // Compares addresses, not content: the value starts one byte into the field's own buffer, just
  // past the flags, so a large attachment is not copied on reading.
  EXPECT_EQ(b->value().constData(), field.bytes->constData() + 1) << "the bytes are shared";
  const auto back = b->writeToInnerHeader();
  EXPECT_EQ(back.field, InnerHeaderFields::Binary);
  EXPECT_EQ(*back.bytes, QByteArray("\x01payload", 8));

  // The explicit length is needed because the leading zero byte would otherwise end the literal. A
  // field without bytes is an error, whereas a lone flags byte is a valid empty attachment.
  EXPECT_EQ(*KdbxBinary(QByteArray("z"), false, false).writeToInnerHeader().bytes, QByteArray("\x00z", 2));
  EXPECT_THROW(KdbxBinary::readBinaryInnerHeader({InnerHeaderFields::Binary, std::nullopt}), RangeError);
  EXPECT_EQ(KdbxBinary::readBinaryInnerHeader({InnerHeaderFields::Binary, QByteArray(1, '\0')})->toByteArray(),
            QByteArray());
}

TEST(BinaryTest, ValueEqualityComparesBytesNotJustHashesNorFlags) {
  KdbxBinary a(QByteArray("abcd"), true, false);
  KdbxBinary b(QByteArray("abcd"), false, true);
  KdbxBinary c(QByteArray("abce"), false, false);
  EXPECT_TRUE(a.valueEqual(b));
  // Forces a collision: "abcd" and "abce" now report the same hash, so only a comparison of the
  // bytes can tell them apart.
  KdbxBinaryTestAccess::setHash(c, a.valueHashCode());
  EXPECT_FALSE(a.valueEqual(c)) << "equal hashes, different bytes";
  EXPECT_TRUE(KdbxBinary(QByteArray(), false, false).valueEqual(KdbxBinary(QByteArray(""), true, false)));
}

// The pool holds "two" twice. Lookup by id goes by object, so the second copy gives its own
// position, 2, while lookup by value gives the first match and ignores that this one is protected
// and the wanted one is not.
TEST(BinaryTest, ContextFindsBinariesByIdentityAndByValue) {
  auto ctx = makeCtx(4);
  auto first = KdbxBinary::create(QByteArray("one"));
  auto second = KdbxBinary::create(QByteArray("two"), true);
  auto secondAgain = KdbxBinary::create(QByteArray("two"));
  ctx->initContext({first, second, secondAgain}, {});
  EXPECT_EQ(ctx->findBinaryId(*secondAgain), 2u);
  EXPECT_EQ(ctx->findBinaryByValue(*KdbxBinary::create(QByteArray("two"))), second);
  EXPECT_EQ(ctx->findBinaryByValue(*KdbxBinary::create(QByteArray("three"))), nullptr);
  try {
    // Has the same bytes as the first binary in the pool but is another object, so the lookup by
    // id has to fail.
    ctx->findBinaryId(*KdbxBinary::create(QByteArray("one"), false, true));
    FAIL();
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_EQ(e.message, QStringLiteral("Unable to find binary. (3,true)"));
  }
}

}  // namespace
}  // namespace kdbx
