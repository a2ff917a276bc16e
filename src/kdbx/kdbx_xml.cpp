/*
 * Supplies the text codecs of the typed value nodes, along with the calendar arithmetic for
 * timestamps and helpers that search and edit a pugixml tree. Timestamps are held as a 64-bit
 * count of microseconds since 1970: parsing produces calendar fields or a count of seconds and
 * passes through one range check, while formatting splits the count back into fields. A decoder
 * returns none for an absent value and throws for most malformed text, though integers give none
 * in both cases. Encoding a time also needs the owning node's context, since the file's major
 * version selects the form.
 */
#include "kdbx/kdbx_xml.h"

#include <array>
#include <limits>

#include <QStringList>

#include "base/logging.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_read_write_context.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

// These match the extern template declarations in the header. A value type declared there needs
// its instantiation here too, or users of the template can fail to link.
template class KdbxSubTextNode<QString>;
template class KdbxSubTextNode<int64_t>;
template class KdbxSubTextNode<bool>;
template class KdbxSubTextNode<KdbxDateTime>;
template class KdbxSubTextNode<KdbxUuid>;
template class KdbxSubTextNode<KdbxIcon>;
template class KdbxSubTextNode<KdbxColor>;
template class KdbxSubTextNode<QByteArray>;

namespace {

const zentrel::Logger& xmlLog() {
  static const zentrel::Logger logger("kdbx_xml");
  return logger;
}

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// The widest second count whose microseconds fit in 64 bits.
constexpr int64_t kMaxEpochSeconds = std::numeric_limits<int64_t>::max() / kMicrosPerSecond;

// Rounds toward negative infinity where plain division rounds toward zero: floorDiv(-1, 1000000)
// is -1, not 0. Times before 1970 depend on this to get a non-negative time of day.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the shifted year.
  y -= m <= 2;
  // The shift by 399 makes the division round down for negative years: -1 falls in era -1 with yoe
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from 1 March: 1 March gives 0 and 1 January gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, using the same years that start in March.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. Day 0 has doe 135080, which gives (135080 - 92
  // + 3 - 0) / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Moves January and February back into the calendar year: for day 0 this is 369 + 1600 + 1 =
  // 1970.
  y = yoe + era * 400 + (m <= 2);
}

bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1 to 12, as it indexes the table directly; parseIso8601 checks the month before
  // calling.
  return m == 2 && isLeapYear(y) ? 29 : days[static_cast<size_t>(m - 1)];
}

KdbxDateTime fromEpochSeconds(int64_t seconds, int64_t micros = 0) {
  // Checked before the multiplication, because signed overflow is undefined behaviour.
  if (seconds > kMaxEpochSeconds || seconds < -kMaxEpochSeconds) {
    throw FormatException(QStringLiteral("Time out of range"));
  }
  return KdbxDateTime{std::chrono::microseconds{seconds * kMicrosPerSecond + micros}};
}

// The order must follow the KdbxIcon enumerators, since name() uses the enum value as the index. A
// missing entry would shift the later names and leave a null pointer at the end.
const std::array<const char*, KdbxIcons::count> kIconNames{
    "Key", "World", "Warning", "NetworkServer", "MarkedDirectory", "UserCommunication", "Parts",
    "Notepad", "WorldSocket", "Identity", "PaperReady", "Digicam", "IRCommunication",
    "MultiKeys", "Energy", "Scanner", "WorldStar", "CDRom", "Monitor", "EMail", "Configuration",
    "ClipboardReady", "PaperNew", "Screen", "EnergyCareful", "EMailBox", "Disk", "Drive",
    "PaperQ", "TerminalEncrypted", "Console", "Printer", "ProgramIcons", "Run", "Settings",
    "WorldComputer", "Archive", "Homebanking", "DriveWindows", "Clock", "EMailSearch",
    "PaperFlag", "Memory", "TrashBin", "Note", "Expired", "Info", "Package", "Folder",
    "FolderOpen", "FolderPackage", "LockOpen", "PaperLocked", "Checked", "Pen", "Thumbnail",
    "Book", "List", "UserKey", "Tool", "Home", "Star", "Tux", "Feather", "Apple", "Wiki", "Money",
    "Certificate", "BlackBerry"};

