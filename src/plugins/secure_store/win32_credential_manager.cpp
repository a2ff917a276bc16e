/*
 * Implements CredentialManagerApi over the Windows credential functions, and provides a null api
 * on other systems. Strings and blobs are passed through as pointers without copying, so the
 * caller keeps ownership of what it hands in. What credRead returns belongs to Windows and goes
 * back through credFree, while memory from allocate goes back through release.
 */
#include "plugins/secure_store/credential_manager_api.h"

#if defined(_WIN32)

#include <cstdlib>

#include <windows.h>
#include <wincred.h>

namespace zentrel {

namespace {

class Win32CredentialManager : public CredentialManagerApi {
 public:
  bool credWrite(const NativeCredential* c, std::uint32_t flags) override {
    // Zeroed first, so fields not copied below, such as the last-written time, are zero. The casts
    // work because wchar_t has 16 bits on Windows, like char16_t.
    CREDENTIALW credential{};
    credential.Flags = c->flags;
    credential.Type = c->type;
    credential.TargetName = reinterpret_cast<LPWSTR>(c->targetName);
    credential.Comment = reinterpret_cast<LPWSTR>(c->comment);
    credential.CredentialBlobSize = c->credentialBlobSize;
    credential.CredentialBlob = c->credentialBlob;
    credential.Persist = c->persist;
    credential.AttributeCount = c->attributeCount;
    credential.Attributes = static_cast<PCREDENTIAL_ATTRIBUTEW>(c->attributes);
    credential.TargetAlias = reinterpret_cast<LPWSTR>(c->targetAlias);
    credential.UserName = reinterpret_cast<LPWSTR>(c->userName);
    return CredWriteW(&credential, flags) != FALSE;
  }

  bool credRead(const char16_t* targetName, std::uint32_t type, std::uint32_t flags,
                ReadCredential* out) override {
    PCREDENTIALW credential = nullptr;
    // On failure `out` is left untouched, and the caller asks getLastError for the reason.
    if (CredReadW(reinterpret_cast<LPCWSTR>(targetName), type, flags, &credential) == FALSE) return false;
    out->handle = credential;
    // The blob points into the block that `handle` owns, so it is valid only until
    // credFree(handle).
    out->blob = credential->CredentialBlob;
    out->blobSize = credential->CredentialBlobSize;
    return true;
  }

  bool credDelete(const char16_t* targetName, std::uint32_t type, std::uint32_t flags) override {
    return CredDeleteW(reinterpret_cast<LPCWSTR>(targetName), type, flags) != FALSE;
  }

  void credFree(void* handle) override { CredFree(handle); }
  // Reports the calling thread's last error, which later system calls may replace; ask right after
  // the failed call.
  std::uint32_t getLastError() override { return GetLastError(); }
  void* allocate(std::size_t bytes) override { return std::calloc(1, bytes); }
  void release(void* memory) override { std::free(memory); }
};

}  // namespace

// One shared instance is enough, as the class holds no state.
std::shared_ptr<CredentialManagerApi> platformCredentialManager() {
  static const auto api = std::make_shared<Win32CredentialManager>();
  return api;
}

}  // namespace zentrel

#else

namespace zentrel {

std::shared_ptr<CredentialManagerApi> platformCredentialManager() { return nullptr; }

}  // namespace zentrel

#endif
