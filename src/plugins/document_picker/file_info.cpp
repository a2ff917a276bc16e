/*
 * Converts document records and native errors between channel maps, JSON text and their structs.
 * Reading from text checks the nesting depth, parses, then goes through the same fromJson as a
 * channel map. Malformed text surfaces as PluginFormatError, whereas an error event without a
 * usable message gets a fixed text instead of failing.
 */
#include "plugins/document_picker/file_info.h"

#include "base/bounded_json.h"

namespace zentrel {

ChannelValue FileInfo::toJson() const {
  return channelMap({{"identifier", toChannelText(identifier)},
                     {"persistable", persistable ? "true" : "false"},
                     {"uri", toChannelText(uri)},
                     {"fileName", channelOptionalText(fileName)}});
}

QString FileInfo::toJsonString() const { return fromChannelText(toJson().dump()); }

FileInfo FileInfo::fromJson(const ChannelValue& json) {
  FileInfo info;
  info.identifier = requiredMapString(json, "identifier");
  info.uri = requiredMapString(json, "uri");
  info.fileName = optionalMapString(json, "fileName");
  const auto it = json.find("persistable");
  // The type test must come before get_ref, which throws on a non-text value. A JSON boolean true
  // therefore reads as false.
  info.persistable = it != json.end() && it->is_string() && it->get_ref<const std::string&>() == "true";
  return info;
}

FileInfo FileInfo::fromJsonString(const QString& text) {
  ChannelValue json;
  const std::string bytes = toChannelText(text);
  // Runs before parse, so overly nested input is rejected without building the value.
  if (zentrel::jsonTooDeepAt(bytes)) {
    throw PluginFormatError(QStringLiteral("Invalid file info JSON: nested too deeply."));
  }
  try {
    json = ChannelValue::parse(bytes);
  } catch (const ChannelValue::parse_error& e) {
    throw PluginFormatError(QStringLiteral("Invalid file info JSON: ") + QString::fromUtf8(e.what()));
  }
  return fromJson(json);
}

QString FileInfo::toString() const { return QStringLiteral("FileInfo{") + channelValueToString(toJson()) + QLatin1Char('}'); }

ErrorEvent ErrorEvent::fromJson(const ChannelValue& json) {
  if (json.is_object()) {
    const auto it = json.find("message");
    if (it != json.end() && !it->is_null()) {
      // A message that is not a text, such as a number or map, is kept in its text form.
      return ErrorEvent{it->is_string() ? fromChannelText(it->get_ref<const std::string&>()) : channelValueToString(*it)};
    }
  }
  return ErrorEvent{QStringLiteral("Invalid error event")};
}

QString ErrorEvent::toString() const { return QStringLiteral("ErrorEvent{message: ") + message + QLatin1Char('}'); }

}  // namespace zentrel
