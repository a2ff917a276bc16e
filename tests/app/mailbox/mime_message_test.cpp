/*
 * Checks the mail parser against fixture mails in the test data's mail folder. Each fixture is
 * read as raw bytes and handed to MimeMessage::parse, so line ends and charsets reach the parser
 * just as they are on disk. The table test compares subject, bodies and the number of attachments;
 * the single tests look at sender and date, attachment content and names, inline images, sources
 * that cannot be parsed, and equality. Part ids that a parsed message lists with its attachments
 * are passed back to the same message to fetch their content.
 */
#include <QFile>

#include <gtest/gtest.h>

#include "app/utils/mime_message.h"
#include "kdbx/kdbx_exceptions.h"
#include "qt_printers.h"
#include "test_paths.h"

namespace zentrel {
namespace {

QByteArray fixture(const char* name) {
  QFile file(zentrel::test::testDataDir() + QStringLiteral("/mail/") + QLatin1String(name));
  // An ASSERT cannot be used in a function that returns a value, so a fixture that does not open
  // is reported here and the test goes on with empty bytes.
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return file.readAll();
}

MimeMessage load(const char* name) { return MimeMessage::parse(fixture(name)); }

// One row of the table. A nullptr body demands that the message has no such body at all; an empty
// string would demand one that is present but blank.
struct BodyCase {
  const char* file;
  const char* subject;   // UTF-8
  const char* plain;     // nullptr: none
  const char* html;      // nullptr: none
  int attachments;
};

class MimeBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(MimeBodyTest, FindsSubjectAndBodies) {
  const BodyCase& c = GetParam();
  const MimeMessage m = load(c.file);
  EXPECT_EQ(m.subject(), QString::fromUtf8(c.subject));
  if (c.plain) {
    // Stops the test before the optional is dereferenced. The comparison trims, so line ends
    // around the body do not matter.
    ASSERT_TRUE(m.plainText().has_value());
    EXPECT_EQ(m.plainText()->trimmed(), QString::fromUtf8(c.plain));
  } else {
    EXPECT_FALSE(m.plainText().has_value());
  }
  if (c.html) {
    ASSERT_TRUE(m.htmlText().has_value());
    EXPECT_EQ(m.htmlText()->trimmed(), QString::fromUtf8(c.html));
  } else {
    EXPECT_FALSE(m.htmlText().has_value());
  }
  EXPECT_EQ(m.attachments().size(), c.attachments);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MimeBodyTest,
    ::testing::Values(
        BodyCase{"text_only.eml", "Plain hello", "Hello there, Grüße.", nullptr, 0},
        BodyCase{"alternative_crlf.eml", "Your order", "Order 42 shipped.", "<p>Order <b>42</b> shipped.</p>", 0},
        BodyCase{"html_cid_image.eml", "Newsletter", nullptr, "<img src=\"cid:logo@x.example\"> News", 0},
        BodyCase{"latin1_qp.eml", "Schön", "Schön, danke.", nullptr, 0},
        BodyCase{"windows1252_subject.eml", "Grüße € 5", "Body.", nullptr, 0},
        BodyCase{"mixed_alternative_related.eml", "Report", "Report attached.", "<p>Report <img src=\"cid:chart\"></p>", 1},
        // The attached message is one attachment; its text is not the body.
        BodyCase{"forwarded.eml", "Fwd: Inner", "See below.", nullptr, 1},
        BodyCase{"forwarded_only.eml", "Fwd: Inner", nullptr, nullptr, 1}));

TEST(MimeMessageTest, ReadsSenderAndDate) {
  const MimeMessage text = load("text_only.eml");
  ASSERT_TRUE(text.from().has_value());
  EXPECT_EQ(text.from()->name, QStringLiteral("Alice Example"));
  EXPECT_EQ(text.from()->address, QStringLiteral("alice@x.example"));
  ASSERT_TRUE(text.date().has_value());
  // The instant is 2024-01-02 01:04:05 UTC; with the offset of 7200 seconds the sender's clock
  // showed 03:04:05. Both are checked, since the instant alone would not show that the offset was
  // kept.
  EXPECT_EQ(text.date()->toSecsSinceEpoch(), 1704157445);
  EXPECT_EQ(text.date()->offsetFromUtc(), 7200);
  EXPECT_EQ(text.text()->trimmed(), QString::fromUtf8("Hello there, Grüße."));

  const MimeMessage encoded = load("from_encoded.eml");
  EXPECT_EQ(encoded.from()->name, QString::fromUtf8("Jörg"));
  EXPECT_EQ(encoded.from()->address, QStringLiteral("j@x.example"));
  EXPECT_FALSE(encoded.date().has_value());
  // A multipart body is no single text.
  EXPECT_FALSE(load("alternative_crlf.eml").text().has_value());
}

TEST(MimeMessageTest, AttachmentsAndInlineImages) {
  const MimeMessage evil = load("rfc2231_name.eml");
  ASSERT_EQ(evil.attachments().size(), 1);
  const MimeAttachment& a = evil.attachments().first();
  // The name is kept just as the mail gives it, path included; safeFileName() cuts "../../evil.sh"
  // down to "evil.sh". Code that writes a file has to use the latter.
  EXPECT_EQ(a.name, std::optional<QString>(QStringLiteral("../../evil.sh")));
  EXPECT_EQ(a.safeFileName(), QStringLiteral("evil.sh"));
  EXPECT_EQ(a.contentType, QStringLiteral("application/x-sh"));
  EXPECT_EQ(evil.partContent(a.fetchId), std::optional<QByteArray>("echo hi\n"));

  const MimeMessage nameless = load("nameless_attachment.eml");
  ASSERT_EQ(nameless.attachments().size(), 1);
  EXPECT_FALSE(nameless.attachments().first().name.has_value());
  EXPECT_EQ(nameless.attachments().first().safeFileName(), QStringLiteral("attachment"));
  // The content begins with a zero byte, so the length is given; without it the literal would end
  // there and the expected array would be empty.
  EXPECT_EQ(nameless.partContent(nameless.attachments().first().fetchId), std::optional<QByteArray>(QByteArray("\x00\x01\x02", 3)));
  // An id that names no part gives no value and does not throw.
  EXPECT_FALSE(nameless.partContent(QStringLiteral("9.9")).has_value());

  const MimeMessage report = load("mixed_alternative_related.eml");
  ASSERT_EQ(report.attachments().size(), 1);
  EXPECT_EQ(report.attachments().first().name, std::optional<QString>(QStringLiteral("report.pdf")));
  EXPECT_EQ(report.attachments().first().fetchId, QStringLiteral("2"));
  EXPECT_EQ(report.partContent(QStringLiteral("2")), std::optional<QByteArray>("%PDF-"));
  EXPECT_EQ(report.inlineImage(QStringLiteral("chart")), std::optional<QByteArray>("GIF89a"));
  // A content id is found with or without its angle brackets.
  EXPECT_EQ(report.inlineImage(QStringLiteral("<chart>")), std::optional<QByteArray>("GIF89a"));
  EXPECT_FALSE(report.inlineImage(QStringLiteral("other")).has_value());

  const MimeMessage news = load("html_cid_image.eml");
  EXPECT_EQ(news.inlineImage(QStringLiteral("logo@x.example")), std::optional<QByteArray>(QByteArray::fromBase64("iVBORw0KGgo=")));

  const MimeMessage forwarded = load("forwarded.eml");
  const MimeAttachment& inner = forwarded.attachments().first();
  EXPECT_EQ(inner.contentType, QStringLiteral("message/rfc822"));
  EXPECT_EQ(inner.name, std::optional<QString>(QStringLiteral("inner.eml")));
  // The content of an attached message is its whole source, headers included, so it can be parsed
  // again as a mail of its own.
  const std::optional<QByteArray> innerSource = forwarded.partContent(inner.fetchId);
  ASSERT_TRUE(innerSource.has_value());
  EXPECT_EQ(MimeMessage::parse(*innerSource).plainText()->trimmed(), QStringLiteral("Inner body."));
}

TEST(MimeMessageTest, UnparsableSourcesFail) {
  for (const char* name : {"empty.eml", "garbage.eml"}) {
    try {
      load(name);
      // Reached only if load() returned. An exception of another type is not caught below and
      // fails the test too.
      ADD_FAILURE() << name << " parsed";
    } catch (const kdbx::FormatException& e) {
      EXPECT_EQ(e.message(), QStringLiteral("Unable to parse mail.")) << name;
    }
  }
  // Blank lines without a single header are no mail either.
  EXPECT_THROW(MimeMessage::parse("\r\n\r\n"), kdbx::FormatException);
}

TEST(MimeMessageTest, EqualBySource) {
  // Two separate parses of the same bytes are equal, so equality does not depend on being the same
  // object.
  EXPECT_EQ(load("text_only.eml"), load("text_only.eml"));
  EXPECT_FALSE(load("text_only.eml") == load("from_encoded.eml"));
}

}  // namespace
}  // namespace zentrel
