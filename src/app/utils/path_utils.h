#pragma once

// Where the application keeps its files: the application data directory, the
// documents directory, the temporary directory and the log directory, each
// (but the documents directory) below the optional storage namespace
// (ZENTREL_STORAGE_NAMESPACE). Directories are handed out as absolute paths.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace zentrel {

// The operating system refused a directory or file operation.
class PathUtilsError : public std::runtime_error {
 public:
  explicit PathUtilsError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

class PathUtils {
 public:
  virtual ~PathUtils() = default;

  // The one instance (a PathUtilsFromPathProvider unless replaced by an
  // Override), created on first use.
  static PathUtils& instance();

  // The storage namespace: absent while no environment is set (Env::value)
  // or when ZENTREL_STORAGE_NAMESPACE is not set. A namespace containing "/"
  // or "\", or equal to "." or "..", is refused with an ArgumentError.
  static std::optional<QString> storageNamespace();

  // The application data directory (namespaced, created when namespaced).
  virtual QCoro::Task<QString> getAppDataDirectory() = 0;
  // The documents directory (never namespaced).
  virtual QCoro::Task<QString> getAppDocDirectory(bool ensureCreated = false) = 0;
  // The namespaced temporary directory with the sub-namespace below it;
  // remembered per sub-namespace for the rest of the run.
  virtual QCoro::Task<QString> getTemporaryDirectory(
      std::optional<QString> subNamespace = std::nullopt) = 0;
  // The namespaced temporary directory joined with "logs" (not created).
  virtual QCoro::Task<QString> getLogDirectory() = 0;
  // Writes the bytes to a new file (mode 0600) in a new, uniquely named
  // directory inside this process's private folder of the temporary directory
  // (processTempRootName()) and returns the file's path. Only the last path
  // component of fileName is used; "", "." and ".." are refused. The file is
  // removed by removeTempFiles().
  virtual QCoro::Task<QString> saveToTempDirectory(QByteArray bytes, QString fileName) = 0;
  // Removes every file (and its directory) written by saveToTempDirectory
  // during this run, and this process's private folder. Called when the
  // databases are locked and at exit (also after SIGTERM, SIGINT, SIGHUP).
  virtual void removeTempFiles() = 0;
  // Removes the private folders in the temporary directory that processes of
  // this program left behind (killed, crashed): those whose process has ended.
  // Returns how many were removed. Run at start.
  virtual QCoro::Task<int> removeStaleTempRoots();

  // "copies-<pid>-<start time>": the name of a process's private folder; the
  // start time (from /proc) tells a process from a later one with its id.
  static QString processTempRootName(qint64 pid);
  // Whether `name` is a private folder of a process that no longer runs.
  static bool isStaleTempRootName(const QString& name);

  // The one-shot signal that the root view has started.
  static void completeRunAppFinished(bool value = true);
  static bool isRunAppFinished();
  // Completes when the root view has signalled its start (at once
  // afterwards).
  static QCoro::Task<bool> waitForRunAppFinished();

  // Tests: replaces the instance while it lives. Nests.
  class Override {
   public:
    explicit Override(std::shared_ptr<PathUtils> instance);
    ~Override();
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

   private:
    std::shared_ptr<PathUtils> _previous;
  };
  // Tests: forgets that the root view has started.
  static void resetRunAppFinishedForTesting();
};

// The directory operations over three primitives of a platform binding.
class PathUtilsDefault : public PathUtils {
 public:
  QCoro::Task<QString> getAppDataDirectory() override;
  QCoro::Task<QString> getAppDocDirectory(bool ensureCreated = false) override;
  QCoro::Task<QString> getTemporaryDirectory(
      std::optional<QString> subNamespace = std::nullopt) override;
  QCoro::Task<QString> getLogDirectory() override;
  QCoro::Task<QString> saveToTempDirectory(QByteArray bytes, QString fileName) override;
  void removeTempFiles() override;
  QCoro::Task<int> removeStaleTempRoots() override;
  ~PathUtilsDefault() override;

 protected:
  virtual QString retrieveAppDataDirectory() = 0;
  virtual QString retrieveApplicationDocumentsDirectory() = 0;
  virtual QString retrieveTemporaryDirectory() = 0;

  // Step A: base joined with the namespace and the sub-namespace (each when
  // present), created; the base itself when neither is present.
  static QString namespaced(const QString& base, const std::optional<QString>& subNamespace);

 private:
  std::map<std::optional<QString>, QString> _cache;
  QStringList _tempFileDirs;
  // This process's private folder, once created.
  QString _processTempRoot;
};

// The binding to the operating system's standard directories. On Linux the
// temporary root is private to the user: "$XDG_RUNTIME_DIR/zentrel", or
// "<system temp>/zentrel-<uid>", created with mode 0700 (owner and mode of an
// existing one are checked).
class PathUtilsFromPathProvider : public PathUtilsDefault {
 protected:
  QString retrieveAppDataDirectory() override;
  QString retrieveApplicationDocumentsDirectory() override;
  QString retrieveTemporaryDirectory() override;
};

}  // namespace zentrel
