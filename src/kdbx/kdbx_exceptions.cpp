/*
 * Builds the text each file exception carries and turns a caught error back into a sentence for
 * the user. A constructor stores its text once through setText, so what() has nothing left to
 * format, and the derived kinds hand a ready message or hint to their base. readErrorMessage picks
 * its words by the dynamic type of the error.
 */
#include "kdbx/kdbx_exceptions.h"

namespace kdbx {

KdbxCorruptedFileException::KdbxCorruptedFileException() {
  setText(QStringLiteral("KdbxCorruptedFileException{message: null}"));
}

KdbxCorruptedFileException::KdbxCorruptedFileException(QString msg) : message(std::move(msg)) {
  setText(QStringLiteral("KdbxCorruptedFileException{message: ") + *message + QLatin1Char('}'));
}

KdbxUnsupportedException::KdbxUnsupportedException(QString h) : hint(std::move(h)) {
  setText(QStringLiteral("KdbxUnsupportedException{hint: ") + hint + QLatin1Char('}'));
}

KdbxInvalidKeyException::KdbxInvalidKeyException() {
  setText(QStringLiteral("KdbxInvalidKeyException"));
}

KdbxEmptyFileException::KdbxEmptyFileException()
    : KdbxCorruptedFileException(QStringLiteral("The file is empty.")) {}

KdbxNotKdbxFileException::KdbxNotKdbxFileException()
    : KdbxUnsupportedException(QStringLiteral("This is not a KeePass database (.kdbx) file.")) {}

// The megabytes are decimal and rounded down: 1,999,999 bytes show as 1 MB.
KdbxTooLargeException::KdbxTooLargeException(qsizetype budget)
    : KdbxUnsupportedException(
          QStringLiteral("The database is too large to open on this computer: opening it would take more than %1 MB "
                         "of memory.")
              .arg(budget / 1000000)) {}

std::optional<QString> readErrorMessage(const std::exception& error) {
  // Asked before its base class, whose test also matches an empty file and would wrap the text as
  // "damaged or incomplete (The file is empty.)".
  if (const auto* e = dynamic_cast<const KdbxEmptyFileException*>(&error)) return *e->message;
  if (const auto* e = dynamic_cast<const KdbxCorruptedFileException*>(&error)) {
    // An absent message and a blank one both end up empty, which drops the parentheses.
    const QString detail = e->message.value_or(QString()).trimmed();
    return detail.isEmpty() ? QStringLiteral("The file is damaged or incomplete.")
                            : QStringLiteral("The file is damaged or incomplete (") + detail + QLatin1Char(')');
  }
  if (const auto* e = dynamic_cast<const KdbxUnsupportedException*>(&error)) return e->hint;
  if (dynamic_cast<const KdbxInvalidKeyException*>(&error)) return QStringLiteral("Invalid password or key file.");
  return std::nullopt;
}

}  // namespace kdbx