// A cursor over an ISO 8601 text.
class IsoCursor {
 public:
  explicit IsoCursor(const QString& text) : _t(text) {}
  bool atEnd() const { return _p >= _t.size(); }
  // A null QChar stands for the end of the text, so accept() of a real character fails there
  // without a separate test.
  QChar peek() const { return atEnd() ? QChar() : _t.at(_p); }
  bool accept(QChar c) {
    if (peek() != c) return false;
    ++_p;
    return true;
  }
  // Exactly `min`..`max` digits.
  std::optional<int64_t> digits(int min, int max, int* count = nullptr) {
    int64_t v = 0;
    int n = 0;
    // isDigit() also accepts decimal digits of other scripts, for which subtracting '0' would give
    // a wrong number; the bound of 128 leaves only ASCII digits.
    while (n < max && !atEnd() && peek().isDigit() && peek().unicode() < 128) {
      v = v * 10 + (peek().unicode() - '0');
      ++_p;
      ++n;
    }
    if (count) *count = n;
    // Digits already consumed are not given back on failure, so a caller cannot try another
    // reading from the same place.
    if (n < min) return std::nullopt;
    return v;
  }

 private:
  const QString& _t;
  qsizetype _p = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// KdbxIcon, KdbxColor

std::optional<KdbxIcon> KdbxIcons::fromIndex(int64_t index) {
  // Tested at 64 bits, before the cast: 4294967296 narrowed to int first would typically turn into
  // icon 0.
  if (index < 0 || index >= count) return std::nullopt;
  return static_cast<KdbxIcon>(index);
}

QString KdbxIcons::name(KdbxIcon icon) {
  const int i = index(icon);
  // An enum can hold a value without an enumerator; such a value prints as its number instead of
  // indexing past the table.
  if (i < 0 || i >= count) return QString::number(i);
  return QString::fromLatin1(kIconNames[static_cast<size_t>(i)]);
}

QString KdbxIcons::toString(KdbxIcon icon) { return QStringLiteral("KdbxIcon.") + name(icon); }

const KdbxColor& KdbxColor::empty() {
  static const KdbxColor color;
  return color;
}

// ---------------------------------------------------------------------------
// DateTimeUtils

DateTimeUtils::Fields DateTimeUtils::fields(KdbxDateTime time) {
  const int64_t us = time.time_since_epoch().count();
  // Both divisions round down, so the remainders are never negative. One microsecond before 1970
  // gives secs -1, days -1, secOfDay 86399 and microsecond 999999, that is 1969-12-31
  // 23:59:59.999999.
  const int64_t secs = floorDiv(us, kMicrosPerSecond);
  const int64_t days = floorDiv(secs, kSecondsPerDay);
  const int64_t secOfDay = secs - days * kSecondsPerDay;
  Fields f{};
  civilFromDays(days, f.year, f.month, f.day);
  f.hour = static_cast<int>(secOfDay / 3600);
  f.minute = static_cast<int>((secOfDay / 60) % 60);
  f.second = static_cast<int>(secOfDay % 60);
  f.microsecond = static_cast<int>(us - secs * kMicrosPerSecond);
  return f;
}

KdbxDateTime DateTimeUtils::fromFields(const Fields& f) {
  // A coarse bound that keeps the arithmetic below well within 64 bits; the exact limit is applied
  // by fromEpochSeconds. The other fields are not checked here, so the caller has to supply valid
  // ones.
  if (f.year > 300000 || f.year < -300000) throw FormatException(QStringLiteral("Time out of range"));
  const int64_t secs = daysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600LL +
                       f.minute * 60LL + f.second;
  return fromEpochSeconds(secs, f.microsecond);
}

QString DateTimeUtils::twoDigits(int64_t n) {
  // Expects a non-negative number, which the fields passed in here are.
  return n >= 10 ? QString::number(n) : QStringLiteral("0") + QString::number(n);
}

QString DateTimeUtils::fourDigits(int64_t n) {
  // Negating as unsigned is defined even for the smallest int64_t, whose magnitude has no signed
  // counterpart.
  const uint64_t absN = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (absN >= 1000) return QString::number(n);
  const QString sign = n < 0 ? QStringLiteral("-") : QString();
  // The sign is kept out of the padding: -44 becomes "-0044".
  return sign + QString::number(absN).rightJustified(4, QLatin1Char('0'));
}

QString DateTimeUtils::toIso8601StringSeconds(KdbxDateTime time) {
  const auto f = fields(time);
  // The fields are rounded down, so an instant just before 1970 prints as 23:59:59, while
  // toKdbx4Base64 truncates the same instant to 1970-01-01T00:00:00.
  return fourDigits(f.year) + QLatin1Char('-') + twoDigits(f.month) + QLatin1Char('-') +
         twoDigits(f.day) + QLatin1Char('T') + twoDigits(f.hour) + QLatin1Char(':') +
         twoDigits(f.minute) + QLatin1Char(':') + twoDigits(f.second) + QLatin1Char('Z');
}

QString DateTimeUtils::toDisplayString(KdbxDateTime time) {
  const auto f = fields(time);
  QString text = fourDigits(f.year) + QLatin1Char('-') + twoDigits(f.month) + QLatin1Char('-') +
                 twoDigits(f.day) + QLatin1Char(' ') + twoDigits(f.hour) + QLatin1Char(':') +
                 twoDigits(f.minute) + QLatin1Char(':') + twoDigits(f.second) + QLatin1Char('.');
  // Whole milliseconds take three digits and anything finer takes six: 5000 gives ".005" and 5001
  // gives ".005001".
  if (f.microsecond % 1000 == 0) {
    text += QString::number(f.microsecond / 1000).rightJustified(3, QLatin1Char('0'));
  } else {
    text += QString::number(f.microsecond).rightJustified(6, QLatin1Char('0'));
  }
  return text + QLatin1Char('Z');
}

QString DateTimeUtils::toKdbx4Base64(KdbxDateTime time) {
  // Truncation toward zero, as C++ integer division does.
  const int64_t secs = time.time_since_epoch().count() / kMicrosPerSecond + secondsYear1ToEpoch;
  QByteArray bytes(8, '\0');
  // Unsigned, so that the shifts and masks work on the plain bit pattern of a negative count too.
  // The lowest byte goes first: 1970-01-01 is 62135596800 and yields 00 F7 91 77 0E 00 00 00.
  auto u = static_cast<uint64_t>(secs);
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  return ByteUtils::encodeBase64(bytes);
}

KdbxDateTime DateTimeUtils::fromSecondsSinceYear1(int64_t seconds) {
  // The limit is moved to the constant side because the subtraction below would itself overflow
  // for such a value.
  if (seconds < std::numeric_limits<int64_t>::min() + secondsYear1ToEpoch) {
    throw FormatException(QStringLiteral("Time out of range"));
  }
  return fromEpochSeconds(seconds - secondsYear1ToEpoch);
}

KdbxDateTime DateTimeUtils::parseKdbx4Base64(const QString& text) {
  const QByteArray bytes = ByteUtils::decodeBase64(text);
  if (bytes.size() < 8) {
    throw FormatException(QStringLiteral("Invalid time value: ") + QString::number(bytes.size()) +
                          QStringLiteral(" bytes, expected 8"));
  }
  uint64_t u = 0;
  // Starts at the highest byte, at index 7. The cast to uint8_t stops a char above 0x7F from being
  // sign-extended over the bytes already gathered.
  for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<uint8_t>(bytes[i]);
  return fromSecondsSinceYear1(static_cast<int64_t>(u));
}

KdbxDateTime DateTimeUtils::parseIso8601(const QString& text) {
  // Never returns; the declared return type is there so that callers can write `return fail()`.
  const auto fail = [&]() -> KdbxDateTime {
    throw FormatException(QStringLiteral("Invalid date format ") + text);
  };
  IsoCursor c(text);
  bool negative = false;
  if (c.accept(QLatin1Char('-'))) {
    negative = true;
  } else {
    // The result is ignored because the plus sign is optional.
    c.accept(QLatin1Char('+'));
  }
  Fields f{};
  const auto year = c.digits(4, 6);
  if (!year || !c.accept(QLatin1Char('-'))) return fail();
  f.year = negative ? -*year : *year;
  const auto month = c.digits(2, 2);
  if (!month || !c.accept(QLatin1Char('-'))) return fail();
  const auto day = c.digits(2, 2);
  if (!day) return fail();
  if (!c.accept(QLatin1Char('T')) && !c.accept(QLatin1Char('t')) && !c.accept(QLatin1Char(' '))) {
    return fail();
  }
  const auto hour = c.digits(2, 2);
  if (!hour || !c.accept(QLatin1Char(':'))) return fail();
  const auto minute = c.digits(2, 2);
  if (!minute) return fail();
  int64_t second = 0;
  int64_t micros = 0;
  if (c.accept(QLatin1Char(':'))) {
    const auto s = c.digits(2, 2);
    if (!s) return fail();
    second = *s;
    if (c.accept(QLatin1Char('.')) || c.accept(QLatin1Char(','))) {
      int count = 0;
      const auto frac = c.digits(1, 6, &count);
      if (!frac) return fail();
      micros = *frac;
      // Scales the fraction to microseconds: ".5" is read as 5 with count 1 and multiplied by ten
      // five times, giving 500000.
      for (int i = count; i < 6; ++i) micros *= 10;
      // Digits beyond microseconds are dropped.
      while (!c.atEnd() && c.peek().isDigit() && c.peek().unicode() < 128) c.digits(1, 1);
    }
  }
  int64_t offsetSeconds = 0;
  // Nothing to do for "Z": the offset is already 0, and the call has consumed the letter.
  if (c.accept(QLatin1Char('Z')) || c.accept(QLatin1Char('z'))) {
  } else if (c.peek() == QLatin1Char('+') || c.peek() == QLatin1Char('-')) {
    const int sign = c.peek() == QLatin1Char('-') ? -1 : 1;
    c.accept(c.peek());
    const auto oh = c.digits(2, 2);
    if (!oh || *oh > 23) return fail();
    int64_t om = 0;
    // The colon is optional, so "+0230" and "+02:30" both give 9000 seconds.
    c.accept(QLatin1Char(':'));
    if (!c.atEnd()) {
      const auto m = c.digits(2, 2);
      if (!m || *m > 59) return fail();
      om = *m;
    }
    offsetSeconds = sign * (*oh * 3600 + om * 60);
  }
  // Whatever follows the offset makes the whole text invalid.
  if (!c.atEnd()) return fail();
  // The month comes first because daysInMonth indexes its table with it.
  if (*month < 1 || *month > 12) return fail();
  f.month = static_cast<int>(*month);
  // Uses the actual year, so 2021-02-29 is refused and 2020-02-29 accepted.
  if (*day < 1 || *day > daysInMonth(f.year, f.month)) return fail();
  f.day = static_cast<int>(*day);
  // Neither hour 24 nor a leap second written as 60 is accepted.
  if (*hour > 23 || *minute > 59 || second > 59) return fail();
  f.hour = static_cast<int>(*hour);
  f.minute = static_cast<int>(*minute);
  f.second = static_cast<int>(second);
  f.microsecond = static_cast<int>(micros);
  const KdbxDateTime local = fromFields(f);
  // The offset is subtracted to reach UTC: 10:00+02:00 becomes 08:00. Rounding down removes
  // exactly the microseconds that fromFields added, also before 1970, and they are then added once
  // more. The range is checked again because the offset can push the time past it.
  return fromEpochSeconds(floorDiv(local.time_since_epoch().count(), kMicrosPerSecond) -
                              offsetSeconds,
                          micros);
}

// ---------------------------------------------------------------------------
// Value nodes

std::optional<int64_t> IntNode::parseInt(const QString& text) {
  const QString t = text.trimmed();
  qsizetype i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-'))) {
    negative = t[i] == QLatin1Char('-');
    ++i;
  }
  // Covers the empty text as well as a lone sign.
  if (i >= t.size()) return std::nullopt;
  uint64_t value = 0;
  // The negative range reaches one further than the positive one, so the magnitude is collected
  // unsigned against its own limit.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < t.size(); ++i) {
    const char16_t ch = t[i].unicode();
    if (ch < u'0' || ch > u'9') return std::nullopt;
    const uint64_t digit = ch - u'0';
    // Tests value * 10 + digit > limit without computing it. For 9223372036854775808 the value is
    // 922337203685477580 before the final 8 and the bound is 922337203685477579, so the result is
    // none; with a minus sign the bound is one higher and the number fits.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // The smallest int64_t is returned directly, because its magnitude cannot be held as a positive
  // int64_t and then negated.
  if (negative) return value == limit ? std::numeric_limits<int64_t>::min() : -int64_t(value);
  return int64_t(value);
}

