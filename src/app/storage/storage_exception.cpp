/*
 * Gives storage errors their text form, rendered once at construction so that what() can hand out
 * a pointer without building a string.
 */
#include "app/storage/storage_exception.h"

namespace zentrel {

QString storageExceptionTypeText(StorageExceptionType type) {
  switch (type) {
    case StorageExceptionType::unknown:
      return QStringLiteral("StorageExceptionType.unknown");
    case StorageExceptionType::authentication:
      return QStringLiteral("StorageExceptionType.authentication");
    case StorageExceptionType::conflict:
      return QStringLiteral("StorageExceptionType.conflict");
  }
  // Reached only by a number cast to the enum that matches no enumerator.
  return QStringLiteral("StorageExceptionType.unknown");
}

StorageException::StorageException(StorageExceptionType type_, QString details_,
                                   std::optional<QString> errorBody_)
    : type(type_), details(std::move(details_)), errorBody(std::move(errorBody_)) {
  // Runs in the body because toString reads the members set above. A later change to them shows in
  // toString but not in what().
  _what = toString().toStdString();
}

QString StorageException::toString() const {
  return QStringLiteral("StorageException{type: ") + storageExceptionTypeText(type) +
         QStringLiteral(", details: ") + details + QStringLiteral(", errorBody: ") +
         errorBody.value_or(QStringLiteral("null")) + QStringLiteral("}");
}

}  // namespace zentrel
