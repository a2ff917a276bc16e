// The Argon2 binding: loading the plugin by absolute path only, the native
// call and its range checks, and the background runner.

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "kdbx/crypto/argon2.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdf_test_support.h"
#include "test_paths.h"

using namespace kdbx;
using namespace kdftest;

namespace {

// A set of arguments that passes the range checks and belongs to kVectorHash, so changing a value
// here needs a newly computed hash. Tests that need other arguments change fields of their own
// copy. Memory is counted in KiB.
Argon2Arguments vectorArguments() {
  Argon2Arguments args;
  args.key = Botan::secure_vector<uint8_t>(32, 0x01);
  args.salt = QByteArray(16, '\x02');
  args.memory = 1024;
  args.iterations = 2;
  args.parallelism = 2;
  args.length = 32;
  args.type = 0;
  args.version = 0x13;
  return args;
}

// Argon2d, v0x13, m=1024 KiB, t=2, p=2, key 32 x 01, salt 16 x 02 (computed
// with an independent Argon2 implementation).
constexpr char kVectorHash[] = "805837b13367857214b1b8ede6e8664c0ec0c27d7536d945a8af013d8590256d";

// Restores the working directory at the end of a scope.
struct CurrentDirGuard {
  // Read when the guard is constructed, so the guard must be declared before the call to
  // QDir::setCurrent. Where a test also has a QTemporaryDir, declaring the guard after it makes
  // the guard run first at scope end, and the process has left the directory before it is removed.
  QString previous = QDir::currentPath();
  ~CurrentDirGuard() { QDir::setCurrent(previous); }
};

}  // namespace

// The log capture comes before the binding because the constructor does the loading, and its
// message would otherwise be missed.
TEST(Argon2Binding, LoadsThePluginBesideTheExecutable) {
  LogCaptureGuard logs;
  Argon2NativeBinding binding;
  EXPECT_EQ(binding.libraryPath(), QFileInfo(pluginPath()).absoluteFilePath());
  EXPECT_TRUE(logs.contains(QStringLiteral("kessra_base"), zentrel::LogLevel::FINER,
                             QStringLiteral("Loading from (")));
  // The path alone would not show that the entry point works; computing the known vector does.
  EXPECT_EQ(hex(binding.argon2(vectorArguments())), QByteArray(kVectorHash));
}

TEST(Argon2Binding, DefaultSearchDirsAreAbsoluteAndStartWithTheExecutableDir) {
  const QStringList dirs = Argon2NativeBinding::defaultSearchDirs();
  // Stops the test here on an empty list, since front() below needs an element.
  ASSERT_GE(dirs.size(), 2);
  // The canonical path follows the /proc link to the real program, and section() drops the last
  // part: "/opt/app/bin/tests" becomes "/opt/app/bin".
  EXPECT_EQ(dirs.front(), QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section('/', 0, -2));
  // A relative entry would be looked up from whatever the working directory happens to be.
  for (const QString& dir : dirs) EXPECT_TRUE(QDir::isAbsolutePath(dir)) << dir.toStdString();
  EXPECT_TRUE(dirs.contains(zentrel::test::binDir()));
}

// Started through the dynamic loader (ld-linux-x86-64.so.2 PROGRAM), as
// bundles with their own libraries start the application, /proc/self/exe
// names the loader: the plugin is still found beside the program. This test
// program runs the test above that way.
TEST(Argon2Binding, LoadsThePluginBesideAProgramStartedThroughTheDynamicLoader) {
  // Both output channels are merged so that a failure below prints everything the child wrote.
  QProcess self;
  self.setProcessChannelMode(QProcess::MergedChannels);
  // The filter leaves this test out, so the child does not start another child. The two names must
  // match the tests in this file, and their number must match the count expected in the output
  // below.
  self.start(QStringLiteral("/lib64/ld-linux-x86-64.so.2"),
             {zentrel::test::binDir() + QStringLiteral("/kdbx_tests"),
              QStringLiteral("--gtest_filter=Argon2Binding.LoadsThePluginBesideTheExecutable:"
                             "Argon2Binding.WorkingDirectoryDoesNotMatter")});
  // The limit is 60 seconds. Without a finished child, its output and exit code would mean
  // nothing.
  ASSERT_TRUE(self.waitForFinished(60000));
  const QByteArray output = self.readAll();
  EXPECT_EQ(self.exitCode(), 0) << output.toStdString();
  // The exit code alone is not enough, because a filter that matches fewer tests can still end
  // with 0.
  EXPECT_TRUE(output.contains("[  PASSED  ] 2 tests.")) << output.toStdString();
}

