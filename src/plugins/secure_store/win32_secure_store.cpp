/*
 * Keeps entries as generic Windows credentials, converting between QString and the native UTF-16
 * names and UTF-8 blobs. The asynchronous methods only wrap readNow, writeNow and removeNow, which
 * do their work synchronously. getStorage builds the full target name once, and the other methods
 * expect that name and add no prefix. Native memory comes from the api's allocate and is returned
 * through release, and the buffers that held a secret in the native calls are overwritten before
 * they are given back.
 */
#include "plugins/secure_store/win32_secure_store.h"

#include <cstring>
#include <new>

#include <QStringDecoder>

#include "base/logging.h"

namespace zentrel {

namespace {

const Logger& log() {
  static const Logger logger("secure_store.win32");
  return logger;
}

// Runs a function when the scope ends, also by an exception.
template <typename F>
class AtScopeExit {
 public:
  explicit AtScopeExit(F f) : _f(std::move(f)) {}
  ~AtScopeExit() { _f(); }
  AtScopeExit(const AtScopeExit&) = delete;
  AtScopeExit& operator=(const AtScopeExit&) = delete;

 private:
  F _f;
};

// Writing through a volatile pointer keeps the optimizer from dropping stores to memory that is
// about to be freed. With zero bytes the pointer is not dereferenced.
void wipeMemory(void* memory, std::size_t bytes) {
  volatile auto* p = static_cast<volatile unsigned char*>(memory);
  for (std::size_t i = 0; i < bytes; ++i) p[i] = 0;
}

// Wraps a plain Win32 code as an HRESULT: 5 becomes 5 | 0x00070000 | 0x80000000 = 0x80070005. Zero
// and codes with the top bit set, which are negative as signed numbers, pass unchanged, so an
// HRESULT is not wrapped twice.
std::uint32_t hresultFromWin32(std::uint32_t code) {
  if (static_cast<std::int32_t>(code) <= 0) return code;
  return (code & 0x0000FFFFu) | (7u << 16) | 0x80000000u;  // FACILITY_WIN32
}

LogError windowsError(std::uint32_t code) {
  return LogError{QStringLiteral("WindowsException"),
                  QStringLiteral("Error 0x%1").arg(hresultFromWin32(code), 8, 16, QLatin1Char('0')),
                  {}};
}

}  // namespace

Win32SecureStore::Win32SecureStore(std::shared_ptr<CredentialManagerApi> api, QString applicationId,
                                   QString userName)
    : _api(std::move(api)), _applicationId(std::move(applicationId)), _userName(std::move(userName)) {}

// Returns a terminated copy that the caller must release through _api. Sizes count UTF-16 units,
// not characters: "abc" allocates 4 * 2 = 8 bytes, copies 6 and sets unit 3 to zero.
char16_t* Win32SecureStore::nativeUtf16(const QString& text) {
  const std::size_t units = static_cast<std::size_t>(text.size());
  auto* out = static_cast<char16_t*>(_api->allocate((units + 1) * sizeof(char16_t)));
  std::memcpy(out, text.utf16(), units * sizeof(char16_t));
  out[units] = 0;
  return out;
}

QCoro::Task<SecureStoreFile> Win32SecureStore::getStorage(QString name, std::optional<StorageFileInitOptions>) {
  // With the default application id, "devQuickUnlock" becomes "app.zentrel.devQuickUnlock".
  co_return SecureStoreFile(this, _applicationId + QLatin1Char('.') + name, AndroidPromptInfo::defaultPrompt());
}

QCoro::Task<CanAuthenticateResponse> Win32SecureStore::canAuthenticate() {
  co_return CanAuthenticateResponse::errorHwUnavailable;
}

QCoro::Task<bool> Win32SecureStore::linuxCheckAppArmorError() { co_return false; }

QCoro::Task<std::optional<QString>> Win32SecureStore::read(QString name, AndroidPromptInfo) {
  co_return readNow(name);
}

QCoro::Task<void> Win32SecureStore::write(QString name, QString content, AndroidPromptInfo) {
  writeNow(name, content);
  co_return;
}

QCoro::Task<std::optional<bool>> Win32SecureStore::remove(QString name, AndroidPromptInfo) {
  co_return removeNow(name);
}

// Copies the content and both names into native memory, writes the credential, then frees
// everything before a failure is raised.
void Win32SecureStore::writeNow(const QString& targetName, const QString& content) {
  log().fine(QStringLiteral("write()"));
  QByteArray utf8 = content.toUtf8();
  const auto blobSize = static_cast<std::uint32_t>(utf8.size());
  // Empty content still gets one byte, so no zero-sized block is requested; the credential records
  // the true size, 0.
  auto* blob = static_cast<std::uint8_t*>(_api->allocate(blobSize > 0 ? blobSize : 1));
  if (blobSize > 0) std::memcpy(blob, utf8.constData(), blobSize);
  // The native blob now holds the bytes, so the temporary UTF-8 copy is cleared at once.
  wipeMemory(utf8.data(), static_cast<std::size_t>(utf8.size()));
  char16_t* target = nativeUtf16(targetName);
  char16_t* user = nativeUtf16(_userName);
  auto* credential = new (_api->allocate(sizeof(NativeCredential))) NativeCredential{};

  bool written = false;
  std::uint32_t lastError = 0;
  {
    AtScopeExit release([&]() {
      log().fine(QStringLiteral("free"));
      // The blob held the secret: wipe it before the memory goes back.
      wipeMemory(blob, blobSize);
      wipeMemory(credential, sizeof(NativeCredential));
      _api->release(blob);
      _api->release(target);
      _api->release(user);
      _api->release(credential);
      log().fine(QStringLiteral("free done"));
    });
    credential->flags = 0;
    credential->type = CredentialManagerApi::kCredTypeGeneric;
    credential->targetName = target;
    credential->persist = CredentialManagerApi::kCredPersistLocalMachine;
    credential->userName = user;
    credential->credentialBlob = blob;
    credential->credentialBlobSize = blobSize;
    written = _api->credWrite(credential, 0);
    // Read inside the scope: the release function logs and frees memory when the scope ends, which
    // could replace the thread's last error.
    if (!written) lastError = _api->getLastError();
  }
  if (!written) {
    // "(0)": what CredWriteW answered.
    throw SecureStoreException(QStringLiteral("Error writing credential %1 (0): %2").arg(targetName).arg(lastError));
  }
}

// Separates three cases: a missing credential gives nothing, an empty one gives an empty text, and
// any other read failure throws.
std::optional<QString> Win32SecureStore::readNow(const QString& targetName) {
  log().finer(QStringLiteral("read(") + targetName + QLatin1Char(')'));
  auto* cell = new (_api->allocate(sizeof(ReadCredential))) ReadCredential{};
  char16_t* name = nativeUtf16(targetName);
  // Covers the cell and the name on every way out, including the exceptions below. The credential
  // itself is not included; it is freed by credFree further down.
  AtScopeExit release([&]() {
    log().fine(QStringLiteral("free(credPointer)"));
    _api->release(cell);
    log().fine(QStringLiteral("free(namePointer)"));
    _api->release(name);
    log().fine(QStringLiteral("read(") + targetName + QStringLiteral(") done."));
  });

  if (!_api->credRead(name, CredentialManagerApi::kCredTypeGeneric, 0, cell)) {
    const std::uint32_t code = _api->getLastError();
    if (code == CredentialManagerApi::kErrorNotFound) {
      log().fine(QStringLiteral("Unable to find credential of name ") + targetName);
      return std::nullopt;
    }
    log().warning(QStringLiteral("Error: %1 ").arg(code), windowsError(code));
    // A failed read is not an empty entry: callers that keep several values
    // in one entry would overwrite all of them.
    throw SecureStoreException(QStringLiteral("Error reading credential %1: %2").arg(targetName).arg(code));
  }

  // A deep copy, needed because the credential's memory is wiped and freed before decoding starts.
  QByteArray bytes(reinterpret_cast<const char*>(cell->blob), static_cast<qsizetype>(cell->blobSize));
  // The credential manager's copy held the secret: wipe it before it is freed.
  if (cell->blob) wipeMemory(cell->blob, cell->blobSize);
  log().fine(QStringLiteral("CredFree()"));
  _api->credFree(cell->handle);

  // By default the decoder drops a leading byte order mark; this flag keeps it, so text that
  // starts with one reads back as it was written.
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
  // decode() returns a lazy object, and the conversion happens when it is assigned to the QString.
  // Both hasError and the wiping of `bytes` therefore have to come after this line.
  QString text = decoder.decode(bytes);
  const bool invalid = decoder.hasError();
  wipeMemory(bytes.data(), static_cast<std::size_t>(bytes.size()));
  if (invalid) {
    throw PluginFormatError(QStringLiteral("The credential %1 does not hold UTF-8 text").arg(targetName));
  }
  return text;
}

// Unlike reading and writing, a refused deletion does not throw: it is logged as a warning and
// answered with false, the same answer as for a missing entry.
bool Win32SecureStore::removeNow(const QString& targetName) {
  char16_t* name = nativeUtf16(targetName);
  const bool deleted = _api->credDelete(name, CredentialManagerApi::kCredTypeGeneric, 0);
  // Fetched before the name is released, since freeing memory may change the last error.
  const std::uint32_t code = deleted ? 0 : _api->getLastError();
  _api->release(name);
  if (deleted) return true;
  if (code == CredentialManagerApi::kErrorNotFound) {
    log().fine(QStringLiteral("Unable to find credential of name ") + targetName);
  } else {
    log().warning(QStringLiteral("Error (0): %1").arg(code));
  }
  return false;
}

}  // namespace zentrel