std::optional<bool> BooleanNode::decode(const QString& text) const {
  const QString t = text.trimmed().toLower();
  if (t.isEmpty() || t == QLatin1String("null")) return std::nullopt;
  if (t == QLatin1String("true")) return true;
  if (t == QLatin1String("false")) return false;
  throw KdbxCorruptedFileException(QStringLiteral("Invalid boolean value ") + text +
                                   QStringLiteral(" for ") + qname());
}

std::optional<KdbxUuid> UuidNode::decode(const QString& text) const {
  // The text is not trimmed, so white space alone goes on to KdbxUuid as a value.
  if (text.isEmpty()) return std::nullopt;
  return KdbxUuid(text);
}

std::optional<KdbxIcon> IconNode::decode(const QString& text) const {
  if (text.trimmed().isEmpty()) return std::nullopt;
  // Text that is no number and a number without an icon, such as 69, both fall through to the same
  // exception.
  if (const auto index = IntNode::parseInt(text)) {
    if (const auto icon = KdbxIcons::fromIndex(*index)) return icon;
  }
  throw KdbxCorruptedFileException(QStringLiteral("Invalid icon id ") + text +
                                   QStringLiteral(" for ") + qname());
}

std::optional<QByteArray> Base64Node::decode(const QString& text) const {
  return ByteUtils::decodeBase64(text.trimmed());
}

