/*
 * These tests drive the WinSparkle binding and its set-up against a fake library instead of the
 * real DLL. FakeLoader hands out the addresses of plain functions defined here, and these write
 * their names and arguments into the Seen that the global pointer leads to. A test runs the
 * set-up, the start-up or an update check, then compares the recorded calls, the loader's lists
 * and the captured log lines. Two checks use the real loading path instead, to see how a missing
 * library is reported.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <QTemporaryDir>

#include "base/zentrel_platform.h"
#include "plugins/updater/win_sparkle.h"
#include "plugins_test_support.h"

using namespace zentrel;
using zentrel::testing::LogCapture;
using zentrel::testing::runTask;

namespace {

// What the fake library's entry points saw.
struct Seen {
  QStringList calls;
  std::string appcast;
  std::u16string company, app, version, build;
};
// The binding calls the entry points through bare function pointers, which cannot carry state, so
// they find the record through this global. They do not check it: it must point to a live Seen
// before any of them runs.
Seen* seen = nullptr;

void setAppcastUrl(const char* url) {
  seen->calls << "win_sparkle_set_appcast_url";
  // Copied as text, so the comparison does not depend on how long the caller keeps its buffer.
  seen->appcast = url;
}
void setAppDetails(const char16_t* company, const char16_t* app, const char16_t* version) {
  seen->calls << "win_sparkle_set_app_details";
  seen->company = company;
  seen->app = app;
  seen->version = version;
}
void setAppBuildVersion(const char16_t* build) {
  seen->calls << "win_sparkle_set_app_build_version";
  seen->build = build;
}
void init() { seen->calls << "win_sparkle_init"; }
void checkUpdateWithUi() { seen->calls << "win_sparkle_check_update_with_ui"; }

class FakeLoader : public NativeLibraryLoader {
 public:
  QStringList opened;
  QStringList lookups;
  bool libraryMissing = false;
  // Names for which lookup() throws although the library itself opened.
  std::set<std::string> missingSymbols;

  std::unique_ptr<NativeLibrary> open(const QString& name) override {
    // Noted before the possible throw, so failed attempts show up in the list too.
    opened << name;
    if (libraryMissing) throw NativeLibraryException("Failed to load dynamic library '" + name + "'");
    return std::make_unique<Library>(*this);
  }

 private:
  struct Library : NativeLibrary {
    explicit Library(FakeLoader& l) : loader(l) {}
    // Refers back to the loader that opened the library, so the loader must outlive it.
    FakeLoader& loader;
    void* lookup(const char* symbol) override {
      // Failed lookups are listed as well, since the name is added before any check.
      loader.lookups << symbol;
      const std::string s(symbol);
      if (loader.missingSymbols.count(s)) throw NativeLibraryException(QString("Failed to lookup symbol '") + symbol + "'");
      if (s == "win_sparkle_set_appcast_url") return reinterpret_cast<void*>(&setAppcastUrl);
      if (s == "win_sparkle_set_app_details") return reinterpret_cast<void*>(&setAppDetails);
      if (s == "win_sparkle_set_app_build_version") return reinterpret_cast<void*>(&setAppBuildVersion);
      if (s == "win_sparkle_init") return reinterpret_cast<void*>(&init);
      if (s == "win_sparkle_check_update_with_ui") return reinterpret_cast<void*>(&checkUpdateWithUi);
      // An entry point the fake does not know fails loudly here instead of giving a null pointer
      // to call.
      throw NativeLibraryException(QString("unexpected symbol ") + symbol);
    }
  };
};

struct UpdaterTest : ::testing::Test {
  Seen record;
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  // Must stay below the loader: members are initialized in the order of their declaration.
  WinSparkle binding{loader};
  void SetUp() override { seen = &record; }
  void TearDown() override { seen = nullptr; }

  static UpdaterAppInfoSource appInfo() {
    // The lambda captures nothing, so the coroutine does not depend on the lambda object staying
    // alive.
    return []() -> QCoro::Task<UpdaterAppInfo> {
      co_return UpdaterAppInfo{QStringLiteral("Zentrel"), QStringLiteral("1.8.3+1748"), 1748};
    };
  }
};

}  // namespace

TEST_F(UpdaterTest, InitConfiguresTheLibraryInOrder) {
  LogCapture logs;
  runTask(initWinSparkle(binding, appInfo()));
  // The order matters and not just the set of calls: WinSparkle takes its settings before
  // win_sparkle_init.
  EXPECT_EQ(record.calls, QStringList({"win_sparkle_set_appcast_url", "win_sparkle_set_app_details",
                                       "win_sparkle_set_app_build_version", "win_sparkle_init"}));
  EXPECT_EQ(record.appcast, "https://data.zentrel.app/data/artifacts/appcast.xml");
  EXPECT_EQ(record.company, u"Zentrel");
  EXPECT_EQ(record.app, u"Zentrel");
  EXPECT_EQ(record.version, u"1.8.3+1748");
  EXPECT_EQ(record.build, u"1748");
  EXPECT_EQ(binding.retainedStrings().size(), 4u);  // kept: the library may hold the pointers
  const auto line = logs.withMessage("Initializing winsparkle.");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].loggerName, "winsparkle_init");
  EXPECT_EQ(line[0].level, LogLevel::FINE);

  // Opened once, each entry point looked up once.
  binding.checkUpdateWithUi();
  binding.checkUpdateWithUi();
  EXPECT_EQ(loader->opened, QStringList({"WinSparkle.dll"}));
  EXPECT_EQ(loader->lookups.count("win_sparkle_check_update_with_ui"), 1);
  // Four lookups from the set-up and one for the update check, although the check ran twice.
  EXPECT_EQ(loader->lookups.size(), 5);
  EXPECT_EQ(record.calls.count("win_sparkle_check_update_with_ui"), 2);
}

TEST_F(UpdaterTest, SetUpErrorsAreLoggedOnceAndNeverEscape) {
  struct Case {
    const char* name;
    bool libraryMissing;
    const char* missingSymbol;
    bool appInfoFails;
    // How many entry points ran before the failure. Without the init symbol the three settings
    // still went through; with failing app info only the appcast URL was set, as that comes before
    // the info is needed.
    int callsMade;
  } cases[] = {
      {"no library", true, nullptr, false, 0},
      {"no init entry point", false, "win_sparkle_init", false, 3},
      {"no build entry point", false, "win_sparkle_set_app_build_version", false, 2},
      {"app info fails", false, nullptr, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own record, so calls of an earlier case do not count in this one.
    Seen local;
    seen = &local;
    auto l = std::make_shared<FakeLoader>();
    l->libraryMissing = c.libraryMissing;
    if (c.missingSymbol) l->missingSymbols.insert(c.missingSymbol);
    WinSparkle b(l);
    UpdaterAppInfoSource source = appInfo();
    if (c.appInfoFails) {
      source = []() -> QCoro::Task<UpdaterAppInfo> {
        throw std::runtime_error("no package info");
        // Never reached, but it makes the lambda a coroutine: the exception then travels in the
        // task and comes out when that is awaited, not from the call of the source.
        co_return UpdaterAppInfo{};
      };
    }
    LogCapture logs;
    EXPECT_NO_THROW(runTask(initWinSparkle(b, source)));
    const auto severe = logs.withMessage("Error while interacting with winsparkle.");
    ASSERT_EQ(severe.size(), 1u);
    EXPECT_EQ(severe[0].level, LogLevel::SEVERE);
    EXPECT_EQ(local.calls.size(), c.callsMade);
    // Holds even where three settings had already been passed on: strings are retained only by a
    // set-up that completes.
    EXPECT_TRUE(b.retainedStrings().empty());
  }
}

TEST_F(UpdaterTest, CheckForUpdatesPassesErrorsToTheCaller) {
  loader->libraryMissing = true;
  EXPECT_THROW(binding.checkUpdateWithUi(), NativeLibraryException);
  // The process-wide binding loads the real file next to the executable, which is not there.
  EXPECT_THROW(winSparkleCheckUpdate(), NativeLibraryException);
}

TEST_F(UpdaterTest, StartUpLogsDisabledAndNeverOpensTheLibraryWhereTheUpdaterIsOff) {
  PlatformInfo windows = ZentrelPlatform::withOperatingSystem("windows");
  windows.windowsWinAutoUpdate = false;
  // Two ways to be off: the platform the test runs on as it is, and Windows with the auto-update
  // flag cleared.
  for (const PlatformInfo& info : {ZentrelPlatform::info(), windows}) {
    ZentrelPlatform::Override o(info);
    LogCapture logs;
    EXPECT_FALSE(startWinSparkleAtLaunch(appInfo(), &binding));
    const auto line = logs.withMessage("Disabled winsparkle.");
    ASSERT_EQ(line.size(), 1u) << info.operatingSystem.toStdString();
    EXPECT_EQ(line[0].level, LogLevel::INFO);
    EXPECT_EQ(line[0].loggerName, "main");
  }
  EXPECT_FALSE(ZentrelPlatform::isWindowsWinAutoUpdate());  // this build
  EXPECT_TRUE(loader->opened.isEmpty());
}

TEST_F(UpdaterTest, StartUpInitializesWhereTheUpdaterIsOn) {
  PlatformInfo windows = ZentrelPlatform::withOperatingSystem("windows");
  windows.windowsWinAutoUpdate = true;
  ZentrelPlatform::Override o(windows);
  LogCapture logs;
  EXPECT_TRUE(startWinSparkleAtLaunch(appInfo(), &binding));
  // The set-up may still be going on when the start-up function returns, so wait for its last
  // call.
  ASSERT_TRUE(zentrel::testing::waitUntil([&] { return record.calls.contains("win_sparkle_init"); }));
  ASSERT_EQ(logs.withMessage("Initializing winsparkle.").size(), 2u);  // "main" at info, then the set-up's own line
  EXPECT_EQ(logs.withMessage("Initializing winsparkle.")[0].loggerName, "main");
}

TEST(NativeLibraryLoader, AMissingLibraryIsAClearError) {
  QTemporaryDir empty;
  QLibraryLoader loader(empty.path());
  try {
    loader.open("WinSparkle.dll");
    // Reached only if open() returned, which would mean that a library was found in the empty
    // directory.
    FAIL();
  } catch (const NativeLibraryException& e) {
    EXPECT_TRUE(QString(e.what()).startsWith("Failed to load dynamic library 'WinSparkle.dll'")) << e.what();
  }
}
