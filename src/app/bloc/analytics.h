#pragma once

// Usage analytics: the `Analytics` facade that the whole application reports
// to, and the protocol client that turns reports into hits (one HTTP POST
// each, Measurement Protocol version 1). Calls made before the client exists
// are deferred and carried out, in order, once set-up has finished; callers
// never wait and never see an error.
//
// The collection endpoint and the property id are build settings
// (-DZENTREL_ANALYTICS_ENDPOINT="..." -DZENTREL_ANALYTICS_PROPERTY_ID="...")
// and empty by default. With no endpoint no request ever leaves the machine.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "app/bloc/analytics_events.h"

#ifndef ZENTREL_ANALYTICS_ENDPOINT
#define ZENTREL_ANALYTICS_ENDPOINT ""
#define ZENTREL_ANALYTICS_ENDPOINT_IS_DEFAULT 1
#endif
#ifndef ZENTREL_ANALYTICS_PROPERTY_ID
#define ZENTREL_ANALYTICS_PROPERTY_ID ""
#endif

class QNetworkAccessManager;

namespace zentrel {

class EnvAppBase;

inline constexpr const char* kAnalyticsEndpoint = ZENTREL_ANALYTICS_ENDPOINT;
inline constexpr const char* kAnalyticsPropertyId = ZENTREL_ANALYTICS_PROPERTY_ID;

// ---------------------------------------------------------------------------
// Sending

// One hit on its way to the service.
struct AnalyticsHit {
  QUrl endpoint;
  QByteArray body;
  QByteArray userAgent;
};

// Delivers hits. The client ignores every failure of a sender.
class AnalyticsSender {
 public:
  virtual ~AnalyticsSender() = default;
  virtual QCoro::Task<void> send(AnalyticsHit hit) = 0;
};

// POSTs hits with Qt's network access; the answer is read and discarded. The
// network manager is created on the first hit unless one is given (not
// owned).
class NetworkAnalyticsSender : public AnalyticsSender {
 public:
  explicit NetworkAnalyticsSender(QNetworkAccessManager* manager = nullptr);
  ~NetworkAnalyticsSender() override;
  QCoro::Task<void> send(AnalyticsHit hit) override;

 private:
  std::unique_ptr<QNetworkAccessManager> _owned;
  QNetworkAccessManager* _manager;
};

// ---------------------------------------------------------------------------
// Hit building blocks

// Hit parameters in body order; an absent value is written "null".
using AnalyticsHitParams = std::vector<std::pair<QString, std::optional<QString>>>;

// Sets key to value: in place when the key is there, else appended.
void setAnalyticsParam(AnalyticsHitParams& params, const QString& key, std::optional<QString> value);

// key=value pairs joined by "&", each value URI-component encoded.
QByteArray buildAnalyticsBody(const AnalyticsHitParams& params);

// The exception description as sent: cut before the first "file:/", line
// breaks replaced by "; ", at most 1000 characters.
QString analyticsExceptionDescription(const QString& description);

// The platform locale as sent ("en_US.UTF-8" gives "en-us").
QString analyticsLocale(const QString& localeName);

// The user agent of this system, from the platform facade and the device
// information.
QString analyticsUserAgent(const AnalyticsDeviceInfo& device);

// What the event tracker makes of one typed event.
struct AnalyticsEventHit {
  QString category;
  QString action;
  QString label;
  std::optional<qint64> value;
  // Custom dimensions in parameter order; an absent value stays absent.
  AnalyticsHitParams dimensions;
  friend bool operator==(const AnalyticsEventHit&, const AnalyticsEventHit&) = default;
};
AnalyticsEventHit analyticsEventToHit(const QString& name, const AnalyticsParams& params);

// Bursts of up to 20 hits, then one more hit per whole second.
class AnalyticsTokenBucket {
 public:
  static constexpr int kMaxTokens = 20;
  explicit AnalyticsTokenBucket(qint64 nowMs) : _refillTimeMs(nowMs) {}
  // Refills for the whole seconds elapsed (when more than one has passed) and
  // takes a token; false when none is left.
  bool tryTake(qint64 nowMs);
  int tokens() const { return _tokens; }
  qint64 refillTimeMs() const { return _refillTimeMs; }

