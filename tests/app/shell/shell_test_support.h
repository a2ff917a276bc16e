#pragma once

// Helpers of the shell tests: a platform with a chosen system and
// environment, and capture of the console (stderr).

#include <unistd.h>

#include <cstdio>

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>
#include <QTemporaryFile>

#include <exception>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "base/zentrel_platform.h"
#include "qt_printers.h"
#include "task_wait.h"

namespace zentrel::test {

inline PlatformInfo platform(const QString& os, QHash<QString, QString> environment) {
  PlatformInfo p = ZentrelPlatform::withOperatingSystem(os);
  p.environment = std::move(environment);
  return p;
}

// Captures everything written to stderr while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    _file.open();
    std::fflush(stderr);
    _saved = ::dup(STDERR_FILENO);
    ::dup2(_file.handle(), STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  QString text() {
    restore();
    QFile f(_file.fileName());
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
  }

 private:
  void restore() {
    if (_saved < 0) return;
    std::fflush(stderr);
    ::dup2(_saved, STDERR_FILENO);
    ::close(_saved);
    _saved = -1;
  }
  QTemporaryFile _file;
  int _saved = -1;
};

}  // namespace zentrel::test
