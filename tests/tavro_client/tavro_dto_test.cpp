// The message records: their JSON forms, what reading rejects, equality and
// text forms.

#include <gtest/gtest.h>

#include <QSet>

#include "kdbx/kdbx_exceptions.h"
#include "qt_printers.h"
#include "tavro_client/dto/tavro_dto.h"
#include "tavro_client/dto/tavro_store.h"

namespace tavro {
namespace {

using kdbx::IsoDateTime;

// A message with only its text fields set: both dates and the expression stay empty and the action
// list has no entries. Tests start from it and change just the fields they are about.
TavroMessage plainMessage() {
  TavroMessage m;
  m.uuid = QStringLiteral("u1");
  m.body = QStringLiteral("Hello");
  m.key = QStringLiteral("hello");
  return m;
}

Json parse(const char* text) { return Json::parse(text); }

TEST(TavroDto, MessageWithoutDatesOrConditionWritesNullsInOrderAndReadsBackEqual) {
  const TavroMessage m = plainMessage();
  // The whole text is compared, so the key order counts as well as the values, and an empty
  // optional must appear as null instead of being left out.
  EXPECT_EQ(m.toJson().dump(),
            R"({"uuid":"u1","body":"Hello","key":"hello","dateStart":null,"dateEnd":null,"expression":null,"actions":[]})");
  EXPECT_EQ(TavroMessage::fromJson(Json::parse(m.toJson().dump())), m);
}

TEST(TavroDto, FullConfigurationRoundTrips) {
  TavroMessage m = plainMessage();
  // Six fraction digits go in here and three in dateEnd below. The search for the full text
  // further down fails if reading or writing rounds the microseconds away.
  m.dateStart = IsoDateTime::parse(u"2024-05-06T07:08:09.123456Z");
  m.dateEnd = IsoDateTime::parse(u"2024-06-01T00:00:00.000Z");
  m.expression = QStringLiteral("user.days >= 3");
  // The two actions complement each other: the first has a url and no expression, the second the
  // reverse, so each optional is written once as a value and once as null.
  m.actions = {TavroMessageAction{QStringLiteral("ok"), QStringLiteral("Sure"),
                                  QStringLiteral("tavro:tavroOptIn"), std::nullopt},
               TavroMessageAction{QStringLiteral("no"), QStringLiteral("No"), std::nullopt,
                                  QStringLiteral("url('https://example.com', {})")}};
  const TavroConfig config{IsoDateTime::parse(u"2024-05-01T10:00:00.000Z"), {m, plainMessage()}};
  const std::string text = config.toJson().dump();
  EXPECT_NE(text.find(R"("dateStart":"2024-05-06T07:08:09.123456Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"key":"ok","label":"Sure","url":"tavro:tavroOptIn","expression":null})"),
            std::string::npos)
      << text;
  const TavroConfig back = TavroConfig::fromJson(Json::parse(text));
  // Three checks that fail for different reasons: equality of the records, equal hashes for equal
  // values, and the same text when written again, which would expose a difference that equality
  // overlooked.
  EXPECT_EQ(back, config);
  EXPECT_EQ(qHash(back), qHash(config));
  EXPECT_EQ(back.toJson().dump(), text);
}

TEST(TavroDto, LocalClosedAtHasNoZoneAndReadsBackLocal) {
  // The count is 2024-05-06T09:08:09.123 in UTC, but false marks it as local time. The hour in the
  // text therefore depends on the machine's zone, and only the missing "Z" and the fraction,
  // 123000 microseconds written as ".123", can be checked.
  TavroHistory h{QStringLiteral("u1"), QStringLiteral("hello"),
                 IsoDateTime::fromMicroseconds(1714986489123000, false), QStringLiteral("ok")};
  const Json j = h.toJson();
  const QString closedAt = QString::fromStdString(j.at("closedAt").get<std::string>());
  EXPECT_FALSE(closedAt.endsWith(QLatin1Char('Z'))) << closedAt.toStdString();
  EXPECT_TRUE(closedAt.endsWith(QStringLiteral(".123"))) << closedAt.toStdString();
  const TavroHistory back = TavroHistory::fromJson(Json::parse(j.dump()));
  EXPECT_EQ(back, h);
  // The missing "Z" is the only sign of local time in the text, so reading must turn its absence
  // back into a value that is not UTC.
  EXPECT_FALSE(back.closedAt->isUtc());
  // The first 24 characters end just before closedAt, whose value varies with the zone. They fix
  // that the message's uuid is written under "id" and its key under "key".
  EXPECT_EQ(j.dump().substr(0, 24), R"({"id":"u1","key":"hello")");
}

TEST(TavroDto, NullClosedAtAndNullLastConfigRoundTrip) {
  // The keys stand in the order in which the record writes them, because the last check compares
  // the written text with this one character by character.
  const Json stored = parse(
      R"({"deviceId":"0f8fad5b-d9cb-469f-a165-70867728950e","firstLaunch":"2024-01-02T03:04:05.000Z",)"
      R"("seen":[{"id":"u1","key":"hello","closedAt":null,"action":null}],)"
      R"("lastConfigFetchedAt":"1970-01-01T00:00:00.000Z","lastConfig":null})");
  const TavroData data = TavroData::fromJson(stored);
  EXPECT_FALSE(data.lastConfig.has_value());
  ASSERT_EQ(data.seen.size(), 1);
  EXPECT_FALSE(data.seen[0].closedAt.has_value());
  EXPECT_EQ(data.deviceId, QUuid(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")));
  EXPECT_EQ(data.toJson().dump(), stored.dump());
}

TEST(TavroDto, AbsentOptionalsAndUnknownKeysAreAccepted) {
  // The message has no dateStart, dateEnd or expression and its action no url or expression. The
  // keys "extra", "priority" and "colour" belong to no field and must be passed over at their
  // three levels.
  const TavroConfig config = TavroConfig::fromJson(parse(
      R"({"updatedAt":"2024-01-01T00:00:00+02:00","extra":1,"messages":[{"uuid":"u","body":"b","key":"k",)"
      R"("actions":[{"key":"a","label":"A","colour":"red"}],"priority":3}]})"));
  ASSERT_EQ(config.messages.size(), 1);
  EXPECT_FALSE(config.messages[0].dateStart.has_value());
  EXPECT_FALSE(config.messages[0].expression.has_value());
  EXPECT_FALSE(config.messages[0].actions[0].url.has_value());
  // An offset makes a UTC instant.
  EXPECT_TRUE(config.updatedAt.isUtc());
  // Midnight at +02:00 is two hours earlier in UTC, so the first of January becomes 22:00 on the
  // last day of December. The offset itself is not kept.
  EXPECT_EQ(config.updatedAt.toIsoString(), QStringLiteral("2023-12-31T22:00:00.000Z"));
  // Here lastConfig is absent, where the test above has it as null; both must read as an empty
  // optional.
  const TavroData data = TavroData::fromJson(
      parse(R"({"deviceId":"0f8fad5b-d9cb-469f-a165-70867728950e","firstLaunch":"2024-01-02T03:04:05.000Z",)"
            R"("seen":[],"lastConfigFetchedAt":"1970-01-01T00:00:00.000Z"})"));
  EXPECT_FALSE(data.lastConfig.has_value());
}

struct RejectCase {
  const char* name;
  const char* configJson;
  // GoogleTest finds this function by the argument's type and uses it to print a parameter, so a
  // failure shows the row's name and not raw bytes.
  friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

class TavroDtoRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(TavroDtoRejectTest, ConfigurationIsRejected) {
  // Every text in the table is well-formed JSON, so parsing succeeds and the throw has to come
  // from fromJson. Only the common base class is asked for, which leaves the reader free to use
  // different error types for different rows.
  EXPECT_THROW(TavroConfig::fromJson(Json::parse(GetParam().configJson)), kdbx::KdbxError);
}

// Each row spoils one thing in an otherwise acceptable configuration. The first row shows that
// "actions" is required even when it would be empty, unlike the dates and the expression, which
// that row also leaves out without this being the reason for the rejection.
INSTANTIATE_TEST_SUITE_P(
    Table, TavroDtoRejectTest,
    ::testing::Values(
        RejectCase{"message_without_actions",
                   R"({"updatedAt":"2024-01-01T00:00:00Z","messages":[{"uuid":"u","body":"b","key":"k"}]})"},
        RejectCase{"no_messages", R"({"updatedAt":"2024-01-01T00:00:00Z"})"},
        RejectCase{"null_updated_at", R"({"updatedAt":null,"messages":[]})"},
        RejectCase{"updated_at_not_a_date", R"({"updatedAt":"yesterday","messages":[]})"},
        RejectCase{"updated_at_a_number", R"({"updatedAt":1700000000,"messages":[]})"},
        RejectCase{"messages_an_object", R"({"updatedAt":"2024-01-01T00:00:00Z","messages":{}})"},
        RejectCase{"message_a_text", R"({"updatedAt":"2024-01-01T00:00:00Z","messages":["m"]})"},
        RejectCase{"uuid_a_number",
                   R"({"updatedAt":"2024-01-01T00:00:00Z","messages":[{"uuid":1,"body":"b","key":"k","actions":[]}]})"},
        RejectCase{"bad_date_start",
                   R"({"updatedAt":"2024-01-01T00:00:00Z","messages":[{"uuid":"u","body":"b","key":"k",)"
                   R"("dateStart":"soon","actions":[]}]})"},
        RejectCase{"expression_a_bool",
                   R"({"updatedAt":"2024-01-01T00:00:00Z","messages":[{"uuid":"u","body":"b","key":"k",)"
                   R"("expression":true,"actions":[]}]})"},
        RejectCase{"action_without_label",
                   R"({"updatedAt":"2024-01-01T00:00:00Z","messages":[{"uuid":"u","body":"b","key":"k",)"
                   R"("actions":[{"key":"a"}]}]})"},
        RejectCase{"not_an_object", R"([1,2])"}));

TEST(TavroDto, StoredStateRejectsMissingOrMistypedFields) {
  const char* base = R"({"deviceId":"0f8fad5b-d9cb-469f-a165-70867728950e","firstLaunch":"2024-01-02T03:04:05.000Z",)"
                     R"("seen":[],"lastConfigFetchedAt":"1970-01-01T00:00:00.000Z","lastConfig":null})";
  // lastConfig is not in this list because it may be absent. A new required field of the stored
  // state belongs here.
  for (const char* key : {"deviceId", "firstLaunch", "seen", "lastConfigFetchedAt"}) {
    // Parsed afresh on each pass, so that exactly one key is missing at a time.
    Json j = Json::parse(base);
    j.erase(key);
    EXPECT_THROW(TavroData::fromJson(j), kdbx::KdbxError) << key;
  }
  Json badId = Json::parse(base);
  badId["deviceId"] = "not-a-uuid";
  // A malformed uuid must give the more specific FormatException, while the other cases here
  // accept any KdbxError.
  EXPECT_THROW(TavroData::fromJson(badId), kdbx::FormatException);
  Json badConfig = Json::parse(base);
  // The nested configuration has no "messages". An error inside it must make reading the whole
  // state fail, and must not be taken for a null lastConfig.
  badConfig["lastConfig"] = Json::parse(R"({"updatedAt":"2024-01-01T00:00:00Z"})");
  EXPECT_THROW(TavroData::fromJson(badConfig), kdbx::KdbxError);
  Json badHistory = Json::parse(base);
  badHistory["seen"] = Json::parse(R"([{"key":"k"}])");
  EXPECT_THROW(TavroData::fromJson(badHistory), kdbx::KdbxError);
}

TEST(TavroDto, TextFormsNameRecordAndFields) {
  const TavroConfig config{IsoDateTime::fromMicroseconds(0, true), {}};
  // Empty lists show as [] and, in the records below, empty optionals show as null. The names are
  // those of the C++ fields, so a history entry says messageUuid here where its JSON says "id".
  EXPECT_EQ(config.toString(), QStringLiteral("TavroConfig(updatedAt: 1970-01-01T00:00:00.000Z, messages: [])"));
  const TavroHistory h{QStringLiteral("u1"), QStringLiteral("k"), std::nullopt, QStringLiteral("a")};
  EXPECT_EQ(h.toString(), QStringLiteral("TavroHistory(messageUuid: u1, messageKey: k, closedAt: null, action: a)"));
  EXPECT_EQ(TavroMessageAction({QStringLiteral("a"), QStringLiteral("Dismiss"), std::nullopt, std::nullopt}).toString(),
            QStringLiteral("TavroMessageAction(key: a, label: Dismiss, url: null, expression: null)"));
}

TEST(TavroDto, EqualityAndHashCoverEveryField) {
  const TavroMessage base = plainMessage();
  QList<TavroMessage> variants;
  // One copy for each field of the message; each is then changed in a single field. A new field
  // needs another variant here and a higher count below.
  for (int i = 0; i < 7; ++i) variants.push_back(base);
  variants[0].uuid = QStringLiteral("u2");
  variants[1].body = QStringLiteral("Hi");
  variants[2].key = QStringLiteral("other");
  variants[3].dateStart = IsoDateTime::fromMicroseconds(0, true);
  variants[4].dateEnd = IsoDateTime::fromMicroseconds(0, false);
  variants[5].expression = QStringLiteral("true");
  variants[6].actions = {TavroMessageAction{QStringLiteral("a"), QStringLiteral("A"), std::nullopt, std::nullopt}};
  QSet<size_t> hashes{qHash(base)};
  for (const auto& v : variants) {
    EXPECT_FALSE(v == base) << v.toString().toStdString();
    hashes.insert(qHash(v));
  }
  // The base and its seven variants make eight hashes. The set drops duplicates, so a field left
  // out of qHash would give its variant the hash of the base and a size of 7.
  EXPECT_EQ(hashes.size(), 8);
  // The same instant as UTC and as local time are different values.
  EXPECT_FALSE(variants[3] == ([&] {
                 // Both values count 0 microseconds, so only the UTC mark tells them apart, and
                 // equality has to take it into account.
                 TavroMessage m = variants[3];
                 m.dateStart = IsoDateTime::fromMicroseconds(0, false);
                 return m;
               })());
}

TEST(TavroDto, CopyWithReplacesOnlyWhatIsGiven) {
  TavroData data;
  data.deviceId = QUuid::createUuid();
  data.firstLaunch = IsoDateTime::fromMicroseconds(5, true);
  data.lastConfigFetchedAt = IsoDateTime::fromMicroseconds(0, true);
  data.lastConfig = TavroConfig{IsoDateTime::fromMicroseconds(0, true), {plainMessage()}};
  // Without arguments everything is kept, including a lastConfig that holds a value.
  const TavroData same = data.copyWith();
  EXPECT_EQ(same, data);
  // Arguments go by position and an empty one means "keep": the first two are skipped so that only
  // lastConfigFetchedAt changes, from 0 to 9.
  const TavroData fetched = data.copyWith(std::nullopt, std::nullopt, IsoDateTime::fromMicroseconds(9, true));
  EXPECT_EQ(fetched.lastConfig, data.lastConfig);
  EXPECT_EQ(fetched.lastConfigFetchedAt.microsecondsSinceEpoch(), 9);
  // For lastConfig, keeping and clearing are different requests. Leaving the argument out, as in
  // the calls above, keeps the configuration, while passing an empty std::optional<TavroConfig>
  // removes it.
  const TavroData cleared = data.copyWith(std::nullopt, std::nullopt, std::nullopt, std::optional<TavroConfig>());
  EXPECT_FALSE(cleared.lastConfig.has_value());
  EXPECT_EQ(cleared.firstLaunch, data.firstLaunch);
  EXPECT_EQ(cleared.deviceId, data.deviceId);
}

}  // namespace
}  // namespace tavro
