#pragma once

// The error types of the format library.
//
// Three typed exceptions tell the caller what went wrong with a file:
//   KdbxCorruptedFileException  the bytes are damaged (field `message`, may be absent)
//   KdbxUnsupportedException    a valid file uses something this library lacks (field `hint`)
//   KdbxInvalidKeyException     the credentials do not open the file
// Everything else is one of the general kinds below, each with a fixed English
// message: StateError (misuse, impossible state), UnsupportedError (an operation or
// value this library does not support), FormatException (malformed text such as bad
// UTF-8, Base64 or hex), ArgumentError (a bad argument), TypeError (a value of the
// wrong kind) and RangeError (a read past the end of the data, an index out of range).
//
// what() returns the text form (UTF-8); toString() the same as a QString.
// Every one keeps the stack of the place where it was thrown (stackTrace()).

#include <optional>
#include <stdexcept>
#include <string>

#include <QString>

#include "base/stack_trace.h"

namespace kdbx {

// Common base of the three library exception types.
class KdbxException : public std::exception, public zentrel::HasStackTrace {
 public:
  const char* what() const noexcept override { return _what.c_str(); }
  QString toString() const { return QString::fromStdString(_what); }

 protected:
  KdbxException() = default;
  void setText(const QString& text) { _what = text.toStdString(); }

 private:
  std::string _what;
};

// Text form: "KdbxCorruptedFileException{message: <message>}"; an absent message
// prints as "null".
class KdbxCorruptedFileException : public KdbxException {
 public:
  KdbxCorruptedFileException();
  explicit KdbxCorruptedFileException(QString message);
  explicit KdbxCorruptedFileException(const char* message)
      : KdbxCorruptedFileException(QString::fromUtf8(message)) {}

  std::optional<QString> message;
};

// Text form: "KdbxUnsupportedException{hint: <hint>}".
class KdbxUnsupportedException : public KdbxException {
 public:
  explicit KdbxUnsupportedException(QString hint);
  explicit KdbxUnsupportedException(const char* hint)
      : KdbxUnsupportedException(QString::fromUtf8(hint)) {}

  QString hint;
};

// A file of no bytes at all (a corrupted file whose message is "The file is
// empty.").
class KdbxEmptyFileException : public KdbxCorruptedFileException {
 public:
  KdbxEmptyFileException();
};

// Bytes that do not start like a KDBX file (an unsupported file whose hint is
// "This is not a KeePass database (.kdbx) file.").
class KdbxNotKdbxFileException : public KdbxUnsupportedException {
 public:
  KdbxNotKdbxFileException();
};

// A file that builds more than an open may take of this computer's memory
// (an unsupported file whose hint says so in words).
class KdbxTooLargeException : public KdbxUnsupportedException {
 public:
  // `budget`: the bytes an open may build here.
  explicit KdbxTooLargeException(qsizetype budget);
};

// The credentials do not open the file. Text form: "KdbxInvalidKeyException".
class KdbxInvalidKeyException : public KdbxException {
 public:
  KdbxInvalidKeyException();
};

// What a user is told about a failed read, in words: "The file is empty.",
// "The file is damaged or incomplete (<message>)", "This is not a KeePass
// database (.kdbx) file.", "Invalid password or key file.", or the hint of an
// unsupported file; none for errors of other kinds.
std::optional<QString> readErrorMessage(const std::exception& error);

// Common base of the general error kinds; what() is the message alone.
class KdbxError : public std::runtime_error, public zentrel::HasStackTrace {
 public:
  explicit KdbxError(const QString& message)
      : std::runtime_error(message.toStdString()), _message(message) {}
  explicit KdbxError(const char* message) : KdbxError(QString::fromUtf8(message)) {}
  const QString& message() const { return _message; }
  QString toString() const { return _message; }

 private:
  QString _message;
};

// Misuse or an impossible state ("Bad state").
class StateError : public KdbxError {
 public:
  using KdbxError::KdbxError;
};

// An operation or value that this library does not support.
class UnsupportedError : public KdbxError {
 public:
  using KdbxError::KdbxError;
};

// Malformed text or encoded data (UTF-8, Base64, hex, numbers, dates).
class FormatException : public KdbxError {
 public:
  using KdbxError::KdbxError;
};

// A bad argument.
class ArgumentError : public KdbxError {
 public:
  using KdbxError::KdbxError;
};

// A value of the wrong kind (for example a dictionary item read as another type).
class TypeError : public KdbxError {
 public:
  using KdbxError::KdbxError;
};

// A read past the end of the data, or an index outside its range.
class RangeError : public KdbxError {
 public:
  using KdbxError::KdbxError;
};

}  // namespace kdbx
