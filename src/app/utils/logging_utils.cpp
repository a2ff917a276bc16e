/*
 * Routes log records to the console, a rotating file and memory buffers, and gathers the short
 * device facts for error reports. Set-up attaches a handler that queues the main thread's records
 * while a coroutine finds the log directory and builds the file writer; the handler then replays
 * the queue and passes later records straight on. The file writer reports its own trouble on
 * stderr only, as a logged error could come back to it. Settings that tests can replace and the
 * coroutines waiting for the file sit in one process-wide object.
 */
#include "app/utils/logging_utils.h"

#include <unistd.h>

#include <atomic>
#include <coroutine>
#include <cstdio>
#include <limits>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QSysInfo>
#include <QThread>
#include <QTimer>

#include "app/env/value_support.h"
#include "app/utils/path_utils.h"
#include "base/async.h"
#include "base/zentrel_platform.h"
#include "http/answer_text.h"

namespace zentrel {

namespace {

const Logger _logger("logging_utils");

// Lines of the logging machinery itself go to the console only.
void printConsole(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::fprintf(stderr, "%s\n", bytes.constData());
  std::fflush(stderr);
}

struct Globals {
  std::mutex mutex;
  LoggingUtils::DeviceInfoSource deviceInfoSource;
  QString osReleasePath = QStringLiteral("/etc/os-release");
  RotatingFileAppender::Clock clock;
  // Waiters for the end of the log file set-up.
  std::vector<std::coroutine_handle<>> fileLoggerWaiters;
};

Globals& globals() {
  static Globals* g = new Globals();
  return *g;
}

std::atomic<std::int64_t> g_nextWorkerId{1};

// One per thread through t_worker, so a thread keeps its number for life. The counter is atomic
// and only goes up, so threads starting together get different numbers and an ended thread's
// number is not given out again.
struct ThreadWorker {
  std::int64_t id = g_nextWorkerId++;
};
thread_local ThreadWorker t_worker;

// The exit listeners of a worker (the main thread's run at application exit).
void logWorkerExit(const WorkerInfo& w) {
  printConsole(QStringLiteral("Worker exiting: ") + w.label());
  _logger.info(QStringLiteral("Exiting worker ") + w.label() + QLatin1Char(' ') + w.debugName +
               QStringLiteral(" (") + QString::number(w.id) + QLatin1Char(')'));
  _logger.info(QStringLiteral("Done ") + w.label());
}

// Runs the exit listeners of a worker thread when it ends.
struct WorkerExitGuard {
  // Set by setupLogging for worker threads only; a thread that never ran it logs nothing here at
  // its end. info is filled at the same time, so the destructor need not look the thread up while
  // it is being torn down.
  bool armed = false;
  WorkerInfo info;
  ~WorkerExitGuard() {
    if (armed) logWorkerExit(info);
  }
};
thread_local WorkerExitGuard t_exitGuard;

QString variantText(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return QStringLiteral("null");
  return v.toString();
}

// One value of an os-release line, unquoted.
QString osReleaseValue(QString v) {
  v = v.trimmed();
  if (v.size() >= 2 && (v.startsWith(QLatin1Char('"')) || v.startsWith(QLatin1Char('\''))) &&
      v.endsWith(v.front())) {
    const QChar quote = v.front();
    v = v.mid(1, v.size() - 2);
    if (quote == QLatin1Char('"')) {
      QString out;
      for (int i = 0; i < v.size(); ++i) {
        // A backslash is skipped and the character after it copied as it is, so a\"b becomes a"b.
        // A backslash at the very end has nothing to escape and is kept. Text in single quotes
        // does not come through here.
        if (v[i] == QLatin1Char('\\') && i + 1 < v.size()) ++i;
        out += v[i];
      }
      v = out;
    }
  }
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// StringBufferWrapper

void StringBufferWrapper::write(const QString& text) {
  {
    std::lock_guard lock(_mutex);
    _buffer += text;
  }
  // Called after the lock is released: a listener will often read toString(), which takes the same
  // non-recursive mutex and would otherwise deadlock.
  notify();
}

void StringBufferWrapper::writeln(const QString& text) { write(text + QLatin1Char('\n')); }

QString StringBufferWrapper::toString() const {
  std::lock_guard lock(_mutex);
  return _buffer;
}

Subscription StringBufferWrapper::addListener(std::function<void()> listener) {
  std::lock_guard lock(_mutex);
  const auto id = _nextId++;
  _listeners.emplace(id, std::move(listener));
  // The returned function keeps a plain pointer to this buffer, so the buffer must outlive any use
  // of it. Ids are not reused, so a late removal cannot hit a newer listener.
  return Subscription([this, id]() {
    std::lock_guard lock(_mutex);
    _listeners.erase(id);
  });
}

void StringBufferWrapper::notify() {
  // Works on a copy so that listeners may add or remove listeners while being called without
  // deadlock or a broken iterator. One removed during a round can still be called in that round.
  std::map<unsigned long, std::function<void()>> copy;
  {
    std::lock_guard lock(_mutex);
    copy = _listeners;
  }
  for (auto& [id, l] : copy) {
    if (l) l();
  }
}

// ---------------------------------------------------------------------------
// MemoryAppender

std::shared_ptr<MemoryAppender> MemoryAppender::attach() {
  auto a = std::make_shared<MemoryAppender>();
  LogRoot::addAppender(a);
  return a;
}

// shared_from_this needs an object owned by a shared_ptr, which attach provides; on any other
// object it throws std::bad_weak_ptr.
void MemoryAppender::dispose() { LogRoot::removeAppender(shared_from_this()); }

namespace {

// A record as a line of the log file or the log viewer: a control character
// in its message or error text (a server's words may bring one) is written
// as an escape, so that nothing but the record itself starts a line. The
// error text keeps its own line breaks, the stack trace its lines.
QString formatLogLine(const LogRecord& record) {
  constexpr qsizetype kWhole = std::numeric_limits<qsizetype>::max();
  const auto hasControl = [](const QString& text, bool keepBreaks) {
    for (const QChar c : text) {
      const char16_t u = c.unicode();
      if ((u < 0x20 && !(keepBreaks && u == '\n')) || (u >= 0x7f && u <= 0x9f) || (u >= 0x2028 && u <= 0x202e) ||
          (u >= 0x2066 && u <= 0x2069) || u == 0x200e || u == 0x200f || u == 0x061c || u == 0xfeff) {
        return true;
      }
    }
    return false;
  };
  // Line breaks stay: the program's own messages and error texts may run
  // over lines (a server's text in them came cut and on one line).
  const auto safeLines = [](const QString& text) {
    // Each line is cleaned alone and the lines are joined again, because the line break itself
    // would otherwise be treated as a character to escape.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) line = logSafeText(line, kWhole);
    return lines.join(QLatin1Char('\n'));
  };
  const bool messageClean = !hasControl(record.message, true);
  const bool errorClean = !record.error || !hasControl(record.error->text, true);
  if (messageClean && errorClean) return formatLogRecord(record);
  // The record is copied only when something needs cleaning, so ordinary records cost just the
  // scan. errorClean is true when there is no error, which is why safe.error can be dereferenced
  // below without another test.
  LogRecord safe = record;
  if (!messageClean) safe.message = safeLines(record.message);
  if (!errorClean) safe.error->text = safeLines(record.error->text);
  return formatLogRecord(safe);
}

}  // namespace

void MemoryAppender::append(const LogRecord& record) { _buffer.writeln(formatLogLine(record)); }

// ---------------------------------------------------------------------------
// RotatingFileAppender

RotatingFileAppender::RotatingFileAppender(QString baseFilePath, std::int64_t rotateAtSizeBytes, Clock clock)
    : _baseFilePath(std::move(baseFilePath)),
      _rotateAtSizeBytes(rotateAtSizeBytes),
      _clock(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  const QString dir = QFileInfo(_baseFilePath).absolutePath();
  if (!QFileInfo(dir).isDir()) {
    throw StateError(QStringLiteral("When initializing file logger, ") + dir + QStringLiteral(" must exist."));
  }
  _idleTimer = new QTimer();
  _idleTimer->setSingleShot(true);
  _idleTimer->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleCloseDelay));
  QObject::connect(_idleTimer, &QTimer::timeout, _idleTimer, [this]() { closeStream(); });
  // Setting the check time to now makes the first check due at once, so a file left over-size by
  // an earlier run is rotated at start. The timer must exist by then, since a rotation already
  // writes a record and restarts it.
  _nextRotationCheck = _clock();
  checkRotate();
}

RotatingFileAppender::~RotatingFileAppender() {
  closeStream();
  delete _idleTimer;
}

QString RotatingFileAppender::rotatedFilePath(int n) const {
  return n == 0 ? _baseFilePath : _baseFilePath + QLatin1Char('.') + QString::number(n);
}

QStringList RotatingFileAppender::getAllLogFiles() const {
  QStringList files;
  // Looks at numbers 0, 1 and 2 only; rotated file 3 may exist on disk but is not listed.
  for (int i = 0; i < kKeepRotateCount; ++i) {
    const QString path = rotatedFilePath(i);
    if (!QFileInfo::exists(path)) break;
    files.append(path);
  }
  return files;
}

void RotatingFileAppender::append(const LogRecord& record) {
  if (record.loggerName == QLatin1String("dummy")) return;
  writeLine(formatLogLine(record));
  restartIdleTimer();
  // Comes after the write, which has been flushed, so the size read from disk includes this
  // record.
  checkRotate();
}

bool RotatingFileAppender::openStream() {
  auto f = std::make_unique<QFile>(_baseFilePath);
  if (!f->open(QIODevice::WriteOnly | QIODevice::Append, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    printConsole(QStringLiteral("error while writing to logging file. ") + f->errorString());
    return false;
  }
  _stream = std::move(f);
  return true;
}

void RotatingFileAppender::writeLine(const QString& line) {
  const QByteArray data = (line + QLatin1Char('\n')).toUtf8();
  // Opens the file on demand and flushes every line out of Qt's buffer, returning the error text
  // or nothing. It runs at most twice per line: after a first failure the stream is closed, so the
  // second try starts with a freshly opened file. If that fails too the line is given up, and the
  // closed stream lets the next record try again.
  auto writeOnce = [&]() -> std::optional<QString> {
    if (!_stream && !openStream()) return QStringLiteral("unable to open ") + _baseFilePath;
    if (_stream->write(data) != data.size() || !_stream->flush()) return _stream->errorString();
    return std::nullopt;
  };
  const auto error = writeOnce();
  if (!error) return;
  printConsole(QStringLiteral("error while writing log ") + *error + QLatin1Char(' '));
  closeStream();
  if (const auto again = writeOnce()) {
    printConsole(QStringLiteral("error while writing to logging file. ") + *again);
    closeStream();
  }
}

void RotatingFileAppender::closeStream() {
  if (!_stream) return;
  _stream->flush();  // errors while flushing or closing are ignored
  _stream->close();
  _stream.reset();
}

void RotatingFileAppender::restartIdleTimer() {
  // A QTimer may be started only from its own thread and needs an application's event loop to
  // fire. Where that is not given, the stream simply stays open. Each start begins the 120 seconds
  // anew, so the delay counts from the last record.
  if (_idleTimer && QCoreApplication::instance() && QThread::currentThread() == _idleTimer->thread()) {
    _idleTimer->start();
  }
}

void RotatingFileAppender::checkRotate() {
  const auto now = _clock();
  if (!_nextRotationCheck || *_nextRotationCheck > now) return;
  // An empty check time means a check is running. The "Rotated log." record below goes through
  // append, which calls checkRotate again; that inner call returns at the first test instead of
  // recursing. NextCheck sets the next time in its destructor, so every way out, including the
  // early return for a small file, schedules a check 300 seconds later.
  _nextRotationCheck.reset();
  struct NextCheck {
    RotatingFileAppender* self;
    ~NextCheck() { self->_nextRotationCheck = self->_clock() + kRotateCheckInterval; }
  } nextCheck{this};

  const QFileInfo info(_baseFilePath);
  if (!info.exists() || info.size() < _rotateAtSizeBytes) return;

  // Runs from the highest number down so that each target has already been moved away: 2 becomes
  // 3, 1 becomes 2, and the base file becomes 1. rename replaces an existing target, which is how
  // the old number 3 disappears. Numbers that do not exist are skipped.
  for (int i = kKeepRotateCount - 1; i >= 0; --i) {
    const QString from = rotatedFilePath(i);
    if (!QFileInfo::exists(from)) continue;
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(rotatedFilePath(i + 1));
    if (::rename(src.constData(), dst.constData()) != 0) {
      printConsole(QStringLiteral("error while rotating log file ") + from);
    }
  }
  // An open descriptor follows a renamed file, so without closing it new records would go on into
  // rotated file 1. The append below then opens a new base file.
  closeStream();
  LogRecord rotated;
  rotated.level = LogLevel::INFO;
  rotated.message = QStringLiteral("Rotated log.");
  rotated.loggerName = QStringLiteral("_");
  rotated.time = std::chrono::system_clock::now();
  append(rotated);
}

// ---------------------------------------------------------------------------
// LogFileHandler

void LogFileHandler::append(const LogRecord& record) {
  // Workers log to the console only.
  if (!record.isMainThread()) return;
  // The pointer is copied under the lock and the write happens outside it, so calls to
  // pendingCount or appender do not wait for the disk.
  std::shared_ptr<RotatingFileAppender> appender;
  {
    std::lock_guard lock(_mutex);
    if (!_appender) {
      // A full queue loses its oldest record for each new one. With 10003 records before the file
      // is ready, the first 3 are gone and _dropped is 3.
      if (_pending.size() >= kMaxPendingRecords) {
        _pending.pop_front();
        ++_dropped;
      }
      _pending.push_back(record);
      return;
    }
    appender = _appender;
  }
  appender->append(record);
}

void LogFileHandler::setAppender(std::shared_ptr<RotatingFileAppender> appender) {
  // The lock is held for the whole hand-over, so a record arriving meanwhile waits and cannot
  // overtake the queued ones. Nothing called from here may log through a Logger on this thread:
  // the record would reach append and lock the same mutex again.
  std::lock_guard lock(_mutex);
  if (_dropped > 0) {
    LogRecord note;
    note.level = LogLevel::WARNING;
    note.loggerName = QStringLiteral("logging_utils");
    note.message = QStringLiteral("Dropped %1 log records while the log file was not ready.").arg(_dropped);
    // Takes the time of the oldest kept record, so the note fits the time order of the lines after
    // it.
    note.time = _pending.empty() ? note.time : _pending.front().time;
    appender->append(note);
  }
  for (const auto& r : _pending) appender->append(r);
  _pending.clear();
  _pending.shrink_to_fit();
  _dropped = 0;
  _appender = std::move(appender);
}

std::shared_ptr<RotatingFileAppender> LogFileHandler::appender() const {
  std::lock_guard lock(_mutex);
  return _appender;
}

std::size_t LogFileHandler::pendingCount() const {
  std::lock_guard lock(_mutex);
  return _pending.size();
}

std::size_t LogFileHandler::droppedCount() const {
  std::lock_guard lock(_mutex);
  return _dropped;
}

// ---------------------------------------------------------------------------
// DeviceInfo

void DeviceInfo::insert(const QString& key, const QVariant& value) {
  for (auto& e : _entries) {
    // An existing key gets the new value but keeps its place. The order matters, as toString
    // prints it and operator== compares it.
    if (e.first == key) {
      e.second = value;
      return;
    }
  }
  _entries.append({key, value});
}

QVariant DeviceInfo::value(const QString& key) const {
  for (const auto& e : _entries)
    if (e.first == key) return e.second;
  // A missing key gives an invalid QVariant, just like a stored null; only contains tells the two
  // apart.
  return {};
}

bool DeviceInfo::contains(const QString& key) const {
  for (const auto& e : _entries)
    if (e.first == key) return true;
  return false;
}

QStringList DeviceInfo::keys() const {
  QStringList k;
  for (const auto& e : _entries) k.append(e.first);
  return k;
}

QString DeviceInfo::toString() const {
  QStringList parts;
  for (const auto& e : _entries) parts.append(e.first + QStringLiteral(": ") + variantText(e.second));
  return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// ---------------------------------------------------------------------------
// WorkerInfo

QString WorkerInfo::label() const { return debugName + QStringLiteral(" (") + QString::number(id) + QLatin1Char(')'); }

WorkerInfo WorkerInfo::current() {
  WorkerInfo w;
  w.id = t_worker.id;
  if (std::this_thread::get_id() == LogRoot::mainThread()) {
    w.debugName = QStringLiteral("main");
  } else {
    const QString name = QThread::currentThread() ? QThread::currentThread()->objectName() : QString();
    w.debugName = name.isEmpty() ? QStringLiteral("worker-%1").arg(w.id) : name;
  }
  return w;
}

// ---------------------------------------------------------------------------
// LoggingUtils

LoggingUtils& LoggingUtils::instance() {
  static LoggingUtils* i = new LoggingUtils();  // never destroyed: loggers may run at exit
  return *i;
}

void LoggingUtils::announceWorker() {
  const WorkerInfo w = WorkerInfo::current();
  _logger.info(QStringLiteral("Running in worker ") + w.label() + QLatin1Char(' ') + w.debugName +
               QStringLiteral(" (") + QString::number(w.id) + QLatin1Char(')'));
}

void LoggingUtils::setupLogging(bool isMainThread, bool announce) {
  // Must come first: WorkerInfo::current compares with this thread to choose the name "main".
  if (isMainThread) LogRoot::setMainThread();
  LogRoot::setLevel(LogLevel::ALL);
  {
    std::lock_guard lock(globals().mutex);
    if (!_console) _console = std::make_shared<ConsoleAppender>();
  }
  if (!LogRoot::hasAppender(_console)) LogRoot::addAppender(_console);
  if (isMainThread) {
    // Attached before the announcement below, so that line is already queued for the file. The
    // hasAppender tests here and above keep a repeated set-up from writing each record twice.
    auto handler = fileHandler();
    if (!LogRoot::hasAppender(handler)) LogRoot::addAppender(handler);
  }
  const WorkerInfo w = WorkerInfo::current();
  if (announce) announceWorker();
  if (isMainThread) {
    // Registered once per process, and only when an application object exists; a call made before
    // that leaves the flag unset, so a later call can still do it.
    static bool exitListenersRegistered = false;
    auto* app = QCoreApplication::instance();
    if (app && !exitListenersRegistered) {
      exitListenersRegistered = true;
      QObject::connect(app, &QCoreApplication::aboutToQuit, app, [w]() { logWorkerExit(w); });
    }
  } else {
    t_exitGuard.info = w;
    t_exitGuard.armed = true;
  }
}

std::shared_ptr<LogFileHandler> LoggingUtils::fileHandler() {
  if (!_fileHandler) {
    // Stored before the coroutine starts, because a QCoro task runs at once up to its first real
    // suspension and compares its handler with this member.
    _fileHandler = std::make_shared<LogFileHandler>();
    fireAndForget(createFileLogger(_fileHandler));
  }
  return _fileHandler;
}

QCoro::Task<void> LoggingUtils::createFileLogger(std::shared_ptr<LogFileHandler> handler) {
  co_await PathUtils::waitForRunAppFinished();
  try {
    const QString dir = co_await PathUtils::instance().getLogDirectory();
    const QString file = QDir(dir).filePath(QStringLiteral("app.log.txt"));
    const QString folder = QFileInfo(file).absolutePath();
    if (!QDir().mkpath(folder)) {
      throw PathUtilsError(QStringLiteral("Unable to create directory ") + folder);
    }
    // Logs name files and servers: only the user may list or read them.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    _logger.fine(QStringLiteral("Logging into ") + file);
    RotatingFileAppender::Clock clock;
    {
      std::lock_guard lock(globals().mutex);
      clock = globals().clock;
    }
    auto appender = std::make_shared<RotatingFileAppender>(file, RotatingFileAppender::kRotateAtSizeBytes, clock);
    // resetForTesting may have dropped or replaced the handler while this coroutine was suspended;
    // the old one then gets no file.
    if (handler == _fileHandler) handler->setAppender(std::move(appender));
  } catch (const std::exception& e) {
    // The handler stays attached without an appender, so it goes on queueing the newest records up
    // to its limit. Waiters are still released below, and tell failure from success by
    // fileLoggerFailed.
    _fileLoggerFailed = true;
    _logger.severe(QStringLiteral("Unable to set up the log file."), e);
  }
  _fileLoggerDone = true;
  // The done flag is set first, so a resumed coroutine that waits again does not suspend. The list
  // is emptied before the loop because a resumed coroutine runs right here and might change it.
  for (auto h : std::exchange(globals().fileLoggerWaiters, {})) h.resume();
}

QCoro::Task<void> LoggingUtils::waitForFileLogger() {
  struct Awaiter {
    LoggingUtils* self;
    // When the set-up has already ended, the caller goes on without suspending; otherwise its
    // handle is parked until createFileLogger resumes it.
    bool await_ready() const noexcept { return self->_fileLoggerDone; }
    void await_suspend(std::coroutine_handle<> h) { globals().fileLoggerWaiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  Awaiter done{this};
  co_await done;
}

QStringList LoggingUtils::rotatingFileLoggerFiles() const {
  if (!_fileHandler) return {};
  const auto appender = _fileHandler->appender();
  return appender ? appender->getAllLogFiles() : QStringList();
}

DeviceInfo LoggingUtils::importantInfo(const DeviceInfo& full) {
  auto pick = [&](std::initializer_list<const char*> keys) {
    DeviceInfo out;
    // Keys that full lacks are still added, with an invalid value, so a report has the same keys
    // each time: a Linux system without VERSION gives "{name: Debian GNU/Linux, version: null}".
    for (const char* k : keys) out.insert(QLatin1String(k), full.value(QLatin1String(k)));
    return out;
  };
  if (ZentrelPlatform::isAndroid()) return pick({"board", "device", "hardware", "manufacturer", "product", "version"});
  if (ZentrelPlatform::isIOS()) return pick({"localizedModel", "mode", "name"});
  if (ZentrelPlatform::isLinux()) return pick({"name", "version"});
  if (ZentrelPlatform::isWindows()) return pick({"systemMemoryInMegabytes"});
  if (ZentrelPlatform::isMacOS()) return pick({"arch", "model", "hostName", "osRelease"});
  DeviceInfo out;
  out.insert(QStringLiteral("unknownPlatform"), ZentrelPlatform::operatingSystem());
  return out;
}

QCoro::Task<DeviceInfo> LoggingUtils::platformDeviceInfo() {
  DeviceInfo info;
  QString osReleasePath;
  {
    std::lock_guard lock(globals().mutex);
    osReleasePath = globals().osReleasePath;
  }
  QFile f(osReleasePath);
  QMap<QString, QString> osRelease;
  if (f.open(QIODevice::ReadOnly)) {
    while (!f.atEnd()) {
      const QString line = QString::fromUtf8(f.readLine()).trimmed();
      if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
      const int eq = line.indexOf(QLatin1Char('='));
      // Skips lines without "=" and those with nothing before it. When a key occurs twice, the
      // later line wins.
      if (eq <= 0) continue;
      osRelease.insert(line.left(eq), osReleaseValue(line.mid(eq + 1)));
    }
  }
  info.insert(QStringLiteral("name"), osRelease.value(QStringLiteral("NAME"), QStringLiteral("Linux")));
  info.insert(QStringLiteral("version"),
              osRelease.contains(QStringLiteral("VERSION")) ? QVariant(osRelease.value(QStringLiteral("VERSION")))
                                                            : QVariant());
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it cannot tell, and the key is then left out. The product is formed in
  // double since it can exceed a 32-bit long: 4194304 pages of 4096 bytes give 16384.
  if (pages > 0 && pageSize > 0) {
    info.insert(QStringLiteral("systemMemoryInMegabytes"),
                static_cast<qint64>(static_cast<double>(pages) * static_cast<double>(pageSize) / (1024.0 * 1024.0)));
  }
  info.insert(QStringLiteral("arch"), QSysInfo::currentCpuArchitecture());
  info.insert(QStringLiteral("hostName"), QSysInfo::machineHostName());
  info.insert(QStringLiteral("osRelease"), QSysInfo::kernelVersion());
  co_return info;
}

QCoro::Task<DeviceInfo> LoggingUtils::getDebugDeviceInfo() {
  DeviceInfoSource source;
  {
    std::lock_guard lock(globals().mutex);
    source = globals().deviceInfoSource;
  }
  DeviceInfo full;
  if (source) {
    // The source was copied out so that no lock is held across this suspension. The copy lives in
    // the coroutine frame, which also keeps a lambda's captures alive until its task has finished.
    full = co_await source();
  } else {
    full = co_await platformDeviceInfo();
  }
  DeviceInfo important = importantInfo(full);
  co_return important;
}

void LoggingUtils::setDeviceInfoSource(DeviceInfoSource source) {
  std::lock_guard lock(globals().mutex);
  globals().deviceInfoSource = std::move(source);
}

void LoggingUtils::setOsReleasePath(const QString& path) {
  std::lock_guard lock(globals().mutex);
  globals().osReleasePath = path;
}

void LoggingUtils::setClockForTesting(RotatingFileAppender::Clock clock) {
  // Read once, when createFileLogger builds the appender; an appender that already exists keeps
  // its old clock.
  std::lock_guard lock(globals().mutex);
  globals().clock = std::move(clock);
}

void LoggingUtils::resetForTesting() {
  auto& self = instance();
  // Only the file side is reset: the singleton and its console appender stay, and so do the
  // replaced clock, path and device source. The next call of fileHandler creates a new handler and
  // starts the set-up again.
  if (self._fileHandler) LogRoot::removeAppender(self._fileHandler);
  self._fileHandler.reset();
  self._fileLoggerDone = false;
  self._fileLoggerFailed = false;
  globals().fileLoggerWaiters.clear();
}

}  // namespace zentrel
