#pragma once

// The scope hands the application's shared services to the screens by type.
// The root view fills one scope; a screen receives it in its constructor and
// takes what it needs (`scope.get<Analytics>()`). Fixed values are shared
// objects; values that change over time (the settings record, the feature
// flags, ...) are provided as value streams holding the latest value. A child
// scope sees everything of its parent and may add or shadow entries.

#include <functional>
#include <memory>
#include <stdexcept>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include <QString>

#include "base/value_stream.h"

namespace zentrel {

// Asked for a type nobody provided (a programming error).
class ProviderNotFoundError : public std::logic_error {
 public:
  explicit ProviderNotFoundError(const std::type_info& type);
};

// The readable name of a type ("zentrel::Analytics").
QString scopeTypeName(const std::type_info& type);

class Scope {
 public:
  explicit Scope(std::shared_ptr<const Scope> parent = nullptr) : _parent(std::move(parent)) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  const std::shared_ptr<const Scope>& parent() const { return _parent; }

  // A fixed value, found by exactly this type.
  template <typename T>
  void provide(std::shared_ptr<T> value) {
    _values[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<T>>(value));
  }

  // The value of type T; throws ProviderNotFoundError when nobody provides it.
  template <typename T>
  std::shared_ptr<T> get() const {
    if (auto v = tryGet<T>()) return v;
    throw ProviderNotFoundError(typeid(T));
  }
  template <typename T>
  std::shared_ptr<T> tryGet() const {
    for (const Scope* s = this; s; s = s->_parent.get()) {
      auto it = s->_values.find(std::type_index(typeid(T)));
      if (it != s->_values.end()) return std::static_pointer_cast<T>(it->second);
      if (auto lazy = s->_lazy.find(std::type_index(typeid(T))); lazy != s->_lazy.end()) {
        if (!lazy->second.value) lazy->second.value = lazy->second.create();
        return std::static_pointer_cast<T>(lazy->second.value);
      }
    }
    return nullptr;
  }

  // A fixed value made by `create` the first time someone asks for it.
  template <typename T>
  void provideLazy(std::function<std::shared_ptr<T>()> create) {
    _lazy[std::type_index(typeid(T))].create = [create = std::move(create)]() {
      return std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<T>>(create()));
    };
  }
  template <typename T>
  bool has() const {
    return static_cast<bool>(tryGet<T>()) || static_cast<bool>(tryStream<T>());
  }

  // A value that changes: readers take the latest value or subscribe.
  template <typename T>
  void provideStream(std::shared_ptr<ValueStream<T>> stream) {
    _streams[std::type_index(typeid(T))] = std::static_pointer_cast<void>(stream);
  }
  template <typename T>
  std::shared_ptr<ValueStream<T>> tryStream() const {
    for (const Scope* s = this; s; s = s->_parent.get()) {
      auto it = s->_streams.find(std::type_index(typeid(T)));
      if (it != s->_streams.end()) return std::static_pointer_cast<ValueStream<T>>(it->second);
    }
    return nullptr;
  }
  template <typename T>
  ValueStream<T>& stream() const {
    if (auto s = tryStream<T>()) return *s;
    throw ProviderNotFoundError(typeid(T));
  }
  // The latest value of a provided stream.
  template <typename T>
  T current() const {
    return stream<T>().value();
  }

 private:
  std::shared_ptr<const Scope> _parent;
  std::unordered_map<std::type_index, std::shared_ptr<void>> _values;
  std::unordered_map<std::type_index, std::shared_ptr<void>> _streams;
  struct Lazy {
    std::function<std::shared_ptr<void>()> create;
    std::shared_ptr<void> value;
  };
  mutable std::unordered_map<std::type_index, Lazy> _lazy;
};

}  // namespace zentrel