// Constructs the binding with its default directories while the process stands in an unrelated
// empty directory, and expects the same absolute path as before.
TEST(Argon2Binding, WorkingDirectoryDoesNotMatter) {
  QTemporaryDir cwd;
  CurrentDirGuard guard;
  ASSERT_TRUE(QDir::setCurrent(cwd.path()));
  Argon2NativeBinding binding;
  EXPECT_EQ(binding.libraryPath(), QFileInfo(pluginPath()).absoluteFilePath());
}

TEST(Argon2Binding, NeverLoadsALibraryFromTheWorkingDirectory) {
  // A library planted in the working directory under the plugin's name, and
  // only an empty directory and relative names to search.
  QTemporaryDir cwd, empty;
  // The planted file is a copy of the real plugin, so a search that did follow relative names
  // would load it and no exception would come.
  ASSERT_TRUE(QFile::copy(pluginPath(), cwd.filePath(Argon2NativeBinding::libraryFileName())));
  CurrentDirGuard guard;
  ASSERT_TRUE(QDir::setCurrent(cwd.path()));
  LogCaptureGuard logs;
  // The empty directory is absolute and may be searched but holds nothing; "." would lead to the
  // planted copy. The constructor has to end in an error instead of falling back to it.
  EXPECT_THROW(Argon2NativeBinding({empty.path(), QStringLiteral("."), QStringLiteral("lib")}),
               StateError);
  EXPECT_TRUE(logs.contains(QStringLiteral("kessra_base"), zentrel::LogLevel::SEVERE,
                             QStringLiteral("Unable to find libkessra_plugin.so")));
  // Asked directly, the lookup reports a relative directory as no result and does not throw; the
  // constructor turns a missing library into the StateError.
  EXPECT_EQ(Argon2NativeBinding::resolveLibrary(Argon2NativeBinding::libraryFileName(),
                                                {QStringLiteral(".")}),
            std::nullopt);
}

TEST(Argon2Binding, FindsThePluginInALibSubdirectory) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("lib")));
  const QString copy = dir.filePath(QStringLiteral("lib/libkessra_plugin.so"));
  ASSERT_TRUE(QFile::copy(pluginPath(), copy));
  // The plugin lies one level below the first directory and directly in the second, and the path
  // expected from both is the same.
  const QStringList dirs{dir.path(), dir.filePath(QStringLiteral("lib"))};
  EXPECT_EQ(Argon2NativeBinding::resolveLibrary(Argon2NativeBinding::libraryFileName(), dirs),
            QFileInfo(copy).absoluteFilePath());
  Argon2NativeBinding binding(dirs);
  EXPECT_EQ(binding.libraryPath(), QFileInfo(copy).absoluteFilePath());
}

