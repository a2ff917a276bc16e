// The value nodes' text forms in both directions, the none rule and the XML
// helpers.

#include <gtest/gtest.h>

#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_times.h"
#include "kdbx/kdbx_xml.h"
#include "model_test_support.h"

namespace kdbx {
namespace {

using test::makeCtx;
using test::utc;
using test::xmlText;

// A node with a context, so timestamps can be written.
class ValueHost final : public KdbxNode, public KdbxNodeContext {
 public:
  // Loads the XML into the context's own document and wraps its root element. The element is
  // fetched before the context is moved into the constructor. The constructor is private, so
  // std::make_shared cannot reach it and plain new is used.
  static std::shared_ptr<ValueHost> read(std::shared_ptr<KdbxReadWriteContext> ctx,
                                         const char* xml) {
    test::loadXml(*ctx, QString::fromUtf8(xml));
    auto el = ctx->document()->document().document_element();
    return std::shared_ptr<ValueHost>(new ValueHost(std::move(ctx), el));
  }
  std::shared_ptr<KdbxReadWriteContext> ctx() const override { return _ctx; }
  // Reads the stored text directly from the XML, past the codecs, so a test sees what was written
  // and not what a codec makes of it.
  QString childText(const char* name) { return xmlInnerText(node().child(name)); }

