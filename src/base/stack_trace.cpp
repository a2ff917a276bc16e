/*
 * Captures the return addresses of the running call stack and leaves turning them into names to
 * toString, so an error that nobody prints costs no symbol lookup. The addresses sit in a fixed
 * array inside the object, so copying a trace allocates nothing.
 */
#include "base/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <iterator>

namespace zentrel {

namespace {

// "module(symbol+0x1f) [0x7f..]" as backtrace_symbols writes it, with the
// symbol demangled.
QString frameText(const char* raw) {
  // For example "app(_Z3foov+0x1f) [0x7f]" becomes "foo()+0x1f (app)"; without a symbol,
  // "app(+0x1f) [0x7f]" becomes "app [0x7f]". A line without parentheses is returned as it came.
  const QString line = QString::fromLocal8Bit(raw);
  const qsizetype open = line.indexOf(QLatin1Char('('));
  const qsizetype close = open < 0 ? -1 : line.indexOf(QLatin1Char(')'), open);
  if (open < 0 || close < 0) return line;
  const QString module = line.left(open);
  const QString inside = line.mid(open + 1, close - open - 1);
  const qsizetype plus = inside.lastIndexOf(QLatin1Char('+'));
  const QString symbol = plus < 0 ? inside : inside.left(plus);
  const QString offset = plus < 0 ? QString() : inside.mid(plus);
  if (symbol.isEmpty()) return module + line.mid(close + 1);
  int status = 0;
  const QByteArray mangled = symbol.toLocal8Bit();
  char* demangled = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status);
  // A name that does not demangle, such as main, is shown as it stands.
  const QString name = status == 0 && demangled ? QString::fromLocal8Bit(demangled) : symbol;
  std::free(demangled);
  return name + offset + QStringLiteral(" (") + module + QLatin1Char(')');
}

}  // namespace

StackTrace StackTrace::current(int skip) {
  StackTrace trace;
  void* frames[kMaxFrames + 8];
  // One more for this function's own frame: with skip 1 that asks for 48 + 1 + 1 = 50 of the 56
  // slots.
  const int wanted = static_cast<int>(kMaxFrames) + 1 + skip;
  const int got = ::backtrace(frames, wanted < int(std::size(frames)) ? wanted : int(std::size(frames)));
  const int first = 1 + (skip > 0 ? skip : 0);  // this function itself, then the caller's own frames
  for (int i = first; i < got && trace._count < kMaxFrames; ++i) trace._frames[trace._count++] = frames[i];
  return trace;
}

[[gnu::noinline]] HasStackTrace::HasStackTrace() : _stackTrace(StackTrace::current(1)) {}

QString StackTrace::toString() const {
  if (_count == 0) return QString();
  char** symbols = ::backtrace_symbols(_frames.data(), static_cast<int>(_count));
  QString out;
  for (std::size_t i = 0; i < _count; ++i) {
    if (i > 0) out += QLatin1Char('\n');
    out += QLatin1Char('#') + QString::number(i) + QLatin1Char(' ');
    // backtrace_symbols gives null when it runs out of memory; the bare address is printed then.
    out += symbols ? frameText(symbols[i]) : QStringLiteral("[0x%1]").arg(quintptr(_frames[i]), 0, 16);
  }
  std::free(symbols);
  return out;
}

}  // namespace zentrel
