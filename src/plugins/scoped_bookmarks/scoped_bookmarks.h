#pragma once

// The client of macOS security-scoped bookmarks: makes a bookmark (opaque
// text) of a picked file, resolves it back to a file and starts and stops
// access around each use. Called on macOS only.

#include <memory>

#include <QString>

#include <qcoro/qcorotask.h>

#include "plugins/method_channel.h"

namespace zentrel {

inline constexpr const char* kScopedBookmarksChannelName = "app.zentrel/scoped_bookmarks";

class ScopedBookmarks {
 public:
  explicit ScopedBookmarks(std::shared_ptr<MethodChannel> channel);

  // The process-wide client, created on first use.
  static ScopedBookmarks& instance();

  // The bookmark of the file (sent by its absolute path).
  QCoro::Task<QString> bookmark(QString file);
  // The absolute path of the file the bookmark points to now.
  QCoro::Task<QString> resolveBookmark(QString bookmark);
  QCoro::Task<bool> startAccessingSecurityScopedResource(QString file);
  QCoro::Task<bool> stopAccessingSecurityScopedResource(QString file);

 private:
  QCoro::Task<ChannelValue> send(QString method, const char* key, QString value);

  std::shared_ptr<MethodChannel> _channel;
};

}  // namespace zentrel
