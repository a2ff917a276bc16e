#pragma once

// Shared helpers of the file-source tests: a directory service rooted in a
// temporary folder, a log capture, stream draining and a fake cloud provider.

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "app/bloc/app_data.h"
#include "app/storage/file_content.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/storage_exception.h"
#include "app/cloud_storage/cloud_storage_provider.h"
#include "app/utils/path_utils.h"
#include "base/logging.h"
#include "fake_cloud_provider.h"
#include "log_capture.h"
#include "task_wait.h"

namespace zentrel::testing {

inline void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

// The file's bytes, or "<missing>" when it cannot be read.
inline QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
  return f.readAll();
}

// The metadata a local copy of the file as it is now carries: its size,
// modification time, inode and device, and the SHA-256 of its bytes.
inline FileMetadata localFileStamp(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  FileMetadata m;
  m.insert("localFileSize", qint64(st.st_size));
  m.insert("localFileModifiedNs", qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  m.insert("localFileInode", quint64(st.st_ino));
  m.insert("localFileDevice", quint64(st.st_dev));
  m.insert("localFileSha256",
           QString::fromLatin1(QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex()));
  return m;
}

// Directories below one temporary root that lives for the whole test process
// (the cloud cache folder is resolved once per process).
class TempPathUtils : public PathUtils {
 public:
  static std::shared_ptr<TempPathUtils> shared() {
    static auto instance = std::make_shared<TempPathUtils>();
    return instance;
  }
  TempPathUtils() { QDir().mkpath(root() + "/tmp"); QDir().mkpath(root() + "/docs"); QDir().mkpath(root() + "/data"); }
  QString root() const { return _root.path(); }

  QCoro::Task<QString> getAppDataDirectory() override { co_return root() + "/data"; }
  QCoro::Task<QString> getAppDocDirectory(bool) override { co_return root() + "/docs"; }
  QCoro::Task<QString> getTemporaryDirectory(std::optional<QString> sub) override {
    const QString dir = sub ? root() + "/tmp/" + *sub : root() + "/tmp";
    QDir().mkpath(dir);
    co_return dir;
  }
  QCoro::Task<QString> getLogDirectory() override { co_return root() + "/tmp/logs"; }
  // A private copy in a folder of its own, as the application makes it.
  QCoro::Task<QString> saveToTempDirectory(QByteArray bytes, QString fileName) override {
    QTemporaryDir dir(root() + "/tmp/copy-XXXXXX");
    dir.setAutoRemove(false);
    const QString path = dir.path() + QLatin1Char('/') + QFileInfo(fileName).fileName();
    QFile file(path);
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) co_return QString();
    co_return path;
  }
  void removeTempFiles() override {}

 private:
  QTemporaryDir _root;
};

// Collects every record logged while it lives.
class ScopedLogCapture {
 public:
  std::vector<LogRecord> records() const { return _scope.capture().records(); }
  // Records of that logger at that level whose message starts with the text.
  std::vector<LogRecord> find(const QString& logger, LogLevel level, const QString& prefix) const {
    std::vector<LogRecord> out;
    for (const auto& r : records()) {
      if (r.loggerName == logger && r.level == level && r.message.startsWith(prefix)) out.push_back(r);
    }
    return out;
  }
  QString allText() const {
    QStringList lines;
    for (const auto& r : records()) lines << formatLogRecord(r);
    return lines.join("\n");
  }

 private:
  zentrel::test::ScopedLogCapture _scope;
};

struct Drained {
  std::vector<FileContent> copies;
  std::exception_ptr error;
  QString errorText() const {
    if (!error) return QString();
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    } catch (...) {
      return QStringLiteral("?");
    }
  }
};

// Reads the stream; stops after `max` copies when given.
inline QCoro::Task<Drained> drain(QCoro::AsyncGenerator<FileContent> gen, int max = -1) {
  Drained out;
  try {
    for (auto it = co_await gen.begin(); it != gen.end(); co_await ++it) {
      out.copies.push_back(*it);
      if (max >= 0 && static_cast<int>(out.copies.size()) >= max) break;
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// Drives the task to its end and passes its error on.
template <typename T>
T awaitTask(QCoro::Task<T> task) {
  return zentrel::test::wait(std::move(task));
}

inline QCoro::Task<void> sleepMs(int ms) { co_await QCoro::sleepFor(std::chrono::milliseconds(ms)); }

// A remote file with revisions: loads carry {"rev": n}; a save succeeds only
// when the previous metadata names the current revision.
using FakeProvider = zentrel::test::FakeCloudProvider;

inline CloudStorageFileInfo fileInfo(const QString& id, std::optional<QString> name = std::nullopt,
                                     std::optional<QString> path = std::nullopt) {
  CloudStorageFileInfo info;
  info.insert(QStringLiteral("id"), id);
  info.insert(QStringLiteral("name"), name);
  info.insert(QStringLiteral("path"), path);
  return info;
}

}  // namespace zentrel::testing
