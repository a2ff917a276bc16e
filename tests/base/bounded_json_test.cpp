// JSON from outside is checked for its depth before it is parsed; a
// server's text in a message is cut to a short piece.

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "base/bounded_json.h"

namespace zentrel {
namespace {

TEST(BoundedJsonTest, DepthIsCountedOutsideStringsOnly) {
  struct Case {
    const char* text;
    std::optional<std::size_t> tooDeepAt;  // with a bound of 2
  };
  const Case cases[] = {
      {"[[1]]", std::nullopt},
      {"[[[1]]]", 2},
      {R"({"a":{"b":[1]}})", 10},
      {R"(["[[[[", {"x":"{{{\"[["}])", std::nullopt},
      {R"([[]] [[]] [[]])", std::nullopt},
      {R"(]]]] [[[)", 7},  // closing brackets without opening ones do not count down below zero
      {"\"unterminated [[[[", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonTooDeepAt(std::string_view(c.text), 2), c.tooDeepAt) << c.text;
  }
  EXPECT_THROW(requireJsonDepthWithin(QByteArray(65, '[') + QByteArray(65, ']')), JsonDepthException);
  EXPECT_NO_THROW(requireJsonDepthWithin(QByteArray(64, '[') + QByteArray(64, ']')));
}

TEST(BoundedJsonTest, MessagesQuoteAShortPiece) {
  EXPECT_EQ(cutForMessage(QStringLiteral("short")), QStringLiteral("short"));
  const QString exact(kMaxQuotedChars, QLatin1Char('a'));
  EXPECT_EQ(cutForMessage(exact), exact);
  const QString cut = cutForMessage(exact + QLatin1Char('b'));
  EXPECT_EQ(cut.size(), kMaxQuotedChars);
  EXPECT_EQ(cut, QString(kMaxQuotedChars - 1, QLatin1Char('a')) + QChar(0x2026));
  // A character outside the first plane is kept whole or left out whole.
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
  const QString text = QString(3, QLatin1Char('a')) + emoji + emoji;
  EXPECT_EQ(cutForMessage(text, 5), QStringLiteral("aaa") + QChar(0x2026));
  EXPECT_EQ(cutForMessage(text, 6), QStringLiteral("aaa") + emoji + QChar(0x2026));
}

}  // namespace
}  // namespace zentrel
