/*
 * Locates, creates and cleans up the application's folders, and holds a one-shot start signal that
 * coroutines can wait for. PathUtilsDefault takes a base path from a retrieve method, joins the
 * storage namespace to it where one applies and creates the result. Temporary files go into a
 * folder named after the process; removeTempFiles() deletes it, and a later run's
 * removeStaleTempRoots() collects what ended processes left. The instance slot and the start
 * signal are process-wide and carry no lock, so their use must stay on one thread.
 */
#include "app/utils/path_utils.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <coroutine>
#include <cstring>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/env/env.h"
#include "base/zentrel_platform.h"

namespace zentrel {

namespace {

// Returned by reference so that Override can swap the shared instance; being a local static, the
// slot exists from the first call on.
std::shared_ptr<PathUtils>& instanceSlot() {
  static std::shared_ptr<PathUtils> slot;
  return slot;
}

// The root view's start signal.
struct RunAppState {
  // done changes once and value is meaningful only after that; waiters holds the coroutines
  // suspended until then.
  bool done = false;
  bool value = false;
  std::vector<std::coroutine_handle<>> waiters;
};

// Allocated once and not destroyed at exit, so code that runs during static destruction can still
// read it.
RunAppState& runApp() {
  static RunAppState* s = new RunAppState();
  return *s;
}

// Once done is set, await_ready() skips the suspension, so no handle joins the list after
// completion. The value is read on resumption, not when the wait begins.
struct RunAppAwaiter {
  bool await_ready() const noexcept { return runApp().done; }
  void await_suspend(std::coroutine_handle<> h) { runApp().waiters.push_back(h); }
  bool await_resume() const noexcept { return runApp().value; }
};

// Callers test the result for emptiness only, so a variable set to nothing counts as unset.
QString envValue(const char* name) {
  return ZentrelPlatform::environment().value(QLatin1String(name));
}

// Creates the missing folders of `path` with mode 0700 (the application's
// folders hold settings and databases); existing ones keep their mode.
void makePath(const QString& path) {
  const QString clean = QDir::cleanPath(QDir(path).absolutePath());
  QStringList missing;
  // Walks up to the nearest existing folder and prepends each missing one, so parents are made
  // first: with only /home/u present, /home/u/.zentrel/data yields /home/u/.zentrel, then
  // /home/u/.zentrel/data. The root is its own parent, which ends the walk.
  for (QString p = clean; !p.isEmpty() && !QFileInfo(p).isDir();) {
    missing.prepend(p);
    const QString up = QFileInfo(p).path();
    if (up == p) break;
    p = up;
  }
  for (const QString& dir : missing) {
    // EEXIST is accepted because another process may create the folder after the check above; if a
    // plain file holds the name instead, the isDir test after the loop reports it.
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) {
      throw PathUtilsError(QStringLiteral("Unable to create directory %1: %2")
                               .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
  }
  if (!QFileInfo(clean).isDir()) {
    throw PathUtilsError(QStringLiteral("Unable to create directory %1").arg(path));
  }
}

QString systemTemporaryDirectory() {
  // The first variable with a non-empty value wins, in this order; Qt's own choice is the
  // fallback.
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const QString v = envValue(name);
    if (!v.isEmpty()) return QDir::cleanPath(v);
  }
  return QDir::tempPath();
}

// Creates `path` with mode 0700, or checks that an existing one is a real
// directory of this user that nobody else can read or write.
void ensurePrivateDirectory(const QString& path) {
  const QByteArray p = QFile::encodeName(path);
  // Creates a single level, so the parent must exist. An existing entry is not an error yet; the
  // checks below decide.
  if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) {
    throw PathUtilsError(QStringLiteral("Unable to create directory %1: %2")
                             .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link planted under this name fails the S_ISDIR
  // test even if it leads to a folder.
  if (::lstat(p.constData(), &st) != 0) {
    throw PathUtilsError(QStringLiteral("Unable to read directory %1: %2")
                             .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    throw PathUtilsError(
        QStringLiteral("Temporary directory %1 is not a directory owned by this user.").arg(path));
  }
  // Runs after the ownership check, so only the user's own folder is changed. A wider mode is
  // narrowed rather than refused: 0755 & 077 is 055, so chmod runs; 0700 gives 0 and is left
  // alone.
  if ((st.st_mode & 077) != 0 && ::chmod(p.constData(), 0700) != 0) {
    throw PathUtilsError(QStringLiteral("Unable to make temporary directory %1 private.").arg(path));
  }
}

// The start time of a running process (clock ticks after boot), or none when
// no such process runs.
std::optional<quint64> processStartTime(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray text = stat.readAll();
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  const qsizetype close = text.lastIndexOf(')');
  if (close < 0) return std::nullopt;
  // Skips the parenthesis and the blank after it: "42 (a b) S 1 ..." leaves "S 1 ...", so
  // fields[0] is "S".
  const QList<QByteArray> fields = text.mid(close + 2).split(' ');
  // Field 22 of the line is the start time; fields[0] here is field 3.
  if (fields.size() < 20) return std::nullopt;
  bool ok = false;
  // 22 - 3 = 19, which is why at least 20 fields are required above.
  const quint64 value = fields[19].toULongLong(&ok);
  if (!ok) return std::nullopt;
  return value;
}

QString homeDirectory() {
  QString home = envValue("HOME");
  if (home.isEmpty()) home = envValue("USERPROFILE");
  if (home.isEmpty()) {
    throw PathUtilsError(
        QStringLiteral("Unable to determine the home directory: neither HOME nor USERPROFILE is set."));
  }
  // Cleaned so that xdgDocumentsDirectory() can compare against it: "/home/u/" becomes "/home/u".
  return QDir::cleanPath(home);
}

// The XDG documents directory, as configured in user-dirs.dirs.
std::optional<QString> xdgDocumentsDirectory(const QString& home) {
  // The environment variable takes precedence over the file. None as a result makes the caller
  // fall back to the Documents folder in the home directory.
  const QString fromEnv = envValue("XDG_DOCUMENTS_DIR");
  if (!fromEnv.isEmpty()) return QDir::cleanPath(fromEnv);
  QString config = envValue("XDG_CONFIG_HOME");
  if (config.isEmpty()) config = home + QStringLiteral("/.config");
  QFile f(config + QStringLiteral("/user-dirs.dirs"));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  while (!f.atEnd()) {
    const QString line = QString::fromUtf8(f.readLine()).trimmed();
    // The first line with this prefix decides, whether or not its value is usable; comment lines
    // start with "#" and are passed over.
    if (!line.startsWith(QLatin1String("XDG_DOCUMENTS_DIR="))) continue;
    QString value = line.mid(int(std::strlen("XDG_DOCUMENTS_DIR=")));
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
      value = value.mid(1, value.size() - 2);
    // With home /home/u, "$HOME/Papers" becomes /home/u/Papers once the quotes are off.
    value.replace(QLatin1String("$HOME"), home);
    // An entry equal to the home directory is how user-dirs.dirs marks a folder as disabled, so
    // "$HOME/" gives none.
    if (QDir::isAbsolutePath(value) && QDir::cleanPath(value) != home) return QDir::cleanPath(value);
    return std::nullopt;
  }
  return std::nullopt;
}

// Keeps only the last path component of a file name from outside.
QString lastComponent(const QString& fileName) {
  QString name = fileName;
  // Both separators count on every platform: "a/b\c.txt" gives "c.txt". Without a separator both
  // searches return -1 and the name stays whole; "dir/" leaves nothing and is refused.
  const int slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  if (slash >= 0) name = name.mid(slash + 1);
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
    throw ArgumentError(QStringLiteral("Invalid file name \"%1\".").arg(fileName));
  }
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// PathUtils

PathUtils& PathUtils::instance() {
  auto& slot = instanceSlot();
  if (!slot) {
    slot = std::make_shared<PathUtilsFromPathProvider>();
    // Files with decrypted content do not outlive the run.
    if (auto* app = QCoreApplication::instance()) {
      // A weak pointer, so the quit handler neither keeps a replaced instance alive nor touches
      // one already gone. The handler is connected only if the application object exists when the
      // instance is created.
      std::weak_ptr<PathUtils> weak = slot;
      QObject::connect(app, &QCoreApplication::aboutToQuit, app, [weak]() {
        if (auto p = weak.lock()) p->removeTempFiles();
      });
    }
  }
  return *slot;
}

// Keeps the former instance for the destructor to put back, so nested overrides must end in the
// reverse order of their creation.
PathUtils::Override::Override(std::shared_ptr<PathUtils> instance) : _previous(instanceSlot()) {
  instanceSlot() = std::move(instance);
}

PathUtils::Override::~Override() { instanceSlot() = std::move(_previous); }

std::optional<QString> PathUtils::storageNamespace() {
  const auto env = Env::value();
  if (!env) return std::nullopt;
  auto ns = env->storageNamespace();
  // The namespace is joined as a single path component: ".." would climb out of the base folder,
  // and QDir::filePath returns an absolute path such as "/x" as it is, dropping the base.
  if (ns && (ns->contains(QLatin1Char('/')) || ns->contains(QLatin1Char('\\')) ||
             *ns == QLatin1String(".") || *ns == QLatin1String(".."))) {
    throw ArgumentError(QStringLiteral(
                            "Invalid storage namespace \"%1\" (ZENTREL_STORAGE_NAMESPACE): it must not "
                            "contain \"/\" or \"\\\" and must not be \".\" or \"..\".")
                            .arg(*ns));
  }
  return ns;
}

void PathUtils::completeRunAppFinished(bool value) {
  auto& s = runApp();
  // Later calls are ignored, so the value of the first one stands.
  if (s.done) return;
  // Set before anything resumes, so a resumed coroutine that waits again passes straight through.
  s.done = true;
  s.value = value;
  // The list is moved out first, since resumed code may reach this state while the loop runs.
  auto waiters = std::exchange(s.waiters, {});
  for (auto h : waiters) {
    if (auto* app = QCoreApplication::instance()) {
      // Queued, so waiters resume from the event loop and not inside the caller's stack; without
      // an application object they resume directly.
      QMetaObject::invokeMethod(app, [h]() { h.resume(); }, Qt::QueuedConnection);
    } else {
      h.resume();
    }
  }
}

bool PathUtils::isRunAppFinished() { return runApp().done; }

QCoro::Task<bool> PathUtils::waitForRunAppFinished() {
  RunAppAwaiter started;
  const bool value = co_await started;
  co_return value;
}

void PathUtils::resetRunAppFinishedForTesting() {
  auto& s = runApp();
  s.done = false;
  // Pending handles are dropped without being resumed, so call this only while no coroutine waits.
  s.value = false;
  s.waiters.clear();
}

// ---------------------------------------------------------------------------
// PathUtilsDefault

PathUtilsDefault::~PathUtilsDefault() { removeTempFiles(); }

// Base /d with namespace "n" and sub-namespace "s" gives /d/n/s. With neither present nothing is
// created here, so the retrieve method is responsible for the base. An invalid namespace throws
// from storageNamespace().
QString PathUtilsDefault::namespaced(const QString& base, const std::optional<QString>& subNamespace) {
  const auto ns = storageNamespace();
  if (!ns && !subNamespace) return base;
  QString path = base;
  if (ns) path = QDir(path).filePath(*ns);
  if (subNamespace) path = QDir(path).filePath(*subNamespace);
  path = QDir::cleanPath(path);
  makePath(path);
  return path;
}

QCoro::Task<QString> PathUtilsDefault::getAppDataDirectory() {
  co_return namespaced(retrieveAppDataDirectory(), std::nullopt);
}

QCoro::Task<QString> PathUtilsDefault::getAppDocDirectory(bool ensureCreated) {
  const QString dir = retrieveApplicationDocumentsDirectory();
  if (ensureCreated) makePath(dir);
  co_return dir;
}

QCoro::Task<QString> PathUtilsDefault::getTemporaryDirectory(std::optional<QString> subNamespace) {
  QString dir;
  // The key is an optional, so no sub-namespace and an empty one are separate entries. A cached
  // path keeps the namespace in force at the first call.
  const auto it = _cache.find(subNamespace);
  if (it != _cache.end()) {
    dir = it->second;
  } else {
    dir = namespaced(retrieveTemporaryDirectory(), subNamespace);
    // Stored only after the folder was created; if creation throws, the next call tries again.
    _cache[subNamespace] = dir;
  }
  co_return dir;
}

QCoro::Task<QString> PathUtilsDefault::getLogDirectory() {
  const QString temp = co_await getTemporaryDirectory();
  co_return QDir(temp).filePath(QStringLiteral("logs"));
}

// Both arguments are taken by value because the coroutine may suspend and outlive the caller's
// objects. A bad file name is refused before any folder is made.
QCoro::Task<QString> PathUtilsDefault::saveToTempDirectory(QByteArray bytes, QString fileName) {
  const QString name = lastComponent(fileName);
  const QString temp = co_await getTemporaryDirectory();
  // Made on the first save, and again on the first save after removeTempFiles(); it is remembered
  // only once the privacy checks have passed.
  if (_processTempRoot.isEmpty()) {
    const QString root = QDir(temp).filePath(processTempRootName(QCoreApplication::applicationPid()));
    ensurePrivateDirectory(root);
    _processTempRoot = root;
  }
  QTemporaryDir dir(QDir(_processTempRoot).filePath(QStringLiteral("XXXXXXXX")));  // created with mode 0700
  if (!dir.isValid()) {
    throw PathUtilsError(QStringLiteral("Unable to create a directory in %1: %2").arg(temp, dir.errorString()));
  }
  // Otherwise the QTemporaryDir destructor would delete the folder, and the file in it, when this
  // coroutine ends.
  dir.setAutoRemove(false);
  // Recorded before the file is written, so removeTempFiles() also clears the folder of a failed
  // save.
  _tempFileDirs.append(dir.path());
  const QString path = QDir(dir.path()).filePath(name);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    throw PathUtilsError(QStringLiteral("Unable to write %1: %2").arg(path, file.errorString()));
  }
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // QFile buffers its writes, so a full disk may show only at flush(); both results are needed.
  // The error text is read before close(), which can reset it.
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    const QString error = file.errorString();
    file.close();
    QFile::remove(path);
    throw PathUtilsError(QStringLiteral("Unable to write %1: %2").arg(path, error));
  }
  file.close();
  co_return path;
}

void PathUtilsDefault::removeTempFiles() {
  // Lists and root are emptied as they are taken, so a second call does nothing and a later save
  // starts a new root. The root goes last and takes any remaining content with it.
  for (const QString& dir : std::exchange(_tempFileDirs, {})) QDir(dir).removeRecursively();
  if (!_processTempRoot.isEmpty()) QDir(std::exchange(_processTempRoot, QString())).removeRecursively();
}

QCoro::Task<int> PathUtilsDefault::removeStaleTempRoots() {
  const QString temp = co_await getTemporaryDirectory();
  int removed = 0;
  const QStringList names =
      QDir(temp).entryList({QStringLiteral("copies-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
  for (const QString& name : names) {
    // The glob above is loose; this test demands the exact name form and an ended process, which
    // also spares this process's own folder.
    if (!isStaleTempRootName(name)) continue;
    const QString path = QDir(temp).filePath(name);
    struct stat st {};
    // Only real folders of this user.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    // Counts only folders that were removed completely.
    if (QDir(path).removeRecursively()) ++removed;
  }
  co_return removed;
}

QCoro::Task<int> PathUtils::removeStaleTempRoots() { co_return 0; }

// Process 1234 started at tick 56789 gives "copies-1234-56789"; an unreadable start time is
// written as 0. isStaleTempRootName() parses this form, so change both together.
QString PathUtils::processTempRootName(qint64 pid) {
  return QStringLiteral("copies-%1-%2").arg(pid).arg(processStartTime(pid).value_or(0));
}

bool PathUtils::isStaleTempRootName(const QString& name) {
  static const QRegularExpression pattern(QStringLiteral("^copies-([0-9]{1,10})-([0-9]{1,20})$"));
  const QRegularExpressionMatch match = pattern.match(name);
  if (!match.hasMatch()) return false;
  bool ok = false;
  const qint64 pid = match.captured(1).toLongLong(&ok);
  if (!ok || pid <= 0) return false;
  // For "copies-1234-500", a running process 1234 that started at 500 keeps the folder; one that
  // started at 900 has reused the id, so the folder is stale.
  const std::optional<quint64> started = processStartTime(pid);
  // Gone, or the id now belongs to a process started later.
  return !started || *started != match.captured(2).toULongLong();
}

// ---------------------------------------------------------------------------
// PathUtilsFromPathProvider

QString PathUtilsFromPathProvider::retrieveAppDataDirectory() {
  if (ZentrelPlatform::isIOS() || ZentrelPlatform::isMacOS() || ZentrelPlatform::isAndroid()) {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  }
  const QString dir = QDir(homeDirectory()).filePath(QStringLiteral(".zentrel/data"));
  // namespaced() returns an unchanged base without creating it, so the folder must be made here.
  makePath(dir);
  return dir;
}

QString PathUtilsFromPathProvider::retrieveApplicationDocumentsDirectory() {
  if (ZentrelPlatform::isAndroid()) {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  }
  if (ZentrelPlatform::isIOS() || ZentrelPlatform::isMacOS()) {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  }
  const QString home = homeDirectory();
  if (ZentrelPlatform::isLinux()) {
    // Only Linux consults the XDG settings; without a usable entry the path is Documents in the
    // home directory, which is not created here.
    if (auto xdg = xdgDocumentsDirectory(home)) return *xdg;
  }
  return QDir(home).filePath(QStringLiteral("Documents"));
}

QString PathUtilsFromPathProvider::retrieveTemporaryDirectory() {
  if (!ZentrelPlatform::isLinux()) return systemTemporaryDirectory();
  // The shared temporary directory is readable by everybody; the log and the
  // cached databases live in a directory private to this user.
  const QString runtime = envValue("XDG_RUNTIME_DIR");
  QString root;
  // The runtime directory is used only if it is absolute and exists, because
  // ensurePrivateDirectory() makes just the last level. User 1000 gets, for example,
  // /run/user/1000/zentrel, or else /tmp/zentrel-1000, where the id keeps users apart in a shared
  // folder.
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir()) {
    root = QDir(QDir::cleanPath(runtime)).filePath(QStringLiteral("zentrel"));
  } else {
    root = QDir(systemTemporaryDirectory()).filePath(QStringLiteral("zentrel-%1").arg(::getuid()));
  }
  ensurePrivateDirectory(root);
  return root;
}

}  // namespace zentrel