std::optional<QString> Base64Node::encode(const QByteArray& value) const {
  return ByteUtils::encodeBase64(value);
}

std::shared_ptr<KdbxReadWriteContext> DateTimeUtcNode::ctx() const {
  // The pointer form of dynamic_cast gives null for an owner of another kind, which allows an
  // error naming the node instead of std::bad_cast.
  const auto* withContext = dynamic_cast<const KdbxNodeContext*>(&owner());
  if (!withContext) {
    throw StateError(QStringLiteral("Node ") + owner().toString() +
                     QStringLiteral(" has no read/write context for ") + qname());
  }
  return withContext->ctx();
}

std::optional<KdbxDateTime> DateTimeUtcNode::decode(const QString& text) const {
  const QString t = text.trimmed();
  if (t.isEmpty()) {
    xmlLog().warning(QStringLiteral("time contains empty string. ") + qname());
    return std::nullopt;
  }
  try {
    // A colon tells the forms apart: the Base64 alphabet has none, while ISO text needs one
    // between hours and minutes.
    if (t.contains(QLatin1Char(':'))) return DateTimeUtils::parseIso8601(t);
    return DateTimeUtils::parseKdbx4Base64(t);
  } catch (const std::exception& e) {
    xmlLog().severe(QStringLiteral("Error while parsing time for {") + qname() +
                        QStringLiteral("}: {") + text + QLatin1Char('}'),
                    e);
    // Rethrows the original exception, so callers still see its own type after it has been logged.
    throw;
  }
}

