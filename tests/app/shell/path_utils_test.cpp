/*
 * Checks which directories `PathUtils` chooses, creates and refuses, for Linux and Windows, using
 * a real folder tree under one temporary directory. The fixture builds home, runtime and temporary
 * folders; `use` then installs a platform with a chosen environment and a new `PathUtils` on top
 * of it. Results are remembered per instance, so a test that wants a directory examined again
 * calls `use` once more. The last test stands apart from the fixture and deals with the
 * process-wide signal that the application has started.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/env/env.h"
#include "app/utils/path_utils.h"
#include "shell_test_support.h"

using namespace zentrel;
using zentrel::test::platform;
using zentrel::test::wait;

namespace {

// Uses `lstat`, so a symbolic link is reported as itself and not as its target. A missing path
// gives -1, which equals no real mode. The mask keeps the set-id and sticky bits, so comparing
// with 0700 also proves these are clear.
int modeOf(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class PathUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_tmp.isValid());
    home = _tmp.filePath("home");
    runtime = _tmp.filePath("run");
    systemTemp = _tmp.filePath("tmp");
    for (const QString& d : {home, runtime, systemTemp}) QDir().mkpath(d);
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    // The storage namespace is read from the environment variables only while an `Env` is set;
    // without this line the namespace tests would see none.
    Env::setValue(std::make_shared<Production>());
  }
  void TearDown() override { Env::setValue(nullptr); }

  // A fresh instance (its own cache) on a platform with this environment.
  std::shared_ptr<PathUtils> use(const QString& os, QHash<QString, QString> environment) {
    _instance.reset();  // overrides restore what was before them: drop the old ones first
    // The `PathUtils` override goes first and the platform second, the reverse of how they are
    // installed below.
    _platform.reset();
    _platform = std::make_unique<ZentrelPlatform::Override>(platform(os, std::move(environment)));
    auto p = std::make_shared<PathUtilsFromPathProvider>();
    // Callers write `*use(...)` and let the returned pointer go, relying on this override to hold
    // the instance. A reference from an earlier `use` must not be used after the next call.
    _instance = std::make_unique<PathUtils::Override>(p);
    return p;
  }

  QHash<QString, QString> linuxEnv(std::optional<QString> ns = std::nullopt) {
    QHash<QString, QString> e{{"HOME", home}, {"XDG_RUNTIME_DIR", runtime}, {"TMPDIR", systemTemp}};
    // Without a value the variable is absent from the environment altogether.
    if (ns) e.insert("ZENTREL_STORAGE_NAMESPACE", *ns);
    return e;
  }

  QTemporaryDir _tmp;
  QString home, runtime, systemTemp;
  std::unique_ptr<ZentrelPlatform::Override> _platform;
  // Members are destroyed from the last to the first: this override, then the platform, and the
  // temporary directory at the very end, after everything that points into it.
  std::unique_ptr<PathUtils::Override> _instance;
};

}  // namespace

TEST_F(PathUtilsTest, LinuxDirectoriesWithoutNamespace) {
  auto& p = *use("linux", linuxEnv());
  const QString data = wait(p.getAppDataDirectory());
  EXPECT_EQ(data, home + "/.zentrel/data");
  EXPECT_TRUE(QFileInfo(data).isDir());
  // With false the path is only worked out; the call with true below creates the folder.
  EXPECT_EQ(wait(p.getAppDocDirectory(false)), home + "/Documents");
  EXPECT_FALSE(QFileInfo::exists(home + "/Documents"));
  EXPECT_TRUE(QFileInfo(wait(p.getAppDocDirectory(true))).isDir());
  const QString temp = wait(p.getTemporaryDirectory());
  EXPECT_EQ(temp, runtime + "/zentrel");
  // The folder is private to the user, whatever the umask of the test run.
  EXPECT_EQ(modeOf(temp), 0700);
  const QString logs = wait(p.getLogDirectory());
  EXPECT_EQ(logs, runtime + "/zentrel/logs");
  EXPECT_FALSE(QFileInfo::exists(logs)) << "the log set-up creates it";
  EXPECT_EQ(wait(p.getTemporaryDirectory(QStringLiteral("cloud_storage_cache"))),
            runtime + "/zentrel/cloud_storage_cache");
  EXPECT_FALSE(PathUtils::storageNamespace().has_value());
}

// The namespace becomes one more folder level: after "data" for application data, and between
// "zentrel" and the sub-folder for temporary data. The documents folder is the user's own and
// doesn't change.
TEST_F(PathUtilsTest, LinuxDirectoriesWithNamespace) {
  auto& p = *use("linux", linuxEnv(QStringLiteral("test")));
  EXPECT_EQ(PathUtils::storageNamespace(), QStringLiteral("test"));
  EXPECT_EQ(wait(p.getAppDataDirectory()), home + "/.zentrel/data/test");
  EXPECT_TRUE(QFileInfo(home + "/.zentrel/data/test").isDir());
  EXPECT_EQ(wait(p.getAppDocDirectory(false)), home + "/Documents");
  EXPECT_EQ(wait(p.getTemporaryDirectory()), runtime + "/zentrel/test");
  EXPECT_EQ(wait(p.getLogDirectory()), runtime + "/zentrel/test/logs");
  const QString cache = wait(p.getTemporaryDirectory(QStringLiteral("cloud_storage_cache")));
  EXPECT_EQ(cache, runtime + "/zentrel/test/cloud_storage_cache");
  EXPECT_TRUE(QFileInfo(cache).isDir());
  EXPECT_EQ(modeOf(runtime + "/zentrel"), 0700);
}

TEST_F(PathUtilsTest, NoEnvironmentMeansNoNamespace) {
  // Undoes what `SetUp` did, so the variable is present in the environment but has no effect.
  Env::setValue(nullptr);
  auto& p = *use("linux", linuxEnv(QStringLiteral("test")));
  EXPECT_FALSE(PathUtils::storageNamespace().has_value());
  EXPECT_EQ(wait(p.getAppDataDirectory()), home + "/.zentrel/data");
}

TEST_F(PathUtilsTest, DocumentsFromTheUserDirsConfiguration) {
  QDir().mkpath(home + "/.config");
  QFile f(home + "/.config/user-dirs.dirs");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Three things are covered at once: the comment line is passed over, the quotes are removed, and
  // `$HOME` is replaced by the home of the chosen environment.
  f.write("# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  f.close();
  auto& p = *use("linux", linuxEnv());
  EXPECT_EQ(wait(p.getAppDocDirectory(false)), home + "/Dokumente");
}

TEST_F(PathUtilsTest, PrivateTemporaryRootWithoutRuntimeDirectory) {
  // Without XDG_RUNTIME_DIR the root falls back to TMPDIR. The user id in its name, as in
  // "zentrel-1000", keeps users of a shared temporary folder apart.
  QHash<QString, QString> env{{"HOME", home}, {"TMPDIR", systemTemp}};
  const QString root = systemTemp + QStringLiteral("/zentrel-%1").arg(::getuid());
  {
    auto& p = *use("linux", env);
    EXPECT_EQ(wait(p.getTemporaryDirectory()), root);
    EXPECT_EQ(modeOf(root), 0700);
  }
  // An existing root of ours that others can read is made private again.
  ::chmod(QFile::encodeName(root).constData(), 0755);
  {
    // A new instance is needed, since the first one would answer from memory and never look at the
    // changed mode.
    auto& p = *use("linux", env);
    EXPECT_EQ(wait(p.getTemporaryDirectory()), root);
    EXPECT_EQ(modeOf(root), 0700);
  }
  // A planted symbolic link is refused, and nothing is remembered.
  QDir(root).removeRecursively();
  const QString elsewhere = _tmp.filePath("elsewhere");
  // The target is an ordinary directory of the same user, so the refusal can only come from the
  // link itself.
  QDir().mkpath(elsewhere);
  ASSERT_TRUE(QFile::link(elsewhere, root));
  {
    auto& p = *use("linux", env);
    EXPECT_THROW(wait(p.getTemporaryDirectory()), PathUtilsError);
    // Asked twice on the same instance: a failure must not leave a remembered path that the second
    // call would return.
    EXPECT_THROW(wait(p.getTemporaryDirectory()), PathUtilsError);
    EXPECT_THROW(wait(p.getLogDirectory()), PathUtilsError);
  }
}

TEST_F(PathUtilsTest, WindowsUsesUserProfileAndSystemTemporaryDirectory) {
  const QString profile = _tmp.filePath("profile");
  QDir().mkpath(profile);
  auto& p = *use("windows", {{"USERPROFILE", profile}, {"TEMP", systemTemp}});
  const QString data = wait(p.getAppDataDirectory());
  EXPECT_EQ(data, profile + "/.zentrel/data");
  EXPECT_TRUE(QFileInfo(data).isDir());
  // Unlike on Linux, no "zentrel" folder is put in between.
  EXPECT_EQ(wait(p.getLogDirectory()), systemTemp + "/logs");
  // Without namespace and sub-namespace the temporary directory itself.
  EXPECT_EQ(wait(p.getTemporaryDirectory()), systemTemp);
  // Asking for the log directory and the temporary directory has created nothing in it.
  EXPECT_EQ(QDir(systemTemp).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 0);
}

TEST_F(PathUtilsTest, NoHomeDirectoryFails) {
  auto& p = *use("linux", {{"TMPDIR", systemTemp}});
  EXPECT_THROW(wait(p.getAppDataDirectory()), PathUtilsError);
}

// The namespace becomes a folder name, so separators of either kind and the two dot names would
// change the depth of the path. With ".." the data folder would be `.zentrel` itself.
TEST_F(PathUtilsTest, UnsafeNamespacesAreRefused) {
  for (const char* ns : {"a/b", ".", "..", "..\\x"}) {
    auto& p = *use("linux", linuxEnv(QString::fromLatin1(ns)));
    EXPECT_THROW(PathUtils::storageNamespace(), ArgumentError) << ns;
    EXPECT_THROW(wait(p.getAppDataDirectory()), ArgumentError) << ns;
    EXPECT_THROW(wait(p.getTemporaryDirectory()), ArgumentError) << ns;
  }
  EXPECT_FALSE(QFileInfo::exists(home + "/.zentrel/b"));
}

TEST_F(PathUtilsTest, TemporaryDirectoryIsRemembered) {
  auto& p = *use("linux", linuxEnv());
  const QString first = wait(p.getTemporaryDirectory(QStringLiteral("cloud_storage_cache")));
  // Removing the folder behind the instance's back shows that the second answer comes from memory
  // without a look at the disk.
  QDir(first).removeRecursively();
  EXPECT_EQ(wait(p.getTemporaryDirectory(QStringLiteral("cloud_storage_cache"))), first);
  EXPECT_FALSE(QFileInfo::exists(first)) << "a remembered directory is not created again";
}

// Equal file names must not overwrite each other, so each copy gets its own folder. The layout is
// the temporary root, then one "copies-" folder for the run, then one folder per copy, then the
// file.
TEST_F(PathUtilsTest, SaveToTempDirectory) {
  auto& p = *use("linux", linuxEnv());
  const QString a = wait(p.saveToTempDirectory("one", QStringLiteral("secret.txt")));
  const QString b = wait(p.saveToTempDirectory("two", QStringLiteral("secret.txt")));
  EXPECT_NE(QFileInfo(a).absolutePath(), QFileInfo(b).absolutePath());
  EXPECT_EQ(QFileInfo(a).fileName(), "secret.txt");
  // Each copy has a folder of its own inside this run's folder of copies.
  const auto runFolder = [](const QString& path) { return QFileInfo(QFileInfo(path).absolutePath()).absolutePath(); };
  EXPECT_EQ(QFileInfo(runFolder(a)).absolutePath(), runtime + "/zentrel");
  EXPECT_TRUE(QFileInfo(runFolder(a)).fileName().startsWith(QStringLiteral("copies-"))) << runFolder(a).toStdString();
  EXPECT_EQ(runFolder(a), runFolder(b));
  EXPECT_EQ(modeOf(a), 0600);
  QFile fa(a);
  ASSERT_TRUE(fa.open(QIODevice::ReadOnly));
  EXPECT_EQ(fa.readAll(), "one");
  // Only the part after the last separator is kept, with slash and backslash both counting:
  // "sub/dir/name.bin" becomes "name.bin" and "..\evil.txt" becomes "evil.txt".
  for (const char* name : {"sub/dir/name.bin", "/etc/passwd", "..\\evil.txt"}) {
    const QString path = wait(p.saveToTempDirectory("x", QString::fromLatin1(name)));
    const QString expected = QString::fromLatin1(name).split(QRegularExpression("[/\\\\]")).last();
    EXPECT_EQ(QFileInfo(path).fileName(), expected) << name;
    EXPECT_EQ(runFolder(path), runFolder(a)) << name;
  }
  // Here no usable file name is left; "dir/" for instance has nothing after its separator.
  for (const char* name : {"", ".", "..", "dir/"}) {
    EXPECT_THROW(wait(p.saveToTempDirectory("x", QString::fromLatin1(name))), ArgumentError) << name;
  }
  p.removeTempFiles();
  EXPECT_FALSE(QFileInfo::exists(a));
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(b).absolutePath()));
  // Clean-up removes the copies but leaves the root, which also holds the logs and other temporary
  // data.
  EXPECT_TRUE(QFileInfo(runtime + "/zentrel").isDir());
}

TEST(PathUtilsRunApp, WaitCompletesOnceStarted) {
  // The state is static, and an earlier test may have completed it already.
  PathUtils::resetRunAppFinishedForTesting();
  bool done = false;
  // The lambda must outlive its coroutine.
  auto body = [&]() -> QCoro::Task<void> {
    EXPECT_TRUE(co_await PathUtils::waitForRunAppFinished());
    done = true;
  };
  // The task starts running here and suspends at its `co_await`, so the waiter is already
  // registered when the state completes.
  auto waiter = body();
  QCoreApplication::processEvents();
  EXPECT_FALSE(done);
  PathUtils::completeRunAppFinished(true);
  // Resuming the waiter may take more than one turn of the event loop; the limit of three keeps a
  // failure from hanging.
  for (int i = 0; i < 3 && !done; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(done);
  // Waiting after the completion must finish too, not only waiting that began before it.
  EXPECT_TRUE(wait(PathUtils::waitForRunAppFinished()));
}
