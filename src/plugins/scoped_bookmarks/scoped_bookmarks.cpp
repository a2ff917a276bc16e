/*
 * Sends each bookmark operation as a one-entry map over the method channel and checks the kind of
 * the answer. The public methods go through send() and differ in method name, key and expected
 * answer; files are made absolute first, while a bookmark is passed on untouched.
 */
#include "plugins/scoped_bookmarks/scoped_bookmarks.h"

#include <QFileInfo>

namespace zentrel {

namespace {
// A relative path is taken from the current directory of this process. Symbolic links are not
// resolved.
QString absolutePath(const QString& file) { return QFileInfo(file).absoluteFilePath(); }
}  // namespace

ScopedBookmarks::ScopedBookmarks(std::shared_ptr<MethodChannel> channel) : _channel(std::move(channel)) {}

ScopedBookmarks& ScopedBookmarks::instance() {
  // The shared client sits on a channel without a native side, so its calls fail with
  // MissingPluginException when awaited.
  static ScopedBookmarks bookmarks(
      std::make_shared<UnavailableMethodChannel>(QLatin1String(kScopedBookmarksChannelName)));
  return bookmarks;
}

// The texts are taken by value because the coroutine can outlive the caller's arguments. The key
// is a bare pointer and has to stay valid until it is used; the callers here pass literals.
QCoro::Task<ChannelValue> ScopedBookmarks::send(QString method, const char* key, QString value) {
  ChannelValue args = ChannelValue::object();
  args[key] = toChannelText(value);
  co_return co_await _channel->invokeMethod(std::move(method), std::move(args));
}

QCoro::Task<QString> ScopedBookmarks::bookmark(QString file) {
  const ChannelValue answer = co_await send(QStringLiteral("bookmarkData"), "file", absolutePath(file));
  co_return channelString(answer, "bookmarkData");
}

QCoro::Task<QString> ScopedBookmarks::resolveBookmark(QString bookmark) {
  const ChannelValue answer = co_await send(QStringLiteral("URLByResolvingBookmarkData"), "bookmark", bookmark);
  co_return channelString(answer, "URLByResolvingBookmarkData");
}

QCoro::Task<bool> ScopedBookmarks::startAccessingSecurityScopedResource(QString file) {
  const ChannelValue answer =
      co_await send(QStringLiteral("startAccessingSecurityScopedResource"), "file", absolutePath(file));
  // A null answer is an error here and is not read as false.
  co_return channelBool(answer, "startAccessingSecurityScopedResource");
}

QCoro::Task<bool> ScopedBookmarks::stopAccessingSecurityScopedResource(QString file) {
  const ChannelValue answer =
      co_await send(QStringLiteral("stopAccessingSecurityScopedResource"), "file", absolutePath(file));
  co_return channelBool(answer, "stopAccessingSecurityScopedResource");
}

}  // namespace zentrel
