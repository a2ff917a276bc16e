#pragma once

// The four calls of the Windows credential manager that the Windows store
// uses (CredWriteW, CredReadW, CredDeleteW, CredFree), GetLastError, and the
// native memory handed to them. The store is written against this interface
// so that its logic runs with a fake anywhere; the real calls exist only in
// Windows builds (platformCredentialManager).

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zentrel {

// The fields of the wide-character CREDENTIAL structure that the store fills.
struct NativeCredential {
  std::uint32_t flags = 0;
  std::uint32_t type = 0;
  char16_t* targetName = nullptr;
  char16_t* comment = nullptr;
  std::uint32_t credentialBlobSize = 0;
  std::uint8_t* credentialBlob = nullptr;
  std::uint32_t persist = 0;
  std::uint32_t attributeCount = 0;
  void* attributes = nullptr;
  char16_t* targetAlias = nullptr;
  char16_t* userName = nullptr;
};

// A credential read back. `handle` belongs to the credential manager until
// it is given to credFree; `blob` points into it and is writable.
struct ReadCredential {
  void* handle = nullptr;
  std::uint8_t* blob = nullptr;
  std::uint32_t blobSize = 0;
};

class CredentialManagerApi {
 public:
  static constexpr std::uint32_t kCredTypeGeneric = 1;          // CRED_TYPE_GENERIC
  static constexpr std::uint32_t kCredPersistLocalMachine = 2;  // CRED_PERSIST_LOCAL_MACHINE
  static constexpr std::uint32_t kErrorNotFound = 1168;         // ERROR_NOT_FOUND

  virtual ~CredentialManagerApi() = default;
  virtual bool credWrite(const NativeCredential* credential, std::uint32_t flags) = 0;
  virtual bool credRead(const char16_t* targetName, std::uint32_t type, std::uint32_t flags,
                        ReadCredential* credential) = 0;
  virtual bool credDelete(const char16_t* targetName, std::uint32_t type, std::uint32_t flags) = 0;
  virtual void credFree(void* handle) = 0;
  virtual std::uint32_t getLastError() = 0;

  // Zeroed native memory for the calls' arguments, given back with release.
  virtual void* allocate(std::size_t bytes) = 0;
  virtual void release(void* memory) = 0;
};

// The real credential manager in a Windows build; nothing elsewhere.
std::shared_ptr<CredentialManagerApi> platformCredentialManager();

}  // namespace zentrel
