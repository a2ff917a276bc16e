/*
 * Computes Argon2 hashes by calling a native plugin found and loaded at run time. Argon2Runner
 * checks the arguments and sends the work to a worker thread, where runArgon2() uses that thread's
 * binding or, for given directories, a temporary one. The binding checks the arguments again,
 * calls the plugin and turns its Base64 text into a secure vector, wiping the text afterwards. A
 * cancel flag is looked at before and after the native call, and handed to the plugin if it can
 * take one.
 */
#include "kdbx/crypto/argon2.h"

#include <unistd.h>
#if defined(__linux__)
#include <sys/auxv.h>
#endif

#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QSysInfo>

#include <botan/base64.h>

#include "base/logging.h"
#include "base/off_thread.h"
#include "kdbx/kdbx_exceptions.h"

namespace kdbx {

namespace {

const zentrel::Logger& runnerLog() {
  static const zentrel::Logger log("kdbx_kessra");
  return log;
}

const zentrel::Logger& baseLog() {
  static const zentrel::Logger log("kessra_base");
  return log;
}

// The stop flag goes to the plugin as a plain 32-bit integer.
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free);

constexpr int64_t kMaxUint32 = std::numeric_limits<uint32_t>::max();
// Argon2 allows at most 2^24 - 1 lanes.
constexpr int64_t kMaxLanes = 0xFFFFFF;
constexpr int64_t kMinSaltLength = 8;

#if defined(__linux__)
// The file mapped at `address` in this process, as /proc/self/maps names it.
QString mappedFile(quintptr address) {
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (!maps.open(QIODevice::ReadOnly)) return QString();
  // Read line by line: a file of /proc has no size to tell its end by.
  for (QByteArray line = maps.readLine(); !line.isEmpty(); line = maps.readLine()) {
    // "from-to perms offset device inode   path"
    line = line.trimmed();
    // For "1000-3000 r-xp 0 08:01 42 /opt/app" the dash is at 4 and the space at 9, giving from
    // 0x1000 and to 0x3000.
    const qsizetype dash = line.indexOf('-'), space = line.indexOf(' ');
    bool fromOk = false, toOk = false;
    const quintptr from = line.left(dash).toULongLong(&fromOk, 16);
    const quintptr to = line.mid(dash + 1, space - dash - 1).toULongLong(&toOk, 16);
    // The end of a range is exclusive: 0x3000 already belongs to the next mapping.
    if (!fromOk || !toOk || address < from || address >= to) continue;
    // Searches for the first slash instead of splitting at spaces, as a path may contain spaces.
    // Anonymous memory and entries such as [heap] have no slash and yield an empty string.
    const qsizetype path = line.indexOf('/');
    return path < 0 ? QString() : QFile::decodeName(line.mid(path));
  }
  return QString();
}
#endif

QString runningExecutable() {
#if defined(__linux__)
  // Started through the dynamic loader (ld-linux-x86-64.so.2 PROGRAM, as
  // bundles that bring their own libraries start the application), the
  // kernel ran the loader, and /proc/self/exe names it; the auxiliary vector
  // then gives no loader base, and its program headers are the program's.
  if (getauxval(AT_BASE) == 0) {
    // AT_PHDR is the address of the program headers in memory, so the file mapped there is the
    // program itself. If that file cannot be resolved, the result is empty and /proc/self/exe is
    // used after all.
    const QString program = QFileInfo(mappedFile(getauxval(AT_PHDR))).canonicalFilePath();
    if (!program.isEmpty()) return program;
  }
#endif
  const QFileInfo self(QStringLiteral("/proc/self/exe"));
  const QString target = self.canonicalFilePath();
  // canonicalFilePath() is empty when the target no longer exists; the raw link text is the
  // fallback.
  return target.isEmpty() ? self.symLinkTarget() : target;
}

void wipeText(const char* text) {
  if (!text) return;
  // volatile keeps the compiler from dropping writes to memory that is not read again. The loop
  // stops at the terminating zero, so the text's length must be taken before wiping.
  volatile char* p = const_cast<volatile char*>(text);
  while (*p) *p++ = 0;
}

}  // namespace

uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf() reports -1 for an unknown value; the 0 returned here makes checkArgon2Arguments()
  // skip its memory comparison.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

