#pragma once

// The application's folders for a benchmark, all below one folder of its own:
// nothing it opens, saves or logs reaches the user's folders.

#include <optional>

#include <QDir>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/utils/path_utils.h"

namespace bench_paths {

class BenchPaths : public zentrel::PathUtils {
 public:
  explicit BenchPaths(QString root) : _root(std::move(root)) {
    for (auto d : {"/tmp", "/docs", "/data"}) QDir().mkpath(_root + QString::fromLatin1(d));
  }
  QCoro::Task<QString> getAppDataDirectory() override { co_return _root + "/data"; }
  QCoro::Task<QString> getAppDocDirectory(bool) override { co_return _root + "/docs"; }
  QCoro::Task<QString> getTemporaryDirectory(std::optional<QString>) override { co_return _root + "/tmp"; }
  QCoro::Task<QString> getLogDirectory() override { co_return _root + "/tmp"; }
  QCoro::Task<QString> saveToTempDirectory(QByteArray, QString) override { co_return QString(); }
  void removeTempFiles() override {}

 private:
  QString _root;
};

}  // namespace bench_paths
