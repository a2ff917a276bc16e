#pragma once

// What the native document picker says about a document, and the errors it reports.

#include <optional>

#include <QString>

#include "plugins/method_channel.h"

namespace zentrel {

struct FileInfo {
  QString identifier;  // the native handle of the document, passed back to read or write it
  bool persistable = false;
  QString uri;
  std::optional<QString> fileName;

  // {"identifier", "persistable": "true"/"false" (a text), "uri", "fileName" (null when absent)}
  ChannelValue toJson() const;
  QString toJsonString() const;
  // "identifier" and "uri" are required texts; "persistable" is true only for the text "true".
  static FileInfo fromJson(const ChannelValue& json);
  static FileInfo fromJsonString(const QString& text);
  // "FileInfo{" + the JSON map's text form + "}"
  QString toString() const;

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct ErrorEvent {
  QString message;

  // The "message" entry of a map, or "Invalid error event" without one.
  static ErrorEvent fromJson(const ChannelValue& json);
  // "ErrorEvent{message: ...}"
  QString toString() const;
};

}  // namespace zentrel