// Must run before argon2() narrows the values: an unchecked iteration count of 2^32 + 1 would
// reach the plugin as 1.
void checkArgon2Arguments(const Argon2Arguments& args) {
  if (args.type < 0 || args.type > 2)
    throw KdbxUnsupportedException(QStringLiteral("Argon2 type not supported: %1").arg(args.type));
  if (args.version != 0x10 && args.version != 0x13)
    throw KdbxUnsupportedException(
        QStringLiteral("Argon2 version not supported: 0x%1").arg(args.version, 0, 16));
  if (args.parallelism < 1 || args.parallelism > kMaxLanes)
    throw KdbxUnsupportedException(
        QStringLiteral("Argon2 parallelism out of range: %1").arg(args.parallelism));
  if (args.iterations < 1 || args.iterations > kMaxUint32)
    throw KdbxUnsupportedException(
        QStringLiteral("Argon2 iterations out of range: %1").arg(args.iterations));
  // Argon2 needs 8 blocks of 1 KiB per lane, so 4 lanes require at least 32 KiB. The lane count
  // was bounded above, so the product cannot overflow.
  if (args.memory < 8 * args.parallelism || args.memory > kMaxUint32)
    throw KdbxUnsupportedException(
        QStringLiteral("Argon2 memory out of range: %1 KiB").arg(args.memory));
  if (args.length < 4 || args.length > kMaxUint32)
    throw KdbxUnsupportedException(
        QStringLiteral("Argon2 hash length out of range: %1").arg(args.length));
  if (args.salt.size() < kMinSaltLength || args.salt.size() > kMaxUint32)
    throw KdbxUnsupportedException(
        QStringLiteral("Argon2 salt length out of range: %1").arg(args.salt.size()));
  if (args.key.size() > static_cast<size_t>(kMaxUint32))
    throw KdbxUnsupportedException(QStringLiteral("Argon2 key too long"));
  const uint64_t physical = physicalMemoryBytes();
  // The memory is at most 2^32 - 1 KiB by now, so the conversion to bytes fits 64 bits. 1048576
  // KiB, for example, is compared as 1 GiB.
  if (physical != 0 && static_cast<uint64_t>(args.memory) * 1024u > physical)
    throw KdbxUnsupportedException(
        QStringLiteral("Argon2 memory of %1 KiB exceeds the physical memory of this machine "
                       "(%2 KiB)")
            .arg(args.memory)
            .arg(physical / 1024u));
}

// --- Argon2Base -------------------------------------------------------------

QCoro::Task<Botan::secure_vector<uint8_t>> Argon2Base::argon2Async(Argon2Arguments args) {
  // Nothing is awaited here, so the caller gets its turn back only after the whole computation.
  Botan::secure_vector<uint8_t> hash = argon2(args);
  co_return hash;
}

// --- Argon2NativeBinding ----------------------------------------------------

QString Argon2NativeBinding::libraryFileNameFor(const QString& operatingSystem) {
  // Android, then Linux, then Windows: the first match.
  static const std::pair<const char*, const char*> table[] = {
      {"android", "libkessra_plugin.so"},
      {"linux", "libkessra_plugin.so"},
      {"windows", "kessra_plugin.dll"},
  };
  // Only the lookup ignores case; the error message keeps the spelling passed in.
  const QString os = operatingSystem.toLower();
  for (const auto& [name, file] : table) {
    if (os == QLatin1String(name)) return QString::fromLatin1(file);
  }
  throw StateError(QStringLiteral("Unsupported Operating System ") + operatingSystem);
}

QString Argon2NativeBinding::libraryFileName() {
#if defined(Q_OS_ANDROID)
  return libraryFileNameFor(QStringLiteral("android"));
#elif defined(Q_OS_WIN)
  return libraryFileNameFor(QStringLiteral("windows"));
#else
  // kernelType() is "linux" on Linux; another kernel, such as "darwin", ends in StateError.
  return libraryFileNameFor(QSysInfo::kernelType());
#endif
}

