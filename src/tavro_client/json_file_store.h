#pragma once

// A value kept as one JSON file, "<directory>/<name>.json". The value is
// loaded once (concurrent first loads share one read) and kept; every change
// goes through update(), which under the store's lock loads, applies the
// change, publishes the new value and writes the file atomically. A missing
// or empty file gives the default value, which reaches the disk only with the
// first update. A file that cannot be read as the value (among them one
// larger than kMaxFileBytes, which is not read at all) is kept aside as
// "<name>.json.broken-<UTC time>" and the store starts from the default.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "base/async.h"
#include "base/async_mutex.h"
#include "base/join_run.h"
#include "base/logging.h"
#include "base/value_stream.h"
#include "http/http_limits.h"

namespace tavro {

// Reading or writing the store's file failed.
class JsonFileStoreException : public std::runtime_error {
 public:
  JsonFileStoreException(const QString& path, const QString& message)
      : std::runtime_error((QStringLiteral("Unable to access ") + path + QStringLiteral(": ") + message).toStdString()),
        _path(path),
        _message(message) {}
  const QString& path() const { return _path; }
  const QString& message() const { return _message; }

 private:
  QString _path;
  QString _message;
};

namespace detail {

// The file handling of the store, independent of the value's type.
class JsonFileStoreFiles {
 public:
  using Json = nlohmann::ordered_json;
  using DirectoryProvider = std::function<QCoro::Task<QString>()>;

  JsonFileStoreFiles(QString name, DirectoryProvider directory);

  // The largest file read back, and so the largest written: the ceiling of
  // a service's answer, which is what the file mostly holds.
  static constexpr qint64 kMaxFileBytes = zentrel::HttpLimits::kAnswerMaxBytes;

  const QString& name() const { return _name; }
  QCoro::Task<QString> path();
  // The document, or none when the file is missing or empty. Text that is
  // not a JSON document is moved aside (see keepAside) and gives none too.
  std::optional<Json> readDocument(const QString& path) const;
  // Moves the unreadable file out of the way and logs why, without its
  // content. Throws JsonFileStoreException when it can be neither renamed
  // nor copied, so that nothing is overwritten.
  void keepAside(const QString& path, const QString& reason) const;
  // Compact JSON, replacing the file atomically; JsonFileStoreException on
  // failure (the previous file stays whole).
  void writeDocument(const QString& path, const Json& document) const;

  const zentrel::Logger& logger() const { return _logger; }

 private:
  QString _name;
  DirectoryProvider _directory;
  std::optional<QString> _path;
  zentrel::Logger _logger{"tavro.json_file_store"};
};

}  // namespace detail

template <typename T>
class JsonFileStore : public std::enable_shared_from_this<JsonFileStore<T>> {
 public:
  using Json = nlohmann::ordered_json;
  using DirectoryProvider = detail::JsonFileStoreFiles::DirectoryProvider;
  using Reader = std::function<T(const Json&)>;
  using Writer = std::function<Json(const T&)>;
  using DefaultValue = std::function<T()>;
  using Change = std::function<T(T)>;

  static std::shared_ptr<JsonFileStore> create(QString name, DirectoryProvider directory, Reader reader,
                                               Writer writer, DefaultValue defaultValue) {
    return std::shared_ptr<JsonFileStore>(new JsonFileStore(std::move(name), std::move(directory), std::move(reader),
                                                            std::move(writer), std::move(defaultValue)));
  }

  // The current value; the first call reads the file.
  QCoro::Task<T> load() {
    auto self = this->shared_from_this();
    if (_value) {
      T current = *_value;
      co_return current;
    }
    typename zentrel::JoinRun<T>::TaskFn task = [self]() { return self->readValue(); };
    auto joined = _loading.joinRun(task);
    T loaded = co_await joined;
    if (!_value) {
      _value = loaded;
      _changes.add(loaded);
    }
    T current = *_value;
    co_return current;
  }

  // Applies `change` to the current value under the store's lock, publishes
  // the result and writes it. A failed write is raised to the caller; the
  // previous file stays whole.
  QCoro::Task<T> update(Change change) {
    auto self = this->shared_from_this();
    auto guard = co_await _lock.lock();
    auto loading = load();
    T current = co_await loading;
    T next = change(std::move(current));
    _value = next;
    _changes.add(next);
    const QString path = co_await _files.path();
    _files.writeDocument(path, _writer(next));
    co_return next;
  }

  // The loaded value first (the load starts when needed), then every value
  // saved afterwards; a failed load arrives as an error.
  [[nodiscard]] zentrel::Subscription listen(std::function<void(const T&)> onValue,
                                             std::function<void(std::exception_ptr)> onError = nullptr) {
    auto sub = _changes.listen(std::move(onValue), std::move(onError));
    if (!_value && !_loading.isRunning()) startLoad();
    return sub;
  }

  const QString& name() const { return _files.name(); }

 private:
  JsonFileStore(QString name, DirectoryProvider directory, Reader reader, Writer writer, DefaultValue defaultValue)
      : _files(std::move(name), std::move(directory)),
        _reader(std::move(reader)),
        _writer(std::move(writer)),
        _default(std::move(defaultValue)) {}

  // Started from the event loop, so that every listener that subscribes in
  // the same turn sees the loaded value and what follows it.
  void startLoad() {
    if (_loadQueued) return;
    _loadQueued = true;
    std::weak_ptr<JsonFileStore> weak = this->shared_from_this();
    auto run = [weak]() {
      auto self = weak.lock();
      if (!self) return;
      self->_loadQueued = false;
      if (self->_value || self->_loading.isRunning()) return;
      zentrel::fireAndForgetCall([self]() -> QCoro::Task<void> {
        try {
          auto loading = self->load();
          co_await loading;
        } catch (...) {
          self->_changes.addError(std::current_exception());
        }
      });
    };
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(app, run, Qt::QueuedConnection);
    } else {
      run();
    }
  }

  QCoro::Task<T> readValue() {
    auto self = this->shared_from_this();
    const QString path = co_await _files.path();
    const std::optional<Json> document = _files.readDocument(path);
    if (!document) {
      T fresh = _default();
      co_return fresh;
    }
    try {
      T value = _reader(*document);
      co_return value;
    } catch (const std::exception& e) {
      _files.keepAside(path, QString::fromUtf8(e.what()));
    }
    T fresh = _default();
    co_return fresh;
  }

  detail::JsonFileStoreFiles _files;
  Reader _reader;
  Writer _writer;
  DefaultValue _default;
  std::optional<T> _value;
  bool _loadQueued = false;
  zentrel::JoinRun<T> _loading;
  zentrel::AsyncMutex _lock;
  zentrel::ValueStream<T> _changes;
};

}  // namespace tavro
