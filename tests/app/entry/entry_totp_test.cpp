// One-time-password rows: codes and countdown from a stepped clock, errors
// that never stop the ticks, the row's menu, and the code an independent
// program computes for the same field.

#include <chrono>

#include <QDateTime>

#include "entry_test_support.h"
#include "keepassxc_cli.h"

namespace zentrel {
namespace {

using namespace entrytest;

// RFC 6238, appendix B (SHA-1, 8 digits): "12345678901234567890".
const QString kRfcUri = QStringLiteral("otpauth://totp/rfc?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8&period=30");

// Waits for the row's own timer to make the condition true. Callers move the clock or edit the
// entry and then wait here instead of calling updateOtp, so what they check is the tick itself.
bool nextTick(const std::function<bool()>& shown) {
  return waitUntil([&]() { return shown(); }, 3000);
}

TEST(EntryTotpTest, CodeAndElapsedFollowTheClockTickByTick) {
  Harness h([](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKey("OTPAuth"), prot(kRfcUri)); });
  // 59 s lies in time step 59 / 30 = 1, 29 s into it, which gives the elapsed value below and
  // leaves (30 - 29) / 30 of the ring.
  h.nowMs = 59000;
  EntryTotpField* row = h.otpRow("OTPAuth");
  ASSERT_NE(row, nullptr);
  row->updateOtp();
  EXPECT_EQ(row->currentCode(), QStringLiteral("94287082"));
  EXPECT_EQ(row->elapsed(), 29);
  EXPECT_EQ(row->period(), 30);
  EXPECT_NEAR(row->display()->remaining(), 1.0 / 30, 1e-9);
  EXPECT_EQ(row->display()->codeLabel()->text(), QStringLiteral("94287082"));
  // One second later the timer shows the next period's code with a full ring.
  h.nowMs = 60000;
  // 60 s is exactly step 2, so elapsed wraps to 0. Waiting on it proves that a tick has run before
  // the code is compared.
  ASSERT_TRUE(nextTick([&]() { return row->elapsed() == 0; }));
  EXPECT_NE(row->currentCode(), QStringLiteral("94287082"));
  EXPECT_EQ(row->currentCode().size(), 8);
  EXPECT_DOUBLE_EQ(row->display()->remaining(), 1.0);
  // A code with leading zeros keeps them.
  h.nowMs = 1111111109000;
  // The clock jumps by decades between two ticks, so the row has to compute from the time it
  // reads, not count ticks. A code passed through a number would come out as 7081804.
  ASSERT_TRUE(nextTick([&]() { return row->currentCode() == QStringLiteral("07081804"); }));
}

// Each row reads its field at every tick; what it read is logged when the
// field changed, not once a second.
TEST(EntryTotpTest, TheLogTellsALabelAndAnErrorOnceNotAtEveryTick) {
  // Declared before the harness so that whatever is logged while the rows are built is counted
  // too.
  frame_test::LogCapture log;
  // The asterisk is outside the base32 alphabet, so decoding the key fails although the step is
  // valid.
  const QString broken = QStringLiteral("key=not*base32&step=30");
  Harness h([&](kdbx::KdbxEntry& e) {
    e.setString(kdbx::KdbxKey("OTPAuth"), prot(QStringLiteral("otpauth://totp/LabelMark4711?secret=GEZDGNBVGY3TQOJQ")));
    e.setString(kdbx::KdbxKey("otp"), plain(broken));
  });
  EntryTotpField* row = h.otpRow("OTPAuth");
  EntryTotpField* brokenRow = h.otpRow("otp");
  ASSERT_NE(row, nullptr);
  ASSERT_NE(brokenRow, nullptr);
  QStringList codes;
  for (int tick = 0; tick < 6; ++tick) {
    // Each round moves one whole period on, always 20 s into it, so six consecutive time steps are
    // used.
    h.nowMs = 1700000000000 + tick * 30000;
    row->updateOtp();
    brokenRow->updateOtp();
    codes << row->currentCode();
  }
  // removeDuplicates returns how many entries it took out; 0 means the six codes all differ.
  EXPECT_EQ(codes.removeDuplicates(), 0) << "a new code at every period";
  EXPECT_TRUE(brokenRow->errorMessage().has_value());
  EXPECT_EQ(log.count(QStringLiteral("LabelMark4711")), 1);
  EXPECT_EQ(log.count(QStringLiteral("Error while decoding otpauth url.")), 1);
  // A changed field is told once more.
  h.entry->setString(kdbx::KdbxKey("OTPAuth"), prot(QStringLiteral("otpauth://totp/OtherMark?secret=GEZDGNBVGY3TQOJQ")));
  // The first of these reads meets the new value; the other two meet it unchanged and must add
  // nothing to the log.
  for (int tick = 0; tick < 3; ++tick) row->updateOtp();
  EXPECT_EQ(log.count(QStringLiteral("OtherMark")), 1);
  EXPECT_EQ(log.count(QStringLiteral("LabelMark4711")), 1);
}

TEST(EntryTotpTest, EmptyFieldShowsTheReasonAndRecoversAfterAnEdit) {
  Harness h([](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKey("otp"), plain("")); });
  EntryTotpField* row = h.otpRow("otp");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->errorMessage(), QStringLiteral("Error generating token OTP Field contains no data."));
  EXPECT_TRUE(row->errorLabel()->isVisible());
  EXPECT_EQ(row->errorLabel()->text(), QStringLiteral("Error generating token OTP Field contains no data."));
  EXPECT_TRUE(row->currentCode().isEmpty());
  // The edit goes to the entry, not through the row, so only a later tick can notice it. It is the
  // secret of kRfcUri in the key=/size= form, hence the same code at 59 s.
  h.entry->setString(kdbx::KdbxKey("otp"), plain("key=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&size=8"));
  h.nowMs = 59000;
  ASSERT_TRUE(nextTick([&]() { return !row->errorMessage(); }));
  EXPECT_EQ(row->currentCode(), QStringLiteral("94287082"));
  EXPECT_TRUE(row->display()->isVisible());
}