QStringList Argon2NativeBinding::defaultSearchDirs() {
  QStringList dirs;
  auto add = [&dirs](const QString& dir) {
    if (dir.isEmpty()) return;
    // Cleaned before comparing, so that "/opt/app/lib/" and "/opt/app/lib" count as one directory.
    // The first mention keeps its place in the search order.
    const QString clean = QDir::cleanPath(dir);
    if (QDir::isAbsolutePath(clean) && !dirs.contains(clean)) dirs << clean;
  };
  const QString exe = runningExecutable();
  // Without a known executable path its directories are left out, because absolutePath() of an
  // empty name would not name the program's directory.
  if (!exe.isEmpty()) {
    const QString exeDir = QFileInfo(exe).absolutePath();
    add(exeDir);
    add(exeDir + QStringLiteral("/lib"));
  }
#ifdef ZENTREL_PLUGIN_INSTALL_DIR
  add(QStringLiteral(ZENTREL_PLUGIN_INSTALL_DIR));
#endif
  return dirs;
}

std::optional<QString> Argon2NativeBinding::resolveLibrary(const QString& name,
                                                           const QStringList& dirs) {
  baseLog().finest(QStringLiteral("Resolving path to ") + name + QStringLiteral(" relative to ") +
                   runningExecutable());
  for (const QString& dir : dirs) {
    if (!QDir::isAbsolutePath(dir)) continue;
    baseLog().finest(QStringLiteral("checking ") + dir + QStringLiteral(" for ") + name);
    const QFileInfo candidate(QDir(dir).filePath(name));
    // isFile() passes over a directory of the same name but accepts a link to a file. The first
    // hit is final: if it then fails to load, the constructor throws and does not try later
    // directories.
    if (candidate.isFile()) {
      const QString path = candidate.absoluteFilePath();
      baseLog().finer(QStringLiteral("Loading from (") + path + QLatin1Char(')'));
      return path;
    }
  }
  baseLog().severe(QStringLiteral("Unable to find ") + name + QStringLiteral(" at ") +
                   dirs.join(QStringLiteral(", ")));
  return std::nullopt;
}

QString Argon2NativeBinding::defaultResolveLibrary(const QString& name) {
  if (auto path = resolveLibrary(name, defaultSearchDirs())) return *path;
  throw StateError(QStringLiteral("Unable to find ") + name);
}

Argon2NativeBinding::Argon2NativeBinding() : Argon2NativeBinding(defaultSearchDirs()) {}

Argon2NativeBinding::Argon2NativeBinding(const QStringList& searchDirs) {
  const QString name = libraryFileName();
  baseLog().finest(QStringLiteral("resolving ") + name);
  const std::optional<QString> path = resolveLibrary(name, searchDirs);
  if (!path) throw StateError(QStringLiteral("Unable to find ") + name);
  baseLog().finest(QStringLiteral("opening ") + *path);

  _library = std::make_unique<QLibrary>(*path);
  if (!_library->load()) {
    const QString error = _library->errorString();
    baseLog().severe(QStringLiteral("Error while loading dynamic library from ") + *path +
                     QStringLiteral(" (") + name + QStringLiteral("): ") + error);
    throw StateError(error);
  }
  _libraryPath = *path;
  // Looked up only to prove that the symbol exists; the pointer is not kept.
  if (!_library->resolve("native_add")) throw StateError(_library->errorString());
  _argon2hash = reinterpret_cast<HashFunction>(_library->resolve("vx_argon2_hash"));
  if (!_argon2hash) throw StateError(_library->errorString());
  // May stay null without an error: argon2() then uses the plain entry point.
  _cancellableHash = reinterpret_cast<CancellableHashFunction>(_library->resolve("vx_argon2_hash_cancellable"));
}

// The library stays mapped: other threads' bindings may use it, and the
// plugin's thread-local result buffers must outlive their threads.
Argon2NativeBinding::~Argon2NativeBinding() = default;

