// Every JSON text a server sends that cannot be read is one typed error in
// the program's words: a syntax error, text that breaks off, a number beyond
// a double (also where no reader looks), nesting past the bound. The message
// quotes at most a short piece of a number and nothing else of the answer;
// the parser's own words go to the log, without what they quote.

#include <string>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "zentrel_cloud_shared/json_answer.h"

namespace zentrel {
namespace {

using Problem = JsonAnswerException::Problem;
using test::ScopedLogCapture;

const Logger kTestLog("json_answer_test");

std::string digits(int count) { return "1" + std::string(std::size_t(count - 1), '9'); }

struct UnreadableCase {
  const char* name;
  std::string text;
  Problem problem;
  std::size_t offset;
  QString message;  // the whole message when not empty
  friend void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<UnreadableCase> unreadableCases() {
  const std::string tenThousand = digits(10000);
  return {
      {"Empty", "", Problem::empty, 0, "The answer is empty."},
      {"Blank", " \r\n\t", Problem::empty, 0, "The answer is empty."},
      {"Word", "nope", Problem::notJson, 1, "The answer is no JSON: it cannot be read at byte 1."},
      {"TrailingText", R"({"a":1} x)", Problem::notJson, 8, "The answer is no JSON: it cannot be read at byte 8."},
      {"CutShort", R"({"a":[1,2)", Problem::cutShort, 9,
       "The answer is no JSON: it ends before it is complete (at byte 9)."},
      // A token in the text: the message and the log name the place only.
      {"CutInsideAText", R"({"authToken":"tok-secret)", Problem::cutShort, 24,
       "The answer is no JSON: it ends before it is complete (at byte 24)."},
      {"BadEscapeAfterAToken", R"({"authToken":"tok-secret\q"})", Problem::notJson, 25,
       "The answer is no JSON: it cannot be read at byte 25."},
      {"ExponentPastADouble", R"({"unread":1e400})", Problem::numberTooLarge, 10,
       "The answer holds a number too large to read (at byte 10): 1e400."},
      {"NegativePastADouble", "[0,-1e400]", Problem::numberTooLarge, 3,
       "The answer holds a number too large to read (at byte 3): -1e400."},
      {"TenThousandDigitsUnderAnUnreadKey", R"({"status":"confirmed","x":{"y":)" + tenThousand + "}}",
       Problem::numberTooLarge, 31,
       QStringLiteral("The answer holds a number too large to read (at byte 31): 19999999999999999999999\u2026.")},
      {"TenThousandDigitsWithAFraction", "[" + tenThousand + ".5]", Problem::numberTooLarge, 1, {}},
      {"NestedPastTheBound", std::string(65, '[') + std::string(65, ']'), Problem::tooDeep, 64,
       "The answer is nested deeper than 64 levels (at byte 64)."},
  };
}

class UnreadableJsonTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableJsonTest, IsOneTypedErrorInWords) {
  const UnreadableCase& c = GetParam();
  ScopedLogCapture logs;
  try {
    (void)parseJsonAnswer<nlohmann::ordered_json>(c.text, QStringLiteral("The answer"), kTestLog);
    FAIL() << "the text was read";
  } catch (const JsonAnswerException& e) {
    EXPECT_EQ(e.problem(), c.problem);
    EXPECT_EQ(e.offset(), c.offset);
    if (!c.message.isEmpty()) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_LE(e.message().size(), 120);
    EXPECT_FALSE(e.message().contains(QStringLiteral("json.exception"))) << e.what();
    EXPECT_FALSE(e.message().contains(QStringLiteral("tok-secret")));
    // A format error, as any malformed text.
    const kdbx::FormatException& format = e;
    EXPECT_EQ(format.message(), e.message());
  }
  // The parser's own words are in the log, without the answer's text.
  const QStringList lines = logs.capture().messagesOf(QStringLiteral("json_answer_test"));
  if (c.problem != Problem::tooDeep) {
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("[json.exception."))) << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains(QStringLiteral("tok-secret"))) << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains(QStringLiteral("99999"))) << lines[0].toStdString();
    EXPECT_LE(lines[0].size(), 300);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UnreadableJsonTest, ::testing::ValuesIn(unreadableCases()),
                         [](const ::testing::TestParamInfo<UnreadableCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ParseJsonAnswerTest, ReadsWhatADoubleAndTheIntegersHold) {
  const auto json = parseJsonAnswer<nlohmann::ordered_json>(
      R"({"big":1.7976931348623157e308,"small":4.9e-324,"under":1e-400,"u":18446744073709551615,)"
      R"("i":-9223372036854775808,"order":[3,1]} )",
      QStringLiteral("The answer"), kTestLog);
  EXPECT_DOUBLE_EQ(json["big"].get<double>(), 1.7976931348623157e308);
  EXPECT_EQ(json["under"].get<double>(), 0.0);
  EXPECT_EQ(json["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(json["i"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json.begin().key(), "big") << "the member order is kept";
  // An integer past 64 bits that a double still holds is read as a double.
  EXPECT_TRUE(parseJsonAnswer(digits(30), QStringLiteral("The answer"), kTestLog).is_number_float());
}

}  // namespace
}  // namespace zentrel