TEST(Argon2Binding, ALibraryWithoutTheEntryPointsFails) {
  QTemporaryDir dir;
  // Any shared library that is not the plugin.
  QString other;
  // Distributions keep zlib in different places; if both paths exist, the later one is used.
  for (const char* candidate : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"})
    if (QFile::exists(QString::fromLatin1(candidate))) other = QString::fromLatin1(candidate);
  ASSERT_FALSE(other.isEmpty());
  ASSERT_TRUE(QFile::copy(other, dir.filePath(Argon2NativeBinding::libraryFileName())));
  // The file has the right name in an absolute directory, so the lookup finds it and the failure
  // comes from its content. Callers get the same StateError as for a missing file.
  EXPECT_THROW(Argon2NativeBinding({dir.path()}), StateError);
}

TEST(Argon2Binding, RangeChecksComeBeforeTheNativeCall) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Argon2Arguments&);
  };
  // With the two lanes of the base arguments the least memory is 8 * 2 = 16 KiB, so 15 is just
  // below it. Values above 32 bits must be checked before they are narrowed: (1 << 32) + 2 lanes
  // would shrink to 2, which is a valid number, and a memory of 1 << 32 would shrink to 0.
  const Case cases[] = {
      {"memory above 32 bits", [](Argon2Arguments& a) { a.memory = int64_t(1) << 32; }},
      {"memory below 8 KiB per lane", [](Argon2Arguments& a) { a.memory = 15; }},
      {"no iterations", [](Argon2Arguments& a) { a.iterations = 0; }},
      {"iterations above 32 bits", [](Argon2Arguments& a) { a.iterations = int64_t(1) << 32; }},
      {"no lanes", [](Argon2Arguments& a) { a.parallelism = 0; }},
      {"lanes above the limit", [](Argon2Arguments& a) { a.parallelism = int64_t(1) << 24; }},
      {"lanes above 32 bits", [](Argon2Arguments& a) { a.parallelism = (int64_t(1) << 32) + 2; }},
      {"unknown version", [](Argon2Arguments& a) { a.version = 0x14; }},
      {"unknown type", [](Argon2Arguments& a) { a.type = 3; }},
      {"short salt", [](Argon2Arguments& a) { a.salt = QByteArray(7, 'x'); }},
      {"short hash", [](Argon2Arguments& a) { a.length = 3; }},
  };
  Argon2NativeBinding binding;
  for (const Case& c : cases) {
    // Each case starts from fresh valid arguments, so changes do not pile up from one case to the
    // next.
    Argon2Arguments args = vectorArguments();
    c.change(args);
    EXPECT_THROW(binding.argon2(args), KdbxUnsupportedException) << c.name;
    // The check is also called on its own, so both ways in must refuse the same arguments with the
    // same exception type.
    EXPECT_THROW(checkArgon2Arguments(args), KdbxUnsupportedException) << c.name;
  }
}

TEST(Argon2Binding, MemoryBeyondThePhysicalMemoryIsRefused) {
  const uint64_t physical = physicalMemoryBytes();
  ASSERT_GT(physical, 0u);
  Argon2Arguments args = vectorArguments();
  // Converts bytes to KiB and goes 1 MiB beyond: 16 GiB gives 16777216 + 1024 = 16778240 KiB.
  args.memory = int64_t(physical / 1024 + 1024);
  // A larger number would already break the 32-bit limit, and the refusal would not be about
  // physical memory.
  if (args.memory > int64_t(UINT32_MAX)) GTEST_SKIP() << "physical memory above 4 TiB";
  try {
    // Only the check is called, so nothing of this size is allocated even if it accepts the
    // arguments.
    checkArgon2Arguments(args);
    FAIL() << "accepted";
  } catch (const KdbxUnsupportedException& e) {
    // Other refusals use the same exception type; the hint tells this one apart.
    EXPECT_TRUE(e.hint.contains(QStringLiteral("physical memory"))) << e.hint.toStdString();
  }
}

TEST(Argon2Binding, VersionsAndTypesGiveDifferentHashes) {
  Argon2NativeBinding binding;
  Argon2Arguments v13 = vectorArguments();
  Argon2Arguments v10 = vectorArguments();
  v10.version = 0x10;
  Argon2Arguments id = vectorArguments();
  id.type = 2;
  // The second and third arguments differ from the first in one field each, so a different hash
  // shows that this field reaches the native code.
  const auto a = binding.argon2(v13), b = binding.argon2(v10), c = binding.argon2(id);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  Argon2Arguments longer = vectorArguments();
  longer.length = 64;
  EXPECT_EQ(binding.argon2(longer).size(), 64u);
}

