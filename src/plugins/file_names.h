#pragma once

// File names that come from outside (a document picker, an attachment name
// stored in a database) before they are joined to a directory.

#include <QString>

namespace zentrel {

// The last path component of `name` ("/" and "\" both separate), cut to at
// most `maxLength` UTF-16 code units on a code-point boundary, keeping a
// short extension (".kdbx") when there is one. Raises PluginArgumentError for
// a name that is empty, "." or ".." once reduced.
QString safeFileName(const QString& name, int maxLength);

// `directory` joined with safeFileName(name, maxLength).
QString joinSafeFileName(const QString& directory, const QString& name, int maxLength = 255);

}  // namespace zentrel