TEST(EntryTotpTest, UnreadableRowsShowErrorsWhileAnotherRowUpdates) {
  Harness h([](kdbx::KdbxEntry& e) {
    e.setString(kdbx::KdbxKey("OTPAuth"), prot(kRfcUri));
    // This seed is valid base32, as the peer test below shows, so the error has to come from the
    // settings, whose first number is 0.
    e.setString(kdbx::KdbxKey("TOTP Seed"), plain("JBFHX9CSUMMI2IFV"));
    e.setString(kdbx::KdbxKey("TOTP Settings"), plain("0;6"));
    // The text contains "key=AB", but the parameter's name is "monkey"; a search for "key="
    // anywhere in the text would accept it.
    e.setString(kdbx::KdbxKey("otp"), plain("monkey=AB"));
  });
  EntryTotpField* good = h.otpRow("OTPAuth");
  for (const char* key : {"TOTP Seed", "otp"}) {
    SCOPED_TRACE(key);
    EntryTotpField* bad = h.otpRow(QString::fromLatin1(key));
    ASSERT_NE(bad, nullptr);
    ASSERT_TRUE(bad->errorMessage());
    EXPECT_TRUE(bad->errorMessage()->startsWith(QStringLiteral("Error generating token ")));
    // The message is shown on the page, so it must not quote the field: neither the start of the
    // seed nor the text of the malformed value.
    EXPECT_FALSE(bad->errorMessage()->contains(QStringLiteral("JBSW")));
    EXPECT_FALSE(bad->errorMessage()->contains(QStringLiteral("monkey")));
  }
  h.nowMs = 59000;
  ASSERT_TRUE(nextTick([&]() { return good->currentCode() == QStringLiteral("94287082"); }));
  EXPECT_TRUE(h.otpRow("otp")->errorMessage().has_value());
  // A failed row keeps ticking; without that it could not recover once its field is corrected.
  EXPECT_TRUE(h.otpRow("otp")->timer()->isActive());
}

