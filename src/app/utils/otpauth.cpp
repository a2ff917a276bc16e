/*
 * Reads one-time-password parameters from the text stored in an entry and turns them into what a
 * row displays. readOtpAuth() picks one of three readers by the look of the text, then runs
 * validate() on the result, so the readers themselves check only syntax. updateOtp() builds on it:
 * it reads the field, takes the time from the given clock, computes code and elapsed seconds, and
 * turns a FormatException into an error text. The overloads taking an entry fetch the two strings
 * and pass them on. No state is kept between calls apart from the logger.
 */
#include "app/utils/otpauth.h"

#include <QDateTime>
#include <QUrl>

#include "app/utils/base32.h"
#include "base/logging.h"
#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("otp");
  return l;
}

using kdbx::FormatException;

// Decimal integer with an optional sign; FormatException otherwise.
int parseInt(const QString& text) {
  bool ok = false;
  // Surrounding blanks are allowed, as in "30; 8". A number too large for int also clears ok and
  // is rejected.
  const int v = text.trimmed().toInt(&ok, 10);
  if (!ok) throw FormatException("Invalid number");
  return v;
}

// "&"-separated pairs, percent-decoded ("+" is a blank); the first of a name wins.
std::optional<QString> queryValue(const QString& query, const QString& name) {
  // A name without "=" yields an empty value, not none, so callers can tell "secret" with nothing
  // after it from a missing secret.
  for (const QString& pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
    const qsizetype eq = pair.indexOf(QLatin1Char('='));
    QString key = eq < 0 ? pair : pair.left(eq);
    QString value = eq < 0 ? QString() : pair.mid(eq + 1);
    // Plus signs are replaced before percent-decoding. The other way round, a "%2B" would decode
    // to "+" and then wrongly turn into a blank.
    key.replace(QLatin1Char('+'), QLatin1Char(' '));
    value.replace(QLatin1Char('+'), QLatin1Char(' '));
    if (QUrl::fromPercentEncoding(key.toUtf8()) == name) return QUrl::fromPercentEncoding(value.toUtf8());
  }
  return std::nullopt;
}

QString encodeQueryValue(const QString& text) {
  // Unreserved characters stay; everything else (the padding "=" too) is %XX.
  return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// Keeps the characters a path segment may hold literally, but still encodes "/", "?", "#" and "%".
// A label containing a slash therefore stays one segment and fromUri() reads it back whole.
QString encodePathSegment(const QString& text) {
  return QString::fromLatin1(QUrl::toPercentEncoding(text, "!$&'()*+,;=:@"));
}

// Called by readOtpAuth() for all three forms before the values reach Totp. fromUri() does not
// call it, so code using that directly gets the numbers as written. Ten digits pass, eleven are
// refused.
void validate(const OtpAuth& auth) {
  if (auth.period <= 0) throw FormatException("Invalid period");
  if (auth.digits > 10) throw FormatException("Invalid number of digits");
  if (auth.secret.isEmpty()) throw FormatException("Empty secret");
}

// Handles text like "key=...&step=60&size=8", which gives period 60 and 8 digits. This form
// carries no label or algorithm, so those keep their defaults. Errors are logged and rethrown
// unchanged.
OtpAuth readKeyForm(const QString& text, const QString& fieldKey, bool quiet) {
  if (!quiet) logger().finer(QStringLiteral("Reading OTP field ") + fieldKey + QStringLiteral(" in key= form."));
  try {
    const auto key = queryValue(text, QStringLiteral("key"));
    if (!key) throw FormatException("Missing key parameter");
    OtpAuth auth;
    // Padding is filled in before decoding, so a key stored without its trailing "=" is accepted.
    auth.secret = Base32::decode(Base32::addPadding(*key));
    if (const auto step = queryValue(text, QStringLiteral("step"))) auth.period = parseInt(*step);
    if (const auto size = queryValue(text, QStringLiteral("size"))) auth.digits = parseInt(*size);
    return auth;
  } catch (const FormatException& e) {
    if (!quiet) logger().fine(QStringLiteral("Error reading OTP field ") + fieldKey, e);
    throw;
  }
}

// Handles a plain secret whose period and digits come from a separate setting. In contrast to
// readKeyForm(), a format error here is replaced by one general message, and that covers a bad
// number in the settings as well as a bad secret.
OtpAuth readBareForm(const QString& text, const std::optional<QString>& totpSettings, bool quiet) {
  try {
    OtpAuth auth;
    QString secret = text;
    // Secrets are often written in groups of characters separated by blanks, which are not part of
    // the Base32 text.
    secret.remove(QLatin1Char(' '));
    auth.secret = Base32::decode(secret);
    const QString settings = totpSettings.value_or(QString());
    if (!quiet) logger().finest(QStringLiteral("settings: ") + settings);
    // "60;8" sets both values, "60" only the period, and ";8" keeps the period of 30 with 8
    // digits. Further parts are ignored.
    const QStringList parts = settings.isEmpty() ? QStringList() : settings.split(QLatin1Char(';'));
    // Each part is optional: an empty one keeps the default.
    if (!parts.isEmpty() && !parts[0].trimmed().isEmpty()) auth.period = parseInt(parts[0]);
    if (parts.size() >= 2 && !parts[1].trimmed().isEmpty()) auth.digits = parseInt(parts[1]);
    return auth;
  } catch (const FormatException& e) {
    if (!quiet) logger().fine(QStringLiteral("Error decoding base32 secret"), e);
    throw FormatException("Unknown format for OTP");
  } catch (const std::exception& e) {
    if (!quiet) logger().fine(QStringLiteral("Error while parsing OTP format"), e);
    throw FormatException(QStringLiteral("Error parsing Tray OTP Format ") + QString::fromUtf8(e.what()));
  }
}
}  // namespace

