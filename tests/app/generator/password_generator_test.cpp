/*
 * Checks character sets as indexable sequences of code points, and the generator that draws
 * passwords from a collection of them. A collection joins its sets end to end, so a position is
 * looked up by passing over the lengths of the sets before it. The index table covers first, last
 * and out-of-range positions, including the error text. The generator tests cover which characters
 * appear, the empty cases and how evenly they are drawn.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <variant>

#include "app/utils/password_generator.h"

namespace zentrel {
namespace {

using Expected = std::variant<char32_t, std::string>;  // a code point or the range error's message

// One position in one set. The set is held as a function, so it is asked for when the test runs
// and not while the parameters are being registered.
struct IndexCase {
  const char* name;
  std::function<CharacterSetPtr()> set;
  std::int64_t length;
  std::int64_t index;
  Expected expected;
};

// Lowercase takes positions 0 to 25, uppercase 26 to 51 and digits 52 to 61.
CharacterSetPtr lowerUpperDigits() {
  return std::make_shared<CharacterSetCollection>(std::vector<CharacterSetPtr>{
      CharacterSet::alphabetAsciiLowerCase(), CharacterSet::alphabetAsciiUpperCase(), CharacterSet::numeric()});
}
// The digits occur twice, at 52 to 61 and again at 62 to 71. A collection keeps such repeats, so
// its length is 62 + 10 = 72.
CharacterSetPtr nestedWithDigits() {
  return std::make_shared<CharacterSetCollection>(std::vector<CharacterSetPtr>{lowerUpperDigits(), CharacterSet::numeric()});
}

class IndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexTest, PositionGivesCodePointOrRangeError) {
  const IndexCase& c = GetParam();
  const CharacterSetPtr set = c.set();
  EXPECT_EQ(set->length(), c.length);
  // The alternative held by the variant decides whether a character or an error is expected.
  if (const auto* cp = std::get_if<char32_t>(&c.expected)) {
    EXPECT_EQ((*set)[c.index], *cp);
  } else {
    // EXPECT_THROW would not show the message, so the exception is caught by hand. FAIL() returns
    // from the test and throws nothing this handler could catch.
    try {
      (*set)[c.index];
      FAIL() << "no error";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), std::get<std::string>(c.expected));
    }
  }
}

// A range reports the index as given beside its bounds as code points: 26 against 97 to 122. A
// collection reports what is left after its last set: 70 - 62 = 8, and 0 for the first position
// past the end. The umlaut range has no gaps, so position 0xD7 - 0xC0 = 23 gives the
// multiplication sign. The special characters hold the dollar sign at both 5 and 9.
INSTANTIATE_TEST_SUITE_P(
    Sets, IndexTest,
    ::testing::Values(
        IndexCase{"lowerFirst", CharacterSet::alphabetAsciiLowerCase, 26, 0, U'a'},
        IndexCase{"lowerLast", CharacterSet::alphabetAsciiLowerCase, 26, 25, U'z'},
        IndexCase{"lowerPastEnd", CharacterSet::alphabetAsciiLowerCase, 26, 26,
                  std::string("Out of range. 26 (vs. 97 to 122)")},
        IndexCase{"digitFirst", CharacterSet::numeric, 10, 0, U'0'},
        IndexCase{"digitLast", CharacterSet::numeric, 10, 9, U'9'},
        IndexCase{"umlautFirst", CharacterSet::alphabetUmlauts, 64, 0, char32_t(0xC0)},
        IndexCase{"umlautTimes", CharacterSet::alphabetUmlauts, 64, 0xD7 - 0xC0, char32_t(0xD7)},
        IndexCase{"umlautLast", CharacterSet::alphabetUmlauts, 64, 63, char32_t(0xFF)},
        IndexCase{"specialBackslash", CharacterSet::specialCharacters, 24, 3, U'\\'},
        IndexCase{"specialDollar", CharacterSet::specialCharacters, 24, 5, U'$'},
        IndexCase{"specialDollarAgain", CharacterSet::specialCharacters, 24, 9, U'$'},
        IndexCase{"specialLast", CharacterSet::specialCharacters, 24, 23, U'_'},
        IndexCase{"collectionUpperStart", lowerUpperDigits, 62, 26, U'A'},
        IndexCase{"collectionDigitStart", lowerUpperDigits, 62, 52, U'0'},
        IndexCase{"collectionPastEnd", lowerUpperDigits, 62, 62,
                  std::string("Unable to find 62 (0 items after last index).")},
        IndexCase{"collectionFarPastEnd", lowerUpperDigits, 62, 70,
                  std::string("Unable to find 70 (8 items after last index).")},
        IndexCase{"nestedDigitsAgainFirst", nestedWithDigits, 72, 62, U'0'},
        IndexCase{"nestedDigitsAgainLast", nestedWithDigits, 72, 71, U'9'}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CharacterSetTest, EveryDigitOfTheNumericRange) {
  QString all;
  for (std::int64_t i = 0; i < CharacterSet::numeric()->length(); ++i) all += QChar((*CharacterSet::numeric())[i]);
  EXPECT_EQ(all, QStringLiteral("0123456789"));
}

TEST(CharacterSetTest, PlusMakesACollectionOfBothInOrder) {
  const CharacterSetCollection c = *CharacterSet::numeric() + *CharacterSet::alphabetAsciiLowerCase();
  ASSERT_EQ(c.sets().size(), 2u);
  // Compares pointers: the collection has to hold the predefined set itself and not a copy, and
  // numeric() has to return the same object each time.
  EXPECT_EQ(c.sets()[0], CharacterSet::numeric());
  EXPECT_EQ(c.length(), 36);
  // The ten digits fill positions 0 to 9, so 10 is the first letter.
  EXPECT_EQ(c[10], U'a');
}

TEST(CharacterSetTest, IdsNameThePredefinedSetsOnly) {
  struct Case {
    QStringList ids;
    QList<CharacterSetPtr> sets;
  };
  // Unknown ids are skipped, the order of the ids is kept and a repeated id gives its set once. No
  // ids give an empty list.
  const std::vector<Case> cases{
      {{"numeric", "noSuchSet"}, {CharacterSet::numeric()}},
      {{}, {}},
      {{"specialCharacters", "alphabetAsciiLowerCase"}, {CharacterSet::specialCharacters(), CharacterSet::alphabetAsciiLowerCase()}},
      {{"alphabetUmlauts", "alphabetAsciiUpperCase", "alphabetUmlauts"}, {CharacterSet::alphabetUmlauts(), CharacterSet::alphabetAsciiUpperCase()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CharacterSet::characterSetFromIds(c.ids), c.sets) << c.ids.join(u',').toStdString();
  }
  EXPECT_EQ(CharacterSet::characterSetIdFor(*CharacterSet::specialCharacters()), QStringLiteral("specialCharacters"));
  // An equal set that is not the predefined one has no id.
  EXPECT_EQ(CharacterSet::characterSetIdFor(CharacterRange(48, 57)), QString());
}

TEST(PasswordGeneratorTest, EveryCharacterComesFromTheCollection) {
  const CharacterSetCollection c({CharacterSet::alphabetAsciiLowerCase(), CharacterSet::specialCharacters()});
  const QString allowed = QStringLiteral("abcdefghijklmnopqrstuvwxyz@%+\\/$'!#^?:,.(){}[]~-_");
  // 50 rounds of 20 make 1000 draws, so a stray character is unlikely to stay unseen.
  for (int round = 0; round < 50; ++round) {
    const QString pw = PasswordGenerator::singleton().generatePassword(c, 20);
    ASSERT_EQ(pw.size(), 20);
    for (QChar ch : pw) EXPECT_TRUE(allowed.contains(ch)) << QString(ch).toStdString();
  }
}

TEST(PasswordGeneratorTest, LengthZeroIsEmptyEvenWithoutCharacters) {
  // With length 0 nothing is drawn, so the empty collection does not matter.
  EXPECT_EQ(PasswordGenerator::singleton().generatePassword(CharacterSetCollection(std::vector<CharacterSetPtr>{}), 0), QString());
}

TEST(PasswordGeneratorTest, ALengthOverAnEmptyCollectionIsARangeError) {
  // Here the first character already has no position to come from, and the call throws rather than
  // return a shorter password.
  EXPECT_THROW(PasswordGenerator::singleton().generatePassword(CharacterSetCollection(std::vector<CharacterSetPtr>{}), 5),
               std::out_of_range);
}

TEST(PasswordGeneratorTest, UmlautsComeOutAsTheirLatinOneCharacters) {
  const QString pw = PasswordGenerator::singleton().generatePassword(CharacterSetCollection({CharacterSet::alphabetUmlauts()}), 200);
  ASSERT_EQ(pw.size(), 200);
  // Each character is a single UTF-16 unit, so a size of 200 means 200 characters.
  for (QChar ch : pw) EXPECT_TRUE(ch.unicode() >= 0xC0 && ch.unicode() <= 0xFF);
}

// Chi-square test of the draws over 62 characters: with 61 degrees of
// freedom a fair generator stays below 130 except about once in a million
// runs; a draw taken modulo 62 from one byte lands far above.
TEST(PasswordGeneratorTest, DrawsAreEvenOverAllPositions) {
  const CharacterSetCollection c({CharacterSet::alphabetAsciiLowerCase(), CharacterSet::alphabetAsciiUpperCase(),
                                  CharacterSet::numeric()});
  constexpr int kPerCharacter = 1000;
  // 62000 draws, so a fair generator gives each character about 1000 times.
  const QString pw = PasswordGenerator::singleton().generatePassword(c, 62 * kPerCharacter);
  std::map<QChar, int> counts;
  for (QChar ch : pw) ++counts[ch];
  // Has to hold before the sum: a character that never came up has no entry in the map, and its
  // share would be left out.
  ASSERT_EQ(counts.size(), 62u);
  double chi2 = 0;
  // Each character adds its squared distance from 1000, divided by 1000: a count of 1030 adds 900
  // / 1000 = 0.9.
  for (const auto& [ch, n] : counts) chi2 += double(n - kPerCharacter) * (n - kPerCharacter) / kPerCharacter;
  // For comparison, 256 = 4 * 62 + 8, so a byte taken modulo 62 favours eight characters with
  // about 1211 draws each. Those eight alone add roughly 8 * 44 = 350.
  EXPECT_LT(chi2, 130.0);
}

}  // namespace
}  // namespace zentrel
