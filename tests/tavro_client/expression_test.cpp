// The condition language: what texts parse, what they evaluate to over a
// context, and which fail to parse or to evaluate.

#include <gtest/gtest.h>

#include <limits>
#include <variant>

#include "qt_printers.h"
#include "tavro_client/expression/evaluator.h"
#include "tavro_client/expression/parser.h"

namespace tavro::expression {
namespace {

// Checks the condition language from text to value. A text goes through Parser::parse to a node
// tree, and an evaluator walks that tree over a map of names. Tables of expressions cover three
// outcomes: a value of a given type, a text that does not parse, and a tree that parses but fails
// to evaluate. Further tests cover depth limits, skipped right operands, text forms and repeated
// map keys. The map built here supplies the names the tables use, such as n with the value 7.
Map sampleContext() {
  Function action = [](const List& args) -> Value {
    // Any other argument falls through to null, which the row "action('other') == null" relies on.
    if (args.size() == 1 && args[0].isText() && args[0].toText() == QStringLiteral("survey")) return Value("yes");
    return Value();
  };
  return Map{
      {Value("user"), Value(Map{{Value("days"), Value(3)}})},
      {Value("packageInfo"), Value(Map{{Value("buildNumber"), Value(101)}, {Value("version"), Value("1.2.3")}})},
      {Value("env"), Value(Map{{Value("isAndroid"), Value(true)}, {Value("isDebug"), Value(false)}})},
      {Value("action"), Value(action)},
      {Value("n"), Value(7)},
  };
}

// A parse error leaves here before evaluation starts. Passing a context of one's own replaces the
// sample names altogether; nothing is merged.
Value evaluate(const QString& text, const Map& context = sampleContext()) {
  const NodePtr node = Parser::parse(text);
  return MapAwareEvaluator().eval(node, context);
}

struct ValueCase {
  const char* expression;
  Value expected;
  // GoogleTest finds this friend by argument lookup and shows the expression as the parameter of a
  // failed row.
  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.expression; }
};

class ExpressionValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ExpressionValueTest, EvaluatesTo) {
  const ValueCase& c = GetParam();
  const Value result = evaluate(QString::fromUtf8(c.expression));
  // The type is compared separately because the language itself holds 1 == 1.0 to be true. The row
  // "4 / 2" must give the double 2.0, not the integer 2.
  EXPECT_EQ(result.type(), c.expected.type()) << c.expression << " gave " << result.toString().toStdString();
  EXPECT_TRUE(result == c.expected) << c.expression << " gave " << result.toString().toStdString();
}

// Some rows fix choices that differ from C++. Division gives a double even for two integers, so 5
// / 2 is 2.5. The remainder is not negative: -7 % 3 is 2, where C++ gives -1. Integer addition
// wraps, so the largest 64-bit value plus 1 is the smallest. An unknown name or a missing map key
// is null, not an error. In 6 & 3 | 8 ^ 1 the groups are 2 and 9, which join to 11.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpressionValueTest,
    ::testing::Values(
        ValueCase{"user.days >= 3", Value(true)},
        ValueCase{"user.days > 3", Value(false)},
        ValueCase{"packageInfo.buildNumber > 100 && env.isAndroid", Value(true)},
        ValueCase{"action('survey') == 'yes'", Value(true)},
        ValueCase{"action('other') == null", Value(true)},
        ValueCase{"-.5 + 1", Value(0.5)},
        ValueCase{"[1,2][1]", Value(2)},
        ValueCase{"[ 1 , 2 ][0]", Value(1)},
        ValueCase{"{'a':1}.a", Value(1)},
        ValueCase{"{ 'a' : 1 , 'b' : 2 }['b']", Value(2)},
        ValueCase{"{'a':1}.missing", Value()},
        ValueCase{"1 == 1.0", Value(true)},
        ValueCase{"5 / 2", Value(2.5)},
        ValueCase{"4 / 2", Value(2.0)},
        ValueCase{"-7 % 3", Value(2)},
        ValueCase{"7 % -3", Value(1)},
        ValueCase{"true || null", Value(true)},
        ValueCase{"false && null", Value(false)},
        ValueCase{"( 1 )", Value(1)},
        ValueCase{"1 + 2 * 3", Value(7)},
        ValueCase{"10 - 2 - 3", Value(5)},
        ValueCase{"1 < 2 == true", Value(true)},
        ValueCase{"n > 5 ? 'big' : 'small'", Value("big")},
        ValueCase{"false ? 1 : true ? 2 : 3", Value(2)},
        ValueCase{"'a' + \"b\"", Value("ab")},
        ValueCase{"'it\\'s\\n'", Value("it's\n")},
        ValueCase{"[1, [2]] == [1, [2]]", Value(true)},
        ValueCase{"{'a': 1, 'b': 2} == {'b': 2, 'a': 1}", Value(true)},
        ValueCase{"6 & 3 | 8 ^ 1", Value((6 & 3) | (8 ^ 1))},
        ValueCase{"~0", Value(-1)},
        ValueCase{"!env.isDebug", Value(true)},
        ValueCase{"+n", Value(7)},
        ValueCase{"25e1", Value(250.0)},
        ValueCase{"1E-1", Value(0.1)},
        ValueCase{"9223372036854775807 + 1", Value(std::numeric_limits<std::int64_t>::min())},
        ValueCase{"missing", Value()},
        ValueCase{"this", Value()},
        ValueCase{"$x_1", Value()},
        ValueCase{"null == null", Value(true)},
        ValueCase{"null != 0", Value(true)},
        ValueCase{"'1' == 1", Value(false)}));

class ExpressionParseErrorTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExpressionParseErrorTest, DoesNotParse) {
  EXPECT_THROW(Parser::parse(QString::fromUtf8(GetParam())), ParseError) << GetParam();
}

// Near misses of valid texts. White space is refused at either end, before a call's bracket and
// just inside it, though lists and parentheses accept it inside. Names that begin with a keyword,
// such as trueValue, do not parse. An exponent is accepted after whole digits (25e1) but not after
// a fraction (1.5e3). The row of twenty nines exceeds a 64-bit integer and is refused, not
// wrapped.
INSTANTIATE_TEST_SUITE_P(Table, ExpressionParseErrorTest,
                         ::testing::Values("1 << 2", "1 >> 2", "trueValue", "nullable", "thisOne", " true",
                                           "true ", "action ('x')", "action( 'x')", "1.5e3", "'\\q'", "'open",
                                           "1 +", "", "(1", "a.", "[1,]", "{'a'}", "1.", "a[ 1 ]x",
                                           "99999999999999999999", "1 = 1", "n ?1:2 :3", "@"));

TEST(ExpressionParseError, NestingBeyondTheLimitIsRejected) {
  // Parentheses and lists are tried separately, as each must count its depth: 50 levels of
  // parentheses pass, 200 of either kind do not.
  const QString deep = QString(200, QLatin1Char('(')) + QStringLiteral("1") + QString(200, QLatin1Char(')'));
  EXPECT_THROW(Parser::parse(deep), ParseError);
  const QString deepList = QString(200, QLatin1Char('[')) + QString(200, QLatin1Char(']'));
  EXPECT_THROW(Parser::parse(deepList), ParseError);
  // Prefix operators and member chains add depth without any bracket, so they need the limit too.
  EXPECT_THROW(Parser::parse(QString(5000, QLatin1Char('!')) + QStringLiteral("true")), ParseError);
  const QString members = QStringLiteral("a") + QStringLiteral(".b").repeated(5000);
  EXPECT_THROW(Parser::parse(members), ParseError);
  // Within the limit nesting is fine, and a long flat chain is not nesting.
  const QString fifty = QString(50, QLatin1Char('(')) + QStringLiteral("1") + QString(50, QLatin1Char(')'));
  EXPECT_TRUE(evaluate(fifty) == Value(1));
  // The first 1 and 10,000 additions make 10,001, so the evaluator must also get through a long
  // chain.
  const QString sum = QStringLiteral("1") + QStringLiteral(" + 1").repeated(10000);
  EXPECT_TRUE(evaluate(sum) == Value(10001));
}

struct ErrorCase {
  const char* expression;
  const char* messageStart;  // empty: any message
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.expression; }
};

class ExpressionEvaluationErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ExpressionEvaluationErrorTest, FailsToEvaluate) {
  const ErrorCase& c = GetParam();
  // Parsing stays outside the try block, so a row that does not even parse fails the test instead
  // of counting as an evaluation error.
  const NodePtr node = Parser::parse(QString::fromUtf8(c.expression));
  try {
    MapAwareEvaluator().eval(node, sampleContext());
    FAIL() << c.expression << " evaluated";
  } catch (const EvaluationError& e) {
    EXPECT_TRUE(e.message().startsWith(QString::fromUtf8(c.messageStart)))
        << c.expression << ": " << e.message().toStdString();
  }
}

