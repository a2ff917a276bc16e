// What an open builds is bounded and stops when cancelled: a document whose
// tree or model outgrows the allowance is refused in words, and a cancelled
// read leaves no work behind it.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "base/cancellation.h"
#include "database_test_support.h"
#include "kdbx/internal/build_budget.h"
#include "kdbx/internal/kdbx_envelope.h"

namespace kdbx {
namespace {

QByteArray documentWith(const QByteArray& meta, const QByteArray& rootContent) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><Generator>test</Generator>" + meta +
         "</Meta><Root><Group><UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID><Name>Root</Name><Times/>" + rootContent +
         "</Group></Root></KeePassFile>";
}

QByteArray smallEntries(int count) {
  QByteArray entries;
  for (int i = 0; i < count; ++i) {
    QByteArray uuid(16, 'e');
    std::memcpy(uuid.data(), &i, sizeof i);
    entries += "<Entry><UUID>" + uuid.toBase64() + "</UUID><Times/><String><Key>Title</Key><Value>t" +
               QByteArray::number(i) + "</Value></String></Entry>";
  }
  return entries;
}

QByteArray customData(int count) {
  QByteArray items = "<CustomData>";
  for (int i = 0; i < count; ++i) items += "<Item><Key>k" + QByteArray::number(i) + "</Key><Value>v</Value></Item>";
  return items + "</CustomData>";
}

// Loads the document within an allowance of `budget` bytes; the words of the
// error it ends with, or "opened".
QString loadWithin(qsizetype budget, const QByteArray& xml) {
  KdbxHeader header = KdbxHeader::createV4();
  header.generateSalts();
  auto shared = std::make_shared<KdbxHeader>(header);
  auto ctx = KdbxReadWriteContext::create(shared);
  try {
    BuildBudget building(budget);
    BuildBudget::spend(xml.size());
    KdbxBody::loadXml(ctx, *shared, xml, std::nullopt);
    return QStringLiteral("opened");
  } catch (const KdbxTooLargeException& e) {
    return readErrorMessage(e).value_or(QString());
  }
}

TEST(ReadBounds, ADocumentThatBuildsMoreThanTheAllowanceIsRefusedInWords) {
  const QByteArray entries = documentWith({}, smallEntries(20000));
  const QByteArray items = documentWith(customData(50000), {});
  const QString tooLarge = QStringLiteral(
      "The database is too large to open on this computer: opening it would take more than 8 MB of memory.");
  // The same documents open within a larger allowance.
  EXPECT_EQ(loadWithin(qsizetype(256) << 20, entries), QStringLiteral("opened"));
  EXPECT_EQ(loadWithin(qsizetype(256) << 20, items), QStringLiteral("opened"));
  // The tree alone outgrows it (the parse stops), or the model built from it.
  EXPECT_EQ(loadWithin(8000000, entries), tooLarge);
  EXPECT_EQ(loadWithin(8000000, items), tooLarge);
  EXPECT_EQ(loadWithin(qsizetype(entries.size()) + 100000, entries).left(40), tooLarge.left(40));
}

TEST(ReadBounds, TheAllowanceFollowsTheMachine) {
  const qsizetype budget = openBuildBudget();
  EXPECT_GT(budget, qsizetype(0));
  EXPECT_LE(budget, qsizetype(2) << 30);
  // A process limited in address space may build a quarter of it.
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_LE(budget, qsizetype(limit.rlim_cur / 4));
  }
}

// Processor time this process has used, in milliseconds.
double processorMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

void idle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Cancelled while it parses or builds the model (a second or more of work),
// the read ends soon after, and nothing of it runs on afterwards.
TEST(ReadBounds, ACancelledReadEndsSoonAndLeavesNoWorkRunning) {
  KdbxHeader header = KdbxHeader::createV4();
  dbtest::useAesKdf(header, 100);
  const QByteArray file =
      dbtest::await(writeKdbxEnvelope(header, documentWith(customData(150000), smallEntries(30000)),
                              dbtest::password(QStringLiteral("pw")), dbtest::format().argon2()));
  // How long the whole read takes here.
  QElapsedTimer stopwatch;
  stopwatch.start();
  dbtest::await(dbtest::format().read(file, dbtest::password(QStringLiteral("pw"))));
  const qint64 whole = stopwatch.elapsed();
  for (const int percent : {20, 60}) {
    zentrel::Cancellation cancellation;
    stopwatch.restart();
    QTimer::singleShot(int(whole * percent / 100), &cancellation, &zentrel::Cancellation::cancel);
    qint64 cancelledAfter = -1;
    try {
      dbtest::await(dbtest::format().read(file, dbtest::password(QStringLiteral("pw")), cancellation.flag()));
    } catch (const zentrel::OperationCancelledException&) {
      cancelledAfter = stopwatch.elapsed();
    }
    if (cancelledAfter < 0) continue;  // ended before the cancel came (a fast machine)
    EXPECT_LT(cancelledAfter - whole * percent / 100, 1000) << percent;
    idle(200);
    const double before = processorMs();
    idle(500);
    EXPECT_LT(processorMs() - before, 150.0) << percent;
  }
}

}  // namespace
}  // namespace kdbx