 private:
  // Base classes are initialised before members, so ctx->document() is used before ctx is moved
  // into _ctx, whatever the order in the list.
  ValueHost(std::shared_ptr<KdbxReadWriteContext> ctx, pugi::xml_node el)
      : KdbxNode(ctx->document(), el), _ctx(std::move(ctx)) {}
  std::shared_ptr<KdbxReadWriteContext> _ctx;
};

// One text read under the given major version, the value it must give, and the text the same value
// must become when written under that version.
struct DateCase {
  const char* text;
  int major;
  KdbxDateTime expected;
  const char* writtenBack;
};

// Reading accepts both forms under either version; only writing depends on the version, with ISO
// text for 3 and base64 for 4. Fractions of a second survive reading but are cut off, not rounded,
// on writing: 10:20:30.999999 goes back as 10:20:30. A time with an offset is converted to UTC, so
// 12:20:30+02:00 becomes 10:20:30Z.
TEST(DateCodecTest, ReadsAndWritesBothVersionsForms) {
  const auto t2019 = utc(2019, 5, 1, 10, 20, 30);
  const DateCase cases[] = {
      {"2019-05-01T10:20:30Z", 3, t2019, "2019-05-01T10:20:30Z"},
      {"2019-05-01T10:20:30Z", 4, t2019, "7mlb1A4AAAA="},
      {"7mlb1A4AAAA=", 4, t2019, "7mlb1A4AAAA="},
      {"7mlb1A4AAAA=", 3, t2019, "2019-05-01T10:20:30Z"},
      {"AAAAAAAAAAA=", 4, utc(1, 1, 1), "AAAAAAAAAAA="},
      {"AAAAAAAAAAA=", 3, utc(1, 1, 1), "0001-01-01T00:00:00Z"},
      {"APeRdw4AAAA=", 4, KdbxDateTime{}, "APeRdw4AAAA="},
      {"0999-12-31T23:59:59Z", 3, utc(999, 12, 31, 23, 59, 59), "0999-12-31T23:59:59Z"},
      {"12345-01-02T03:04:05Z", 3, utc(12345, 1, 2, 3, 4, 5), "12345-01-02T03:04:05Z"},
      {"2019-05-01T12:20:30+02:00", 3, t2019, "2019-05-01T10:20:30Z"},
      {"2019-05-01T10:20:30.999999Z", 3, t2019 + std::chrono::microseconds(999999),
       "2019-05-01T10:20:30Z"},
      {"2019-05-01T10:20:30.999999Z", 4, t2019 + std::chrono::microseconds(999999),
       "7mlb1A4AAAA="},
      // Extra bytes after the first eight are ignored.
      {"7mlb1A4AAAD///8=", 4, t2019, "7mlb1A4AAAA="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " v" + std::to_string(c.major));
    auto host = ValueHost::read(makeCtx(c.major),
                                (std::string("<H><T>") + c.text + "</T></H>").c_str());
    DateTimeUtcNode node(*host, "T");
    ASSERT_EQ(node.get(), c.expected);
    // Forced because the value equals the one just read. Setting an equal value otherwise counts
    // as no change, and the old text could stay and pass for a written one.
    ASSERT_TRUE(node.set(c.expected, /*force=*/true));
    EXPECT_EQ(host->childText("T"), QString::fromUtf8(c.writtenBack));
  }
}

// A default KdbxDateTime is the start of 1970, while the 4.x form counts from year 1, so the two
// give different texts and year 1 itself is zero. The padding in fourDigits applies to the digits
// and not to the sign, so -7 becomes -0007, and longer years are not cut.
TEST(DateCodecTest, EpochIn4xFormIsTheSecondsFromYearOne) {
  EXPECT_EQ(DateTimeUtils::toKdbx4Base64(KdbxDateTime{}), QStringLiteral("APeRdw4AAAA="));
  EXPECT_EQ(DateTimeUtils::toKdbx4Base64(utc(1, 1, 1)), QStringLiteral("AAAAAAAAAAA="));
  EXPECT_EQ(DateTimeUtils::fourDigits(999), QStringLiteral("0999"));
  EXPECT_EQ(DateTimeUtils::fourDigits(7), QStringLiteral("0007"));
  EXPECT_EQ(DateTimeUtils::fourDigits(-7), QStringLiteral("-0007"));
  EXPECT_EQ(DateTimeUtils::fourDigits(12345), QStringLiteral("12345"));
}

// An empty element is tolerated: it reads as none and leaves a warning. Text that cannot be a time
// throws and is logged with its error. The three bad texts fail at different points: S decodes to
// 3 bytes where eight are needed, D names a 30th of February, and O is not base64.
TEST(DateCodecTest, EmptyTimeWarnsAndIsNoneBadTimeLogsSevereAndFails) {
  test::ScopedLogCapture log(QStringLiteral("kdbx_xml"));
  auto host = ValueHost::read(makeCtx(4), "<H><T/><B>not a time</B><S>AAAA</S><D>2019-02-30T00:00:00Z</D>"
                                          "<O>@@@@</O></H>");
  EXPECT_EQ(DateTimeUtcNode(*host, "T").get(), std::nullopt);
  EXPECT_EQ(log.messages().back(), QStringLiteral("time contains empty string. T"));
  for (const char* name : {"S", "D", "O"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(DateTimeUtcNode(*host, name).get(), FormatException);
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records().back().level, zentrel::LogLevel::SEVERE);
    EXPECT_TRUE(log.records().back().error.has_value());
  }
  // Holds because O is the last name in the loop; the message gives the element's name and then
  // its text.
  EXPECT_EQ(log.messages().back(), QStringLiteral("Error while parsing time for {O}: {@@@@}"));
  // A time beyond what can be held is an error, not a wrapped value.
  EXPECT_THROW(DateTimeUtils::fromSecondsSinceYear1(std::numeric_limits<int64_t>::max()),
               FormatException);
}

// The form to write depends on the file version, which the node gets from its context. A plain
// node has none, so set() throws instead of picking a form.
TEST(DateCodecTest, WritingATimeNeedsAContext) {
  auto doc = KdbxDocument::create();
  auto plain = KdbxNode::create(doc, "Plain");
  EXPECT_THROW(DateTimeUtcNode(*plain, "T").set(KdbxDateTime{}), StateError);
}

// A missing time takes part as the start of 1970: 2019 is after it, and it is after 1960. The
// comparison is strict, so a missing time is not after another missing one.
TEST(DateCodecTest, IsAfterCountsAbsentAsEpoch) {
  auto host = ValueHost::read(makeCtx(4), "<H><A>2019-05-01T10:20:30Z</A><Old>1960-01-01T00:00:00Z</Old></H>");
  DateTimeUtcNode a(*host, "A"), missing(*host, "Missing"), old(*host, "Old");
  EXPECT_TRUE(a.isAfter(missing));
  EXPECT_FALSE(missing.isAfter(missing));
  EXPECT_TRUE(missing.isAfter(old));
}

// Three outcomes on reading: true or false in any case, none for "null" and for an empty element,
// and an exception for other text. The exception names both the text and the element, which is why
// it is caught here and its message compared.
TEST(BooleanCodecTest, ReadsAnyCaseWritesCapitalisedAndRejectsOtherText) {
  auto host = ValueHost::read(makeCtx(4),
                              "<H><A>TRUE</A><B>True</B><C>true</C><D>FALSE</D><N>null</N>"
                              "<E/><Y>yes</Y></H>");
  for (const char* name : {"A", "B", "C"}) EXPECT_EQ(BooleanNode(*host, name).get(), true);
  EXPECT_EQ(BooleanNode(*host, "D").get(), false);
  EXPECT_EQ(BooleanNode(*host, "N").get(), std::nullopt);
  EXPECT_EQ(BooleanNode(*host, "E").get(), std::nullopt);
  try {
    BooleanNode(*host, "Y").get();
    FAIL() << "yes was accepted";
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_EQ(e.message, QStringLiteral("Invalid boolean value yes for Y"));
  }
  BooleanNode(*host, "A").set(false);
  // There is no such element yet, so set() has to create it.
  BooleanNode(*host, "New").set(true);
  EXPECT_EQ(host->childText("A"), QStringLiteral("False"));
  EXPECT_EQ(host->childText("New"), QStringLiteral("True"));
  // A bad stored value can be overwritten.
  EXPECT_TRUE(BooleanNode(*host, "Y").set(true));
  EXPECT_EQ(host->childText("Y"), QStringLiteral("True"));
}

// Valid indexes run from 0 to 68. The neighbours 69 and -1 throw, as does text that is no number,
// so a caller never gets an icon outside the enumeration. An empty element is none, not an error.
TEST(IconCodecTest, IndexRange) {
  auto host = ValueHost::read(makeCtx(4),
                              "<H><A>0</A><B>68</B><C>69</C><D>-1</D><E>abc</E><F/></H>");
  EXPECT_EQ(IconNode(*host, "A").get(), KdbxIcon::Key);
  EXPECT_EQ(IconNode(*host, "B").get(), KdbxIcon::BlackBerry);
  for (const char* name : {"C", "D", "E"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(IconNode(*host, name).get(), KdbxCorruptedFileException);
  }
  EXPECT_EQ(IconNode(*host, "F").get(), std::nullopt);
  IconNode(*host, "A").set(KdbxIcon::TrashBin);
  EXPECT_EQ(host->childText("A"), QStringLiteral("43"));
  EXPECT_EQ(KdbxIcons::toString(KdbxIcon::Folder), QStringLiteral("KdbxIcon.Folder"));
}

// What an empty or bad element means differs by type. Empty is the empty colour for a colour and
// an empty string for a string, but none for a UUID. Bad base64 throws, whereas a bad integer
// quietly reads as none.
TEST(ValueCodecTest, ColorBase64IntUuidString) {
  auto host = ValueHost::read(
      makeCtx(4),
      "<H><Fg/><Bg>#FF0000</Bg><Bin>AAEC/w==</Bin><BadBin>A*==</BadBin><I>-42</I><J>+7</J>"
      "<K>4x</K><U>AAAAAAAAAAAAAAAAAAAAAA==</U><EU/><S/></H>");
  EXPECT_EQ(ColorNode(*host, "Fg").get(), KdbxColor::empty());
  EXPECT_EQ(ColorNode(*host, "Bg").get()->text(), QStringLiteral("#FF0000"));
  // The element already reads as the empty colour, so the write is forced; it must leave an
  // element without text.
  ColorNode(*host, "Fg").set(KdbxColor::empty(), true);
  EXPECT_EQ(xmlText(host->node().child("Fg")), QStringLiteral("<Fg/>"));
  // The same colour again is no change, so set() returns false. A new colour keeps the case it was
  // parsed with.
  EXPECT_FALSE(ColorNode(*host, "Bg").set(KdbxColor::parse(QStringLiteral("#FF0000"))));
  ColorNode(*host, "Bg").set(KdbxColor::parse(QStringLiteral("#00ff00")));
  EXPECT_EQ(host->childText("Bg"), QStringLiteral("#00ff00"));

  EXPECT_EQ(Base64Node(*host, "Bin").get(), QByteArray::fromHex("000102ff"));
  Base64Node(*host, "Out").set(QByteArray::fromHex("000102ff"));
  EXPECT_EQ(host->childText("Out"), QStringLiteral("AAEC/w=="));
  EXPECT_THROW(Base64Node(*host, "BadBin").get(), FormatException);

  EXPECT_EQ(IntNode(*host, "I").get(), -42);
  EXPECT_EQ(IntNode(*host, "J").get(), 7);
  // Digits followed by other characters are refused as a whole and not read as 4.
  EXPECT_EQ(IntNode(*host, "K").get(), std::nullopt);
  // One past the largest int64_t gives none and does not wrap around; the smallest value, whose
  // magnitude is the same, still fits.
  EXPECT_EQ(IntNode::parseInt(QStringLiteral("9223372036854775808")), std::nullopt);
  EXPECT_EQ(IntNode::parseInt(QStringLiteral("-9223372036854775808")),
            std::numeric_limits<int64_t>::min());

  // A nil UUID is a value that is present, unlike the empty element below it, which is none.
  EXPECT_TRUE(UuidNode(*host, "U").get()->isNil());
  EXPECT_EQ(UuidNode(*host, "EU").get(), std::nullopt);
  EXPECT_EQ(StringNode(*host, "S").get(), QString());
  EXPECT_EQ(StringNode(*host, "Missing").toString(), QStringLiteral("StringNode{null}"));
}

TEST(NoneRuleTest, SettingNoneRemovesOrWritesNullAndLeavesNoEmptyElement) {
  auto ctx = makeCtx(4);
  auto host = ValueHost::read(
      ctx,
      "<H><IconID>3</IconID><Flag>True</Flag><EnableAutoType>True</EnableAutoType>"
      "<Times><ExpiryTime>2019-05-01T10:20:30Z</ExpiryTime><Expires>True</Expires>"
      "<LastModificationTime>2019-05-01T10:20:30Z</LastModificationTime>"
      "<LastAccessTime>2019-05-01T10:20:30Z</LastAccessTime></Times></H>");
  // Reads the times from the same document that the host wraps, so the changes below show up when
  // the host is written.
  auto times = KdbxTimes::read(host->node().child("Times"), ctx);

  EXPECT_TRUE(IconNode(*host, "IconID").set(std::nullopt));
  EXPECT_TRUE(BooleanNode(*host, "Flag").set(std::nullopt));
  // The tri-state form has to keep its element, with the text "null"; an ordinary boolean loses
  // its element when set to none.
  EXPECT_TRUE(BooleanNode::triState(*host, "EnableAutoType").set(std::nullopt));
  EXPECT_TRUE(times->expires().set(std::nullopt));
  EXPECT_TRUE(times->expiryTime().set(std::nullopt));

  // Readable again, and settable.
  EXPECT_EQ(IconNode(*host, "IconID").get(), std::nullopt);
  EXPECT_EQ(BooleanNode(*host, "Flag").get(), std::nullopt);
  EXPECT_EQ(BooleanNode::triState(*host, "EnableAutoType").get(), std::nullopt);
  EXPECT_EQ(times->expires().get(), std::nullopt);
  EXPECT_EQ(times->expiryTime().get(), std::nullopt);
  // The element is already gone, so a second none changes nothing and set() reports that.
  EXPECT_FALSE(BooleanNode(*host, "Flag").set(std::nullopt)) << "none equals none";

  pugi::xml_document out;
  auto written = host->toXml(out);
  // The two remaining times keep their ISO text although the context is version 4: clearing the
  // others neither stamps the modification time nor rewrites values that were not set.
  EXPECT_EQ(xmlText(written),
            QStringLiteral("<H><EnableAutoType>null</EnableAutoType><Times>"
                           "<LastModificationTime>2019-05-01T10:20:30Z</LastModificationTime>"
                           "<LastAccessTime>2019-05-01T10:20:30Z</LastAccessTime></Times></H>"));

  // A removed element is created again, and the "null" text is replaced, so none is not a final
  // state. Icons are stored as their index, 48 for Folder.
  EXPECT_TRUE(IconNode(*host, "IconID").set(KdbxIcon::Folder));
  EXPECT_TRUE(BooleanNode::triState(*host, "EnableAutoType").set(false));
  EXPECT_EQ(host->childText("IconID"), QStringLiteral("48"));
  EXPECT_EQ(host->childText("EnableAutoType"), QStringLiteral("False"));
}

TEST(XmlHelpersTest, BreadcrumbsSinglesAttributesAndBlanks) {
  auto ctx = makeCtx(4);
  auto root = test::loadXml(
      *ctx,
      QStringLiteral("<KeePassFile><Root><Group><UUID>u</UUID><Name>a</Name><Name>b</Name>"
                     "<Value Protected=\"TRUE\" Other=\"1\"/></Group></Root></KeePassFile>"));
  auto group = root.child("Root").child("Group");
  // The path runs from the element outwards to the root.
  EXPECT_EQ(XmlElementExt::breadcrumbsNames(group.child("UUID")),
            QStringLiteral("UUID / Group / Root / KeePassFile"));
  // New elements wait in a holder inside the document until they are placed. The path of a loose
  // element stops at the element itself and does not show the holder.
  auto detached = ctx->document()->createElement("Loose");
  EXPECT_EQ(XmlElementExt::breadcrumbsNames(detached.append_child("Inner")),
            QStringLiteral("Inner / Loose"));

  EXPECT_EQ(XmlElementExt::singleTextNode(group, "UUID"), QStringLiteral("u"));
  // The two helpers treat a missing child differently: singleElement returns an empty handle,
  // singleTextNode throws. More than one match, as with the two Name elements, is an error.
  EXPECT_FALSE(XmlElementExt::singleElement(group, "Missing"));
  EXPECT_THROW(XmlElementExt::singleElement(group, "Name"), StateError);
  EXPECT_THROW(XmlElementExt::singleTextNode(group, "Missing"), StateError);

  auto value = group.child("Value");
  EXPECT_TRUE(XmlElementKdbx::getAttributeBool(value, "Protected"));
  EXPECT_FALSE(XmlElementKdbx::getAttributeBool(value, "Other"));
  EXPECT_FALSE(XmlElementKdbx::getAttributeBool(value, "Missing"));

  auto replacement = ctx->document()->createElement("Name");
  XmlUtils::setText(replacement, QStringLiteral("c"));
  // Both old Name elements go and the new one is moved, not copied, to the end of the group. The
  // checks below show the three effects: a single Name is left, it is the last child, and the
  // holder no longer has it.
  XmlElementExt::replaceSingle(group, replacement);
  EXPECT_EQ(XmlElementExt::singleTextNode(group, "Name"), QStringLiteral("c"));
  EXPECT_EQ(QString::fromUtf8(group.last_child().name()), QStringLiteral("Name"));
  EXPECT_FALSE(ctx->document()->holder().child("Name"));

  // Only an empty string counts as blank here; a single space is kept as it is.
  EXPECT_EQ(StringExt::takeUnlessBlank(QStringLiteral(" ")), QStringLiteral(" "));
  EXPECT_EQ(StringExt::takeUnlessBlank(QString()), std::nullopt);
}

}  // namespace
}  // namespace kdbx
