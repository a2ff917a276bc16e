#pragma once

// The parameters of a time-based one-time password, their otpauth URI form,
// and the three ways an entry stores them: an otpauth URI ("OTPAuth"), a
// query string with "key=" ("otp"), or a bare Base32 secret ("TOTP Seed")
// with "period;digits" under "TOTP Settings".
//
// Every error is a kdbx::FormatException carrying its message only: neither
// messages nor log lines ever hold the secret or the stored text.

#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "app/utils/totp.h"

namespace kdbx {
class KdbxEntry;
}

namespace zentrel {

struct OtpAuth {
  QString label;
  OtpAlgorithm algorithm = OtpAlgorithm::sha1;
  QByteArray secret;
  int digits = 6;
  int period = 30;

  // "SHA1", "SHA256", "SHA512".
  static QString algorithmName(OtpAlgorithm algorithm);
  // The algorithm of a name, matched without regard to case; none otherwise.
  static std::optional<OtpAlgorithm> algorithmForString(const std::optional<QString>& name);

  // Reads "otpauth://totp/<label>?secret=...&algorithm=...&digits=...&period=...".
  static OtpAuth fromUri(const QString& uri);
  // "otpauth://totp/<label>?secret=<padded Base32>&algorithm=<name>&digits=<n>&period=<n>",
  // label and values percent-encoded ("=" as "%3D").
  QString toUri() const;
  // "OtpAuth{label: ..., algorithm: ..., digits: ..., period: ...}" (no secret).
  QString toString() const;

  friend bool operator==(const OtpAuth&, const OtpAuth&) = default;
};

// The key of the entry field holding "period;digits" for a bare secret.
inline constexpr const char* kTotpSettingsKey = "TOTP Settings";

// Reads stored parameters. `stored` is the field's text, `totpSettings` the
// entry's "TOTP Settings" text, `fieldKey` the key of the field (for logs).
// Rejects a period of 0 or below ("Invalid period"), more than 10 digits
// ("Invalid number of digits") and an empty secret ("Empty secret").
// `quiet`: writes no log line (a view that reads the field at every tick
// logs only when it changed).
OtpAuth readOtpAuth(const std::optional<QString>& stored, const std::optional<QString>& totpSettings,
                     const QString& fieldKey, bool quiet = false);
// The same for the field of an entry.
OtpAuth readOtpAuth(const kdbx::KdbxEntry& entry, const QString& fieldKey);

// What a one-time-password row shows after an update.
struct OtpDisplay {
  QString code;               // empty while errorText is set
  int elapsedSeconds = 0;     // in the current period
  int period = 30;
  std::optional<QString> errorText;  // "Error generating token " + the reason
};

using OtpClock = std::function<std::int64_t()>;  // milliseconds since the epoch
OtpClock systemOtpClock();

// Reads the field afresh and computes the current code; a format error gives
// the error text (and keeps the previous period for the countdown).
// `quiet` as for readOtpAuth.
OtpDisplay updateOtp(const kdbx::KdbxEntry& entry, const QString& fieldKey, const OtpClock& clock,
                     int previousPeriod = 30, bool quiet = false);
OtpDisplay updateOtp(const std::optional<QString>& stored, const std::optional<QString>& totpSettings,
                     const QString& fieldKey, const OtpClock& clock, int previousPeriod = 30, bool quiet = false);

}  // namespace zentrel