std::optional<QString> DateTimeUtcNode::encode(const KdbxDateTime& value) const {
  if (ctx()->versionMajor() < 4) return DateTimeUtils::toIso8601StringSeconds(value);
  return DateTimeUtils::toKdbx4Base64(value);
}

bool DateTimeUtcNode::setToNow() { return set(Clock::utcNow()); }

bool DateTimeUtcNode::isAfter(const DateTimeUtcNode& other) const {
  // The comparison is strict, so two absent times are not after each other in either direction.
  return get().value_or(minDate) > other.get().value_or(minDate);
}

// ---------------------------------------------------------------------------
// XML helpers

pugi::xml_node XmlElementExt::singleElement(pugi::xml_node element, const char* name) {
  pugi::xml_node found;
  for (auto child : element.children(name)) {
    // The loop runs on after the first match in order to notice a second one.
    if (found) {
      throw StateError(QStringLiteral("Too many elements ") + QString::fromUtf8(name) +
                       QStringLiteral(" in ") + QString::fromUtf8(element.name()));
    }
    found = child;
  }
  return found;
}

QString XmlElementExt::singleTextNode(pugi::xml_node element, const char* name) {
  const auto child = singleElement(element, name);
  if (!child) {
    throw StateError(QStringLiteral("No element ") + QString::fromUtf8(name) +
                     QStringLiteral(" in ") + QString::fromUtf8(element.name()));
  }
  return xmlInnerText(child);
}