QString OtpAuth::algorithmName(OtpAlgorithm algorithm) {
  switch (algorithm) {
    case OtpAlgorithm::sha256:
      return QStringLiteral("SHA256");
    case OtpAlgorithm::sha512:
      return QStringLiteral("SHA512");
    case OtpAlgorithm::sha1:
      break;
  }
  return QStringLiteral("SHA1");
}

// Compares against algorithmName(), so both directions share one spelling. An algorithm added to
// the enum must be added to this list too.
std::optional<OtpAlgorithm> OtpAuth::algorithmForString(const std::optional<QString>& name) {
  if (!name) return std::nullopt;
  for (const OtpAlgorithm a : {OtpAlgorithm::sha1, OtpAlgorithm::sha256, OtpAlgorithm::sha512}) {
    if (name->compare(algorithmName(a), Qt::CaseInsensitive) == 0) return a;
  }
  return std::nullopt;
}

OtpAuth OtpAuth::fromUri(const QString& uri) {
  const qsizetype colon = uri.indexOf(QLatin1Char(':'));
  if (colon < 0) throw FormatException("Invalid otpauth URI");
  QString rest = uri.mid(colon + 1);
  const qsizetype hash = rest.indexOf(QLatin1Char('#'));
  // The fragment goes first, so that it cannot end up in the last query value.
  if (hash >= 0) rest.truncate(hash);
  const qsizetype question = rest.indexOf(QLatin1Char('?'));
  const QString query = question < 0 ? QString() : rest.mid(question + 1);
  QString hierarchy = question < 0 ? rest : rest.left(question);
  QString path = hierarchy;
  if (hierarchy.startsWith(QLatin1String("//"))) {
    const qsizetype slash = hierarchy.indexOf(QLatin1Char('/'), 2);
    path = slash < 0 ? QString() : hierarchy.mid(slash);
  }
  OtpAuth auth;
  QStringList segments = path.split(QLatin1Char('/'));
  // A leading slash makes split() return an empty first segment; without dropping it the label
  // would be empty.
  if (path.startsWith(QLatin1Char('/'))) segments.removeFirst();
  if (!segments.isEmpty()) auth.label = QUrl::fromPercentEncoding(segments.first().toUtf8());

  const auto secret = queryValue(query, QStringLiteral("secret"));
  if (!secret) throw FormatException("Missing secret parameter");
  auth.secret = Base32::decode(*secret);
  // A missing algorithm and an unknown name both end as SHA1.
  auth.algorithm = algorithmForString(queryValue(query, QStringLiteral("algorithm"))).value_or(OtpAlgorithm::sha1);
  if (const auto digits = queryValue(query, QStringLiteral("digits"))) auth.digits = parseInt(*digits);
  if (const auto period = queryValue(query, QStringLiteral("period"))) auth.period = parseInt(*period);
  return auth;
}

