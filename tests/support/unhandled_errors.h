#pragma once

// Collects the errors that escape detached work while it lives, so that a
// test can tell that none reached the generic error handler.

#include <exception>

#include <QString>
#include <QStringList>

#include "base/async.h"

namespace zentrel::test {

class UnhandledErrors {
 public:
  UnhandledErrors() {
    setUnhandledErrorHandler([this](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        _messages << QString::fromUtf8(ex.what());
      } catch (...) {
        _messages << QStringLiteral("?");
      }
    });
  }
  ~UnhandledErrors() { setUnhandledErrorHandler(nullptr); }
  UnhandledErrors(const UnhandledErrors&) = delete;
  UnhandledErrors& operator=(const UnhandledErrors&) = delete;

  bool isEmpty() const { return _messages.isEmpty(); }
  // The messages, for a failing expectation.
  std::string text() const { return _messages.join(QStringLiteral("; ")).toStdString(); }

 private:
  QStringList _messages;
};

}  // namespace zentrel::test
