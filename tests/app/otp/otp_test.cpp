/*
 * Checks one-time codes from the text layer upward: Base32 in both directions, codes and elapsed
 * time at given moments, the stored forms (an otpauth URI, key= pairs, bare Base32 with separate
 * settings), and last the codes KeePassXC's command-line tool shows. Stored text goes through
 * readOtpAuth, which throws kdbx::FormatException for text it refuses. updateOtp takes the same
 * text on to a displayed code and turns that exception into errorText. Time enters as a function
 * returning milliseconds, so the tables pin their moments, while the peer tests read the system
 * clock. Captured logs are searched for the secret and the stored text.
 */
#include <optional>

#include <QDateTime>
#include <gtest/gtest.h>

#include "../../kdbx/database/database_test_support.h"
#include "app/utils/base32.h"
#include "app/utils/otpauth.h"
#include "app/utils/totp.h"
#include "kdbx/kdbx.h"
#include "log_capture.h"

namespace zentrel {
namespace {

// An absent value, typed for the stored and settings arguments. It differs from an empty QString,
// which is a present field with no text; the error table has a row for each.
std::optional<QString> none() { return std::nullopt; }

// Runs fn for its exception alone; whatever fn computes is dropped. If nothing is thrown, the
// marker text comes back, so a refusal that did not happen shows up as a readable mismatch.
// Exceptions of other types are not caught here and fail the test.
QString formatError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const kdbx::FormatException& e) {
    return e.message();
  }
  return QStringLiteral("<no error>");
}

// --- Base32 -----------------------------------------------------------------

struct Base32Case {
  const char* text;
  std::optional<QByteArray> bytes;  // none: refused
};

class Base32DecodeTest : public ::testing::TestWithParam<Base32Case> {};

TEST_P(Base32DecodeTest, DecodesOrRefuses) {
  const Base32Case& c = GetParam();
  // This asks whether a result is expected, not whether it has bytes: a row holding an empty
  // QByteArray would demand a successful decode to nothing, and only nullopt demands the
  // exception.
  if (c.bytes) {
    EXPECT_EQ(Base32::decode(QString::fromLatin1(c.text)), *c.bytes) << c.text;
  } else {
    EXPECT_EQ(formatError([&]() { Base32::decode(QString::fromLatin1(c.text)); }), QStringLiteral("Invalid Base32 text"))
        << c.text;
  }
}

// Each character carries 5 bits, and a decode keeps the whole bytes: JBSWY is 25 bits, so 3 bytes
// with 1 bit left over. Whole bytes encode to 2, 4, 5 or 7 characters beyond a multiple of 8,
// which is why remainders 1, 3 and 6 are refused. Padding may be missing altogether, but when
// present it must fill the group of 8. Blanks are refused at this level too.
INSTANTIATE_TEST_SUITE_P(
    Table, Base32DecodeTest,
    ::testing::Values(Base32Case{"JBSWY3DP", QByteArray("Hello")}, Base32Case{"jbswy3dp", QByteArray("Hello")},
                      Base32Case{"JbSwY3dPEE======", QByteArray("Hello!")},
                      Base32Case{"JBSWY3DPEE", QByteArray("Hello!")},       // 2 beyond 8, unpadded
                      Base32Case{"JBSWY3DPEHPK", QByteArray("Hello!\xde\xad", 8).left(7)},
                      Base32Case{"JBSWY", QByteArray("Hel")},               // 5: unpadded
                      Base32Case{"JBSWY3D", QByteArray("Hell")},            // 7: unpadded
                      Base32Case{"JBSWY===", QByteArray("Hel")},            // padded
                      Base32Case{"J", std::nullopt},                        // 1
                      Base32Case{"JBS", std::nullopt},                      // 3
                      Base32Case{"JBSWY3", std::nullopt},                   // 6
                      Base32Case{"JBSWY=", std::nullopt},                   // padding short of 8
                      Base32Case{"1", std::nullopt}, Base32Case{"8", std::nullopt},
                      Base32Case{"JBSWY3D1", std::nullopt}, Base32Case{"JBSW Y3DP", std::nullopt}));

