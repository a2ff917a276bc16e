#pragma once

// The in-app message client: it owns the stored client state, decides when
// the message configuration must be fetched again, fetches it from the
// message service and stores it. There is no timer: a fetch is considered at
// every value the state store delivers.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "base/join_run.h"
#include "base/logging.h"
#include "base/value_stream.h"
#include "kdbx/utils/clock.h"
#include "tavro_client/dto/tavro_dto.h"
#include "tavro_client/dto/tavro_store.h"
#include "tavro_client/json_file_store.h"

namespace tavro {

// Identifies the application towards the message service.
struct TavroPackageInfo {
  QString packageName;
  QString version;
  QString buildNumber;  // decimal digits
  friend bool operator==(const TavroPackageInfo&, const TavroPackageInfo&) = default;
  QString toString() const;
};

// The running operating system's name in lower case: "linux", "windows",
// "macos", "android" or "ios".
QString operatingSystemName();

struct TavroOpts {
  using PackageInfoProvider = std::function<QCoro::Task<TavroPackageInfo>()>;
  using DirectoryProvider = std::function<QCoro::Task<QString>()>;
  using ClientFactory = std::function<std::unique_ptr<QNetworkAccessManager>()>;

  static constexpr const char* kDefaultEndpointUrl = "https://cloud.zentrel.app/tavro";

  // `storeDirectory` gives the directory of the state file (the application
  // passes its data directory).
  TavroOpts(PackageInfoProvider packageInfoProvider, DirectoryProvider storeDirectory,
            QString endpointUrl = QString::fromLatin1(kDefaultEndpointUrl));

  QString endpointUrl;
  // Default `lastConfig` of a new state; replaces a stored configuration that
  // is older.
  TavroConfig initialConfig = defaultInitialConfig();
  // No request is made; the initial configuration is stored instead.
  bool disableConfigFetch = false;
  // Largest age of the stored configuration that a later store value accepts.
  std::chrono::microseconds refetchInterval = std::chrono::seconds(3600);
  // The same limit for the first store value the client receives.
  std::chrono::microseconds firstCheckInterval{0};
  PackageInfoProvider packageInfoProvider;
  DirectoryProvider storeDirectory;
  ClientFactory createClient = &TavroOpts::createDefaultClient;
  // Every "now" of the client.
  std::shared_ptr<const kdbx::Clock> clock;

  // Asks the provider anew on every call.
  QCoro::Task<TavroPackageInfo> getPackageInfo() const;
  kdbx::IsoDateTime nowUtc() const;

  // Updated at the instant 0 in UTC, no messages.
  static TavroConfig defaultInitialConfig();
  // A plain HTTP client.
  static std::unique_ptr<QNetworkAccessManager> createDefaultClient();
};

// One configuration request to the message service.
class TavroApi {
 public:
  using Headers = QList<QPair<QByteArray, QByteArray>>;

  TavroApi(const TavroOpts& opts, TavroPackageInfo packageInfo, Headers defaultHeaders);
  ~TavroApi();
  TavroApi(const TavroApi&) = delete;
  TavroApi& operator=(const TavroApi&) = delete;

  // The configuration, or none when the service answered with a status other
  // than 2xx. Any other problem (no connection, time-out, a body that is not
  // UTF-8, not JSON or not a configuration) is raised.
  // The answer is read within the limits of every request (its size, the
  // connect timeout, the answer deadline), with a stall timeout of its own.
  // A redirect is not followed: its 3xx is a status other than 2xx.
  QCoro::Task<std::optional<TavroConfig>> fetchConfig();
  static constexpr std::chrono::milliseconds kStallTimeout{30000};

  const TavroPackageInfo& packageInfo() const { return _packageInfo; }
  const Headers& defaultHeaders() const { return _defaultHeaders; }

  // "tavro (<os>, <package>@<version>+<build>)"
  static QByteArray toUserAgent(const TavroPackageInfo& info);
  // package, then platform.
  static QList<QPair<QString, QString>> toQueryParameters(const TavroPackageInfo& info);

 private:
  QUrl uri(const QStringList& pathSegments, const QList<QPair<QString, QString>>& parameters);

  const TavroOpts& _opts;
  TavroPackageInfo _packageInfo;
  Headers _defaultHeaders;
  std::unique_ptr<QNetworkAccessManager> _client;
  std::optional<QUrl> _endpoint;
};

class TavroClient : public std::enable_shared_from_this<TavroClient> {
 public:
  using Store = JsonFileStore<TavroData>;

  // Obtains the store and subscribes the fetch trigger to its values.
  static std::shared_ptr<TavroClient> create(TavroOpts opts);
  ~TavroClient();
  TavroClient(const TavroClient&) = delete;
  TavroClient& operator=(const TavroClient&) = delete;

  const TavroOpts& opts() const { return _opts; }
  const std::shared_ptr<Store>& store() const { return _store; }

  // Fetches and stores the configuration now. Never fails; concurrent calls
  // share one reload.
  QCoro::Task<void> reloadConfigFromServer();
  // Ends the store subscription. The HTTP client stays.
  QCoro::Task<void> dispose();

  // The default state: a new device id, first launch now, no history, never
  // fetched, the initial configuration.
  static TavroData defaultData(const TavroOpts& opts);

 private:
  explicit TavroClient(TavroOpts opts);
  void subscribe();
  QCoro::Task<void> onData(TavroData data);
  QCoro::Task<bool> reloadConfigFromServerNow();
  QCoro::Task<std::optional<TavroConfig>> fetchConfig();
  QCoro::Task<void> updateConfig(TavroConfig config);

  TavroOpts _opts;
  std::shared_ptr<Store> _store;
  std::unique_ptr<TavroApi> _api;
  zentrel::JoinRun<bool> _reload;
  bool _firstEvent = true;
  std::vector<zentrel::Subscription> _subscriptions;
};

}  // namespace tavro