QString OtpAuth::toUri() const {
  return QStringLiteral("otpauth://totp/") + encodePathSegment(label) + QStringLiteral("?secret=") +
         encodeQueryValue(Base32::encode(secret)) + QStringLiteral("&algorithm=") +
         encodeQueryValue(algorithmName(algorithm)) + QStringLiteral("&digits=") + QString::number(digits) +
         QStringLiteral("&period=") + QString::number(period);
}

// updateOtp() writes this to the log, so a field added here must not reveal the secret.
QString OtpAuth::toString() const {
  return QStringLiteral("OtpAuth{label: ") + label + QStringLiteral(", algorithm: ") + algorithmName(algorithm) +
         QStringLiteral(", digits: ") + QString::number(digits) + QStringLiteral(", period: ") +
         QString::number(period) + QStringLiteral("}");
}

OtpAuth readOtpAuth(const std::optional<QString>& stored, const std::optional<QString>& totpSettings,
                     const QString& fieldKey, bool quiet) {
  if (!stored || stored->isEmpty()) throw FormatException("OTP Field contains no data.");
  const QString& text = *stored;
  OtpAuth auth;
  // The URI test has to come first: a URI may contain "key=" somewhere in its label or query and
  // would otherwise go to the wrong reader. Text matching neither test is taken as a bare secret,
  // the only form that uses totpSettings.
  if (text.startsWith(QLatin1String("otpauth:"))) {
    auth = OtpAuth::fromUri(text);
  } else if (text.contains(QLatin1String("key="))) {
    auth = readKeyForm(text, fieldKey, quiet);
  } else {
    auth = readBareForm(text, totpSettings, quiet);
  }
  validate(auth);
  return auth;
}

OtpAuth readOtpAuth(const kdbx::KdbxEntry& entry, const QString& fieldKey) {
  const auto value = entry.getString(kdbx::KdbxKey(fieldKey));
  const auto settings = entry.getString(kdbx::KdbxKey(QString::fromLatin1(kTotpSettingsKey)));
  // A field the entry lacks is passed as none and fails with the same "contains no data" error as
  // an empty one.
  return readOtpAuth(value ? std::optional<QString>(value->getText()) : std::nullopt,
                     settings ? std::optional<QString>(settings->getText()) : std::nullopt, fieldKey);
}

OtpClock systemOtpClock() {
  return []() { return QDateTime::currentMSecsSinceEpoch(); };
}

OtpDisplay updateOtp(const std::optional<QString>& stored, const std::optional<QString>& totpSettings,
                     const QString& fieldKey, const OtpClock& clock, int previousPeriod, bool quiet) {
  OtpDisplay out;
  // Set before anything can fail and overwritten only after the code is computed, so a broken
  // field leaves the countdown at its former length.
  out.period = previousPeriod;
  try {
    const OtpAuth auth = readOtpAuth(stored, totpSettings, fieldKey, quiet);
    if (!quiet) logger().fine(QStringLiteral("uri: ") + auth.toString());
    // Read once, so code and elapsed seconds belong to the same instant. Two readings around a
    // period change could pair the old code with an elapsed time of 0.
    const std::int64_t now = clock();
    out.code = Totp::code(auth.secret, now, auth.period, auth.algorithm, auth.digits);
    out.elapsedSeconds = Totp::elapsedSeconds(now, auth.period);
    out.period = auth.period;
  } catch (const FormatException& e) {
    if (!quiet) logger().severe(QStringLiteral("Error while decoding otpauth url."), e);
    // Resets whatever the try block had already set, so an error text never appears beside a code.
    // Exceptions of other types pass through to the caller.
    out.code.clear();
    out.elapsedSeconds = 0;
    out.errorText = QStringLiteral("Error generating token ") + e.message();
  }
  return out;
}

OtpDisplay updateOtp(const kdbx::KdbxEntry& entry, const QString& fieldKey, const OtpClock& clock,
                     int previousPeriod, bool quiet) {
  const auto value = entry.getString(kdbx::KdbxKey(fieldKey));
  const auto settings = entry.getString(kdbx::KdbxKey(QString::fromLatin1(kTotpSettingsKey)));
  return updateOtp(value ? std::optional<QString>(value->getText()) : std::nullopt,
                   settings ? std::optional<QString>(settings->getText()) : std::nullopt, fieldKey, clock,
                   previousPeriod, quiet);
}

}  // namespace zentrel
