#pragma once

// Argon2 for KDBX 4 key derivation. The computation itself lives in the native
// plugin libkessra_plugin.so, which is loaded at run time by absolute path only:
// the directory of the running executable (and its lib/ sub-directory), then the
// build's output directory, then the directory the build installs plugins into.
//
//   Argon2               the interface the key derivation uses (asynchronous)
//   Argon2Base           an implementation that computes synchronously
//   Argon2NativeBinding  the plugin, opened and bound
//   Argon2Runner         runs every computation as one background task

#include <cstdint>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <botan/secmem.h>
#include <qcoro/qcorotask.h>

#include "base/cancellation.h"

class QLibrary;

namespace kdbx {

// The arguments of one Argon2 computation. The integers are kept wide so that a
// value read from a file can be checked before it is narrowed to the native
// 32-bit arguments (checkArgon2Arguments).
struct Argon2Arguments {
  Botan::secure_vector<uint8_t> key;  // the secret input: the composite key
  QByteArray salt;
  int64_t memory = 0;  // KiB
  int64_t iterations = 0;
  int64_t length = 32;  // hash length in bytes
  int64_t parallelism = 1;
  int type = 0;  // 0 = Argon2d, 1 = Argon2i, 2 = Argon2id
  int64_t version = 0x13;
  // Optional: once set, the computation stops early and fails with
  // zentrel::OperationCancelledException. Not an input of the hash.
  zentrel::CancelFlag cancel;
};

// Fails with KdbxUnsupportedException when a value is outside what Argon2 and
// the native entry point accept (memory, iterations, parallelism, hash length,
// type, version), or when the memory exceeds this machine's physical memory.
void checkArgon2Arguments(const Argon2Arguments& args);

// The physical memory of this machine in bytes (0 when unknown).
uint64_t physicalMemoryBytes();

class Argon2 {
 public:
  virtual ~Argon2() = default;
  // Yields the raw hash (args.length bytes).
  virtual QCoro::Task<Botan::secure_vector<uint8_t>> argon2Async(Argon2Arguments args) = 0;
};

class Argon2Base : public Argon2 {
 public:
  // Computes the hash on the calling thread, blocking it for the whole run.
  virtual Botan::secure_vector<uint8_t> argon2(const Argon2Arguments& args) = 0;
  // Computes on the calling thread (no background task).
  QCoro::Task<Botan::secure_vector<uint8_t>> argon2Async(Argon2Arguments args) override;
};

class Argon2NativeBinding : public Argon2Base {
 public:
  using HashFunction = const char* (*)(const uint8_t* key, uint32_t keyLength,
                                       const uint8_t* salt, uint32_t saltLength,
                                       uint32_t memoryKiB, uint32_t iterations,
                                       uint32_t parallelism, intptr_t hashLength, uint8_t type,
                                       uint32_t version);
  // The same with a stop flag (`vx_argon2_hash_cancellable`, optional).
  using CancellableHashFunction = const char* (*)(const uint8_t* key, uint32_t keyLength,
                                                  const uint8_t* salt, uint32_t saltLength,
                                                  uint32_t memoryKiB, uint32_t iterations,
                                                  uint32_t parallelism, intptr_t hashLength,
                                                  uint8_t type, uint32_t version, const int32_t* cancel);

  // Opens the plugin from the default directories (defaultSearchDirs) and binds
  // `native_add` and `vx_argon2_hash`. Fails with StateError when the plugin is
  // not found, cannot be loaded or lacks a symbol.
  Argon2NativeBinding();
  // Same, looking only in the given directories (absolute paths), in order.
  explicit Argon2NativeBinding(const QStringList& searchDirs);
  ~Argon2NativeBinding() override;
  Argon2NativeBinding(const Argon2NativeBinding&) = delete;
  Argon2NativeBinding& operator=(const Argon2NativeBinding&) = delete;

  Botan::secure_vector<uint8_t> argon2(const Argon2Arguments& args) override;

  // Whether the plugin stops a running computation when asked to. Without it
  // a cancelled computation runs to its end and its result is dropped.
  bool supportsCancellation() const { return _cancellableHash != nullptr; }

  // The absolute path of the opened plugin.
  const QString& libraryPath() const { return _libraryPath; }

  // The plugin's file name on this system (libraryFileNameFor the running one).
  static QString libraryFileName();
  // By operating system: android and linux "libkessra_plugin.so", windows
  // "kessra_plugin.dll"; StateError "Unsupported Operating System <name>"
  // for any other.
  static QString libraryFileNameFor(const QString& operatingSystem);
  // The executable's directory, its lib/ sub-directory and the plugin install
  // directory, without duplicates. (Tests pass the build directory themselves.)
  static QStringList defaultSearchDirs();
  // The absolute path of `name` in the first of `dirs` that holds it, or none.
  // Relative directories are skipped: the loader would resolve them against the
  // current working directory.
  static std::optional<QString> resolveLibrary(const QString& name, const QStringList& dirs);
  // resolveLibrary over defaultSearchDirs; StateError when not found.
  static QString defaultResolveLibrary(const QString& name);

 private:
  std::unique_ptr<QLibrary> _library;
  QString _libraryPath;
  HashFunction _argon2hash = nullptr;
  CancellableHashFunction _cancellableHash = nullptr;
};

class Argon2Runner : public Argon2 {
 public:
  Argon2Runner();
  // Looks for the plugin only in `searchDirs` (tests).
  explicit Argon2Runner(QStringList searchDirs);

  // Runs the computation on a background task; the calling thread's event loop
  // keeps running meanwhile. Logs "Starting argon2" and "Finished argon2 in
  // <n>ms" (also after a failure).
  QCoro::Task<Botan::secure_vector<uint8_t>> argon2Async(Argon2Arguments args) override;

  // The binding of the calling worker thread, created on first use.
  static Argon2NativeBinding& singleton();

 private:
  std::optional<QStringList> _searchDirs;
};

}  // namespace kdbx