TEST(Argon2Runner, ComputesOnABackgroundTask) {
  LogCaptureGuard logs;
  auto runner = std::make_shared<Argon2Runner>();
  EXPECT_EQ(hex(kdftest::await(runner->argon2Async(vectorArguments()))), QByteArray(kVectorHash));
  EXPECT_TRUE(logs.contains(QStringLiteral("kdbx_kessra"), zentrel::LogLevel::FINEST,
                             QStringLiteral("Starting argon2")));
  EXPECT_TRUE(logs.contains(QStringLiteral("kdbx_kessra"), zentrel::LogLevel::FINE,
                             QStringLiteral("Finished argon2 in ")));
}

TEST(Argon2Runner, ParallelComputationsAgree) {
  Argon2Runner runner;
  std::vector<QCoro::Task<Botan::secure_vector<uint8_t>>> tasks;
  // All four tasks are created before the first is awaited. The runner is declared before the list
  // and so outlives the tasks.
  for (int i = 0; i < 4; ++i) tasks.push_back(runner.argon2Async(vectorArguments()));
  for (auto& task : tasks) EXPECT_EQ(hex(kdftest::await(std::move(task))), QByteArray(kVectorHash));
}

TEST(Argon2Runner, FailuresReachTheCallerAndAreLogged) {
  QTemporaryDir empty;
  {
    LogCaptureGuard logs;
    // Constructing a runner with no plugin to find does not throw; the error comes out when a hash
    // is requested.
    Argon2Runner missing({empty.path()});
    EXPECT_THROW(kdftest::await(missing.argon2Async(vectorArguments())), StateError);
    // The closing message is logged exactly once on failure too. Each block has its own log
    // capture, so the counts do not add up.
    EXPECT_EQ(logs.count(QStringLiteral("Finished argon2 in ")), 1);
  }
  {
    LogCaptureGuard logs;
    Argon2Runner runner;
    Argon2Arguments bad = vectorArguments();
    bad.iterations = 0;
    EXPECT_THROW(kdftest::await(runner.argon2Async(bad)), KdbxUnsupportedException);
    EXPECT_EQ(logs.count(QStringLiteral("Finished argon2 in ")), 1);
  }
}

TEST(Argon2Runner, TheEventLoopKeepsRunningDuringALongDerivation) {
  // 64 MiB, 4 passes: long enough for many timer ticks on any machine.
  Argon2Arguments args = vectorArguments();
  // 64 * 1024 KiB is 64 MiB.
  args.memory = 64 * 1024;
  args.iterations = 4;
  int ticks = 0;
  QTimer timer;
  timer.setInterval(1);
  // The ticks are delivered by this thread's event loop, so they can only count up during the wait
  // if the derivation does not block the thread.
  QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
  timer.start();
  Argon2Runner runner;
  const auto hash = kdftest::await(runner.argon2Async(args));
  timer.stop();
  EXPECT_EQ(hash.size(), 32u);
  // The bound is far below the expected number of ticks, which leaves room for a busy machine.
  EXPECT_GE(ticks, 3);
}

namespace kdbx {
namespace {

TEST(Argon2Binding, LibraryFileNameBySystem) {
  // Both spellings of Linux must give the same file, and the Windows name has no "lib" prefix.
  const std::pair<const char*, const char*> rows[] = {
      {"linux", "libkessra_plugin.so"}, {"Linux", "libkessra_plugin.so"},
      {"android", "libkessra_plugin.so"}, {"windows", "kessra_plugin.dll"}};
  for (const auto& [os, file] : rows) {
    EXPECT_EQ(Argon2NativeBinding::libraryFileNameFor(QString::fromLatin1(os)), QString::fromLatin1(file)) << os;
  }
  EXPECT_EQ(Argon2NativeBinding::libraryFileName(), QStringLiteral("libkessra_plugin.so"));
  try {
    Argon2NativeBinding::libraryFileNameFor(QStringLiteral("Haiku"));
    FAIL();
  } catch (const StateError& e) {
    // The message repeats the system name as it was given, capital letter included.
    EXPECT_STREQ(e.what(), "Unsupported Operating System Haiku");
  }
}

}  // namespace
}  // namespace kdbx