Botan::secure_vector<uint8_t> Argon2NativeBinding::argon2(const Argon2Arguments& args) {
  checkArgon2Arguments(args);
  // A request cancelled while waiting for a worker ends here, before any memory is filled.
  if (zentrel::isSet(args.cancel)) throw zentrel::OperationCancelledException();
  const auto* key = args.key.data();
  const auto keyLength = static_cast<uint32_t>(args.key.size());
  const auto* salt = reinterpret_cast<const uint8_t*>(args.salt.constData());
  const auto saltLength = static_cast<uint32_t>(args.salt.size());
  // The flag goes along only if the caller gave one and the plugin exports the cancellable
  // function. Otherwise the run goes to its end and the check below drops the result. args keeps
  // the flag alive for the whole call.
  const char* text =
      args.cancel && _cancellableHash
          ? _cancellableHash(key, keyLength, salt, saltLength, static_cast<uint32_t>(args.memory),
                             static_cast<uint32_t>(args.iterations), static_cast<uint32_t>(args.parallelism),
                             static_cast<intptr_t>(args.length), static_cast<uint8_t>(args.type),
                             static_cast<uint32_t>(args.version),
                             reinterpret_cast<const int32_t*>(args.cancel.get()))
          : _argon2hash(key, keyLength, salt, saltLength, static_cast<uint32_t>(args.memory),
                        static_cast<uint32_t>(args.iterations), static_cast<uint32_t>(args.parallelism),
                        static_cast<intptr_t>(args.length), static_cast<uint8_t>(args.type),
                        static_cast<uint32_t>(args.version));
  if (!text) throw StateError(QStringLiteral("Argon2 computation failed"));
  // Stopped on request, or finished after the request came: either way dropped.
  if (zentrel::isSet(args.cancel)) {
    // The text may already hold the finished hash, so it is wiped before leaving.
    wipeText(text);
    throw zentrel::OperationCancelledException();
  }
  // Failures arrive as text too. A colon is not in the Base64 alphabet, so a hash cannot be
  // mistaken for an error.
  if (std::strncmp(text, "error:", 6) == 0)
    throw StateError(QStringLiteral("Argon2 computation failed: ") + QString::fromUtf8(text + 6));

  Botan::secure_vector<uint8_t> hash;
  try {
    // The false makes whitespace in the text an error instead of skipping it. Decoding goes
    // straight into a secure vector, so the raw hash does not pass through ordinary memory here.
    hash = Botan::base64_decode(text, std::strlen(text), false);
  } catch (const std::exception&) {
    wipeText(text);
    throw FormatException(QStringLiteral("Invalid Base64 result from the Argon2 library"));
  }
  wipeText(text);
  // With length 32 the plugin's 44 Base64 characters must decode to exactly 32 bytes; a shorter or
  // longer hash is refused, not cut.
  if (hash.size() != static_cast<size_t>(args.length))
    throw FormatException(QStringLiteral("Argon2 result has the wrong length"));
  return hash;
}

// --- Argon2Runner -----------------------------------------------------------

Argon2Runner::Argon2Runner() = default;
Argon2Runner::Argon2Runner(QStringList searchDirs) : _searchDirs(std::move(searchDirs)) {}

Argon2NativeBinding& Argon2Runner::singleton() {
  // One binding per thread, so no lock is needed around it. If opening the plugin throws, the
  // pointer stays empty and the next call on this thread tries again.
  thread_local std::unique_ptr<Argon2NativeBinding> binding;
  if (!binding) binding = std::make_unique<Argon2NativeBinding>();
  return *binding;
}

namespace {

// An empty list still counts as given: it searches nowhere and fails, while nullopt selects the
// default directories.
Botan::secure_vector<uint8_t> runArgon2(const Argon2Arguments& args, const std::optional<QStringList>& dirs) {
  if (dirs) {
    // Opened anew for each computation; the library itself stays mapped when the binding goes.
    Argon2NativeBinding binding(*dirs);
    return binding.argon2(args);
  }
  return Argon2Runner::singleton().argon2(args);
}

}  // namespace

QCoro::Task<Botan::secure_vector<uint8_t>> Argon2Runner::argon2Async(Argon2Arguments args) {
  QElapsedTimer stopwatch;
  stopwatch.start();
  runnerLog().finest(QStringLiteral("Starting argon2"));
  // Capturing by reference works across the co_await because the stopwatch lives in the coroutine
  // frame.
  auto finished = [&stopwatch] {
    runnerLog().fine(QStringLiteral("Finished argon2 in %1ms").arg(stopwatch.elapsed()));
  };
  Botan::secure_vector<uint8_t> hash;
  try {
    // Bad values fail here without occupying a worker. It has to come before the next line, which
    // moves args away.
    checkArgon2Arguments(args);
    // The job owns its arguments and a copy of the directories, so the worker does not touch this
    // runner or the coroutine frame.
    auto job = [args = std::move(args), dirs = _searchDirs]() { return runArgon2(args, dirs); };
    QCoro::Task<Botan::secure_vector<uint8_t>> running = zentrel::runOnWorker(std::move(job));
    hash = co_await std::move(running);
  } catch (...) {
    finished();
    throw;
  }
  finished();
  co_return hash;
}

}  // namespace kdbx
