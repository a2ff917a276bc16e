#pragma once

// The message channel between the application and native platform code. A
// call is a method name and an argument value (usually a map with text keys,
// whose member order is kept); the answer is a value, or a PlatformException
// carrying the native side's code, message and details. Every platform
// client is written against this interface, so it runs here with a fake
// channel or an in-process implementation.

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "base/logging.h"
#include "base/value_stream.h"

namespace zentrel {

// A value on a channel: null, boolean, integer, real, text, list or map.
using ChannelValue = nlohmann::ordered_json;

inline std::string toChannelText(const QString& s) { return s.toStdString(); }
inline QString fromChannelText(const std::string& s) { return QString::fromStdString(s); }
// A text value, or null when there is no text.
inline ChannelValue channelOptionalText(const std::optional<QString>& s) {
  return s ? ChannelValue(toChannelText(*s)) : ChannelValue(nullptr);
}

// The readable form of a channel value as log lines show it: maps as
// "{key: value, ...}", lists as "[a, b]", texts without quotes, null as "null".
QString channelValueToString(const ChannelValue& value);

// Builds a text-keyed map value; keys keep the order given.
ChannelValue channelMap(std::initializer_list<std::pair<const char*, ChannelValue>> entries);

// An error that carries the stack trace of native code.
class HasNativeStackTrace {
 public:
  virtual ~HasNativeStackTrace() = default;
  virtual QString nativeStackTrace() const = 0;
};

// An error answered by native code.
class PlatformException : public std::exception, public HasNativeStackTrace {
 public:
  PlatformException(QString code, std::optional<QString> message = std::nullopt,
                    ChannelValue details = nullptr, std::optional<QString> stacktrace = std::nullopt);

  const QString& code() const { return _code; }
  const std::optional<QString>& message() const { return _message; }
  const ChannelValue& details() const { return _details; }
  const std::optional<QString>& stacktrace() const { return _stacktrace; }

  // "PlatformException(code, message, details, stacktrace)".
  QString toString() const;
  const char* what() const noexcept override { return _what.c_str(); }
  QString nativeStackTrace() const override { return _stacktrace.value_or(QString()); }

 private:
  QString _code;
  std::optional<QString> _message;
  ChannelValue _details;
  std::optional<QString> _stacktrace;
  std::string _what;
};

// A call for which the other side has no implementation (no native code
// behind the channel on this system, or an unknown method).
class MissingPluginException : public std::runtime_error {
 public:
  MissingPluginException(const QString& method, const QString& channel);
};

struct MethodCall {
  QString method;
  ChannelValue arguments;

  // "MethodCall(method, arguments)".
  QString toString() const;
};

class MethodChannel {
 public:
  // Answers a call from the native side: a value, or an exception (a
  // PlatformException reaches the native side as that error answer).
  using CallHandler = std::function<QCoro::Task<ChannelValue>(MethodCall)>;

  virtual ~MethodChannel() = default;
  virtual QString name() const = 0;
  // Sends a call to native code and waits for its answer.
  virtual QCoro::Task<ChannelValue> invokeMethod(QString method, ChannelValue arguments = nullptr) = 0;
  // Installs (or with an empty function removes) the handler of calls from native code.
  virtual void setMethodCallHandler(CallHandler handler) = 0;
};

// A stream of values sent by native code.
class EventChannel {
 public:
  using OnEvent = std::function<void(const ChannelValue&)>;
  virtual ~EventChannel() = default;
  virtual QString name() const = 0;
  [[nodiscard]] virtual Subscription listen(OnEvent onEvent) = 0;
};

// The channel of a plugin that has no native side on this system: every call
// fails with MissingPluginException, incoming calls never arrive.
class UnavailableMethodChannel : public MethodChannel {
 public:
  explicit UnavailableMethodChannel(QString name) : _name(std::move(name)) {}
  QString name() const override { return _name; }
  QCoro::Task<ChannelValue> invokeMethod(QString method, ChannelValue arguments = nullptr) override;
  void setMethodCallHandler(CallHandler) override {}

 private:
  QString _name;
};

class UnavailableEventChannel : public EventChannel {
 public:
  explicit UnavailableEventChannel(QString name) : _name(std::move(name)) {}
  QString name() const override { return _name; }
  Subscription listen(OnEvent) override { return Subscription(); }

 private:
  QString _name;
};

// A wrong kind of value in an answer (for example null where a boolean is due).
class PluginTypeError : public std::runtime_error {
 public:
  explicit PluginTypeError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// A required entry missing from an answer.
class PluginMissingValueError : public PluginTypeError {
 public:
  explicit PluginMissingValueError(const QString& key)
      : PluginTypeError(QStringLiteral("Missing value for \"%1\"").arg(key)) {}
};

// An answer or a state that an operation cannot go on with.
class PluginStateError : public std::logic_error {
 public:
  explicit PluginStateError(const QString& message) : std::logic_error(message.toStdString()) {}
};

// Bytes that do not decode (for example stored text that is not UTF-8).
class PluginFormatError : public std::runtime_error {
 public:
  explicit PluginFormatError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// An argument that is refused (for example a file name that is not one).
class PluginArgumentError : public std::invalid_argument {
 public:
  explicit PluginArgumentError(const QString& message) : std::invalid_argument(message.toStdString()) {}
};

// Answer readers: the value of the given kind or a PluginTypeError naming what was expected.
bool channelBool(const ChannelValue& value, const char* what);
QString channelString(const ChannelValue& value, const char* what);
std::optional<QString> channelOptionalString(const ChannelValue& value, const char* what);
// The text entry `key` of a map; PluginMissingValueError when it is absent or null.
QString requiredMapString(const ChannelValue& map, const char* key);
std::optional<QString> optionalMapString(const ChannelValue& map, const char* key);

// What a log record says about an error, with the native stack trace of a
// PlatformException (or of an error made from one) when it has one.
LogError channelLogError(const std::exception_ptr& error);

// A link as log lines may show it: scheme and host only ("https://example.org"),
// so that query parameters such as OAuth codes never reach a log.
QString redactedLink(const QString& link);

}  // namespace zentrel
