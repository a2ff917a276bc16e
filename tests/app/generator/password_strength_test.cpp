/*
 * Checks the password strength estimate in bits, guesses, score and warning. The bits are compared
 * with what keepassxc-cli prints for the same passwords, so that test has to be able to run the
 * tool. The remaining tests need no other program: a table of passwords with score and warning,
 * the limits between scores, and the effect of words tied to the user.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <QRegularExpression>

#include "app/utils/password_strength.h"
#include "keepassxc_cli.h"

namespace zentrel {
namespace {

// keepassxc-cli estimates with the same zxcvbn library: its entropy line
// must match ours to the printed precision.
TEST(PasswordStrengthTest, BitsEqualThePeersEstimate) {
  test::KeepassxcCli cli;
  const QStringList passwords{"password", "abcdef", "aaaaaaaa", "Tr0ub4dour&3", "correct horse battery staple",
                              "zxcvfdsa", "2019", "12.05.1998", "monkey", "p@ssw0rd", "sunshine1", "xkcd",
                              "PersonalPasswords", "j8#Kq!2mZ"};
  // Captures the number alone, so it can be converted without the word before it.
  static const QRegularExpression entropy(QStringLiteral("Entropy ([0-9.]+)"));
  for (const QString& pw : passwords) {
    const QString out = QString::fromUtf8(cli.run({QStringLiteral("estimate"), QStringLiteral("-a"), pw}));
    const auto m = entropy.match(out);
    // Stops here if the output has no such line, since an empty capture would be converted to 0
    // and hide the cause.
    ASSERT_TRUE(m.hasMatch()) << out.toStdString();
    const double peer = m.captured(1).toDouble();
    // A number rounded to three decimals can be off by 0.0005, which this tolerance just covers.
    EXPECT_NEAR(PasswordStrengthEstimator::estimate(pw).bits, peer, 0.0006) << pw.toStdString();
  }
}

// An empty warning means that none may be given, not that it is left unchecked.
struct Rated {
  const char* password;
  int score;
  std::optional<const char*> warning;
};

class RatingTest : public ::testing::TestWithParam<Rated> {};

TEST_P(RatingTest, ScoreAndWarning) {
  const Rated& r = GetParam();
  const PasswordStrength s = PasswordStrengthEstimator::estimate(QString::fromUtf8(r.password));
  EXPECT_EQ(s.score, r.score);
  // Guesses and bits are one measure in two forms: 10 bits are 1024 guesses.
  EXPECT_DOUBLE_EQ(s.guesses, std::pow(2.0, s.bits));
  if (r.warning) {
    EXPECT_EQ(s.warning, QString::fromUtf8(*r.warning));
  } else {
    // The text after << is evaluated only when the check fails, so the warning is read only when
    // there is one.
    EXPECT_FALSE(s.warning.has_value()) << s.warning->toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, RatingTest,
    ::testing::Values(Rated{"password", 0, "This is a top-10 common password"},
                      Rated{"monkey", 0, "This is a top-100 common password"},
                      Rated{"dragonfly", 1, "This is a very common password"},
                      Rated{"abcdef", 0, "Sequences like abc or 6543 are easy to guess"},
                      Rated{"aaaaaaaa", 0, "Repeats like \"aaa\" are easy to guess"},
                      Rated{"abcabcabc", 0, "Repeats like \"abcabcabc\" are only slightly harder to guess than \"abc\""},
                      Rated{"zxcvfdsa", 1, "Short keyboard patterns are easy to guess"},
                      Rated{"2019", 0, "Recent years are easy to guess"},
                      Rated{"12.05.1998", 1, "Dates are often easy to guess"},
                      Rated{"p@ssw0rd", 0, "This is similar to a commonly used password"},
                      Rated{"sunshine1", 0, "This is similar to a commonly used password"},
                      Rated{"xkcd", 1, std::nullopt},
                      Rated{"Tr0ub4dour&3", 3, std::nullopt},
                      Rated{"correct horse battery staple", 4, std::nullopt}));

TEST(PasswordStrengthTest, ScoreBoundsOnGuesses) {
  // A limit belongs to the higher score and lies 5 above the power of ten: 1005 guesses score 1
  // and 1004.9 still 0. In the same way 1e8 scores 2 and 1e8 + 5 scores 3.
  const std::vector<std::pair<double, int>> table{{1, 0},      {1005, 1},  {1004.9, 0}, {1e6 + 5, 2}, {1e6 + 4, 1},
                                                  {1e8 + 5, 3}, {1e8, 2},  {1e10 + 5, 4}, {1e10, 3},  {1e20, 4}};
  for (const auto& [guesses, score] : table) {
    EXPECT_EQ(PasswordStrengthEstimator::scoreForGuesses(guesses), score) << guesses;
  }
}

TEST(PasswordStrengthTest, UserWordsMakeAPasswordWeaker) {
  // The same password is rated twice, so the difference comes from the user words alone. Found in
  // that list, it takes fewer guesses, which lowers bits and score and brings the warning below.
  const QString pw = QStringLiteral("PersonalPasswords");
  const PasswordStrength without = PasswordStrengthEstimator::estimate(pw);
  const PasswordStrength with =
      PasswordStrengthEstimator::estimate(pw, {QStringLiteral("PersonalPasswords"), QStringLiteral("Personal")});
  EXPECT_LT(with.bits, without.bits);
  EXPECT_LT(with.score, without.score);
  EXPECT_EQ(with.warning, QStringLiteral("This is similar to a commonly used password"));
}

}  // namespace
}  // namespace zentrel
