/*
 * Filters log records by one process-wide level and hands them to the registered appenders. A
 * Logger builds the record, LogRoot checks it against the shared state, and each appender formats
 * and writes it; exceptions are first turned into plain text fields. The level, the appender list
 * and the main thread's id sit behind a single mutex, which is released before an appender runs.
 */
#include "base/logging.h"

#include "base/stack_trace.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <typeinfo>
#include <vector>

namespace zentrel {

// Constant-initialised, so the levels are already valid when another file's static initialiser
// logs.
const LogLevel LogLevel::ALL{"ALL", 0};
const LogLevel LogLevel::FINEST{"FINEST", 300};
const LogLevel LogLevel::FINER{"FINER", 400};
const LogLevel LogLevel::FINE{"FINE", 500};
const LogLevel LogLevel::CONFIG{"CONFIG", 700};
const LogLevel LogLevel::INFO{"INFO", 800};
const LogLevel LogLevel::WARNING{"WARNING", 900};
const LogLevel LogLevel::SEVERE{"SEVERE", 1000};
const LogLevel LogLevel::SHOUT{"SHOUT", 1200};
const LogLevel LogLevel::OFF{"OFF", 2000};

namespace {

// The mutex guards the other fields. Until setMainThread() is called, the main thread is whichever
// thread first reached root().
struct RootState {
  std::mutex mutex;
  LogLevel level = LogLevel::INFO;
  std::vector<std::shared_ptr<LogAppender>> appenders;
  std::thread::id mainThread = std::this_thread::get_id();
};

RootState& root() {
  static RootState* state = new RootState();  // never destroyed: loggers may run at exit
  return *state;
}

}  // namespace

// Uses the dynamic type, without its namespace: a std::runtime_error gives "runtime_error". The
// demangled buffer is malloc'ed and ours to free; when demangling fails, the mangled name is used.
QString exceptionTypeName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  QString name = QString::fromLatin1(status == 0 && demangled ? demangled : mangled);
  std::free(demangled);
  const int pos = name.lastIndexOf(QLatin1String("::"));
  return pos >= 0 ? name.mid(pos + 2) : name;
}

LogError LogError::fromException(const std::exception& e) {
  // Errors of the project's own kinds carry the stack of their throw.
  const auto* traced = dynamic_cast<const HasStackTrace*>(&e);
  return LogError{exceptionTypeName(e), QString::fromUtf8(e.what()),
                  traced ? traced->stackTrace().toString() : QString()};
}

// Rethrowing is the way to look inside the pointer, which must not be null.
LogError LogError::fromExceptionPtr(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fromException(ex);
  } catch (...) {
    return LogError{QStringLiteral("unknown"), QStringLiteral("unknown error"), {}};
  }
}

bool LogRecord::isMainThread() const { return threadId == LogRoot::mainThread(); }

QString formatLogTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto sinceEpoch = time.time_since_epoch();
  const auto secs = duration_cast<seconds>(sinceEpoch);
  auto micros = duration_cast<microseconds>(sinceEpoch - secs).count();
  if (micros < 0) micros += 1000000;
  std::time_t t = secs.count();
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros / 1000));
  QString s = QString::fromLatin1(buf);
  // Microseconds appear only when there are some: 345678 prints ".345678", 345007 prints
  // ".345007", and 345000 just ".345".
  if (micros % 1000 != 0) {
    s += QStringLiteral("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
  }
  return s;
}

QString formatLogRecord(const LogRecord& r) {
  QString line = formatLogTime(r.time) + QLatin1Char(' ') + r.level.nameString() +
                 QLatin1Char(' ') + r.loggerName + QStringLiteral(" - ") + r.message;
  if (r.error) {
    line += QStringLiteral("\n### ") + r.error->typeName + QStringLiteral(": ") + r.error->text;
  }
  // The record's own stack wins over the error's. The last branch names the empty r.stackTrace
  // again so that the reference binds to an existing string.
  const QString& stack = !r.stackTrace.isEmpty() ? r.stackTrace
                         : r.error               ? r.error->stackTrace
                                                 : r.stackTrace;
  if (!stack.isEmpty()) line += QLatin1Char('\n') + stack;
  return line;
}

ConsoleAppender::ConsoleAppender(std::optional<bool> colours)
    : _colours(colours.value_or(::isatty(STDERR_FILENO) == 1)) {}

void ConsoleAppender::append(const LogRecord& record) {
  const QByteArray text = formatLogRecord(record).toUtf8();
  const char* colour = "";
  if (_colours) {
    if (record.level >= LogLevel::SEVERE) colour = "\x1b[31m";
    else if (record.level >= LogLevel::WARNING) colour = "\x1b[33m";
    else if (record.level >= LogLevel::INFO) colour = "\x1b[0m";
    else colour = "\x1b[90m";
  }
  // One call per record: stdio locks the stream for each call, so records from several threads do
  // not mix within a line.
  std::fprintf(stderr, "%s%s%s\n", colour, text.constData(), _colours ? "\x1b[0m" : "");
}

void LogRoot::setLevel(LogLevel level) {
  std::lock_guard lock(root().mutex);
  root().level = level;
}

LogLevel LogRoot::level() {
  std::lock_guard lock(root().mutex);
  return root().level;
}

void LogRoot::addAppender(std::shared_ptr<LogAppender> appender) {
  std::lock_guard lock(root().mutex);
  root().appenders.push_back(std::move(appender));
}

void LogRoot::removeAppender(const std::shared_ptr<LogAppender>& appender) {
  std::lock_guard lock(root().mutex);
  auto& v = root().appenders;
  // Drops every entry of this appender; addAppender() does not look for duplicates, and one added
  // twice gets each record twice.
  std::erase(v, appender);
}

bool LogRoot::hasAppender(const std::shared_ptr<LogAppender>& appender) {
  std::lock_guard lock(root().mutex);
  for (const auto& a : root().appenders)
    if (a == appender) return true;
  return false;
}

// Appenders run on a copy of the list, outside the lock. The mutex is not recursive, so an
// appender that logs or asks for the main thread would otherwise deadlock. The copy also keeps an
// appender alive that is removed meanwhile, which may thus still get this record. Several threads
// can be inside the same append() at once.
void LogRoot::dispatch(const LogRecord& record) {
  std::vector<std::shared_ptr<LogAppender>> appenders;
  {
    std::lock_guard lock(root().mutex);
    // Checked here too, since the level may have changed after Logger::log() tested it.
    if (record.level < root().level) return;
    appenders = root().appenders;
  }
  for (const auto& a : appenders) a->append(record);
}

void LogRoot::setMainThread() {
  std::lock_guard lock(root().mutex);
  root().mainThread = std::this_thread::get_id();
}

std::thread::id LogRoot::mainThread() {
  std::lock_guard lock(root().mutex);
  return root().mainThread;
}

bool Logger::isLoggable(LogLevel level) const { return level >= LogRoot::level(); }

void Logger::log(LogLevel level, const QString& message, std::optional<LogError> error,
                 const QString& stackTrace) const {
  // Leaves before any string is copied into a record.
  if (!isLoggable(level)) return;
  LogRecord r;
  r.level = level;
  r.message = message;
  r.loggerName = _name;
  r.error = std::move(error);
  r.stackTrace = stackTrace;
  LogRoot::dispatch(r);
}

}  // namespace zentrel
