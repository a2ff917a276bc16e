#pragma once

// Reading a PROPFIND answer (a DAV: multistatus document). Elements are
// matched by namespace, never by prefix.

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

#include "app/cloud_storage/cloud_storage_provider.h"

namespace zentrel {

struct WebDavMultistatusItem {
  std::optional<QString> href;  // text of the first DAV:href, as written
  CloudStorageEntityType type;  // directory or file
};

// The items of every DAV:response, in document order. A response whose
// DAV:resourcetype holds a DAV:collection is a directory, one with no child
// node at all a file; any other is left out. A response without resourcetype
// or a document that is not well-formed XML raises kdbx::FormatException
// (with the parser's message and line).
QList<WebDavMultistatusItem> parseWebDavMultistatus(const QByteArray& document, int* responseCount = nullptr);

}  // namespace zentrel
