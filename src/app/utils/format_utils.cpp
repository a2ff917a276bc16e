/*
 * Picks one date pattern for the locale when the object is built, then formats timestamps with it
 * through ICU. The formatter and its pattern live behind _impl, so the header needs no ICU types.
 * The static helpers need no object: they shorten texts and take login data out of URLs. toInt
 * stands apart, parsing strictly and throwing FormatError instead of returning a fallback.
 */
#include "app/utils/format_utils.h"

#include <algorithm>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>

#include <limits>

#include "app/env/value_support.h"
#include "app/utils/icu_text.h"
#include "base/logging.h"

namespace zentrel {

namespace {
const Logger _logger("format_utils");
}  // namespace

struct FormatUtils::Impl {
  std::unique_ptr<icu::SimpleDateFormat> format;
  QString pattern;
};

FormatUtils::FormatUtils(const QString& localeName) : _localeName(localeName), _impl(std::make_unique<Impl>()) {
  _logger.finer(QStringLiteral("Initialized with locale ") + localeName);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale(localeName.toUtf8().constData());
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(locale, status));
  QString pattern;
  // If the generator or either of the two patterns fails, pattern stays empty and the fixed one
  // below takes over, so a date without its time is never used.
  if (U_SUCCESS(status)) {
    UErrorCode s1 = U_ZERO_ERROR;
    UErrorCode s2 = U_ZERO_ERROR;
    const auto date = generator->getBestPattern(icu::UnicodeString(u"yMd"), s1);
    const auto time = generator->getBestPattern(icu::UnicodeString(u"Hms"), s2);
    if (U_SUCCESS(s1) && U_SUCCESS(s2)) pattern = fromIcu(date) + QLatin1Char(' ') + fromIcu(time);
  }
  if (pattern.isEmpty()) pattern = QStringLiteral("y-MM-dd HH:mm:ss");
  _impl->pattern = pattern;
  // ICU calls do nothing when the status passed in already holds a failure, so it is cleared
  // before each new attempt. The second attempt falls back to ICU's default locale.
  status = U_ZERO_ERROR;
  _impl->format = std::make_unique<icu::SimpleDateFormat>(toIcu(pattern), locale, status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    _impl->format = std::make_unique<icu::SimpleDateFormat>(toIcu(pattern), status);
  }
}

FormatUtils::~FormatUtils() = default;

QString FormatUtils::pattern() const { return _impl->pattern; }

QString FormatUtils::formatDateFull(const QDateTime& dateTime) const {
  // ICU formats in the process's local time zone.
  const UDate date = static_cast<UDate>(dateTime.toMSecsSinceEpoch());
  icu::UnicodeString out;
  _impl->format->format(date, out);
  return fromIcu(out);
}

QString FormatUtils::maxLength(const QString& text) {
  constexpr int kMax = 15;
  // Counted in characters (code points), so no surrogate pair is split.
  int count = 0;
  int pos = 0;
  while (pos < text.size()) {
    // Checked before the next character is taken, so a text of exactly 15 characters comes back
    // unchanged and one of 16 becomes its first 15 and the ellipsis.
    if (count == kMax) return text.left(pos) + QChar(0x2026);
    pos += (text[pos].isHighSurrogate() && pos + 1 < text.size() && text[pos + 1].isLowSurrogate()) ? 2 : 1;
    ++count;
  }
  return text;
}

QString FormatUtils::anonymizeUrl(const QString& url) {
  // A user name and password typed into the address ("https://me:pw@host")
  // never reach the log, also when the rest is no valid address: what lies
  // between the scheme and an "@" before the path goes first.
  QString text = url;
  const qsizetype authority = text.indexOf(QLatin1String("://"));
  if (authority >= 0) {
    const qsizetype start = authority + 3;
    qsizetype end = text.size();
    for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
      const qsizetype at = text.indexOf(stop, start);
      if (at >= 0) end = std::min(end, at);
    }
    const qsizetype userInfo = text.lastIndexOf(QLatin1Char('@'), end - 1);
    if (userInfo >= start) text.remove(start, userInfo + 1 - start);
  }
  return maxLength(text);
}

std::int64_t toInt(const QString& text) {
  const QString t = text.trimmed();
  auto fail = [&]() -> std::int64_t { throw FormatError(QStringLiteral("Invalid number: \"%1\"").arg(text)); };
  if (t.isEmpty()) return fail();
  int pos = 0;
  bool negative = false;
  if (t[0] == QLatin1Char('+') || t[0] == QLatin1Char('-')) {
    negative = t[0] == QLatin1Char('-');
    pos = 1;
  }
  int base = 10;
  if (t.size() - pos > 2 && t[pos] == QLatin1Char('0') && (t[pos + 1] == QLatin1Char('x') || t[pos + 1] == QLatin1Char('X'))) {
    base = 16;
    pos += 2;
  }
  const QString digits = t.mid(pos);
  if (digits.isEmpty()) return fail();
  // toULongLong accepts more than digits, such as surrounding blanks, so each character is checked
  // first; "- 5" fails here.
  for (const QChar c : digits) {
    const bool ok = base == 10 ? (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                               : (c.isDigit() && c.unicode() < 128) || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'));
    if (!ok) return fail();
  }
  bool ok = false;
  const qulonglong magnitude = digits.toULongLong(&ok, base);
  if (!ok) return fail();
  const auto limit = static_cast<qulonglong>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: -9223372036854775808 has the magnitude limit + 1,
  // which does not fit the signed type before negation and is therefore returned as min()
  // directly.
  if (negative) {
    if (magnitude > limit + 1) return fail();
    return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > limit) return fail();
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace zentrel