TEST(Base32Test, EncodesWithPaddingAndRoundTrips) {
  // 6 bytes are 48 bits, which need 10 characters; six = signs fill the second group of 8.
  EXPECT_EQ(Base32::encode(QByteArray("Hello!")), QStringLiteral("JBSWY3DPEE======"));
  EXPECT_EQ(Base32::encode(QByteArray()), QString());
  // 20 bytes are 160 bits, exactly 32 characters, so no padding is added.
  EXPECT_EQ(Base32::encode(QByteArray("12345678901234567890")), QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"));
  // Lengths 0 to 11 meet each remainder of the 5-byte group at least twice, and length 0 covers
  // empty text. The byte formula yields values above 0x7F, so a sign-extension mistake would break
  // the round trip.
  for (int n = 0; n < 12; ++n) {
    QByteArray bytes;
    for (int i = 0; i < n; ++i) bytes += static_cast<char>(0xF1 ^ (i * 37));
    const QString text = Base32::encode(bytes);
    EXPECT_EQ(text.size() % 8, 0);
    EXPECT_EQ(Base32::decode(text), bytes);
    EXPECT_EQ(Base32::decode(text.toLower()), bytes);
  }
  // Padding goes up to the next multiple of 8: 10 characters become 16, while 8 stay as they are.
  EXPECT_EQ(Base32::addPadding(QStringLiteral("ABCDEFGHIJ")), QStringLiteral("ABCDEFGHIJ======"));
  EXPECT_EQ(Base32::addPadding(QStringLiteral("ABCDEFGH")), QStringLiteral("ABCDEFGH"));
}

// --- TOTP -------------------------------------------------------------------

struct RfcVector {
  // 64 bits are needed: the last moment in the table, 20000000000, does not fit in 32.
  std::int64_t seconds;
  OtpAlgorithm algorithm;
  const char* code;
};

class TotpRfcTest : public ::testing::TestWithParam<RfcVector> {};

// Repeats the ten digits until the length for the algorithm is reached, then cuts. SHA-1 gets 20
// bytes exactly, SHA-256 gets 40 cut to 32, and SHA-512 gets 70 cut to 64. The codes in the table
// hold only for these seed lengths.
QByteArray rfcSeed(OtpAlgorithm a) {
  const QByteArray base("1234567890");
  const int length = a == OtpAlgorithm::sha1 ? 20 : a == OtpAlgorithm::sha256 ? 32 : 64;
  QByteArray out;
  while (out.size() < length) out += base;
  return out.left(length);
}

TEST_P(TotpRfcTest, MatchesTheReferenceThroughTheClock) {
  const RfcVector& v = GetParam();
  // Stored as an otpauth URI and read the way a row reads it, at that moment.
  OtpAuth auth;
  // The period is not set, so the 30 expected below also checks the default of OtpAuth after a
  // trip through the URI.
  auth.secret = rfcSeed(v.algorithm);
  auth.algorithm = v.algorithm;
  auth.digits = 8;
  // The clock stands at the last millisecond of the second, so rounding up instead of cutting off
  // would show. For 59 it returns 59999, which is still step 1 with 29 seconds elapsed; rounded to
  // 60 it would be step 2.
  const OtpDisplay shown = updateOtp(auth.toUri(), none(), QStringLiteral("otp"),
                                     [&]() { return v.seconds * 1000 + 999; });
  EXPECT_EQ(shown.errorText, std::nullopt);
  EXPECT_EQ(shown.code, QString::fromLatin1(v.code));
  EXPECT_EQ(shown.period, 30);
  EXPECT_EQ(shown.elapsedSeconds, static_cast<int>(v.seconds % 30));
}

constexpr auto S1 = OtpAlgorithm::sha1;
constexpr auto S256 = OtpAlgorithm::sha256;
constexpr auto S512 = OtpAlgorithm::sha512;

// The moments 1111111109 and 1111111111 are two seconds apart but lie on both sides of a step
// boundary (29 and 1 seconds elapsed), so their codes must differ.
INSTANTIATE_TEST_SUITE_P(
    AppendixB, TotpRfcTest,
    ::testing::Values(RfcVector{59, S1, "94287082"}, RfcVector{59, S256, "46119246"}, RfcVector{59, S512, "90693936"},
                      RfcVector{1111111109, S1, "07081804"}, RfcVector{1111111109, S256, "68084774"},
                      RfcVector{1111111109, S512, "25091201"}, RfcVector{1111111111, S1, "14050471"},
                      RfcVector{1111111111, S256, "67062674"}, RfcVector{1111111111, S512, "99943326"},
                      RfcVector{1234567890, S1, "89005924"}, RfcVector{1234567890, S256, "91819424"},
                      RfcVector{1234567890, S512, "93441116"}, RfcVector{2000000000, S1, "69279037"},
                      RfcVector{2000000000, S256, "90698825"}, RfcVector{2000000000, S512, "38618901"},
                      RfcVector{20000000000, S1, "65353130"}, RfcVector{20000000000, S256, "77737706"},
                      RfcVector{20000000000, S512, "47863826"}));

TEST(TotpTest, DigitsPaddingAndElapsed) {
  const QByteArray seed = rfcSeed(S1);
  // 1111111109 s gives 07081804 with 8 digits: the leading zero stays.
  EXPECT_EQ(Totp::code(seed, 1111111109000LL, 30, S1, 8), QStringLiteral("07081804"));
  // Fewer digits keep the low end of the same number: 07081804 modulo 1000000 is 81804, padded to
  // 081804.
  EXPECT_EQ(Totp::code(seed, 1111111109000LL, 30, S1, 6), QStringLiteral("081804"));
  // Below 1 digit: the 6-digit value, not padded.
  EXPECT_EQ(Totp::code(seed, 1111111109000LL, 30, S1, 0), QStringLiteral("81804"));
  // Ten digits: the whole 31-bit truncated value.
  EXPECT_EQ(Totp::code(seed, 59000, 30, S1, 10), QStringLiteral("1094287082"));
  // A 31-bit value is at most 2147483647, ten digits, so eleven are refused rather than padded.
  EXPECT_EQ(formatError([&]() { Totp::code(seed, 59000, 30, S1, 11); }), QStringLiteral("Invalid number of digits"));
  // A period of 0 must be refused before it is used as a divisor.
  EXPECT_EQ(formatError([&]() { Totp::code(seed, 59000, 0, S1, 6); }), QStringLiteral("Invalid period"));

  // Noon UTC is a whole number of 30-second steps after the epoch, so the offsets below are the
  // positions within a step. 29999 ms still counts as 29 seconds and 30000 ms starts again at 0.
  const std::int64_t minute = QDateTime(QDate(2024, 3, 1), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();
  EXPECT_EQ(Totp::elapsedSeconds(minute + 59000, 30), 29);
  EXPECT_EQ(Totp::elapsedSeconds(minute + 30000, 30), 0);
  EXPECT_EQ(Totp::elapsedSeconds(minute + 29999, 30), 29);
  EXPECT_EQ(Totp::elapsedSeconds(minute, 30), 0);
}

// --- stored forms -----------------------------------------------------------

struct ParseCase {
  const char* name;
  std::optional<QString> stored;
  // Text of the form period;digits, where either part may be left out: "60;8" means 60 seconds and
  // 8 digits, "60" keeps 6 digits, and ";8" keeps 30 seconds. It counts for the bare form; the
  // key= row with "90;7" still reads as 30 and 6.
  std::optional<QString> settings;
  QString label;
  OtpAlgorithm algorithm;
  int digits;
  int period;
  QByteArray secret;
};

class OtpParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(OtpParseTest, ReadsTheStoredForm) {
  const ParseCase& c = GetParam();
  const OtpAuth a = readOtpAuth(c.stored, c.settings, QStringLiteral("otp"));
  EXPECT_EQ(a.label, c.label);
  EXPECT_EQ(a.algorithm, c.algorithm);
  EXPECT_EQ(a.digits, c.digits);
  EXPECT_EQ(a.period, c.period);
  EXPECT_EQ(a.secret, c.secret);
}

// Sixteen characters are 80 bits, so these 10 bytes use up the text with no bits left over and no
// padding.
const QByteArray kHello("Hello!\xde\xad\xbe\xef", 10);  // JBSWY3DPEHPK3PXP

// Some rows pin a fallback: an unknown algorithm such as MD5 reads as SHA-1, and a URI without a
// path has an empty label. Blanks are dropped from the bare form before decoding, since
// Base32::decode itself refuses them. The lambda at the end turns each name into part of the
// test's name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, OtpParseTest,
    ::testing::Values(
        ParseCase{"uriDefaults", QStringLiteral("otpauth://totp/ACME:alice?secret=JBFHX9CSUMMI2IFV"), none(),
                  QStringLiteral("ACME:alice"), S1, 6, 30, kHello},
        ParseCase{"uriAll", QStringLiteral("otpauth://totp/x%20y?secret=JBFHX9CSUMMI2IFV&algorithm=SHA512&digits=8&period=60"),
                  none(), QStringLiteral("x y"), S512, 8, 60, kHello},
        ParseCase{"uriNoPath", QStringLiteral("otpauth://totp?secret=jbakq3syrdoz7pza&digits=7"), none(), QString(), S1,
                  7, 30, kHello},
        ParseCase{"uriLowerCaseAlgorithm", QStringLiteral("otpauth://totp/l?secret=JBFHX9CSUMMI2IFV&algorithm=sha256"),
                  none(), QStringLiteral("l"), S256, 6, 30, kHello},
        ParseCase{"uriUnknownAlgorithm", QStringLiteral("otpauth://totp/l?secret=JBFHX9CSUMMI2IFV&algorithm=MD5"),
                  none(), QStringLiteral("l"), S1, 6, 30, kHello},
        ParseCase{"uriPaddedSecret", QStringLiteral("otpauth://totp/l?secret=JBSWY3DPEE%3D%3D%3D%3D%3D%3D"), none(),
                  QStringLiteral("l"), S1, 6, 30, QByteArray("Hello!")},
        ParseCase{"keyForm", QStringLiteral("key=JBSWY3DPEE&step=60&size=8"), none(), QString(), S1, 8, 60,
                  QByteArray("Hello!")},
        ParseCase{"keyFormDefaults", QStringLiteral("key=JBFHX9CSUMMI2IFV"), QStringLiteral("90;7"), QString(), S1, 6,
                  30, kHello},
        ParseCase{"bareWithBlanks", QStringLiteral("JBSW Y3DP EHPK 3PXP"), QStringLiteral("60;8"), QString(), S1, 8, 60,
                  kHello},
        ParseCase{"barePeriodOnly", QStringLiteral("JBFHX9CSUMMI2IFV"), QStringLiteral("60"), QString(), S1, 6, 60,
                  kHello},
        ParseCase{"bareNoSettings", QStringLiteral("jbakq3syrdoz7pza"), none(), QString(), S1, 6, 30, kHello},
        ParseCase{"bareDigitsOnly", QStringLiteral("JBFHX9CSUMMI2IFV"), QStringLiteral(";8"), QString(), S1, 8, 30,
                  kHello}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  std::optional<QString> stored;
  std::optional<QString> settings;
  // The complete message of the exception; the display puts its own prefix before it.
  const char* message;
};

class OtpErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(OtpErrorTest, RefusesWithAMessageOnly) {
  const ErrorCase& c = GetParam();
  // Must exist before the first call below, so that what both readOtpAuth and updateOtp log is
  // captured.
  test::ScopedLogCapture logs;
  // The direct call throws, while updateOtp further down gets the same input and must return
  // normally with the reason in errorText.
  const QString message = formatError([&]() { readOtpAuth(c.stored, c.settings, QStringLiteral("otp")); });
  EXPECT_EQ(message, QString::fromLatin1(c.message));
  // The row shows the reason after "Error generating token ".
  const OtpDisplay shown = updateOtp(c.stored, c.settings, QStringLiteral("otp"), []() { return 59000; }, 45);
  EXPECT_EQ(shown.code, QString());
  EXPECT_EQ(shown.errorText, QStringLiteral("Error generating token ") + QString::fromLatin1(c.message));
  EXPECT_EQ(shown.period, 45);  // the countdown keeps the last period
  // Nothing of the stored text reaches a log line.
  for (const auto& r : logs.capture().records()) {
    // The text of an attached error is searched as well, since an exception's text could carry the
    // input even when the message does not.
    const QString all = r.message + (r.error ? r.error->text : QString());
    // An empty string is contained in any text, so the row with empty stored text would fail
    // without this guard. The row of four blanks is still checked.
    if (c.stored && c.stored->size() > 3) {
      EXPECT_FALSE(all.contains(*c.stored)) << all.toStdString();
    }
    // Ignoring case also finds a secret that was turned to lower or upper case on its way to the
    // log.
    EXPECT_FALSE(all.contains(QLatin1String("JBSWY3DP"), Qt::CaseInsensitive)) << all.toStdString();
  }
}

// The message depends on the form. Bare text that does not decode is an unknown format, as are
// unreadable settings, while a URI or key= form with a bad secret reports the Base32 error itself.
// Blanks alone are stripped to nothing and count as an empty secret. "otherkey=" contains "key="
// but has no pair named key, so it reaches the missing-parameter message.
INSTANTIATE_TEST_SUITE_P(
    Table, OtpErrorTest,
    ::testing::Values(
        ErrorCase{"missing", none(), none(), "OTP Field contains no data."},
        ErrorCase{"empty", QString(), none(), "OTP Field contains no data."},
        ErrorCase{"notBase32", QStringLiteral("JBSWY3DP-not-base32!"), none(), "Unknown format for OTP"},
        ErrorCase{"badLength", QStringLiteral("JBSWY3DPE"), none(), "Unknown format for OTP"},
        ErrorCase{"badSettings", QStringLiteral("JBFHX9CSUMMI2IFV"), QStringLiteral("thirty;6"), "Unknown format for OTP"},
        ErrorCase{"blanksOnly", QStringLiteral("    "), none(), "Empty secret"},
        ErrorCase{"uriPeriodZero", QStringLiteral("otpauth://totp/l?secret=JBFHX9CSUMMI2IFV&period=0"), none(),
                  "Invalid period"},
        ErrorCase{"uriPeriodNegative", QStringLiteral("otpauth://totp/l?secret=JBFHX9CSUMMI2IFV&period=-30"), none(),
                  "Invalid period"},
        ErrorCase{"keyStepZero", QStringLiteral("key=JBFHX9CSUMMI2IFV&step=0"), none(), "Invalid period"},
        ErrorCase{"settingsPeriodZero", QStringLiteral("JBFHX9CSUMMI2IFV"), QStringLiteral("0;6"), "Invalid period"},
        ErrorCase{"elevenDigits", QStringLiteral("otpauth://totp/l?secret=JBFHX9CSUMMI2IFV&digits=11"), none(),
                  "Invalid number of digits"},
        ErrorCase{"uriWithoutSecret", QStringLiteral("otpauth://totp/l?digits=6"), none(), "Missing secret parameter"},
        ErrorCase{"uriEmptySecret", QStringLiteral("otpauth://totp/l?secret="), none(), "Empty secret"},
        ErrorCase{"uriBadSecret", QStringLiteral("otpauth://totp/l?secret=JBSWY3DP1"), none(), "Invalid Base32 text"},
        ErrorCase{"uriBadDigits", QStringLiteral("otpauth://totp/l?secret=JBFHX9CSUMMI2IFV&digits=six"), none(),
                  "Invalid number"},
        ErrorCase{"keyWithoutKeyPair", QStringLiteral("otherkey=JBFHX9CSUMMI2IFV"), none(), "Missing key parameter"},
        ErrorCase{"keyBadBase32", QStringLiteral("key=JBSWY3DP!!"), none(), "Invalid Base32 text"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OtpAuthTest, UriTextIsExactAndRoundTrips) {
  OtpAuth a;
  a.label = QStringLiteral("ACME Co:alice@example.com");
  a.algorithm = S256;
  a.secret = QByteArray("Hello!");
  a.digits = 8;
  a.period = 60;
  // The exact text matters, not only that it parses: the blank becomes %20, the colon and @ stay
  // as they are, and the padding's = signs become %3D so they cannot be taken for parameter
  // syntax.
  EXPECT_EQ(a.toUri(), QStringLiteral("otpauth://totp/ACME%20Co:alice@example.com?secret=JBSWY3DPEE%3D%3D%3D%3D%3D%3D"
                                      "&algorithm=SHA256&digits=8&period=60"));
  EXPECT_EQ(OtpAuth::fromUri(a.toUri()), a);
  OtpAuth odd;
  // The label holds the characters that separate the parts of a URI, and one outside ASCII. Any of
  // them left unescaped could end the path early or start a false parameter.
  odd.label = QStringLiteral("a/b?c#d&e=f \u00e4");
  // The length is given because the first byte is zero; without it the array would end there and
  // be empty.
  odd.secret = QByteArray("\x00\xff\x10", 3);
  odd.algorithm = S512;
  EXPECT_EQ(OtpAuth::fromUri(odd.toUri()), odd);
  // The text form never shows the secret.
  EXPECT_EQ(a.toString(), QStringLiteral("OtpAuth{label: ACME Co:alice@example.com, algorithm: SHA256, digits: 8, period: 60}"));
  // Names match in any case, but must otherwise be exact: "SHA-1" with a hyphen is unknown. An
  // absent name gives nullopt as well, leaving the choice of a default to the caller.
  EXPECT_EQ(OtpAuth::algorithmForString(QStringLiteral("Sha512")), S512);
  EXPECT_EQ(OtpAuth::algorithmForString(std::nullopt), std::nullopt);
  EXPECT_EQ(OtpAuth::algorithmForString(QStringLiteral("SHA-1")), std::nullopt);
}

// --- the same codes as the peer ---------------------------------------------

std::shared_ptr<kdbx::KdbxEntry> addEntry(const std::shared_ptr<kdbx::KdbxFile>& file, const QString& title,
                                          std::vector<std::pair<QString, QString>> fields) {
  auto entry = file->createEntry(file->rootGroup());
  entry->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(title));
  for (const auto& [k, v] : fields) entry->setString(kdbx::KdbxKey(k), kdbx::ProtectedValue::create(v));
  return entry;
}

TEST(OtpPeerTest, CodesEqualTheOnesKeepassxcCliShows) {
  kdbx::dbtest::Peer peer;
  auto format = kdbx::dbtest::format();
  auto file = format.create(kdbx::dbtest::password(QStringLiteral("test")), QStringLiteral("otp"));
  kdbx::dbtest::useAesKdf(file->header(), 100);
  struct Row {
    QString title;
    QString key;
  };
  // The key is the field updateOtp starts from. For "TOTP Seed" the second field, "TOTP Settings",
  // supplies period and digits. The titles are also how the peer finds the entries, so they must
  // be unique.
  const std::vector<Row> rows{{QStringLiteral("Uri"), QStringLiteral("otp")},
                              {QStringLiteral("Sha256"), QStringLiteral("otp")},
                              {QStringLiteral("Seed"), QStringLiteral("TOTP Seed")}};
  // Filled in the order of rows, because the loop below pairs the two by index.
  std::vector<std::shared_ptr<kdbx::KdbxEntry>> entries;
  entries.push_back(addEntry(file, rows[0].title,
                             {{QStringLiteral("otp"), QStringLiteral("otpauth://totp/Uri?secret=JBFHX9CSUMMI2IFV")}}));
  entries.push_back(addEntry(
      file, rows[1].title,
      {{QStringLiteral("otp"),
        QStringLiteral("otpauth://totp/S?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&algorithm=sha256&digits=8&period=30")}}));
  entries.push_back(addEntry(file, rows[2].title,
                             {{QStringLiteral("TOTP Seed"), QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBV")},
                              {QStringLiteral("TOTP Settings"), QStringLiteral("30;8")}}));
  // The save has to be finished and the file written before the peer is started on it.
  peer.write(QStringLiteral("otp.kdbx"), kdbx::dbtest::await(format.save(file)));

  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Codes taken before and after bracket the peer's run. If it starts at second 29 of a step and
    // ends at second 2 of the next, the peer may show either code. This holds while the run
    // crosses no more than one step boundary.
    const auto before = updateOtp(*entries[i], rows[i].key, systemOtpClock());
    // The peer reads the database password from its input, hence the line "test". Its output ends
    // with a line break, which trimmed() removes before the comparison.
    const QString shown = QString::fromUtf8(
        peer.run({QStringLiteral("show"), QStringLiteral("-q"), QStringLiteral("-t"), peer.path(QStringLiteral("otp.kdbx")),
                  rows[i].title},
                 "test\n"))
                              .trimmed();
    const auto after = updateOtp(*entries[i], rows[i].key, systemOtpClock());
    ASSERT_EQ(before.errorText, std::nullopt);
    // The step may have changed while the peer ran: one of both must match.
    EXPECT_TRUE(shown == before.code || shown == after.code)
        << rows[i].title.toStdString() << ": peer " << shown.toStdString() << ", ours " << before.code.toStdString()
        << "/" << after.code.toStdString();
  }
}

TEST(OtpPeerTest, LogsHoldNeitherSecretNorStoredText) {
  test::ScopedLogCapture logs;
  const QString uri = QStringLiteral("otpauth://totp/Uri?secret=JBFHX9CSUMMI2IFV");
  // One text for each stored form, all holding the same secret, and all must succeed: this covers
  // the logs of working reads, where the error table covers refused ones.
  for (const auto& stored : {uri, QStringLiteral("key=JBFHX9CSUMMI2IFV&step=60"), QStringLiteral("JBFHX9CSUMMI2IFV")}) {
    const auto shown = updateOtp(stored, QStringLiteral("30;6"), QStringLiteral("otp"), systemOtpClock());
    EXPECT_EQ(shown.errorText, std::nullopt);
  }
  // Without a captured record the loop below would pass having checked nothing.
  ASSERT_FALSE(logs.capture().records().empty());
  for (const auto& r : logs.capture().records()) {
    EXPECT_FALSE(r.message.contains(QLatin1String("JBSWY3DP"), Qt::CaseInsensitive)) << r.message.toStdString();
    // The decoded secret starts with the bytes of "Hello", so this finds raw secret bytes where
    // the line above finds their Base32 text.
    EXPECT_FALSE(r.message.contains(QLatin1String("Hello"))) << r.message.toStdString();
  }
}

}  // namespace
}  // namespace zentrel
