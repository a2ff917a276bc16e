/*
 * These tests run Win32SecureStore against a credential manager kept in memory. The fake stores
 * credentials by target name, fails with a chosen error code on request, and keeps books on native
 * buffers and read handles. A test opens a named file, writes, reads or removes through it, and
 * then looks at the stored credential, the log lines or the state of the memory when it was given
 * back. The fixture's TearDown checks after each test, failing paths included, that nothing stayed
 * allocated or open.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "plugins/secure_store/win32_secure_store.h"
#include "plugins_test_support.h"

using namespace zentrel;
using zentrel::testing::LogCapture;
using zentrel::testing::runTask;

namespace {

// A size of 0 counts as all zero, so an empty blob passes as wiped.
bool allZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// The credential manager in memory. It checks what the store hands it and
// how the store gives memory back.
class FakeCredentialManager : public CredentialManagerApi {
 public:
  struct Stored {
    QByteArray blob;
    std::u16string userName;
    NativeCredential fields;  // pointers not to be followed after the call
  };
  std::map<std::u16string, Stored> credentials;
  // 0 means the call works. Another value becomes the last error, and the call returns false
  // before it touches the stored credentials, so a refused delete leaves the entry in place.
  std::uint32_t failWriteWith = 0, failReadWith = 0, failDeleteWith = 0;
  // Starts at something other than 0, so that finding 0 later proves a write passed it.
  std::uint32_t writeFlags = 99;
  // Counts writes, reads and deletes. Freeing and allocating are tracked separately below.
  int calls = 0;

  // Memory bookkeeping.
  std::map<void*, std::size_t> live;
  std::vector<std::pair<std::size_t, bool>> released;  // size, was zero at release
  std::vector<bool> credFreeSawWipedBlob;
  int openHandles = 0;

  bool credWrite(const NativeCredential* c, std::uint32_t flags) override {
    ++calls;
    writeFlags = flags;
    if (failWriteWith) return fail(failWriteWith);
    Stored s;
    s.blob = QByteArray(reinterpret_cast<const char*>(c->credentialBlob), c->credentialBlobSize);
    s.userName = c->userName;
    // Copies the pointers but not what they lead to. The store releases those buffers after the
    // write, which is why the blob and the user name are copied on their own above.
    s.fields = *c;
    // A second write under the same target name replaces the first.
    credentials[c->targetName] = s;
    return true;
  }
  bool credRead(const char16_t* target, std::uint32_t type, std::uint32_t flags, ReadCredential* out) override {
    ++calls;
    EXPECT_EQ(type, kCredTypeGeneric);
    EXPECT_EQ(flags, 0u);
    if (failReadWith) return fail(failReadWith);
    const auto it = credentials.find(target);
    if (it == credentials.end()) return fail(kErrorNotFound);
    auto* handle = new QByteArray(it->second.blob);
    // QByteArray shares its data between copies. The handle needs bytes of its own, or the store
    // wiping what it read would also wipe the stored credential.
    handle->detach();
    ++openHandles;
    out->handle = handle;
    out->blob = reinterpret_cast<std::uint8_t*>(handle->data());
    out->blobSize = static_cast<std::uint32_t>(handle->size());
    return true;
  }
  bool credDelete(const char16_t* target, std::uint32_t type, std::uint32_t flags) override {
    ++calls;
    EXPECT_EQ(type, kCredTypeGeneric);
    EXPECT_EQ(flags, 0u);
    if (failDeleteWith) return fail(failDeleteWith);
    if (credentials.erase(target) == 0) return fail(kErrorNotFound);
    return true;
  }
  void credFree(void* handle) override {
    auto* bytes = static_cast<QByteArray*>(handle);
    // Has to look before the delete below, as the bytes may not be read afterwards.
    credFreeSawWipedBlob.push_back(allZero(bytes->constData(), static_cast<std::size_t>(bytes->size())));
    delete bytes;
    --openHandles;
  }
  std::uint32_t getLastError() override { return _lastError; }
  void* allocate(std::size_t bytes) override {
    // Memory starts out zeroed, so "zero at release" says something only about buffers the store
    // has filled in between.
    void* p = std::calloc(1, bytes);
    live[p] = bytes;
    return p;
  }
  void release(void* memory) override {
    const auto it = live.find(memory);
    if (it == live.end()) {
      // Also catches a second release of the same buffer, since the first one removed it from the
      // map. Passing such a pointer on to free() would be undefined behaviour.
      ADD_FAILURE() << "released memory that was not allocated here";
      return;
    }
    // The contents are judged before free(), while they may still be read.
    released.emplace_back(it->second, allZero(memory, it->second));
    live.erase(it);
    std::free(memory);
  }

 private:
  // Follows the Win32 convention: the call answers false and the reason waits in getLastError().
  bool fail(std::uint32_t code) {
    _lastError = code;
    return false;
  }
  std::uint32_t _lastError = 0;
};

struct Win32StoreTest : ::testing::Test {
  std::shared_ptr<FakeCredentialManager> api = std::make_shared<FakeCredentialManager>();
  Win32SecureStore store{api};

  SecureStoreFile open(const QString& name) { return runTask(store.getStorage(name)); }
  void TearDown() override {
    EXPECT_TRUE(api->live.empty()) << api->live.size() << " native buffers not released";
    EXPECT_EQ(api->openHandles, 0);
  }
};

}  // namespace

TEST_F(Win32StoreTest, EntriesAreGenericCredentialsUnderTheApplicationId) {
  const SecureStoreFile file = open("devQuickUnlock");
  EXPECT_EQ(file.name(), "app.zentrel.devQuickUnlock");
  EXPECT_EQ(api->calls, 0);  // opening does not reach the credential manager

  runTask(file.write(QStringLiteral("ü€ text")));
  ASSERT_EQ(api->credentials.count(u"app.zentrel.devQuickUnlock"), 1u);
  const auto& stored = api->credentials.at(u"app.zentrel.devQuickUnlock");
  EXPECT_EQ(stored.blob, QByteArray("\xc3\xbc\xe2\x82\xac text"));  // UTF-8, no terminator
  // Two bytes for ü, three for € and five for the space and "text" make 10.
  EXPECT_EQ(stored.fields.credentialBlobSize, 10u);
  EXPECT_EQ(stored.fields.type, 1u);
  EXPECT_EQ(stored.fields.persist, 2u);
  EXPECT_EQ(stored.fields.flags, 0u);
  EXPECT_EQ(stored.fields.comment, nullptr);
  EXPECT_EQ(stored.fields.attributeCount, 0u);
  EXPECT_EQ(stored.fields.attributes, nullptr);
  EXPECT_EQ(stored.fields.targetAlias, nullptr);
  EXPECT_EQ(stored.userName, u"zentrel");
  EXPECT_EQ(api->writeFlags, 0u);

  EXPECT_EQ(runTask(file.read()), std::optional<QString>(QStringLiteral("ü€ text")));
  runTask(file.write(QString()));
  // An empty text is a stored value: it reads back as an empty string and not as nullopt, which
  // stands for a missing entry.
  EXPECT_EQ(runTask(file.read()), std::optional<QString>(QString()));
}

TEST_F(Win32StoreTest, SecretBuffersAreWipedBeforeTheyAreReleased) {
  const SecureStoreFile file = open("cloud");
  runTask(file.write(QStringLiteral("s3cret-token")));
  // Four buffers: blob, target name, user name, credential. The two that
  // held or pointed at the secret are zero when they go back.
  ASSERT_EQ(api->released.size(), 4u);
  // The 12 ASCII characters of the token take one byte each, so the first buffer released is the
  // blob.
  EXPECT_EQ(api->released[0].first, 12u);
  EXPECT_TRUE(api->released[0].second);
  EXPECT_EQ(api->released[3].first, sizeof(NativeCredential));
  EXPECT_TRUE(api->released[3].second);

  api->released.clear();
  // For a read the secret lies in memory owned by the credential manager, so the store has to wipe
  // it there before it calls credFree.
  EXPECT_EQ(runTask(file.read()), std::optional<QString>("s3cret-token"));
  ASSERT_EQ(api->credFreeSawWipedBlob.size(), 1u);
  EXPECT_TRUE(api->credFreeSawWipedBlob[0]);
}

TEST_F(Win32StoreTest, MissingEntriesReadAsNothingAndDeleteAsFalse) {
  const SecureStoreFile file = open("never");
  LogCapture logs;
  EXPECT_EQ(runTask(file.read()), std::nullopt);
  EXPECT_EQ(runTask(file.remove()), std::optional<bool>(false));
  const auto notFound = logs.withMessage("Unable to find credential of name app.zentrel.never");
  // One line from the read and one from the remove.
  ASSERT_EQ(notFound.size(), 2u);
  for (const auto& r : notFound) EXPECT_EQ(r.level, LogLevel::FINE);
  for (const auto& r : logs.records()) EXPECT_LT(r.level, LogLevel::WARNING) << r.message.toStdString();
}

TEST_F(Win32StoreTest, ReadLogLinesInOrder) {
  const SecureStoreFile file = open("x");
  // Written before the capture starts, so the lines of the write do not mix with those of the
  // read.
  runTask(file.write("v"));
  LogCapture logs;
  runTask(file.read());
  QStringList messages;
  for (const auto& r : logs.records()) messages << r.message;
  EXPECT_EQ(messages, QStringList({"read(app.zentrel.x)", "CredFree()", "free(credPointer)", "free(namePointer)",
                                   "read(app.zentrel.x) done."}));
}

TEST_F(Win32StoreTest, AFailedReadRaisesInsteadOfAnsweringNothing) {
  const SecureStoreFile file = open("several");
  runTask(file.write("{\"a\":1,\"b\":2}"));
  api->failReadWith = 5;  // ERROR_ACCESS_DENIED
  LogCapture logs;
  try {
    runTask(file.read());
    FAIL() << "a failed read answered as if nothing were stored";
  } catch (const SecureStoreException& e) {
    EXPECT_EQ(e.message(), "Error reading credential app.zentrel.several: 5");
  }
  const auto warning = logs.withMessage("Error: 5 ");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].level, LogLevel::WARNING);
  ASSERT_TRUE(warning[0].error.has_value());
  // 80070005 is the HRESULT form of Win32 error 5: the code sits in the low 16 bits under the
  // prefix 8007.
  EXPECT_TRUE(warning[0].error->text.contains("80070005")) << warning[0].error->text.toStdString();
  // The closing line is logged even though the read raised, so the error does not skip the end of
  // the read.
  EXPECT_EQ(logs.withMessage("read(app.zentrel.several) done.").size(), 1u);
}

TEST_F(Win32StoreTest, ARefusedWriteRaisesSecureStoreException) {
  const SecureStoreFile file = open("full");
  api->failWriteWith = 1312;
  LogCapture logs;
  try {
    runTask(file.write("x"));
    FAIL();
  } catch (const SecureStoreException& e) {
    EXPECT_EQ(e.toString(), "SecureStoreException{message: Error writing credential app.zentrel.full (0): 1312}");
  }
  QStringList messages;
  for (const auto& r : logs.records()) messages << r.message;
  // The buffers go back before the exception reaches the caller, which TearDown confirms through
  // the map of live buffers.
  EXPECT_EQ(messages, QStringList({"write()", "free", "free done"}));
}

TEST_F(Win32StoreTest, OtherDeleteErrorsAnswerFalseWithAWarning) {
  const SecureStoreFile file = open("x");
  runTask(file.write("v"));
  api->failDeleteWith = 5;
  LogCapture logs;
  EXPECT_EQ(runTask(file.remove()), std::optional<bool>(false));
  const auto warning = logs.withMessage("Error (0): 5");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].level, LogLevel::WARNING);
  // The refused delete left the entry where it was, so the same call now finds and removes it.
  api->failDeleteWith = 0;
  EXPECT_EQ(runTask(file.remove()), std::optional<bool>(true));
  EXPECT_TRUE(api->credentials.empty());
}

TEST_F(Win32StoreTest, StoredBytesThatAreNotUtf8AreAFormatError) {
  const SecureStoreFile file = open("bad");
  runTask(file.write("placeholder"));
  // Put straight into the fake, because write() takes a QString and encodes it as UTF-8. The byte
  // 0xff cannot occur in UTF-8 at all.
  api->credentials.at(u"app.zentrel.bad").blob = QByteArray("\xff\xfe\x41", 3);
  EXPECT_THROW(runTask(file.read()), PluginFormatError);
  EXPECT_EQ(api->credFreeSawWipedBlob.size(), 1u);  // still freed
}

TEST_F(Win32StoreTest, NeverAuthenticatesAndHasNoSandbox) {
  EXPECT_EQ(runTask(store.canAuthenticate()), CanAuthenticateResponse::errorHwUnavailable);
  EXPECT_FALSE(runTask(store.linuxCheckAppArmorError()));
  // Both answers are given without asking the credential manager.
  EXPECT_EQ(api->calls, 0);
}
