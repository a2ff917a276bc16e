#include <gtest/gtest.h>

#include <set>

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include "app/env/value_support.h"
#include "app/utils/format_utils.h"
#include "app/utils/uuid_util.h"
#include "shell_test_support.h"

using namespace zentrel;

TEST(FormatUtils, MaxLength) {
  struct Case {
    QString in, out;
  };
  const QString ell = QString(QChar(0x2026));
  for (const Case& c : {Case{"", ""}, Case{"123456789012345", "123456789012345"},
                        Case{"1234567890123456", "123456789012345" + ell},
                        Case{"https://example.com/path?q=1", "https://example" + ell},
                        // 15 characters counted as code points: the pair stays whole.
                        Case{QString::fromUtf8("12345678901234😀x"), QString::fromUtf8("12345678901234😀") + ell}}) {
    EXPECT_EQ(FormatUtils::maxLength(c.in), c.out) << c.in.toStdString();
  }
  EXPECT_EQ(FormatUtils::maxLength("1234567890123456").size(), 16);
  EXPECT_EQ(FormatUtils::anonymizeUrl("https://example.com/secret"), "https://example" + ell);
}

// A user name and password in a typed address never reach the log, whether
// the rest parses or not; an "@" in the path is no user info.
TEST(FormatUtils, AnonymizedUrlsLeaveOutTheirUserInfo) {
  const QString ell = QString(QChar(0x2026));
  struct Case {
    QString in;
    QString out;
  };
  for (const Case& c : {Case{"https://me:pw@a.org/x", "https://a.org/x"},
                        Case{"http://me:s3cret@dav.example.org:99999/db", "http://dav.exam" + ell},
                        Case{"https://p@ss:w@rd@h/", "https://h/"},
                        Case{"https://h/~user@x", "https://h/~user" + ell},
                        Case{"ftp://u:p@h", "ftp://h"},
                        Case{"me:pw@host", "me:pw@host"}}) {
    EXPECT_EQ(FormatUtils::anonymizeUrl(c.in), c.out) << c.in.toStdString();
  }
}

TEST(FormatUtils, FormatDateFullShowsLocalWallClockTime) {
  const QDateTime utc(QDate(2024, 3, 9), QTime(13, 4, 5), QTimeZone::utc());
  const QDateTime local = utc.toLocalTime();
  const QString hms = local.time().toString("HH:mm:ss");
  FormatUtils en("en_US");
  const QString a = en.formatDateFull(utc);
  EXPECT_TRUE(a.endsWith(" " + hms)) << a.toStdString();
  EXPECT_TRUE(a.contains(QString::number(local.date().year()))) << a.toStdString();
  EXPECT_EQ(a, QStringLiteral("%1/%2/%3 %4").arg(local.date().month()).arg(local.date().day()).arg(local.date().year()).arg(hms));
  FormatUtils de("de");
  EXPECT_EQ(de.formatDateFull(utc),
            QStringLiteral("%1.%2.%3 %4").arg(local.date().day()).arg(local.date().month()).arg(local.date().year()).arg(hms));
}

TEST(Extensions, ToInt) {
  struct Good {
    const char* in;
    std::int64_t out;
  };
  for (const Good& g : {Good{"12", 12}, Good{" 12 ", 12}, Good{"-7", -7}, Good{"+3", 3}, Good{"0x10", 16},
                        Good{"-0x10", -16}, Good{"0XfF", 255}, Good{"9223372036854775807", INT64_MAX},
                        Good{"-9223372036854775808", INT64_MIN}}) {
    EXPECT_EQ(toInt(QString::fromLatin1(g.in)), g.out) << g.in;
  }
  for (const char* bad : {"1.5", "", " ", "0x", "12a", "--1", "1 2", "9223372036854775808", "0x1g", "١٢"}) {
    EXPECT_THROW(toInt(QString::fromUtf8(bad)), FormatError) << bad;
  }
}

TEST(Extensions, SmallHelpers) {
  EXPECT_EQ(takeUnlessBlank(QString(" ")), QString(" "));
  EXPECT_FALSE(takeUnlessBlank(QString()).has_value());
  EXPECT_FALSE(takeUnlessBlank(std::optional<QString>()).has_value());
  EXPECT_EQ(whereNotNull(std::vector<std::optional<int>>{1, std::nullopt, 2}), (std::vector<int>{1, 2}));
  EXPECT_FALSE(takeIfNotEmpty(std::vector<int>{}).has_value());
  EXPECT_EQ(takeIfNotEmpty(std::vector<int>{3})->size(), 1u);
  EXPECT_EQ(takeIf(4, [](int v) { return v > 3; }), 4);
  EXPECT_FALSE(takeIf(2, [](int v) { return v > 3; }).has_value());
  EXPECT_EQ(let(3, [](int v) { return v * 2; }), 6);
  EXPECT_EQ(onlyTop(QMargins(1, 2, 3, 4)), QMargins(0, 2, 0, 0));
}

TEST(UuidUtil, RandomVersionFourInCanonicalForm) {
  const QRegularExpression form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<QString> seen;
  for (int i = 0; i < 2000; ++i) {
    const QString u = UuidUtil::createUuid();
    ASSERT_TRUE(form.match(u).hasMatch()) << u.toStdString();
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 2000u);
}
