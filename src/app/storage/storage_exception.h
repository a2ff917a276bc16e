#pragma once

// Errors of a storage backend (the cloud providers raise them; a file source
// passes them on unchanged).

#include <exception>
#include <optional>
#include <string>

#include <QString>

#include "base/stack_trace.h"

namespace zentrel {

enum class StorageExceptionType { unknown, authentication, conflict };

// "StorageExceptionType.conflict" and so on.
QString storageExceptionTypeText(StorageExceptionType type);

// Text form (also what()): "StorageException{type: StorageExceptionType.conflict,
// details: <details>, errorBody: <error body or null>}" for every kind.
class StorageException : public std::exception, public HasStackTrace {
 public:
  StorageException(StorageExceptionType type, QString details,
                   std::optional<QString> errorBody = std::nullopt);

  StorageExceptionType type;
  QString details;
  std::optional<QString> errorBody;

  QString toString() const;
  const char* what() const noexcept override { return _what.c_str(); }

 private:
  std::string _what;
};

// The remote file changed since the copy the write was based on. `words`,
// when given, tell the user what happened in place of the details (which stay
// the storage's own, for the log and the text form).
class StorageConflictException : public StorageException {
 public:
  explicit StorageConflictException(QString details, std::optional<QString> errorBody = std::nullopt,
                                    std::optional<QString> words = std::nullopt)
      : StorageException(StorageExceptionType::conflict, std::move(details), std::move(errorBody)),
        words(std::move(words)) {}

  std::optional<QString> words;

  // The words, else the details.
  const QString& userText() const { return words ? *words : details; }
};

// The storage answered in a way nobody expected.
class StorageUnknownException : public StorageException {
 public:
  explicit StorageUnknownException(QString details, std::optional<QString> errorBody = std::nullopt)
      : StorageException(StorageExceptionType::unknown, std::move(details), std::move(errorBody)) {}
};

// The server rejected the credentials. Never carries an error body.
class AuthenticationException : public StorageException {
 public:
  explicit AuthenticationException(QString details)
      : StorageException(StorageExceptionType::authentication, std::move(details)) {}
};

}  // namespace zentrel
