#pragma once

// What a mail's attachment may be called on disk and whether it may be
// handed to the desktop's application for it: programs and scripts never
// are, whatever the mail calls them.

#include <QByteArray>
#include <QString>

#include "app/utils/mime_message.h"

namespace zentrel::cloud_mail {

// The attachment's name without directory parts; a missing name, or one
// that is "", "." or ".." once they are removed, becomes "attachment" with
// the suffix of its type (an attached mail: "message.eml").
QString attachmentFileName(const MimeAttachment& attachment);

// A program, library or script by its name, its leading bytes or its
// declared type: executables, shared libraries, shell and other scripts,
// desktop launchers, Windows and Java programs.
bool isProgramOrScript(const QString& fileName, const QByteArray& bytes, const QString& contentType);

// "12 bytes", "3.4 KB", "1.2 MB".
QString formatSize(qint64 bytes);

}  // namespace zentrel::cloud_mail
