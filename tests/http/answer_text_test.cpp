// What the program writes of a server's answer: a short piece of the body
// with the credentials cut, control characters escaped, the status, type and
// length.

#include <gtest/gtest.h>

#include "http/answer_text.h"
#include "qt_printers.h"

namespace zentrel {
namespace {

// Fourteen characters, short enough to sit in a body like an ordinary word. Most cases rely on the
// name beside it, while "long run alone" appends sixteen more characters and has no such name.
constexpr const char* kSecret = "Zk3secretValue";

TEST(AnswerTextTest, CredentialsInABodyAreCut) {
  // The encoded form does not contain kSecret as text, so it needs its own check below. Otherwise
  // the Basic cases would pass with the credentials still readable.
  const QByteArray basic = QByteArray("bob:").append(kSecret).toBase64();
  const struct Case {
    const char* name;
    QByteArray body;
  } cases[] = {
      {"echoed header", "GET /dav/ HTTP/1.1\r\nAuthorization: Basic " + basic + "\r\nHost: x\r\n"},
      {"lower-case header", "authorization:basic " + basic},
      {"proxy header", QByteArray("Proxy-Authorization: Digest username=\"bob\", response=\"") + kSecret + "\""},
      {"header in a table", "<tr><td>Authorization</td><td>Bearer " + QByteArray(kSecret) + "</td></tr>"},
      {"header in JSON", QByteArray(R"({"headers":{"Authorization":"Bearer )") + kSecret + R"("}})"},
      {"cookie", QByteArray("Cookie: theme=dark; sid=") + kSecret},
      {"set-cookie", QByteArray("Set-Cookie: s=") + kSecret + "; HttpOnly"},
      {"token member", QByteArray(R"({"error":"x","access_token": ")") + kSecret + R"("})"},
      {"refresh token member", QByteArray(R"({"refresh_token":")") + kSecret + R"("})"},
      {"form value", QByteArray("grant_type=refresh_token&refresh_token=") + kSecret + "&x=1"},
      {"query value", QByteArray("see https://h/cb?code=") + kSecret + "&state=1"},
      {"password value", QByteArray("password=") + kSecret},
      {"api key header", QByteArray("X-Api-Key: ") + kSecret},
      {"long run alone", "note " + QByteArray(kSecret) + "abcdefghijkl0123 end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString excerpt = answerExcerpt(c.body);
    EXPECT_FALSE(excerpt.contains(QLatin1String(kSecret))) << excerpt.toStdString();
    EXPECT_FALSE(excerpt.contains(QString::fromLatin1(basic))) << excerpt.toStdString();
    // The marker must be there as well, since an empty excerpt would satisfy both checks above.
    EXPECT_TRUE(excerpt.contains(QLatin1String("[cut]"))) << excerpt.toStdString();
  }
}

TEST(AnswerTextTest, AnExcerptIsShortAndOnOneLine) {
  // Megabytes of a page: its start, on one line, cut with "…".
  QByteArray page = "<html>\n<body>\tNot found\r\n";
  page += QByteArray(2 << 20, 'x').replace(0, 1, " ");
  const QString excerpt = answerExcerpt(page);
  // The bound leaves room beyond kAnswerExcerptChars because escapes are longer than what they
  // replace: a line feed becomes two characters.
  EXPECT_LE(excerpt.size(), 3 * kAnswerExcerptChars);
  EXPECT_TRUE(excerpt.startsWith(QStringLiteral("<html>\\n<body>\\tNot found\\r\\n"))) << excerpt.toStdString();
  EXPECT_TRUE(excerpt.endsWith(QChar(0x2026)));
  EXPECT_FALSE(excerpt.contains(QLatin1Char('\n')));
  // A short body is kept as it is; none is no excerpt.
  EXPECT_EQ(answerExcerpt("no such file"), QStringLiteral("no such file"));
  EXPECT_EQ(answerExcerpt(QByteArray()), QString());
}

// Covers the escape forms: short ones such as \n, two hex digits for U+007F and U+0085, four for
// U+2028 and U+202E. The last of these would reverse the direction of the text after it. Accented
// letters and emoji stay as they are.
TEST(AnswerTextTest, ControlCharactersAreWrittenAsEscapes) {
  const struct Case {
    QString text;
    QString shown;
  } cases[] = {
      {QStringLiteral("a\nb"), QStringLiteral("a\\nb")},
      {QStringLiteral("\"v1\x01\""), QStringLiteral("\"v1\\x01\"")},
      {QString::fromUtf8("x\x7fy\xc2\x85z"), QStringLiteral("x\\x7fy\\x85z")},
      {QString::fromUtf8("l\xe2\x80\xa8r\xe2\x80\xaeo"), QStringLiteral("l\\u2028r\\u202eo")},
      {QString::fromUtf8("caf\xc3\xa9 \xf0\x9f\x94\x91"), QString::fromUtf8("caf\xc3\xa9 \xf0\x9f\x94\x91")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logSafeText(c.text), c.shown);
  }
  // Cut to its length with "…", never between the halves of a character.
  const QString keys = QString::fromUtf8("\xf0\x9f\x94\x91").repeated(300);
  // The limit counts whole characters and includes the "…": nine keys and the mark make 10,
  // although each key takes two UTF-16 units and the result is 19 QChars long.
  const QString cut = logSafeText(keys, 10);
  EXPECT_EQ(cut, QString::fromUtf8("\xf0\x9f\x94\x91").repeated(9) + QChar(0x2026));
}

TEST(AnswerTextTest, SummaryTellsStatusTypeAndLength) {
  EXPECT_EQ(answerSummary(500, "Internal Server Error", "text/html; charset=utf-8", 2097152),
            QStringLiteral("500 Internal Server Error, text/html; charset=utf-8, 2097152 bytes"));
  // An empty reason leaves no stray space before the comma, and an empty type is spelled out as
  // "no type".
  EXPECT_EQ(answerSummary(404, "", "", 0), QStringLiteral("404, no type, 0 bytes"));
  // The reason phrase comes from the server too, so its line break is escaped and cannot begin a
  // line of its own.
  EXPECT_EQ(answerSummary(400, "Bad\r\nX-Injected: 1", "", 3), QStringLiteral("400 Bad\\r\\nX-Injected: 1, no type, 3 bytes"));
  // Here the length is taken from the body, 2 bytes for "no", and the excerpt follows the colon.
  EXPECT_EQ(describeAnswer(403, "Forbidden", "text/plain", "no"), QStringLiteral("403 Forbidden, text/plain, 2 bytes: no"));
}

TEST(AnswerTextTest, HeaderValuesWithControlCharactersAreUnsafe) {
  EXPECT_TRUE(isSafeHeaderValue("\"abc\""));
  // Bytes above 0x7F are accepted. Where char is signed they are negative, so a plain comparison
  // with 0x20 would wrongly refuse the "é".
  EXPECT_TRUE(isSafeHeaderValue("W/\"a b\xc3\xa9\""));
  EXPECT_FALSE(isSafeHeaderValue("\"a\x01\""));
  EXPECT_FALSE(isSafeHeaderValue("\"a\r\nX: y\""));
  // The tab is refused like the other control characters, although HTTP itself allows it within a
  // field value.
  EXPECT_FALSE(isSafeHeaderValue("\"a\tb\""));
  EXPECT_FALSE(isSafeHeaderValue("\"a\x7f\""));
}

}  // namespace
}  // namespace zentrel
