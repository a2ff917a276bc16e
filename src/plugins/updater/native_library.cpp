/*
 * Loads shared libraries through QLibrary and resolves their symbols, turning Qt's false and null
 * results into exceptions that carry Qt's error text. The loader builds the path and loads the
 * file, then hands the loaded QLibrary to a wrapper that owns it.
 */
#include "plugins/updater/native_library.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

namespace zentrel {

namespace {

class QtNativeLibrary : public NativeLibrary {
 public:
  explicit QtNativeLibrary(std::unique_ptr<QLibrary> library) : _library(std::move(library)) {}
  // Kept loaded for the life of the process: the library may run threads of its own.
  ~QtNativeLibrary() override = default;

  void* lookup(const char* symbol) override {
    QFunctionPointer fn = _library->resolve(symbol);
    if (!fn) {
      throw NativeLibraryException(QStringLiteral("Failed to lookup symbol '%1': %2")
                                       .arg(QLatin1String(symbol), _library->errorString()));
    }
    return reinterpret_cast<void*>(fn);
  }

 private:
  // QLibrary's destructor does not unload the library, so addresses from lookup() outlive this
  // wrapper.
  std::unique_ptr<QLibrary> _library;
};

}  // namespace

QLibraryLoader::QLibraryLoader(QString directory) : _directory(std::move(directory)) {}

std::unique_ptr<NativeLibrary> QLibraryLoader::open(const QString& name) {
  const QString directory = _directory.isEmpty() ? QCoreApplication::applicationDirPath() : _directory;
  // filePath() returns an absolute name unchanged, so only a relative one is placed under the
  // directory.
  auto library = std::make_unique<QLibrary>(QDir(directory).filePath(name));
  if (!library->load()) {
    throw NativeLibraryException(
        QStringLiteral("Failed to load dynamic library '%1': %2").arg(name, library->errorString()));
  }
  return std::make_unique<QtNativeLibrary>(std::move(library));
}

}  // namespace zentrel
