/*
 * Turns picker records into JSON text and back, and holds the process-wide adapters for the
 * document picker and the security-scoped bookmarks. Each adapter sits in a slot that starts
 * empty; the getters hand out the slot's content or else a shared fallback, so callers need no
 * null check. The fallbacks raise kdbx::UnsupportedError, except that stopping access simply
 * succeeds. The slots have no lock, so installing an adapter must not overlap with a getter on
 * another thread.
 */
#include "app/storage/local_file_platform.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

PickerFileInfo PickerFileInfo::fromJsonString(const QString& json) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
  // A top-level array parses without an error, so the object check is separate, and the message
  // then gives "not a JSON object" in place of the parser's text.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) {
    throw kdbx::FormatException(QStringLiteral("Invalid file picker record: ") +
                                (error.error != QJsonParseError::NoError
                                     ? error.errorString()
                                     : QStringLiteral("not a JSON object")));
  }
  const QJsonObject o = doc.object();
  if (!o.value(QLatin1String("identifier")).isString()) {
    throw kdbx::FormatException("Invalid file picker record: no identifier");
  }
  PickerFileInfo info;
  info.identifier = o.value(QLatin1String("identifier")).toString();
  const QJsonValue persistable = o.value(QLatin1String("persistable"));
  // Takes a JSON boolean as well as the text that toJsonString writes. A missing member, a number
  // or "TRUE" reads as false.
  info.persistable = persistable.isBool() ? persistable.toBool()
                                          : persistable.toString() == QLatin1String("true");
  // A null or non-text value leaves the optional empty, which toJsonString writes as null again.
  if (o.value(QLatin1String("uri")).isString()) {
    info.uri = o.value(QLatin1String("uri")).toString();
  }
  if (o.value(QLatin1String("fileName")).isString()) {
    info.fileName = o.value(QLatin1String("fileName")).toString();
  }
  return info;
}

QString PickerFileInfo::toJsonString() const {
  // Hand-built to keep the member order.
  auto text = [](const std::optional<QString>& s) {
    if (!s) return QStringLiteral("null");
    // The value is wrapped in an object so that Qt does the quoting and escaping. For ab the
    // compact text is {"v":"ab"}, 10 characters; mid(5, 4) drops the leading five and the closing
    // brace and keeps "ab" with its quotes.
    QJsonObject wrap{{QStringLiteral("v"), *s}};
    const QString w = QString::fromUtf8(QJsonDocument(wrap).toJson(QJsonDocument::Compact));
    // {"v":<value>}
    return w.mid(5, w.size() - 6);
  };
  return QStringLiteral("{\"identifier\":") + text(identifier) + QStringLiteral(",\"persistable\":") +
         text(persistable ? QStringLiteral("true") : QStringLiteral("false")) +
         QStringLiteral(",\"uri\":") + text(uri) + QStringLiteral(",\"fileName\":") + text(fileName) +
         QStringLiteral("}");
}

QString PickerFileInfo::toString() const {
  return QStringLiteral("FileInfo{identifier: ") + identifier + QStringLiteral(", persistable: ") +
         (persistable ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", uri: ") +
         uri.value_or(QStringLiteral("null")) + QStringLiteral(", fileName: ") +
         fileName.value_or(QStringLiteral("null")) + QStringLiteral("}");
}

namespace {

class UnavailableDocumentPicker : public DocumentPickerAccess {
 public:
  QCoro::Task<void> readFile(QString, Reader) override {
    throw kdbx::UnsupportedError("Document picker is not available on this platform.");
    // Makes this a coroutine: the exception is kept in the task and raised where the task is
    // awaited, not at the call.
    co_return;
  }
  QCoro::Task<PickerFileInfo> writeFileWithIdentifier(QString, QString) override {
    throw kdbx::UnsupportedError("Document picker is not available on this platform.");
    co_return PickerFileInfo{};
  }
};

class UnavailableScopedBookmarks : public ScopedBookmarksAccess {
 public:
  QCoro::Task<QString> resolveBookmark(QString) override {
    throw kdbx::UnsupportedError("Security-scoped bookmarks are not available on this platform.");
    co_return QString();
  }
  QCoro::Task<bool> startAccessingSecurityScopedResource(QString) override {
    throw kdbx::UnsupportedError("Security-scoped bookmarks are not available on this platform.");
    co_return false;
  }
  // Does not throw, unlike the two above, so a cleanup path ends normally here.
  QCoro::Task<void> stopAccessingSecurityScopedResource(QString) override { co_return; }
};

std::shared_ptr<DocumentPickerAccess>& pickerSlot() {
  static std::shared_ptr<DocumentPickerAccess> slot;
  return slot;
}
std::shared_ptr<ScopedBookmarksAccess>& bookmarksSlot() {
  static std::shared_ptr<ScopedBookmarksAccess> slot;
  return slot;
}

}  // namespace

std::shared_ptr<DocumentPickerAccess> LocalFilePlatform::documentPicker() {
  static const auto unavailable = std::make_shared<UnavailableDocumentPicker>();
  auto& slot = pickerSlot();
  // The caller shares ownership, so an operation under way keeps its adapter when another is
  // installed.
  return slot ? slot : unavailable;
}

std::shared_ptr<ScopedBookmarksAccess> LocalFilePlatform::scopedBookmarks() {
  static const auto unavailable = std::make_shared<UnavailableScopedBookmarks>();
  auto& slot = bookmarksSlot();
  return slot ? slot : unavailable;
}

void LocalFilePlatform::setDocumentPicker(std::shared_ptr<DocumentPickerAccess> picker) {
  pickerSlot() = std::move(picker);
}

void LocalFilePlatform::setScopedBookmarks(std::shared_ptr<ScopedBookmarksAccess> bookmarks) {
  bookmarksSlot() = std::move(bookmarks);
}

}  // namespace zentrel
