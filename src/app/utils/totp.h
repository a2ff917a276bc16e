#pragma once

// Time-based one-time passwords (RFC 6238 over the HOTP of RFC 4226) with
// HMAC-SHA-1, -256 or -512.

#include <cstdint>

#include <QByteArray>
#include <QString>

namespace zentrel {

enum class OtpAlgorithm { sha1, sha256, sha512 };

class Totp {
 public:
  // The HOTP value of the counter: the dynamically truncated HMAC (31 bits)
  // modulo 10^digits, in decimal, padded with "0" to `digits` characters.
  // Digits 1 to 10 are computed; below 1 gives the 6-digit value unpadded.
  // FormatException "Invalid number of digits" above 10.
  static QString hotp(const QByteArray& key, std::uint64_t counter, OtpAlgorithm algorithm, int digits);
  // The code for a moment: counter = whole seconds since the epoch / period.
  // FormatException "Invalid period" for a period of 0 or below.
  static QString code(const QByteArray& key, std::int64_t millisSinceEpoch, int period, OtpAlgorithm algorithm,
                      int digits);
  // Whole seconds elapsed in the current period (0 to period - 1).
  static int elapsedSeconds(std::int64_t millisSinceEpoch, int period);
};

}  // namespace zentrel
