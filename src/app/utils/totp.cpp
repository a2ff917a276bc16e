/*
 * Turns a key and a time into a short decimal code. A millisecond timestamp is floored to seconds,
 * then to a period number, and that number is the counter whose MAC is cut down to digits. The
 * elapsed time uses the same flooring, so it returns to 0 at the moment the counter moves on. No
 * state is kept between calls.
 */
#include "app/utils/totp.h"

#include <memory>

#include <botan/mac.h>

#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {
const char* macName(OtpAlgorithm algorithm) {
  switch (algorithm) {
    case OtpAlgorithm::sha256:
      return "HMAC(SHA-256)";
    case OtpAlgorithm::sha512:
      return "HMAC(SHA-512)";
    case OtpAlgorithm::sha1:
      break;
  }
  return "HMAC(SHA-1)";
}

// Rounds toward negative infinity where C++ division truncates toward zero: floorDiv(-1, 1000) is
// -1, not 0. b must not be 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

QString Totp::hotp(const QByteArray& key, std::uint64_t counter, OtpAlgorithm algorithm, int digits) {
  if (digits > 10) throw kdbx::FormatException("Invalid number of digits");
  auto mac = Botan::MessageAuthenticationCode::create_or_throw(macName(algorithm));
  mac->set_key(reinterpret_cast<const uint8_t*>(key.constData()), static_cast<size_t>(key.size()));
  uint8_t message[8];
  // Big-endian: counter 1 becomes seven zero bytes and then 0x01.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  mac->update(message, sizeof message);
  const Botan::secure_vector<uint8_t> digest = mac->final();
  // The offset is 0 to 15, so the last byte read is at most index 18, inside even the 20-byte
  // SHA-1 digest.
  const size_t offset = digest.back() & 0x0F;
  const std::uint64_t truncated = (static_cast<std::uint64_t>(digest[offset] & 0x7F) << 24) |
                                  (static_cast<std::uint64_t>(digest[offset + 1]) << 16) |
                                  (static_cast<std::uint64_t>(digest[offset + 2]) << 8) |
                                  static_cast<std::uint64_t>(digest[offset + 3]);
  const int length = digits < 1 ? 6 : digits;
  // 64 bits are needed, since 10^10 does not fit in 32.
  std::uint64_t modulo = 1;
  for (int i = 0; i < length; ++i) modulo *= 10;
  const QString number = QString::number(truncated % modulo);
  if (digits < 1) return number;
  return number.rightJustified(digits, QLatin1Char('0'));
}

QString Totp::code(const QByteArray& key, std::int64_t millisSinceEpoch, int period, OtpAlgorithm algorithm,
                   int digits) {
  if (period <= 0) throw kdbx::FormatException("Invalid period");
  const std::int64_t seconds = floorDiv(millisSinceEpoch, 1000);
  const std::int64_t counter = floorDiv(seconds, period);
  return hotp(key, static_cast<std::uint64_t>(counter), algorithm, digits);
}

int Totp::elapsedSeconds(std::int64_t millisSinceEpoch, int period) {
  if (period <= 0) throw kdbx::FormatException("Invalid period");
  const std::int64_t seconds = floorDiv(millisSinceEpoch, 1000);
  std::int64_t r = seconds % period;
  // Before the epoch the remainder is negative: second -1 with period 30 gives 29.
  if (r < 0) r += period;
  return static_cast<int>(r);
}

}  // namespace zentrel
