/*
 * Checks encodeUriComponent against exact outputs: letters, digits and -_.!~*'() pass through,
 * while the other characters tested become their UTF-8 bytes as upper-case percent escapes, so the
 * euro sign gives three escapes and the emoji four.
 */
#include <gtest/gtest.h>

#include "app/utils/uri_encoding.h"

using namespace zentrel;

TEST(UriEncoding, EncodesLikeAUriComponent) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a b&c", "a%20b%26c"},
      {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
      {"=+/?#%,;:@$[]", "%3D%2B%2F%3F%23%25%2C%3B%3A%40%24%5B%5D"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"line\nbreak\t", "line%0Abreak%09"},
      {"\xc3\xbc\xe2\x82\xac", "%C3%BC%E2%82%AC"},        // ü €
      {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},                // emoji (surrogate pair)
      {"1.8.3+1748", "1.8.3%2B1748"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeUriComponent(QString::fromUtf8(c.in)), QString::fromLatin1(c.out)) << c.in;
  }
}
