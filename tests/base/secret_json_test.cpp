// The JSON object of secrets: what it reads and writes agrees with JSON, the
// members that are no texts go back as they came, and a text that is no JSON
// object is none.

#include <gtest/gtest.h>

#include <QString>

#include "base/secret_json.h"
#include "base/secret_wipe.h"

namespace zentrel {
namespace {

TEST(SecretJsonObject, ReadsTextsAndWritesThemBackWithOtherValuesUnchanged) {
  // The first member is JSON text stored inside a JSON string, so its quotes are escaped twice
  // before the C++ escaping is added.
  const QString text = QStringLiteral(
      " { \"WebDavProvider\" : \"{\\\"password\\\":\\\"p\\\\\\\"w\\\"}\", \"n\": -1.5e3, \"none\": null,"
      " \"nested\": {\"a\": [1, \"x\\u00e9\", {\"b\": true}]}, \"esc\": \"tab\\there\\nline\\u0001\\/\" } ");
  auto object = SecretJsonObject::parse(text);
  ASSERT_TRUE(object);
  ASSERT_EQ(object->members().size(), 5u);
  const auto* dav = object->find(u"WebDavProvider");
  ASSERT_NE(dav, nullptr);
  EXPECT_TRUE(dav->isText);
  // Parsing undoes one level of escaping only. The value is still JSON text, with the quote inside
  // the password escaped.
  EXPECT_EQ(dav->value, QStringLiteral("{\"password\":\"p\\\"w\"}"));
  EXPECT_FALSE(object->find(u"n")->isText);
  // A value that is no text is kept as it was written, so -1.5e3 does not turn into -1500.
  EXPECT_EQ(object->find(u"n")->value, QStringLiteral("-1.5e3"));
  EXPECT_EQ(object->find(u"none")->value, QStringLiteral("null"));
  EXPECT_EQ(object->find(u"esc")->value, QStringLiteral("tab\there\nline\u0001/"));
  EXPECT_EQ(object->toJson(),
            QStringLiteral("{\"WebDavProvider\":\"{\\\"password\\\":\\\"p\\\\\\\"w\\\"}\",\"n\":-1.5e3,\"none\":null,"
                           "\"nested\":{\"a\": [1, \"x\\u00e9\", {\"b\": true}]},"
                           "\"esc\":\"tab\\there\\nline\\u0001/\"}"));

  // Setting a text on an existing key replaces the number and makes the member a text; an unknown
  // key is added at the end.
  object->setText(QStringLiteral("n"), QStringLiteral("now a text"));
  object->setText(QStringLiteral("new"), QStringLiteral("last"));
  EXPECT_TRUE(object->remove(u"nested"));
  // The first call already took the member out, so the second reports that nothing was found.
  EXPECT_FALSE(object->remove(u"nested"));
  // What it writes reads back the same.
  const QString written = object->toJson();
  auto again = SecretJsonObject::parse(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->toJson(), written);
  EXPECT_EQ(again->find(u"n")->value, QStringLiteral("now a text"));
  EXPECT_EQ(again->members().back().key, QStringLiteral("new"));
}

TEST(SecretJsonObject, ATextThatIsNoObjectIsNone) {
  // The brackets balance, so this is well-formed JSON; it is the nesting of 100 arrays that gets
  // it refused.
  QString deep = QStringLiteral("{\"a\":");
  for (int i = 0; i < 100; ++i) deep += QLatin1Char('[');
  for (int i = 0; i < 100; ++i) deep += QLatin1Char(']');
  deep += QLatin1Char('}');
  for (const QString& text : {QString(), QStringLiteral("[]"), QStringLiteral("\"x\""), QStringLiteral("{"),
                              QStringLiteral("{\"a\":}"), QStringLiteral("{\"a\":1,}"), QStringLiteral("{\"a\" 1}"),
                              QStringLiteral("{\"a\":\"unterminated}"), QStringLiteral("{\"a\":\"bad \\q\"}"),
                              QStringLiteral("{\"a\":tru}"), QStringLiteral("{\"a\":1} trailing"),
                              QStringLiteral("{\"a\":\"raw\nline\"}"), QStringLiteral("{\"a\":01x}"), deep}) {
    EXPECT_FALSE(SecretJsonObject::parse(text)) << text.toStdString();
  }
  // Space around the object is accepted. An empty object is a successful parse with no members,
  // distinct from the failed parses above.
  auto empty = SecretJsonObject::parse(QStringLiteral(" {} "));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isEmpty());
  EXPECT_EQ(empty->toJson(), QStringLiteral("{}"));
}

TEST(SecretJsonObject, OfAKeyGivenTwiceTheLastCounts) {
  auto object = SecretJsonObject::parse(QStringLiteral("{\"a\":\"first\",\"b\":2,\"a\":\"second\"}"));
  ASSERT_TRUE(object);
  // Three pairs give two members, since the second "a" replaces the first instead of standing
  // beside it.
  ASSERT_EQ(object->members().size(), 2u);
  EXPECT_EQ(object->find(u"a")->value, QStringLiteral("second"));
}

TEST(SecretWipe, TheLastHolderOverwritesASharedText) {
  QString original = QStringLiteral("secret-").repeated(3);
  // Copying a QString shares its buffer, so both names now refer to the same characters.
  QString shared = original;
  // constData does not detach, whereas a non-const data() call would give original a buffer of its
  // own and spoil the sharing under test.
  const QChar* data = original.constData();
  wipeText(shared);  // another holder remains: untouched
  EXPECT_EQ(original, QStringLiteral("secret-").repeated(3));
  QString own = ownCopy(original);
  // A different address proves that the characters were really copied, not just shared once more.
  EXPECT_NE(own.constData(), data);
  QString alias = own;
  wipeOwnText(own);  // the own copy goes whoever shares it
  EXPECT_TRUE(own.isEmpty());
  // The text has 7 characters repeated 3 times, so 21 null characters remain. The alias sees them
  // because the shared buffer was overwritten in place, without detaching first.
  EXPECT_EQ(alias, QString(21, QChar(0)));
  wipeText(original);
  // This shows only that the string was cleared; the overwriting itself is observed through alias
  // above.
  EXPECT_TRUE(original.isEmpty());
}

}  // namespace
}  // namespace zentrel
