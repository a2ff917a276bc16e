/*
 * Checks how the wire records turn JSON into typed values and back. The reading half is a table: a
 * row builds a JSON input, names the reader to run on it and states either the text form of the
 * result or the kind and message of the error. One parameterised test runs the rows, so a new case
 * needs a row and no new test body. The writing half compares exact bytes, because key order,
 * explicit nulls and unescaped UTF-8 are part of what is sent. The two sample records near the top
 * are shared by both halves and are varied by changing or removing one key.
 */
#include <functional>

#include <gtest/gtest.h>

#include "kdbx/kdbx_exceptions.h"
#include "qt_printers.h"
#include "zentrel_cloud_shared/api/wire_records.h"

namespace zentrel_cloud {
namespace {

Json parse(const char* text) { return Json::parse(text); }

// Holds one key the record does not know, "extra", and a time without a fraction. Reading drops
// the first and writing turns the second into "05.000Z", so a test that writes this record back
// has to adjust both beforehand.
const char* kMailbox =
    R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","address":"a@b.example","label":"Shop",)"
    R"("entryUuid":"e1","createdAt":"2024-01-02T03:04:05Z","isDisabled":false,"extra":1})";

// Has just the keys of the record and a time with microseconds, so it is written back equal to
// what was read, with no adjustment. Adding an unknown key here would break the round trip test.
const char* kMail =
    R"({"id":"m1","subject":"Hi","sender":"s@x.example","mailboxEntryUuid":"b1",)"
    R"("createdAt":"2024-01-02T03:04:05.123456Z","size":1024,"isRead":true})";

// Parses the base anew on each call, so one row's change cannot reach another. The key is replaced
// when present and added otherwise. A nullptr value gives a JSON null, which is a different input
// from a missing key; without() covers that one.
Json with(const char* base, const char* key, Json value) {
  Json j = parse(base);
  j[key] = std::move(value);
  return j;
}

Json without(const char* base, const char* key) {
  Json j = parse(base);
  j.erase(key);
  return j;
}

// The three error values stand for TypeError, FormatException and ArgumentError. In the rows, a
// value of the wrong JSON type is a type error and a bad date a format error, while an unsupported
// or absent enum value is an argument error.
enum class Outcome { reads, typeError, formatError, argumentError };

// The input is a function so that the JSON is built inside the running test. The table itself is
// made earlier, when the tests are registered, and a mistake in one input then fails that row
// alone.
struct ReaderCase {
  const char* name;
  std::function<Json()> input;
  std::function<QString(const Json&)> read;  // returns the text form of what was read
  Outcome outcome;
  QString expected;  // text form on success, error message otherwise (empty: not checked)
};

// These readers bring the record types to one signature, so that a plain function pointer fits
// into a row. Comparing the text form checks the fields of a record at once, together with their
// order and the hiding of the token.
QString readMailbox(const Json& j) { return Mailbox::fromJson(j).toString(); }
QString readMail(const Json& j) { return EmailMessage::fromJson(j).toString(); }
QString mailboxCreatedAt(const Json& j) { return Mailbox::fromJson(j).createdAt.toIsoString(); }
QString readEmailStatus(const Json& j) { return EmailStatusGetResponseBody200::fromJson(j).toString(); }
QString readRegister(const Json& j) { return RegisterResponse::fromJson(j).toString(); }
QString readMailboxes(const Json& j) { return MailboxGetResponseBody200::fromJson(j).toString(); }
QString readMailList(const Json& j) { return MailboxListGetResponseBody200::fromJson(j).toString(); }
QString readStatus(const Json& j) { return StatusGetResponseBody200::fromJson(j).toString(); }
QString readCreated(const Json& j) { return MailboxCreatePostResponseBody200::fromJson(j).toString(); }

// The common tail of four expected messages. The order of the values counts, since the whole
// message is compared.
const char* kSupported = "created, confirmed";

// Some results are easy to misjudge. A size of 1024.0 is refused although it is whole, because a
// JSON number with a fraction part is not taken as an integer. The size 1 << 63 is
// 9223372036854775808, one more than a signed 64-bit integer holds. A status of 3 is an argument
// error and not a type error, as the enum compares the value with its list. A missing key and a
// null one give the same "got null".
std::vector<ReaderCase> readerCases() {
  // For times, 03:04:05+02:00 becomes 01:04:05 UTC, two hours earlier. A time without a zone keeps
  // its clock reading and is written without the Z, so the expected text does not depend on the
  // zone of the machine.
  return {
      {"MailboxReadsAndIgnoresOtherKeys", [] { return parse(kMailbox); }, readMailbox, Outcome::reads,
       "{id: 6F9619FF-8B86-D011-B42D-00C04FC964FF, address: a@b.example, label: Shop, entryUuid: e1, "
       "createdAt: 2024-01-02T03:04:05.000Z, isDisabled: false}"},
      {"MailboxWithoutLabelFails", [] { return without(kMailbox, "label"); }, readMailbox, Outcome::typeError,
       "Mailbox.label: expected text, got null"},
      {"MailboxWithNullLabelFails", [] { return with(kMailbox, "label", nullptr); }, readMailbox,
       Outcome::typeError, "Mailbox.label: expected text, got null"},
      {"MailboxWithEmptyLabelReads", [] { return with(kMailbox, "label", ""); },
       [](const Json& j) { return QStringLiteral("[%1]").arg(Mailbox::fromJson(j).label); }, Outcome::reads, "[]"},
      {"MailboxDisabledAsTextFails", [] { return with(kMailbox, "isDisabled", "true"); }, readMailbox,
       Outcome::typeError, "Mailbox.isDisabled: expected boolean, got text"},
      {"MailboxIdAsNumberFails", [] { return with(kMailbox, "id", 7); }, readMailbox, Outcome::typeError,
       "Mailbox.id: expected text, got integer"},
      {"MailReads", [] { return parse(kMail); }, readMail, Outcome::reads,
       "{id: m1, subject: Hi, sender: s@x.example, mailboxEntryUuid: b1, createdAt: 2024-01-02T03:04:05.123456Z, "
       "size: 1024, isRead: true}"},
      {"MailSizeWithFractionFails", [] { return with(kMail, "size", 1024.0); }, readMail, Outcome::typeError,
       "EmailMessage.size: expected integer, got number"},
      {"MailSizeAsTextFails", [] { return with(kMail, "size", "1024"); }, readMail, Outcome::typeError, ""},
      {"MailSizeBeyondSigned64BitsFails", [] { return with(kMail, "size", Json(std::uint64_t(1) << 63)); },
       readMail, Outcome::typeError, ""},
      {"TimeWithZAndNoFraction", [] { return parse(kMailbox); }, mailboxCreatedAt, Outcome::reads,
       "2024-01-02T03:04:05.000Z"},
      {"TimeWithMicroseconds", [] { return with(kMailbox, "createdAt", "2024-01-02T03:04:05.123456Z"); },
       mailboxCreatedAt, Outcome::reads, "2024-01-02T03:04:05.123456Z"},
      {"TimeWithOffsetIsUtc", [] { return with(kMailbox, "createdAt", "2024-01-02 03:04:05+02:00"); },
       mailboxCreatedAt, Outcome::reads, "2024-01-02T01:04:05.000Z"},
      {"TimeWithoutZoneStaysLocal", [] { return with(kMailbox, "createdAt", "2024-01-02T03:04:05"); },
       mailboxCreatedAt, Outcome::reads, "2024-01-02T03:04:05.000"},
      {"TimeOutOfRangeIsFormatError", [] { return with(kMailbox, "createdAt", "2024-13-01"); }, readMailbox,
       Outcome::formatError, "Mailbox.createdAt: Invalid date format: 2024-13-01"},
      {"EmptyEmailStatusHasNoStatus", [] { return parse("{}"); }, readEmailStatus, Outcome::reads,
       "{status: null}"},
      {"EmailStatusConfirmed", [] { return parse(R"({"status":"confirmed"})"); }, readEmailStatus,
       Outcome::reads, "{status: confirmed}"},
      {"EmailStatusInOtherCaseFails", [] { return parse(R"({"status":"Confirmed"})"); }, readEmailStatus,
       Outcome::argumentError, QStringLiteral("`Confirmed` is not one of the supported values: ") + kSupported},
      {"EmailStatusOfAnotherTypeFails", [] { return parse(R"({"status":3})"); }, readEmailStatus,
       Outcome::argumentError, QStringLiteral("`3` is not one of the supported values: ") + kSupported},
      {"RegisterReadsAndHidesTheToken",
       [] { return parse(R"({"userUuid":"u1","authToken":"secret-token","status":"created"})"); }, readRegister,
       Outcome::reads, "{userUuid: u1, authToken: ***, status: created}"},
      {"RegisterWithoutStatusFails", [] { return parse(R"({"userUuid":"u1","authToken":"t"})"); }, readRegister,
       Outcome::argumentError, QStringLiteral("A value must be provided. Supported values: ") + kSupported},
      {"RegisterWithNullStatusFails", [] { return parse(R"({"userUuid":"u1","authToken":"t","status":null})"); },
       readRegister, Outcome::argumentError, QStringLiteral("A value must be provided. Supported values: ") + kSupported},
      {"RegisterWithoutTokenFails", [] { return parse(R"({"userUuid":"u1","status":"created"})"); }, readRegister,
       Outcome::typeError, "RegisterResponse.authToken: expected text, got null"},
      {"MailboxListNullDataHasNoList", [] { return parse(R"({"data":null})"); }, readMailboxes, Outcome::reads,
       "{data: null}"},
      {"MailboxListWithOneMailbox", [] { return Json{{"data", Json::array({parse(kMailbox)})}}; },
       [](const Json& j) { return QString::number(MailboxGetResponseBody200::fromJson(j).data->size()); },
       Outcome::reads, "1"},
      {"MailboxListWithBadMailboxFailsAsAWhole",
       [] { return Json{{"data", Json::array({parse(kMailbox), without(kMailbox, "id")})}}; }, readMailboxes,
       Outcome::typeError, "Mailbox.id: expected text, got null"},
      {"EmptyMailPage", [] { return parse(R"({"page":{},"data":[]})"); }, readMailList, Outcome::reads,
       "{page: {nextPageToken: null, sinceToken: null}, data: []}"},
      {"MailPageWithToken", [] { return Json{{"page", {{"nextPageToken", "n 1"}}}, {"data", Json::array({parse(kMail)})}}; },
       [](const Json& j) {
         // Reads the token through the optional, which this row's input fills. The token "n 1" and
         // one mail in the list give "n 1 1".
         const auto body = MailboxListGetResponseBody200::fromJson(j);
         return QStringLiteral("%1 %2").arg(*body.page.nextPageToken).arg(body.data.size());
       },
       Outcome::reads, "n 1 1"},
      {"MailPageItemThatIsNoObjectFails", [] { return parse(R"({"page":{},"data":[5]})"); }, readMailList,
       Outcome::typeError, "MailboxListGetResponseBody200.data[0]: expected object, got integer"},
      {"MailPageWithoutPageFails", [] { return parse(R"({"data":[]})"); }, readMailList, Outcome::typeError,
       "MailboxListGetResponseBody200.page: expected object, got null"},
      {"MailPageWithoutDataFails", [] { return parse(R"({"page":{}})"); }, readMailList, Outcome::typeError,
       "MailboxListGetResponseBody200.data: expected array, got null"},
      {"PageTokenOfWrongTypeFails", [] { return parse(R"({"page":{"nextPageToken":1},"data":[]})"); },
       readMailList, Outcome::typeError, "Page.nextPageToken: expected text, got integer"},
      {"UnreadCount", [] { return parse(R"({"mail":{"messagesUnread":3}})"); }, readStatus, Outcome::reads,
       "{mail: {messagesUnread: 3}}"},
      {"UnreadCountMissingFails", [] { return parse(R"({"mail":{}})"); }, readStatus, Outcome::typeError,
       "StatusGetResponseBody200Mail.messagesUnread: expected integer, got null"},
      {"CreatedWithoutAddress", [] { return parse("{}"); }, readCreated, Outcome::reads, "{address: null}"},
      {"RecordThatIsAnArrayFails", [] { return parse("[]"); }, readCreated, Outcome::typeError,
       "MailboxCreatePostResponseBody200: expected object, got array"},
  };
}

class WireRecordReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(WireRecordReaderTest, ReadsOrFailsAsAWhole) {
  const ReaderCase& c = GetParam();
  // Built before the switch, outside the try blocks, so an exception from a broken input is not
  // taken for the reader's own error.
  const Json input = c.input();
  // Takes the common base class, so one check serves the three kinds of error. Two of the size
  // rows leave the message empty and are checked for their kind alone.
  const auto checkMessage = [&](const kdbx::KdbxError& e) {
    if (!c.expected.isEmpty()) {
      EXPECT_EQ(e.message(), c.expected);
    }
  };
  switch (c.outcome) {
    // The text is compared even when it is empty. If the reader throws here, the exception leaves
    // the test body and GoogleTest reports it as a failure.
    case Outcome::reads: EXPECT_EQ(c.read(input), c.expected); break;
    case Outcome::typeError:
      // Just the expected class is caught. An error of another kind passes through and fails the
      // test, which is how a row pins the kind. ADD_FAILURE does not throw, so the catch cannot
      // swallow it.
      try {
        c.read(input);
        ADD_FAILURE() << "read succeeded";
      } catch (const kdbx::TypeError& e) { checkMessage(e); }
      break;
    case Outcome::formatError:
      try {
        c.read(input);
        ADD_FAILURE() << "read succeeded";
      } catch (const kdbx::FormatException& e) { checkMessage(e); }
      break;
    case Outcome::argumentError:
      try {
        c.read(input);
        ADD_FAILURE() << "read succeeded";
      } catch (const kdbx::ArgumentError& e) { checkMessage(e); }
      break;
  }
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, WireRecordReaderTest, ::testing::ValuesIn(readerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A member that was not set is written as null and its key stays in place, so the receiver sees
// the full set of keys. An empty QString is a value of its own: the unlinked mailbox sends
// "entryUuid":"" and not null.
TEST(WireRecordWriterTest, WritesEveryKeyInOrderWithNulls) {
  MailboxUpdateSchema deleteOnly;
  deleteOnly.isDeleted = true;
  EXPECT_EQ(jsonToBytes(deleteOnly.toJson()),
            R"({"label":null,"entryUuid":null,"isDeleted":true,"isDisabled":null,"isHidden":null})");
  MailboxUpdateSchema disable;
  disable.isDisabled = true;
  EXPECT_EQ(jsonToBytes(disable.toJson()),
            R"({"label":null,"entryUuid":null,"isDeleted":null,"isDisabled":true,"isHidden":null})");
  EXPECT_EQ(jsonToBytes(MailboxMessageForwardSchema{}.toJson()), R"({"email":null})");
  const MailboxCreatePostSchema unlinked{QStringLiteral("Shop"), QString()};
  EXPECT_EQ(jsonToBytes(unlinked.toJson()), R"({"label":"Shop","entryUuid":""})");
  const MailboxCreatePostSchema linked{QStringLiteral("Shop"), QStringLiteral("e1")};
  EXPECT_EQ(linked.toString(), QStringLiteral("{label: Shop, entryUuid: e1}"));
}

TEST(WireRecordWriterTest, WritesTextBeyondAsciiAsUtf8Unescaped) {
  const QByteArray bytes = jsonToBytes(RegisterRequest{QString::fromUtf8("Grüße \"x\"")}.toJson());
  EXPECT_EQ(bytes, QByteArray("{\"email\":\"Gr\xc3\xbc\xc3\x9f" "e \\\"x\\\"\"}"));
}

TEST(WireRecordWriterTest, ReadRecordsWriteBackWhatTheyRead) {
  const Json mail = parse(kMail);
  EXPECT_EQ(EmailMessage::fromJson(mail).toJson(), mail);
  Json mailbox = parse(kMailbox);
  // The unknown key is lost on reading and the time gains its ".000", so both are put into the
  // written form first. The byte comparison at the end also covers the order of the keys.
  mailbox.erase("extra");
  mailbox["createdAt"] = "2024-01-02T03:04:05.000Z";
  EXPECT_EQ(Mailbox::fromJson(mailbox).toJson(), mailbox);
  EXPECT_EQ(jsonToBytes(Mailbox::fromJson(mailbox).toJson()), jsonToBytes(mailbox));
}

// An id is kept letter for letter. Two spellings of one UUID that differ in case are therefore
// unequal, and code that looks up a mailbox by id must use the text as it was received.
TEST(WireRecordWriterTest, UuidsKeepTheirTextAndCompareAsText) {
  const Mailbox upper = Mailbox::fromJson(parse(kMailbox));
  const Mailbox lower = Mailbox::fromJson(with(kMailbox, "id", "6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  EXPECT_EQ(upper.id, QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
  EXPECT_NE(upper.id, lower.id);
  // Any text is taken as it is.
  EXPECT_EQ(Mailbox::fromJson(with(kMailbox, "id", "not-a-uuid")).id, QStringLiteral("not-a-uuid"));
}

}  // namespace
}  // namespace zentrel_cloud