pugi::xml_node XmlElementExt::replaceSingle(pugi::xml_node element, pugi::xml_node newChild) {
  // Copy the name first: removing may be what frees it.
  const std::string name = newChild.name();
  for (auto child = element.child(name.c_str()); child;) {
    // The next sibling is fetched before the removal, after which `child` can no longer be used to
    // move on.
    auto next = child.next_sibling(name.c_str());
    // The new child may already be in this element; removing it would destroy what is about to be
    // appended.
    if (child != newChild) element.remove_child(child);
    child = next;
  }
  // pugixml moves nodes only within one document. After a copy, `newChild` still refers to the
  // source, so callers should go on with the returned node.
  if (newChild.root() == element.root()) return element.append_move(newChild);
  return element.append_copy(newChild);
}

std::vector<pugi::xml_node> XmlElementExt::breadcrumbs(pugi::xml_node element) {
  std::vector<pugi::xml_node> result;
  // The document node is not an element, so the walk ends there or at the holder, whichever comes
  // first.
  for (auto n = element; n && n.type() == pugi::node_element && !KdbxDocument::isHolder(n);
       n = n.parent()) {
    result.push_back(n);
  }
  return result;
}

QString XmlElementExt::breadcrumbsNames(pugi::xml_node element) {
  QStringList names;
  for (auto n : breadcrumbs(element)) names << QString::fromUtf8(n.name());
  return names.join(QStringLiteral(" / "));
}

void XmlUtils::removeChildrenByName(pugi::xml_node element, const char* name) {
  // Copied because the caller may pass the name of one of the nodes being removed.
  const std::string n = name;
  for (auto child = element.child(n.c_str()); child;) {
    auto next = child.next_sibling(n.c_str());
    element.remove_child(child);
    child = next;
  }
}

pugi::xml_node XmlUtils::createNode(pugi::xml_node parent, const char* name) {
  return parent.append_child(name);
}

pugi::xml_node XmlUtils::createTextNode(pugi::xml_node parent, const char* name,
                                        const QString& text) {
  auto el = parent.append_child(name);
  xmlSetText(el, text);
  return el;
}

void XmlElementKdbx::addAttribute(pugi::xml_node element, const char* name, const QString& value) {
  // Appends without looking for an existing attribute, so a second call with the same name adds a
  // duplicate. pugixml copies the value, so the temporary UTF-8 buffer need only last for this
  // call.
  element.append_attribute(name).set_value(value.toUtf8().constData());
}

void XmlElementKdbx::addAttributeBool(pugi::xml_node element, const char* name, bool value) {
  element.append_attribute(name).set_value(value ? "True" : "False");
}

bool XmlElementKdbx::getAttributeBool(pugi::xml_node element, const char* name) {
  const auto attr = element.attribute(name);
  if (!attr) return false;
  const char* value = attr.value();
  // ASCII text compares letter by letter; anything else goes through the
  // full case mapping.
  bool ascii = true;
  for (const char* p = value; *p; ++p) ascii = ascii && static_cast<unsigned char>(*p) < 0x80;
  if (ascii) {
    const char* expected = "true";
    const char* p = value;
    for (; *p && *expected; ++p, ++expected) {
      // Setting bit 0x20 lower-cases an ASCII letter: 'T' (0x54) becomes 't' (0x74). No other
      // characters are matched by it, since just the two cases of a letter map to the expected
      // one.
      if ((*p | 0x20) != *expected) return false;
    }
    // Both texts must end together, which refuses "tru" as well as "truee".
    return !*p && !*expected;
  }
  return QString::fromUtf8(value).toLower() == QLatin1String("true");
}

}  // namespace kdbx
