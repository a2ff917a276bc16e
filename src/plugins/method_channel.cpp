/*
 * Formats channel values as text, builds and reads them, and forms the errors that channel clients
 * raise. The readers check the JSON type before they take a value out, so a wrong answer ends in a
 * PluginTypeError and not in an exception of the JSON library. The map readers first require a
 * map, then look the key up and hand the entry to the text readers. The descriptions of exceptions
 * and calls go through the same recursive formatter.
 */
#include "plugins/method_channel.h"

#include <QUrl>

namespace zentrel {

namespace {

// Appends to one shared string while descending into maps and lists, so nested values need no
// joining of partial results. Texts go in unquoted and unescaped, which makes the output fit for
// reading but not for parsing back.
void appendValue(QString& out, const ChannelValue& value) {
  switch (value.type()) {
    case ChannelValue::value_t::null:
      out += QStringLiteral("null");
      break;
    case ChannelValue::value_t::string:
      out += fromChannelText(value.get_ref<const std::string&>());
      break;
    case ChannelValue::value_t::boolean:
      out += value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
      break;
    case ChannelValue::value_t::object: {
      out += QLatin1Char('{');
      bool first = true;
      for (const auto& [key, v] : value.items()) {
        if (!first) out += QStringLiteral(", ");
        first = false;
        out += fromChannelText(key) + QStringLiteral(": ");
        appendValue(out, v);
      }
      out += QLatin1Char('}');
      break;
    }
    case ChannelValue::value_t::array: {
      out += QLatin1Char('[');
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += QStringLiteral(", ");
        first = false;
        appendValue(out, v);
      }
      out += QLatin1Char(']');
      break;
    }
    default:
      // Numbers end up here and are written in their JSON form.
      out += fromChannelText(value.dump());
      break;
  }
}

QString optionalText(const std::optional<QString>& s) { return s ? *s : QStringLiteral("null"); }

void requireMap(const ChannelValue& value) {
  // Checked explicitly because find() on a value that is not a map just returns end(), and a null
  // answer would then pass for a map without the key.
  if (!value.is_object()) {
    throw PluginTypeError(QStringLiteral("Expected a map, got %1").arg(QString::fromLatin1(value.type_name())));
  }
}

}  // namespace

QString channelValueToString(const ChannelValue& value) {
  QString out;
  appendValue(out, value);
  return out;
}

ChannelValue channelMap(std::initializer_list<std::pair<const char*, ChannelValue>> entries) {
  ChannelValue map = ChannelValue::object();
  // A key given twice keeps its first position and takes the last value.
  for (const auto& [key, value] : entries) map[key] = value;
  return map;
}

PlatformException::PlatformException(QString code, std::optional<QString> message, ChannelValue details,
                                     std::optional<QString> stacktrace)
    : _code(std::move(code)),
      _message(std::move(message)),
      _details(std::move(details)),
      _stacktrace(std::move(stacktrace)) {
  // Built once here, after the other members are set, so that what() can be noexcept and return a
  // pointer that lives as long as the exception.
  _what = toString().toStdString();
}

QString PlatformException::toString() const {
  // The four texts are substituted in a single pass, so a "%2" inside the code or the message
  // stays as it is.
  return QStringLiteral("PlatformException(%1, %2, %3, %4)")
      .arg(_code, optionalText(_message), channelValueToString(_details), optionalText(_stacktrace));
}

MissingPluginException::MissingPluginException(const QString& method, const QString& channel)
    : std::runtime_error(
          QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel).toStdString()) {}

QString MethodCall::toString() const {
  return QStringLiteral("MethodCall(%1, %2)").arg(method, channelValueToString(arguments));
}

QCoro::Task<ChannelValue> UnavailableMethodChannel::invokeMethod(QString method, ChannelValue) {
  throw MissingPluginException(method, _name);
  // Never reached, but it makes this function a coroutine: the exception is kept in the task and
  // raised where the task is awaited, not by the call itself.
  co_return ChannelValue();
}

bool channelBool(const ChannelValue& value, const char* what) {
  if (!value.is_boolean()) {
    throw PluginTypeError(QStringLiteral("Expected a boolean for %1, got %2")
                              .arg(QLatin1String(what), QString::fromLatin1(value.type_name())));
  }
  return value.get<bool>();
}

QString channelString(const ChannelValue& value, const char* what) {
  if (!value.is_string()) {
    throw PluginTypeError(QStringLiteral("Expected a text for %1, got %2")
                              .arg(QLatin1String(what), QString::fromLatin1(value.type_name())));
  }
  return fromChannelText(value.get_ref<const std::string&>());
}

std::optional<QString> channelOptionalString(const ChannelValue& value, const char* what) {
  if (value.is_null()) return std::nullopt;
  return channelString(value, what);
}

QString requiredMapString(const ChannelValue& map, const char* key) {
  requireMap(map);
  const auto it = map.find(key);
  // An explicit null counts as missing. The error derives from PluginTypeError, so a handler for
  // that type catches both a missing entry and one of the wrong kind.
  if (it == map.end() || it->is_null()) throw PluginMissingValueError(QLatin1String(key));
  return channelString(*it, key);
}

// An absent key and a null entry both give no text; an entry of another kind still raises
// PluginTypeError.
std::optional<QString> optionalMapString(const ChannelValue& map, const char* key) {
  requireMap(map);
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return channelOptionalString(*it, key);
}

LogError channelLogError(const std::exception_ptr& error) {
  LogError out = LogError::fromExceptionPtr(error);
  try {
    // Rethrowing is the way to look at the type behind an exception_ptr. Errors without a native
    // trace land in the empty handler and keep the record as first built.
    std::rethrow_exception(error);
  } catch (const HasNativeStackTrace& e) {
    out.stackTrace = e.nativeStackTrace();
  } catch (...) {
  }
  return out;
}

QString redactedLink(const QString& link) {
  const QUrl url(link);
  if (!url.isValid() || url.scheme().isEmpty()) return QStringLiteral("<link>");
  if (url.host().isEmpty()) return url.scheme() + QLatin1Char(':');
  return url.scheme() + QStringLiteral("://") + url.host();
}

}  // namespace zentrel
