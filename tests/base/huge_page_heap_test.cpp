// Huge-page heap memory, set up by the program that starts this one (as the
// zentrel command starts the application) or by a restart: the heap asks for
// huge pages and serves large blocks itself, a user's own settings stand, and
// programs started later get the environment as it was.

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <optional>
#include "qt_printers.h"
#include "test_paths.h"

namespace {

bool kernelGrantsOnRequest() {
  QFile modes(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled"));
  return modes.open(QIODevice::ReadOnly) && modes.readAll().contains("[madvise]");
}

struct Report {
  QString hugePages, blockFromHeap, now, marker, received;
};

// `args`: the probe's way to start (none: the restart).
Report runProbe(const std::optional<QString>& tunables, const QStringList& args = {}) {
  QProcess probe;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("GLIBC_TUNABLES"));
  env.remove(QStringLiteral("ZENTREL_TUNABLES_BEFORE"));
  if (tunables) env.insert(QStringLiteral("GLIBC_TUNABLES"), *tunables);
  probe.setProcessEnvironment(env);
  probe.start(zentrel::test::binDir() + QStringLiteral("/huge_page_heap_probe"), args);
  EXPECT_TRUE(probe.waitForFinished(30000));
  EXPECT_EQ(probe.exitCode(), 0);
  Report report;
  for (const QString& line : QString::fromUtf8(probe.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
    const QString value = line.section(u'=', 1);
    if (line.startsWith(QLatin1String("hugePages="))) report.hugePages = value;
    if (line.startsWith(QLatin1String("blockFromHeap="))) report.blockFromHeap = value;
    if (line.startsWith(QLatin1String("now="))) report.now = value;
    if (line.startsWith(QLatin1String("marker="))) report.marker = value;
    if (line.startsWith(QLatin1String("received="))) report.received = value;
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

// The settings the started program gets: the user's as they were, then ours
// where the user has none of their own; a hugetlb setting of the user's own
// leaves everything as it is. Started by a program that adds them (as the
// zentrel command does) and by the restart, the same.
TEST(HugePageHeap, TheStartedProgramGetsTheUsersSettingsFirstThenOurs) {
  if (!kernelGrantsOnRequest()) GTEST_SKIP() << "the kernel does not grant huge pages on request here";
  const QString huge = QStringLiteral("glibc.malloc.hugetlb=1");
  const QString threshold = QStringLiteral("glibc.malloc.mmap_threshold=33554432");
  const QString pad = QStringLiteral("glibc.malloc.top_pad=4194304");
  const QString arenas = QStringLiteral("glibc.malloc.arena_max=1");
  const QString all = QStringList{huge, threshold, pad, arenas}.join(u':');
  struct Case {
    std::optional<QString> given;
    QString received;
    bool hugePages, blockFromHeap;
  };
  const Case cases[] = {
      {std::nullopt, all, true, true},
      {QString(), all, true, true},
      {QStringLiteral("glibc.malloc.arena_max=2"),
       QStringList{QStringLiteral("glibc.malloc.arena_max=2"), huge, threshold, pad}.join(u':'), true, true},
      // Theirs in their order and ours after them; their threshold keeps a
      // 16 MiB block out of the heap.
      {QStringLiteral("glibc.malloc.mmap_threshold=131072:glibc.malloc.tcache_count=0"),
       QStringList{QStringLiteral("glibc.malloc.mmap_threshold=131072:glibc.malloc.tcache_count=0"), huge, pad, arenas}
           .join(u':'),
       true, false},
      // A name that only begins like one of ours is not ours.
      {QStringLiteral("glibc.malloc.top_pad_extra=1"),
       QStringList{QStringLiteral("glibc.malloc.top_pad_extra=1"), all}.join(u':'), true, true},
      {QStringLiteral("glibc.malloc.hugetlb=0"), QStringLiteral("glibc.malloc.hugetlb=0"), false, false},
  };
  for (const QStringList& way : {QStringList{QStringLiteral("--launch")}, QStringList{}}) {
    for (const Case& c : cases) {
      const Report report = runProbe(c.given, way);
      const std::string given = (way.isEmpty() ? "restart, " : "launch, ") + (c.given ? c.given->toStdString() : "(unset)");
      EXPECT_EQ(report.received, c.received) << given;
      EXPECT_EQ(report.now, c.given.value_or(QStringLiteral("(unset)"))) << given;
      EXPECT_EQ(report.marker.toStdString(), "(unset)") << given;
      EXPECT_EQ(report.hugePages.toStdString(), c.hugePages ? "yes" : "no") << given;
      EXPECT_EQ(report.blockFromHeap.toStdString(), c.blockFromHeap ? "yes" : "no") << given;
    }
  }
}

// Only this start's own note puts a value back. A note without our settings
// in GLIBC_TUNABLES (set by hand, say), or one that another process left in
// the environment (an earlier start, a shell that kept it), changes nothing:
// the user's value stays as it is, their own huge-page setting too.
TEST(HugePageHeap, ANoteThatIsNotThisStartsLeavesTheUsersValue) {
  struct Case {
    const char* tunables;
    const char* note;
  };
  const Case cases[] = {
      {"glibc.malloc.hugetlb=0", "=glibc.malloc.arena_max=2"},
      {"glibc.malloc.hugetlb=1:glibc.malloc.arena_max=4", "=glibc.malloc.arena_max=2"},
      {"glibc.malloc.hugetlb=1:glibc.malloc.arena_max=4", ""},
      {"glibc.malloc.hugetlb=1:glibc.malloc.arena_max=4", "1=glibc.malloc.arena_max=2"},
      {"glibc.malloc.hugetlb=1", "4194304"},
      {"glibc.malloc.hugetlb=1", "x=glibc.malloc.arena_max=2"},
  };
  for (const Case& c : cases) {
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GLIBC_TUNABLES"), QString::fromLatin1(c.tunables));
    env.insert(QStringLiteral("ZENTREL_TUNABLES_BEFORE"), QString::fromLatin1(c.note));
    probe.setProcessEnvironment(env);
    probe.start(zentrel::test::binDir() + QStringLiteral("/huge_page_heap_probe"), {QStringLiteral("--take-up")});
    ASSERT_TRUE(probe.waitForFinished(30000));
    const QString out = QString::fromUtf8(probe.readAllStandardOutput());
    const std::string given = std::string(c.tunables) + " with the note \"" + c.note + "\"";
    EXPECT_TRUE(out.contains(QStringLiteral("\nnow=%1\n").arg(QLatin1String(c.tunables)))) << given << "\n" << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("\nmarker=(unset)\n"))) << given << "\n" << out.toStdString();
  }
}

}  // namespace
