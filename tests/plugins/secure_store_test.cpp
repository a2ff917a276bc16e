/*
 * Checks the channel-backed secure store against a fake native side, and the factory that picks a
 * store for the platform. A test opens an entry, which sends init, then cans an answer or an error
 * for read, write or delete, and compares the JSON sent and the value or exception that comes
 * back. The platform is shared state, so tests set it with a scoped Override; the prompt,
 * canAuthenticate and the AppArmor probe all act on it. Native errors of the entry calls are
 * translated, those of init and canAuthenticate are not.
 */
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "base/zentrel_platform.h"
#include "plugins/fake_method_channel.h"
#include "plugins/secure_store/channel_secure_store.h"
#include "plugins/secure_store/win32_secure_store.h"
#include "plugins_test_support.h"

using namespace zentrel;
using zentrel::testing::LogCapture;
using zentrel::testing::runTask;

namespace {

// Compared with dumped JSON character by character, so the key order and the explicit nulls count.
// It serves for the entry calls on Android and for the default prompt itself.
const char* const kAndroidPrompt =
    R"({"title":"Authenticate to unlock data","subtitle":null,"description":null,)"
    R"("negativeButton":"Cancel","confirmationRequired":true})";

struct ChannelStoreTest : ::testing::Test {
  std::shared_ptr<FakeMethodChannel> channel = std::make_shared<FakeMethodChannel>(kSecureStoreChannelName);
  ChannelSecureStore store{channel};

  // Cans the init answer that getStorage needs. The init call stays in the channel's list, so a
  // test that counts calls has to clear it after opening.
  SecureStoreFile open(const QString& name) {
    channel->answer("init", true);
    return runTask(store.getStorage(name));
  }
};

PlatformInfo platformOf(const char* os) { return ZentrelPlatform::withOperatingSystem(QLatin1String(os)); }

}  // namespace

// Without options the defaults are spelled out in the call, 10 seconds and authentication
// required, and not left away.
TEST_F(ChannelStoreTest, GetStorageSendsInitWithTheOptionsOrTheirDefaults) {
  struct Case {
    std::optional<StorageFileInitOptions> options;
    const char* expected;
  } cases[] = {
      {std::nullopt,
       R"({"name":"QuickUnlock","options":{"authenticationValidityDurationSeconds":10,"authenticationRequired":true},"forceInit":false})"},
      {StorageFileInitOptions{10, false},
       R"({"name":"QuickUnlock","options":{"authenticationValidityDurationSeconds":10,"authenticationRequired":false},"forceInit":false})"},
      {StorageFileInitOptions{30, true},
       R"({"name":"QuickUnlock","options":{"authenticationValidityDurationSeconds":30,"authenticationRequired":true},"forceInit":false})"},
  };
  for (const auto& c : cases) {
    channel->clearCalls();
    channel->answer("init", true);
    LogCapture logs;
    const SecureStoreFile file = runTask(store.getStorage("QuickUnlock", c.options));
    ASSERT_EQ(channel->calls().size(), 1u);
    EXPECT_EQ(channel->calls()[0].method, "init");
    EXPECT_EQ(channel->calls()[0].arguments.dump(), c.expected);
    EXPECT_EQ(file.name(), "QuickUnlock");
    EXPECT_EQ(file.prompt().title, "Authenticate to unlock data");
    EXPECT_EQ(logs.withMessage("getting storage. was created: true").size(), 1u);
  }
}