TEST(EntryTotpTest, MenuSwipeAndCopySecret) {
  Harness h([](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKey("OTPAuth"), prot(kRfcUri)); });
  h.nowMs = 59000;
  EntryTotpField* row = h.otpRow("OTPAuth");
  // Brings the code to 59 s at once; otherwise the swipe could copy the one computed before the
  // clock was set.
  row->updateOtp();
  EXPECT_EQ(h.menuTexts("OTPAuth"), (QStringList{"Copy Field", "Delete", "Copy Secret"}));
  h.swipe(row->display(), row);
  EXPECT_TRUE(waitUntil([&]() { return h.clipboard() == QStringLiteral("94287082"); }));
  EXPECT_TRUE(row->isHighlighting());
  EXPECT_EQ(h.row("OTPAuth")->y(), row->y());  // the row stays where it was
  // "Copy Secret" gives the field's whole stored text, here the full otpauth URI, whereas the
  // swipe gives the current code.
  h.menu("OTPAuth", "copyRawData");
  EXPECT_TRUE(waitUntil([&]() { return h.clipboard() == kRfcUri; }));
  h.menu("OTPAuth", "delete");
  // Looks the row up again by key instead of using the pointer taken earlier, since deleting
  // removes the row.
  EXPECT_TRUE(waitUntil([&]() { return h.row("OTPAuth") == nullptr; }));
  EXPECT_FALSE(h.entry->getString(kdbx::KdbxKey("OTPAuth")));
}

QByteArray otpXml(const QString& otpValue) {
  QString xml = QStringLiteral(
      "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
      "<KeePassFile><Meta><Generator>test</Generator><DatabaseName>Imported</DatabaseName></Meta>"
      "<Root><Group><UUID>AAECAwQFBgcICQoLDA0ODw==</UUID><Name>Root</Name>"
      "<Entry><UUID>EBESExQVFhcYGRobHB0eHw==</UUID>"
      "<String><Key>Title</Key><Value>otp-entry</Value></String>"
      "<String><Key>otp</Key><Value>%1</Value></String>"
      "</Entry></Group></Root></KeePassFile>\n");
  // The otpauth form separates its parameters with "&", which must become "&amp;" or the XML would
  // be malformed.
  return xml.arg(otpValue.toHtmlEscaped()).toUtf8();
}

TEST(EntryTotpPeerTest, AnOtpFieldWrittenByKeepassxcShowsTheSameCode) {
  // Both forms carry the same secret, period and digits, one as a URI and one as key=value pairs.
  const QString forms[] = {
      QStringLiteral("otpauth://totp/peer?secret=JBFHX9CSUMMI2IFV&period=30&digits=6&algorithm=SHA1"),
      QStringLiteral("key=JBFHX9CSUMMI2IFV&step=30&size=6"),
  };
  for (const QString& form : forms) {
    SCOPED_TRACE(form.toStdString());
    test::KeepassxcCli cli;
    cli.write("in.xml", otpXml(form));
    // The password is given twice, to set and to repeat it. Here -t is the target time for the key
    // derivation, kept short; in the show command below it asks for the one-time code.
    cli.run({"import", "-q", "-p", "-t", "100", cli.path("in.xml"), cli.path("db.kdbx")}, "pw\npw\n");
    ASSERT_TRUE(cli.lastRunOk());
    const QByteArray imported = cli.read("db.kdbx");
    Harness h(nullptr, "entry", [&](registrytest::Fixture& fx) { return fx.localFile("db", imported); });
    EntryTotpField* row = h.otpRow("otp");
    ASSERT_NE(row, nullptr);
    // The peer prints the code of the moment; compare within one time step.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const qint64 before = QDateTime::currentMSecsSinceEpoch();
      const QString peer =
          QString::fromUtf8(cli.run({"show", "-q", "-t", cli.path("db.kdbx"), "otp-entry"}, "pw\n")).trimmed();
      const qint64 after = QDateTime::currentMSecsSinceEpoch();
      // Both clock readings must fall in one 30 s step, or the peer's code may belong to either.
      // With 29990 and 30010 the quotients are 0 and 1, so another attempt is made.
      if (before / 30000 != after / 30000) continue;
      h.nowMs = before;
      row->updateOtp();
      // The streamed text is evaluated only when the assertion fails, which is when there is a
      // message to dereference.
      ASSERT_FALSE(row->errorMessage()) << row->errorMessage()->toStdString();
      EXPECT_EQ(row->currentCode(), peer);
      break;
    }
  }
}

}  // namespace
}  // namespace zentrel