// Conditions and logical operators take only booleans: 1 ? 2 : 3 fails, and so does false || null,
// because the right side is needed there. In true || null it is not, and that row gives a value.
// In x.y the unknown x becomes null first, so the message speaks of Null.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpressionEvaluationErrorTest,
    ::testing::Values(ErrorCase{"x.y", "Member expressions not supported for Null null"},
                      ErrorCase{"n.days", "Member expressions not supported for int 7"},
                      ErrorCase{"'a' < 1", ""}, ErrorCase{"1 ? 2 : 3", ""}, ErrorCase{"false || null", ""},
                      ErrorCase{"null && true", ""}, ErrorCase{"[1][5]", ""}, ErrorCase{"[1][-1]", ""},
                      ErrorCase{"'ab'[0]", ""}, ErrorCase{"n % 0", ""}, ErrorCase{"n()", ""},
                      ErrorCase{"!1", ""}, ErrorCase{"-'a'", ""}, ErrorCase{"~1.5", ""}, ErrorCase{"1.5 | 1", ""},
                      ErrorCase{"'a' + 1", ""}, ErrorCase{"'a' - 'b'", ""}, ErrorCase{"[1]['a']", ""}));

TEST(ExpressionEvaluator, TheBaseEvaluatorSupportsNoMemberAccess) {
  // One tree serves both evaluators, so the different outcomes come from the evaluator and not
  // from parsing.
  const NodePtr node = Parser::parse(QStringLiteral("user.days"));
  EXPECT_THROW(Evaluator().eval(node, sampleContext()), UnsupportedOperationError);
  EXPECT_TRUE(MapAwareEvaluator().eval(node, sampleContext()) == Value(3));
}

TEST(ExpressionEvaluator, TheRightSideIsSkippedWhenTheLeftDecides) {
  int calls = 0;
  // The function counts its calls through a reference to the local counter, so the context must
  // not be used after this test returns.
  Map context{{Value("f"), Value(Function([&calls](const List&) -> Value {
                 ++calls;
                 return Value(true);
               }))}};
  EXPECT_TRUE(evaluate(QStringLiteral("true || f()"), context) == Value(true));
  EXPECT_TRUE(evaluate(QStringLiteral("false && f()"), context) == Value(false));
  EXPECT_EQ(calls, 0);
  // The counter check above would also hold if f could never be called. Here the left side does
  // not decide, and the count going from 0 to 1 shows that it can.
  EXPECT_TRUE(evaluate(QStringLiteral("false || f()"), context) == Value(true));
  EXPECT_EQ(calls, 1);
}

// A whole double keeps its ".0", which tells 3.0 from the integer 3 in text. Text inside a list or
// map is written without quotes, so this form cannot be parsed back as an expression.
TEST(ExpressionValue, TextForms) {
  EXPECT_EQ(Value(3.0).toString(), QStringLiteral("3.0"));
  EXPECT_EQ(Value(0.1).toString(), QStringLiteral("0.1"));
  EXPECT_EQ(Value(2.5).toString(), QStringLiteral("2.5"));
  EXPECT_EQ(Value(1e300).toString(), QStringLiteral("1e+300"));
  EXPECT_EQ(Value(-42).toString(), QStringLiteral("-42"));
  EXPECT_EQ(Value().toString(), QStringLiteral("null"));
  EXPECT_EQ(evaluate(QStringLiteral("[1, 'a', {'k': true}]")).toString(), QStringLiteral("[1, a, {k: true}]"));
  EXPECT_EQ(Value(QUrl(QStringLiteral("https://example.com/a?b=c"))).toString(),
            QStringLiteral("https://example.com/a?b=c"));
}

TEST(ExpressionValue, MapLiteralKeepsTheLastValueOfARepeatedKey) {
  EXPECT_TRUE(evaluate(QStringLiteral("{'a': 1, 'a': 2}.a")) == Value(2));
  // The size shows that the second entry replaced the first rather than being stored beside it.
  EXPECT_EQ(evaluate(QStringLiteral("{'a': 1, 'a': 2}")).toMap().size(), 1u);
}

}  // namespace
}  // namespace tavro::expression
