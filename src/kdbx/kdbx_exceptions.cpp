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

}  // namespace kdbx
