// The zentrel command executes the application installed beside it
// (../lib/zentrel/zentrel) in its own place, with the heap's huge-page
// settings after the user's own, also when it is started through the dynamic
// loader with options of the loader's. A copy of the command is installed in
// a temporary prefix with the heap probe as the application: the probe
// reports how it was started.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include "qt_printers.h"
#include "test_paths.h"

namespace {

constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

bool kernelGrantsOnRequest() {
  QFile modes(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled"));
  return modes.open(QIODevice::ReadOnly) && modes.readAll().contains("[madvise]");
}

// bin/zentrel, a copy of the command, and the probe as lib/zentrel/zentrel.
struct Prefix {
  QTemporaryDir dir;
  // Resolved, as the command resolves its own path.
  QString root() const { return QFileInfo(dir.path()).canonicalFilePath(); }
  QString command() const { return root() + QStringLiteral("/bin/zentrel"); }
  QString application() const { return root() + QStringLiteral("/lib/zentrel/zentrel"); }
  bool install(bool withApplication = true) const {
    const QDir prefix(dir.path());
    return prefix.mkpath(QStringLiteral("bin")) && prefix.mkpath(QStringLiteral("lib/zentrel")) &&
           QFile::copy(zentrel::test::binDir() + QStringLiteral("/zentrel"), command()) &&
           (!withApplication ||
            QFile::copy(zentrel::test::binDir() + QStringLiteral("/huge_page_heap_probe"), application()));
  }
};

struct Started {
  int exitCode = -1;
  qint64 pid = 0;
  QMap<QString, QString> report;  // the probe's "name=value" lines
  QString err;
};

Started run(const QString& program, const QStringList& args, const std::optional<QString>& tunables) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("GLIBC_TUNABLES"));
  env.remove(QStringLiteral("ZENTREL_TUNABLES_BEFORE"));
  if (tunables) env.insert(QStringLiteral("GLIBC_TUNABLES"), *tunables);
  p.setProcessEnvironment(env);
  p.start(program, args);
  Started r;
  if (!p.waitForStarted(10000)) return r;
  r.pid = p.processId();
  if (!p.waitForFinished(30000)) return r;
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.err = QString::fromUtf8(p.readAllStandardError());
  for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
    r.report.insert(line.section(u'=', 0, 0), line.section(u'=', 1));
  return r;
}

// The probe's form of a list of words.
QString words(const QStringList& list) {
  QStringList out;
  for (const QString& w : list) out << u'[' + w + u']';
  return out.join(u'|');
}

}  // namespace

