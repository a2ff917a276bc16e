#pragma once

// Password strength of the zxcvbn kind: the estimator's entropy in bits,
// the guesses it stands for, a score from 0 (too guessable) to 4 (very
// unguessable) and, for weak passwords, a warning about the pattern that
// weakens it most. The password is copied into a buffer that is wiped after
// use and never logged.

#include <optional>

#include <QString>
#include <QStringList>

namespace zentrel {

struct PasswordStrength {
  double bits = 0;
  double guesses = 1;  // 2^bits
  int score = 0;       // 0..4
  // English feedback for scores up to 2; none when no pattern stands out.
  std::optional<QString> warning;
};

class PasswordStrengthEstimator {
 public:
  // userInputs: words the password should not be built from (the database
  // name and the like); they count as a dictionary of their own.
  static PasswordStrength estimate(const QString& password, const QStringList& userInputs = {});
  // The score for a number of guesses.
  static int scoreForGuesses(double guesses);
};

}  // namespace zentrel
