#pragma once

// The platform's dynamic library loader: open a library by path and look up
// its symbols by name. Written as an interface so that the bindings built on
// it are tested with a fake library.

#include <memory>
#include <stdexcept>

#include <QString>

namespace zentrel {

class NativeLibraryException : public std::runtime_error {
 public:
  explicit NativeLibraryException(const QString& message) : std::runtime_error(message.toStdString()) {}
};

class NativeLibrary {
 public:
  virtual ~NativeLibrary() = default;
  // The address of the symbol; NativeLibraryException when it is not there.
  virtual void* lookup(const char* symbol) = 0;
};

class NativeLibraryLoader {
 public:
  virtual ~NativeLibraryLoader() = default;
  // Opens the library; NativeLibraryException when it cannot be loaded.
  virtual std::unique_ptr<NativeLibrary> open(const QString& name) = 0;
};

// Loads libraries from one directory (the executable's by default) with QLibrary.
class QLibraryLoader : public NativeLibraryLoader {
 public:
  explicit QLibraryLoader(QString directory = {});
  std::unique_ptr<NativeLibrary> open(const QString& name) override;

 private:
  QString _directory;
};

}  // namespace zentrel