 private:
  int _tokens = kMaxTokens;
  qint64 _refillTimeMs;
};

// ---------------------------------------------------------------------------
// The protocol client

struct AnalyticsClientOptions {
  QString endpoint;
  QString propertyId;
  std::shared_ptr<AnalyticsSender> sender;
  std::function<qint64()> clock;  // milliseconds; default: wall clock
};

class AnalyticsClient {
 public:
  // Reads (creating it empty when missing) the state file "." + appName (blanks
  // as "_") in stateDirectory and sets "an", "av" and "ul".
  AnalyticsClient(const QString& appName, const QString& appVersion, const QString& stateDirectory,
                  const QString& userAgent, AnalyticsClientOptions options);
  ~AnalyticsClient();
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  // A value added to every hit (replacing a hit parameter of the same key).
  void setStandingParameter(const QString& key, std::optional<QString> value);
  const AnalyticsHitParams& standingParameters() const { return _standing; }

  // The stored client id; made, stored and returned on first use.
  QString clientId();
  // False only when the state file says "enabled": false.
  bool enabled() const;
  QString stateFilePath() const { return _stateFilePath; }
  const QString& userAgent() const { return _userAgent; }
  const AnalyticsTokenBucket& tokenBucket() const { return _bucket; }

  void sendScreenView(const QString& screenName);
  void sendTiming(const QString& variable, qint64 timeMs, const QString& category, const QString& label);
  void sendEvent(const QString& category, const QString& action, const std::optional<QString>& label,
                 std::optional<qint64> value, const AnalyticsHitParams& dimensions);
  void sendException(const QString& description, bool fatal);

  // The body of a hit of type `type` with these own parameters.
  QByteArray hitBody(const QString& type, const AnalyticsHitParams& params);

 private:
  void send(const QString& type, const AnalyticsHitParams& params);
  void writeState();

  struct State;  // the state file's JSON object
  AnalyticsClientOptions _options;
  QString _userAgent;
  QString _stateFilePath;
  std::unique_ptr<State> _state;
  AnalyticsHitParams _standing;
  AnalyticsTokenBucket _bucket;
};

// ---------------------------------------------------------------------------
// The facade

struct AnalyticsSettings {
  QString endpoint = QString::fromUtf8(kAnalyticsEndpoint);
  QString propertyId = QString::fromUtf8(kAnalyticsPropertyId);
  // Default: a NetworkAnalyticsSender.
  std::shared_ptr<AnalyticsSender> sender;
  // Default: no device information (desktop).
  AnalyticsDeviceInfoProvider deviceInfo;
  // Where the state file lives. Default: PathUtils' application data directory.
  std::function<QCoro::Task<QString>()> appDataDirectory;
  // Android only: whether the app runs in an automated test lab. Default: no.
  std::function<QCoro::Task<bool>()> isTestLab;
  // Milliseconds for the rate limit. Default: wall clock.
  std::function<qint64()> clock;
};

class Analytics {
 public:
  // Calls kept while the client does not exist yet; later ones are counted
  // and dropped, so a set-up that never finishes does not grow the list.
  static constexpr std::size_t kMaxDeferredActions = 500;

  // Creates `events` and starts the set-up (not awaited; its failures go to
  // the unhandled-error sink and leave the object not ready).
  explicit Analytics(std::shared_ptr<const EnvAppBase> env, AnalyticsSettings settings = {});
  ~Analytics();
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  AnalyticsEvents& events();

  void trackScreen(const QString& screenName);
  void trackTiming(const QString& variable, qint64 timeMs, const QString& category, const QString& label);
  void trackGenericEvent(const QString& category, const QString& action,
                         const std::optional<QString>& label = std::nullopt);
  // Sets "vp" (logical size) and "sr" (physical size / pixel ratio).
  void updateSizes(double pixelRatio, double physicalHeight, double physicalWidth, double logicalHeight,
                   double logicalWidth);
  // One exception hit through the process-wide client; nothing before one
  // exists.
  static void trackError(const QString& description, bool fatal);

  // Ready once set-up has created the client (for the rest of the process).
  bool isReady() const;
  // The client, or none before set-up has finished.
  std::shared_ptr<AnalyticsClient> client() const;
  std::size_t deferredActionCount() const;
  std::size_t droppedActionCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> _impl;
};

}  // namespace zentrel
