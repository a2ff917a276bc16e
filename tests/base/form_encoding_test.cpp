/*
 * Table test of encodeQueryComponent, each row pairing an input with its expected form encoding.
 * Letters, digits and "-._~" stay as they are, a space becomes "+", and other characters become
 * one upper-case %XX per UTF-8 octet: the octets C3 BC give "%C3%BC".
 */
#include <gtest/gtest.h>

#include "base/form_encoding.h"
#include "qt_printers.h"

namespace zentrel {
namespace {

struct Case {
  const char* input;  // UTF-8
  const char* encoded;
};

// An empty fixture that only carries the row type for TEST_P.
class EncodeQueryComponentTest : public ::testing::TestWithParam<Case> {};

TEST_P(EncodeQueryComponentTest, EncodesLikeAForm) {
  EXPECT_EQ(encodeQueryComponent(QString::fromUtf8(GetParam().input)),
            QString::fromLatin1(GetParam().encoded));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeQueryComponentTest,
    ::testing::Values(Case{"", ""}, Case{"AZaz09-._~", "AZaz09-._~"}, Case{"a b&c", "a+b%26c"},
                      Case{"x+y/\xc3\xbc", "x%2By%2F%C3%BC"},
                      // Characters a URI component encoder would keep.
                      Case{"!*'()", "%21%2A%27%28%29"},
                      Case{"=?#%@:", "%3D%3F%23%25%40%3A"},
                      // A character outside the basic plane: four octets.
                      Case{"\xf0\x9f\x94\x91", "%F0%9F%94%91"},
                      Case{"\t\n", "%09%0A"}));

}  // namespace
}  // namespace zentrel