TEST(Launcher, BecomesTheApplicationWithTheUsersSettingsAndOurs) {
  Prefix prefix;
  ASSERT_TRUE(prefix.install());
  const bool grants = kernelGrantsOnRequest();
  const QString ours = QStringLiteral("glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:"
                                      "glibc.malloc.top_pad=4194304:glibc.malloc.arena_max=1");
  // Without the huge-page heap, the bound of the heap's arenas alone.
  const QString arenaBound = QStringLiteral("glibc.malloc.arena_max=1");
  const QString theirs = QStringLiteral("glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0");
  const QString theirsAndOurs = theirs + QStringLiteral(":glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:"
                                                        "glibc.malloc.top_pad=4194304");
  const QString loader = QFileInfo(QString::fromLatin1(kLoader)).canonicalFilePath();
  const QString command = prefix.command(), application = prefix.application();
  struct Case {
    const char* what;
    QString program;
    QStringList args;
    std::optional<QString> tunables;
    // What the application gets.
    QString argv, cmdline, exe, comm, received;
  };
  const Case cases[] = {
      {"as users start it", command, {QStringLiteral("--take-up"), QStringLiteral("two words"), QString()},
       std::nullopt, words({command, QStringLiteral("--take-up"), QStringLiteral("two words"), QString()}),
       words({command, QStringLiteral("--take-up"), QStringLiteral("two words"), QString()}), application,
       QStringLiteral("zentrel"), grants ? ours : arenaBound},
      {"with settings of the user's own", command, {QStringLiteral("--take-up")}, theirs,
       words({command, QStringLiteral("--take-up")}), words({command, QStringLiteral("--take-up")}), application,
       QStringLiteral("zentrel"), grants ? theirsAndOurs : theirs},
      {"with the user's own hugetlb setting", command, {QStringLiteral("--take-up")},
       QStringLiteral("glibc.malloc.hugetlb=0"), words({command, QStringLiteral("--take-up")}),
       words({command, QStringLiteral("--take-up")}), application, QStringLiteral("zentrel"),
       QStringLiteral("glibc.malloc.hugetlb=0:glibc.malloc.arena_max=1")},
      // The loader runs the application as it ran the command (and names
      // it in argv[0], unless told otherwise).
      {"through the loader", QString::fromLatin1(kLoader),
       {command, QStringLiteral("--take-up"), QStringLiteral("/tmp/a+b.kdbx")}, std::nullopt,
       words({application, QStringLiteral("--take-up"), QStringLiteral("/tmp/a+b.kdbx")}),
       words({QString::fromLatin1(kLoader), application, QStringLiteral("--take-up"), QStringLiteral("/tmp/a+b.kdbx")}),
       loader, QStringLiteral("ld-linux-x86-64"), grants ? ours : arenaBound},
      {"through the loader with its options", QString::fromLatin1(kLoader),
       {QStringLiteral("--argv0"), QStringLiteral("custom"), QStringLiteral("--library-path"),
        QStringLiteral("/nonexistent"), command, QStringLiteral("--take-up")},
       theirs, words({QStringLiteral("custom"), QStringLiteral("--take-up")}),
       words({QString::fromLatin1(kLoader), QStringLiteral("--argv0"), QStringLiteral("custom"),
              QStringLiteral("--library-path"), QStringLiteral("/nonexistent"), application,
              QStringLiteral("--take-up")}),
       loader, QStringLiteral("ld-linux-x86-64"), grants ? theirsAndOurs : theirs},
  };
  for (const Case& c : cases) {
    const Started r = run(c.program, c.args, c.tunables);
    ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.err.toStdString();
    // The same process: the command executed the application in its place.
    EXPECT_EQ(r.report.value(QStringLiteral("pid")), QString::number(r.pid)) << c.what;
    EXPECT_EQ(r.report.value(QStringLiteral("argv")), c.argv) << c.what;
    EXPECT_EQ(r.report.value(QStringLiteral("cmdline")), c.cmdline) << c.what;
    EXPECT_EQ(r.report.value(QStringLiteral("exe")), c.exe) << c.what;
    EXPECT_EQ(r.report.value(QStringLiteral("comm")), c.comm) << c.what;
    EXPECT_EQ(r.report.value(QStringLiteral("received")), c.received) << c.what;
    // Programs the application starts get the user's environment.
    EXPECT_EQ(r.report.value(QStringLiteral("now")), c.tunables.value_or(QStringLiteral("(unset)"))) << c.what;
    EXPECT_EQ(r.report.value(QStringLiteral("marker")), QStringLiteral("(unset)")) << c.what;
    const bool ourHeap = grants && !c.tunables.value_or(QString()).contains(QStringLiteral("glibc.malloc.hugetlb"));
    EXPECT_EQ(r.report.value(QStringLiteral("hugePages")), ourHeap ? QStringLiteral("yes") : QStringLiteral("no"))
        << c.what;
  }
}

TEST(Launcher, WithoutTheApplicationBesideItSaysSoAndFails) {
  Prefix prefix;
  ASSERT_TRUE(prefix.install(/*withApplication=*/false));
  const Started r = run(prefix.command(), {}, std::nullopt);
  EXPECT_EQ(r.exitCode, 127);
  EXPECT_TRUE(r.err.contains(QStringLiteral("zentrel: cannot start ") + prefix.application() +
                             QStringLiteral(": No such file or directory")))
      << r.err.toStdString();
}

// Its start costs next to nothing only while it loads nothing but the C
// library.
TEST(Launcher, NeedsNothingButTheCLibrary) {
  QProcess readelf;
  readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), zentrel::test::binDir() + QStringLiteral("/zentrel")});
  ASSERT_TRUE(readelf.waitForFinished(30000)) << "readelf (package binutils) is needed";
  ASSERT_EQ(readelf.exitCode(), 0);
  QStringList needed;
  for (const QString& line : QString::fromUtf8(readelf.readAllStandardOutput()).split(u'\n')) {
    if (line.contains(QStringLiteral("(NEEDED)"))) needed << line.section(u'[', 1).section(u']', 0, 0);
  }
  EXPECT_EQ(needed, QStringList{QStringLiteral("libc.so.6")});
}
