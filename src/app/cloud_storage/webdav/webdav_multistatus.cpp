/*
 * Turns a PROPFIND answer into a flat list of hrefs and item types in one forward pass of a stream
 * reader. The outer loop finds each response element, the inner loop walks it to its end tag, and
 * readResourceType takes over the same reader for the type. As they share the reader, each step
 * has to stop exactly on the end tag of its own element, or the caller's depth count goes wrong.
 */
#include "app/cloud_storage/webdav/webdav_multistatus.h"

#include <QXmlStreamReader>

#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {

const QString kDav = QStringLiteral("DAV:");

bool isDav(const QXmlStreamReader& xml, const char* name) {
  return xml.namespaceUri() == kDav && xml.name() == QLatin1String(name);
}

[[noreturn]] void fail(const QXmlStreamReader& xml, const QString& message) {
  throw kdbx::FormatException(QStringLiteral("Invalid WebDAV answer: ") + message + QStringLiteral(" (line ") +
                              QString::number(xml.lineNumber()) + QStringLiteral(")"));
}

// Reads the current resourcetype element to its end. Returns the type, or
// none when the item is to be left out.
std::optional<CloudStorageEntityType> readResourceType(QXmlStreamReader& xml) {
  // With depth counting the open elements below resourcetype, one collection child takes it 0, 1,
  // 0, and the next end tag is resourcetype's own.
  bool anyChild = false;
  bool collection = false;
  int depth = 0;
  while (!xml.atEnd()) {
    const auto token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      if (depth == 0) {
        anyChild = true;
        if (isDav(xml, "collection")) collection = true;
      }
      ++depth;
    } else if (token == QXmlStreamReader::EndElement) {
      if (depth == 0) break;
      --depth;
    } else if (token == QXmlStreamReader::Characters || token == QXmlStreamReader::Comment ||
               token == QXmlStreamReader::ProcessingInstruction) {
      if (depth == 0) anyChild = true;  // whitespace counts as a child node too
    }
  }
  if (collection) return CloudStorageEntityType::directory;
  if (!anyChild) return CloudStorageEntityType::file;
  return std::nullopt;
}

}  // namespace

QList<WebDavMultistatusItem> parseWebDavMultistatus(const QByteArray& document, int* responseCount) {
  QXmlStreamReader xml(document);
  QList<WebDavMultistatusItem> items;
  int responses = 0;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement() || !isDav(xml, "response")) continue;
    ++responses;
    std::optional<QString> href;
    // The outer optional is empty until a resourcetype is seen, which is an error; the inner one
    // is empty when the item is to be skipped.
    std::optional<std::optional<CloudStorageEntityType>> type;
    int depth = 0;
    while (!xml.atEnd()) {
      const auto token = xml.readNext();
      if (token == QXmlStreamReader::StartElement) {
        if (!href && isDav(xml, "href")) {
          href = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
          continue;  // readElementText consumed the end element
        }
        if (!type && isDav(xml, "resourcetype")) {
          type = readResourceType(xml);
          continue;
        }
        ++depth;
      } else if (token == QXmlStreamReader::EndElement) {
        if (depth == 0) break;
        --depth;
      }
    }
    // Leaves before the resourcetype check, so that a broken document is reported with the
    // parser's own message.
    if (xml.hasError()) break;
    if (!type) fail(xml, QStringLiteral("a response without resourcetype"));
    if (!*type) continue;
    items.append(WebDavMultistatusItem{href, **type});
  }
  if (xml.hasError()) fail(xml, xml.errorString());
  // Counts the skipped responses too, and is written only on success.
  if (responseCount) *responseCount = responses;
  return items;
}

}  // namespace zentrel
