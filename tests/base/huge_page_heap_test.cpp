// The restart for huge-page heap memory: the heap asks for huge pages and
// serves large blocks itself, a user's own settings stand, and programs
// started later get the environment as it was.

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <optional>
#include "test_paths.h"

namespace {

bool kernelGrantsOnRequest() {
  QFile modes(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled"));
  return modes.open(QIODevice::ReadOnly) && modes.readAll().contains("[madvise]");
}

struct Report {
  QString hugePages, blockFromHeap, now, marker;
};

Report runProbe(const std::optional<QString>& tunables) {
  QProcess probe;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("GLIBC_TUNABLES"));
  env.remove(QStringLiteral("ZENTREL_TUNABLES_BEFORE"));
  if (tunables) env.insert(QStringLiteral("GLIBC_TUNABLES"), *tunables);
  probe.setProcessEnvironment(env);
  probe.start(zentrel::test::binDir() + QStringLiteral("/huge_page_heap_probe"), {});
  EXPECT_TRUE(probe.waitForFinished(30000));
  EXPECT_EQ(probe.exitCode(), 0);
  Report report;
  for (const QString& line : QString::fromUtf8(probe.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
    const QString value = line.section(u'=', 1);
    if (line.startsWith(QLatin1String("hugePages="))) report.hugePages = value;
    if (line.startsWith(QLatin1String("blockFromHeap="))) report.blockFromHeap = value;
    if (line.startsWith(QLatin1String("now="))) report.now = value;
    if (line.startsWith(QLatin1String("marker="))) report.marker = value;
  }
  return report;
}

TEST(HugePageHeap, RestartsWithTheSettingsAndPassesOnTheEnvironmentAsItWas) {
  if (!kernelGrantsOnRequest()) GTEST_SKIP() << "the kernel does not grant huge pages on request here";
  struct Case {
    std::optional<QString> given;
    bool restarted;
    const char* now;
  };
  const Case cases[] = {
      {std::nullopt, true, "(unset)"},
      {QString(), true, ""},
      // The user's own value of one of our settings stands beside ours.
      {QStringLiteral("glibc.malloc.arena_max=2"), true, "glibc.malloc.arena_max=2"},
      {QStringLiteral("glibc.malloc.mmap_threshold=131072"), true, "glibc.malloc.mmap_threshold=131072"},
      // A hugetlb setting of the user's own: no restart.
      {QStringLiteral("glibc.malloc.hugetlb=0"), false, "glibc.malloc.hugetlb=0"},
  };
  for (const Case& c : cases) {
    const Report report = runProbe(c.given);
    const std::string given = c.given ? c.given->toStdString() : "(unset)";
    const bool ownThreshold = c.given && c.given->contains(QLatin1String("mmap_threshold"));
    EXPECT_EQ(report.hugePages.toStdString(), c.restarted ? "yes" : "no") << given;
    EXPECT_EQ(report.blockFromHeap.toStdString(), c.restarted && !ownThreshold ? "yes" : "no") << given;
    EXPECT_EQ(report.now.toStdString(), c.now) << given;
    EXPECT_EQ(report.marker.toStdString(), "(unset)") << given;
  }
}

}  // namespace