TEST_F(ChannelStoreTest, EntryCallsCarryThePromptOnAndroidOnly) {
  struct Case {
    const char* os;
    bool prompt;
  } cases[] = {{"android", true}, {"ios", false}, {"macos", false}, {"linux", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    ZentrelPlatform::Override os(platformOf(c.os));
    const SecureStoreFile file = open("cloud");
    // Drops the init call made by open(), so index 0 is the read.
    channel->clearCalls();
    channel->answer("read", "stored");
    channel->answer("write", nullptr);
    channel->answer("delete", true);
    EXPECT_EQ(runTask(file.read()), std::optional<QString>("stored"));
    runTask(file.write(QStringLiteral("ü€ text")));
    EXPECT_EQ(runTask(file.remove()), std::optional<bool>(true));
    ASSERT_EQ(channel->methods(), QStringList({"read", "write", "delete"}));
    // The prompt is the last key, so each expected text is a common start plus this suffix: on
    // Android the prompt and the closing brace, elsewhere the brace alone.
    const std::string suffix = c.prompt ? std::string(R"(,"androidPromptInfo":)") + kAndroidPrompt + "}" : "}";
    EXPECT_EQ(channel->calls()[0].arguments.dump(), R"({"name":"cloud")" + suffix);
    EXPECT_EQ(channel->calls()[1].arguments.dump(), "{\"name\":\"cloud\",\"content\":\"ü€ text\"" + suffix);
    EXPECT_EQ(channel->calls()[2].arguments.dump(), R"({"name":"cloud")" + suffix);
  }
}

// null is a valid answer to both calls. For read it means no entry; for delete it is passed on as
// nullopt and kept apart from false. A number where a text belongs is a type error, not a missing
// entry.
TEST_F(ChannelStoreTest, ReadAndDeleteAnswers) {
  const SecureStoreFile file = open("token");
  channel->answer("read", nullptr);
  EXPECT_EQ(runTask(file.read()), std::nullopt);
  channel->answer("read", 5);
  EXPECT_THROW(runTask(file.read()), PluginTypeError);

  channel->answer("delete", nullptr);
  EXPECT_EQ(runTask(file.remove()), std::nullopt);
  channel->answer("delete", false);
  EXPECT_EQ(runTask(file.remove()), std::optional<bool>(false));
}

// ErrorUnknown is a known answer and maps to unsupported. It differs from a text the store does
// not know, which raises an error in the next test.
TEST_F(ChannelStoreTest, CanAuthenticateMapsTheNativeAnswers) {
  struct Case {
    ChannelValue answer;
    CanAuthenticateResponse expected;
  } cases[] = {
      {"Success", CanAuthenticateResponse::success},
      {"ErrorHwUnavailable", CanAuthenticateResponse::errorHwUnavailable},
      {"ErrorNoBiometricEnrolled", CanAuthenticateResponse::errorNoBiometricEnrolled},
      {"ErrorNoHardware", CanAuthenticateResponse::errorNoHardware},
      {"ErrorUnknown", CanAuthenticateResponse::unsupported},
      {"ErrorStatusUnknown", CanAuthenticateResponse::statusUnknown},
  };
  for (const char* os : {"android", "ios", "macos", "linux"}) {
    ZentrelPlatform::Override o(platformOf(os));
    for (const auto& c : cases) {
      channel->answer("canAuthenticate", c.answer);
      EXPECT_EQ(runTask(store.canAuthenticate()), c.expected) << os << " " << c.answer.dump();
    }
  }
  EXPECT_EQ(toString(CanAuthenticateResponse::errorHwUnavailable), "CanAuthenticateResponse.errorHwUnavailable");
  EXPECT_EQ(channel->calls().back().arguments, ChannelValue());
}

// An answer that is no text gets the same error as an unknown text, not a type error; the message
// shows it in braces.
TEST_F(ChannelStoreTest, AnUnknownCanAuthenticateAnswerIsAStateError) {
  ZentrelPlatform::Override o(platformOf("linux"));
  struct Case {
    ChannelValue answer;
    const char* message;
  } cases[] = {
      {"Bogus", "Invalid response from native platform. {Bogus}"},
      {nullptr, "Invalid response from native platform. {null}"},
      {true, "Invalid response from native platform. {true}"},
  };
  for (const auto& c : cases) {
    channel->answer("canAuthenticate", c.answer);
    try {
      runTask(store.canAuthenticate());
      ADD_FAILURE() << "no error for " << c.answer.dump();
    } catch (const PluginStateError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// On these systems unsupported is decided locally. The channel has no canned answer, and the empty
// list shows that it was not asked.
TEST_F(ChannelStoreTest, CanAuthenticateIsUnsupportedWithoutACallElsewhere) {
  for (const char* os : {"windows", "fuchsia"}) {
    ZentrelPlatform::Override o(platformOf(os));
    EXPECT_EQ(runTask(store.canAuthenticate()), CanAuthenticateResponse::unsupported);
  }
  EXPECT_TRUE(channel->calls().empty());
}

// Codes starting with AuthError: become an AuthException, with the code unknown when the rest is
// not recognised, as for Lockout. A SecretServiceError becomes one only if its details are a map
// whose message text points to a refused bus access or to AppArmor. The expected message is the
// error's own and not the one in the details: the bus case yields "denied".
TEST_F(ChannelStoreTest, NativeErrorsOfEntryCallsAreTranslated) {
  using Code = AuthExceptionCode;
  struct Case {
    const char* name;
    PlatformException error;
    std::optional<Code> expectedCode;  // nothing: passes unchanged
    const char* expectedMessage;
  } cases[] = {
      {"timeout without message", PlatformException("AuthError:Timeout"), Code::timeout, "Unknown error"},
      {"user cancelled", PlatformException("AuthError:UserCanceled", QStringLiteral("Cancelled by user")),
       Code::userCanceled, "Cancelled by user"},
      {"other auth error", PlatformException("AuthError:Lockout", QStringLiteral("Too many attempts")), Code::unknown,
       "Too many attempts"},
      {"bus access denied",
       PlatformException("SecretServiceError", QStringLiteral("denied"),
                         channelMap({{"message", "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: refused"}})),
       Code::linuxAppArmorDenied, "denied"},
      {"apparmor in message",
       PlatformException("SecretServiceError", QStringLiteral("sandbox"),
                         channelMap({{"message", "operation refused by AppArmor policy"}})),
       Code::linuxAppArmorDenied, "sandbox"},
      {"apparmor in details that are not a map",
       PlatformException("SecretServiceError", QStringLiteral("plain"), "AppArmor"), std::nullopt, nullptr},
      {"details message not a text",
       PlatformException("SecretServiceError", QStringLiteral("plain"), channelMap({{"message", 5}})), std::nullopt,
       nullptr},
      {"other error", PlatformException("SecretServiceError", QStringLiteral("locked collection")), std::nullopt,
       nullptr},
  };
  const SecureStoreFile file = open("entry");
  for (const auto& c : cases) {
    // Run for all three entry calls, since the translation must not depend on which one failed.
    for (const char* method : {"read", "write", "delete"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + method);
      channel->fail(method, c.error);
      LogCapture logs;
      try {
        if (std::string(method) == "read") runTask(file.read());
        if (std::string(method) == "write") runTask(file.write("x"));
        if (std::string(method) == "delete") runTask(file.remove());
        ADD_FAILURE() << "no error";
      } catch (const AuthException& e) {
        // An error that was translated although it should pass stops here, before the empty
        // expectedCode is read.
        ASSERT_TRUE(c.expectedCode.has_value()) << e.what();
        EXPECT_EQ(e.code(), *c.expectedCode);
        EXPECT_EQ(e.message(), c.expectedMessage);
      } catch (const PlatformException& e) {
        EXPECT_FALSE(c.expectedCode.has_value()) << e.what();
        EXPECT_EQ(e.code(), c.error.code());
      }
      // The warning is expected in every case, translated or not, and shows the details as the
      // native side gave them.
      const QString warning =
          QStringLiteral("Error during plugin operation (details: ") + channelValueToString(c.error.details()) + ")";
      ASSERT_EQ(logs.withMessage(warning).size(), 1u);
      EXPECT_EQ(logs.withMessage(warning)[0].level, LogLevel::WARNING);
      const bool appArmor = c.expectedCode == Code::linuxAppArmorDenied;
      EXPECT_EQ(logs.withMessage("Got app armor error.").size(), appArmor ? 1u : 0u);
    }
  }
}

// The three g-io-error-quark cases count as no store, whatever their text. In the
// g-dbus-error-quark domain ServiceUnknown and NameHasNoOwner do too, but Failed does not. Neither
// does a locked collection, where the store is there and refuses.
TEST_F(ChannelStoreTest, AStoreThatCannotBeReachedIsItsOwnError) {
  struct Case {
    const char* name;
    const char* domain;
    const char* message;
    bool unreachable;
  } cases[] = {
      {"no display to start a bus", "g-io-error-quark", "Cannot autolaunch D-Bus without X11 $DISPLAY", true},
      {"empty bus address", "g-io-error-quark", "The given address is empty", true},
      {"refused connection", "g-io-error-quark", "Could not connect: No such file or directory", true},
      {"no secret service on the bus", "g-dbus-error-quark",
       "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.secrets was not provided "
       "by any .service files",
       true},
      {"secret service gone", "g-dbus-error-quark",
       "GDBus.Error:org.freedesktop.DBus.Error.NameHasNoOwner: no owner", true},
      {"locked collection", "secret-error-quark", "Cannot create an item in a locked collection", false},
      {"other bus error", "g-dbus-error-quark", "GDBus.Error:org.freedesktop.DBus.Error.Failed: broken", false},
  };
  const SecureStoreFile file = open("entry");
  for (const auto& c : cases) {
    for (const char* method : {"read", "write", "delete"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + method);
      // The code is 0 in all cases, so nothing but domain and message can tell them apart.
      const ChannelValue details = channelMap({{"message", c.message}, {"domain", c.domain}, {"code", 0}});
      channel->fail(method, PlatformException("SecretServiceError", QString::fromUtf8(c.message), details));
      // SecureStoreUnavailableException is a PlatformException, so its handler has to stand first
      // below; otherwise the general one would take it and this flag would stay false.
      bool unreachable = false;
      try {
        if (std::string(method) == "read") runTask(file.read());
        if (std::string(method) == "write") runTask(file.write("x"));
        if (std::string(method) == "delete") runTask(file.remove());
        ADD_FAILURE() << "no error";
      } catch (const SecureStoreUnavailableException& e) {
        unreachable = true;
        // Still the native error as it was.
        EXPECT_EQ(e.code(), "SecretServiceError");
        EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
        EXPECT_EQ(e.details(), details);
      } catch (const PlatformException& e) {
        EXPECT_EQ(e.code(), "SecretServiceError");
      }
      EXPECT_EQ(unreachable, c.unreachable);
    }
  }
  // The probe is not answered for such a store: its caller decides.
  ZentrelPlatform::Override o(platformOf("linux"));
  channel->answer("init", false);
  // These details have a domain but no message, and the domain alone is enough. The probe must not
  // turn this error into true or false.
  channel->fail("read", PlatformException("SecretServiceError", QStringLiteral("The given address is empty"),
                                          channelMap({{"domain", "g-io-error-quark"}})));
  EXPECT_THROW(runTask(store.linuxCheckAppArmorError()), SecureStoreUnavailableException);
}

// The native stack trace is the fourth argument. Translation yields another exception, so the
// trace has to be carried over or it would be lost.
TEST_F(ChannelStoreTest, TheNativeStackTraceStaysWithTheTranslatedError) {
  const SecureStoreFile file = open("entry");
  channel->fail("read", PlatformException("AuthError:Timeout", std::nullopt, nullptr, QStringLiteral("native#1")));
  try {
    runTask(file.read());
    FAIL();
  } catch (const AuthException& e) {
    EXPECT_EQ(e.stackTrace(), "native#1");
    EXPECT_STREQ(e.what(), "AuthException{code: AuthExceptionCode.timeout, message: Unknown error}");
  }
}

TEST_F(ChannelStoreTest, ErrorsThatAreNotNativePassUnchanged) {
  const SecureStoreFile file = open("entry");
  // No canned answer: the fake has no native side for "read".
  EXPECT_THROW(runTask(file.read()), MissingPluginException);
}

// The same AuthError:Timeout that an entry call turns into an AuthException stays a
// PlatformException here. For init it is also logged on the way.
TEST_F(ChannelStoreTest, InitAndCanAuthenticateErrorsAreNotTranslated) {
  ZentrelPlatform::Override o(platformOf("linux"));
  channel->fail("init", PlatformException("AuthError:Timeout"));
  {
    LogCapture logs;
    EXPECT_THROW(runTask(store.getStorage("x")), PlatformException);
    const auto warning = logs.withMessage("Error while initializing secure store.");
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].level, LogLevel::WARNING);
    ASSERT_TRUE(warning[0].error.has_value());
    EXPECT_TRUE(warning[0].error->text.contains("AuthError:Timeout"));
  }
  channel->fail("canAuthenticate", PlatformException("AuthError:Timeout"));
  EXPECT_THROW(runTask(store.canAuthenticate()), PlatformException);
}

// The answer is false before any storage is opened, as the empty call list shows.
TEST_F(ChannelStoreTest, AppArmorProbeAnswersFalseOffLinuxWithoutACall) {
  for (const char* os : {"android", "ios", "macos", "windows"}) {
    ZentrelPlatform::Override o(platformOf(os));
    EXPECT_FALSE(runTask(store.linuxCheckAppArmorError()));
  }
  EXPECT_TRUE(channel->calls().empty());
}

TEST_F(ChannelStoreTest, AppArmorProbeOnLinux) {
  // A copy is changed before it is put in force, so the namespace is set while the probe runs. If
  // the probe used it, the name below would be devappArmorCheck.
  PlatformInfo info = platformOf("linux");
  info.environment.insert("ZENTREL_STORAGE_NAMESPACE", "dev");  // the probe is never namespaced
  ZentrelPlatform::Override o(info);
  channel->answer("init", false);

  {  // readable: no sandbox problem
    // null means the entry is missing, yet the probe is satisfied: it matters that the read was
    // allowed, not that something was found.
    channel->answer("read", nullptr);
    LogCapture logs;
    EXPECT_FALSE(runTask(store.linuxCheckAppArmorError()));
    // The probe opens its entry like any other, init and then read, but asks for no
    // authentication, where the default would require it.
    ASSERT_EQ(channel->methods(), QStringList({"init", "read"}));
    EXPECT_EQ(channel->calls()[0].arguments.dump(),
              R"({"name":"appArmorCheck","options":{"authenticationValidityDurationSeconds":10,"authenticationRequired":false},"forceInit":false})");
    EXPECT_EQ(channel->calls()[1].arguments.dump(), R"({"name":"appArmorCheck"})");
    EXPECT_EQ(logs.withMessage("Checking app armor").size(), 1u);
    EXPECT_EQ(logs.withMessage("Everything okay.").size(), 1u);
  }
  {  // denied by the sandbox
    // An entry read translates this to linuxAppArmorDenied, which the probe turns into true
    // instead of raising it.
    channel->fail("read", PlatformException("SecretServiceError", QStringLiteral("denied"),
                                            channelMap({{"message", "org.freedesktop.DBus.Error.AccessDenied"}})));
    EXPECT_TRUE(runTask(store.linuxCheckAppArmorError()));
  }
  {  // another authentication error is raised again
    channel->fail("read", PlatformException("AuthError:UserCanceled"));
    LogCapture logs;
    EXPECT_THROW(runTask(store.linuxCheckAppArmorError()), AuthException);
    EXPECT_EQ(logs.withMessage("Unknown error while checking for app armor.").size(), 1u);
  }
  {  // any other error fails the probe unchanged
    channel->fail("read", PlatformException("SecretServiceError", QStringLiteral("no bus")));
    EXPECT_THROW(runTask(store.linuxCheckAppArmorError()), PlatformException);
  }
  {  // a failing init is the probe's failure
    // init comes first, so the read error canned above is not reached.
    channel->fail("init", PlatformException("SecretServiceError"));
    EXPECT_THROW(runTask(store.linuxCheckAppArmorError()), PlatformException);
  }
}

// Compares addresses, as the point is that one object is shared. The Override swaps it for its own
// scope and then gives back the same first instance, not a new one.
TEST(SecureStoreFactory, OneProcessWideInstanceForTheRunningSystem) {
  SecureStore& first = SecureStore::instance();
  EXPECT_EQ(&first, &SecureStore::instance());
  EXPECT_NE(dynamic_cast<ChannelSecureStore*>(&first), nullptr);  // Linux: the Secret Service channel

  auto replacement = std::make_shared<ChannelSecureStore>(std::make_shared<FakeMethodChannel>());
  {
    SecureStore::Override o(replacement);
    EXPECT_EQ(&SecureStore::instance(), replacement.get());
  }
  EXPECT_EQ(&SecureStore::instance(), &first);
}

TEST(SecureStoreFactory, WindowsGetsTheCredentialManagerStore) {
  // Every credential call reports failure, which is enough here: choosing the store and opening an
  // entry must work without a stored credential. allocate and release form a pair, calloc and
  // free.
  struct NoApi : CredentialManagerApi {
    bool credWrite(const NativeCredential*, std::uint32_t) override { return false; }
    bool credRead(const char16_t*, std::uint32_t, std::uint32_t, ReadCredential*) override { return false; }
    bool credDelete(const char16_t*, std::uint32_t, std::uint32_t) override { return false; }
    void credFree(void*) override {}
    std::uint32_t getLastError() override { return 0; }
    void* allocate(std::size_t n) override { return std::calloc(1, n); }
    void release(void* p) override { std::free(p); }
  };
  auto api = std::make_shared<NoApi>();
  auto channel = std::make_shared<FakeMethodChannel>();
  {
    ZentrelPlatform::Override o(platformOf("windows"));
    // The factory gets both backends and chooses by the platform in force, so the same two
    // arguments yield the Windows store here and the channel store in the loop below.
    auto store = createSecureStore(api, channel);
    EXPECT_NE(dynamic_cast<Win32SecureStore*>(store.get()), nullptr);
    // Options are ignored on Windows.
    const SecureStoreFile file = runTask(store->getStorage("QuickUnlock", StorageFileInitOptions{99, false}));
    EXPECT_EQ(file.name(), "app.zentrel.QuickUnlock");
  }
  for (const char* os : {"linux", "macos", "android", "ios"}) {
    ZentrelPlatform::Override o(platformOf(os));
    EXPECT_NE(dynamic_cast<ChannelSecureStore*>(createSecureStore(api, channel).get()), nullptr) << os;
  }
  // Neither building a store nor opening an entry on Windows sends a channel call.
  EXPECT_TRUE(channel->calls().empty());
}

TEST(SecureStoreNames, EntryNamesAreNamespacedByTheEnvironment) {
  PlatformInfo info = ZentrelPlatform::info();
  // The real environment may have this variable set, so it is removed to make the first check
  // independent of the machine.
  info.environment.remove("ZENTREL_STORAGE_NAMESPACE");
  {
    ZentrelPlatform::Override o(info);
    EXPECT_EQ(storageNamespacedEntryName("QuickUnlock"), "QuickUnlock");
  }
  info.environment.insert("ZENTREL_STORAGE_NAMESPACE", "dev");
  {
    ZentrelPlatform::Override o(info);
    // The namespace goes directly in front, with no separator: dev and QuickUnlock give
    // devQuickUnlock.
    EXPECT_EQ(storageNamespacedEntryName("QuickUnlock"), "devQuickUnlock");
  }
}

TEST(SecureStoreTypes, TextForms) {
  EXPECT_EQ(AuthException(AuthExceptionCode::linuxAppArmorDenied, "m").toString(),
            "AuthException{code: AuthExceptionCode.linuxAppArmorDenied, message: m}");
  EXPECT_EQ(SecureStoreException("boom").toString(), "SecureStoreException{message: boom}");
  EXPECT_EQ(toString(AuthExceptionCode::userCanceled), "AuthExceptionCode.userCanceled");
  EXPECT_EQ(AndroidPromptInfo::defaultPrompt().toJson().dump(), kAndroidPrompt);
}
