#pragma once

// The icon of an entry: its custom image or standard glyph (the default
// icon), or, when website images are switched on in the settings and the
// entry has a website, the image the icon service has for that website,
// fetched through the image cache. Nothing is shown while the image loads;
// when it fails the fallback is shown.

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include "app/ui/screens/password_list/entry_view_model.h"
#include "base/value_stream.h"

class QLabel;
class QStackedLayout;

namespace zentrel {

class AppData;
class Scope;
class ZentrelCacheManager;
struct ZentrelTheme;

// Where website images come from.
struct WebsiteIconServices {
  std::shared_ptr<ValueStream<AppData>> appData;  // none: website images off
  std::shared_ptr<ZentrelCacheManager> cache;     // none: website images off
  QString serviceBaseUrl;                         // "https://host" without a trailing "/"

  // The settings stream, the cache and the service address the scope holds.
  static WebsiteIconServices fromScope(const Scope& scope);
};

class EntryIcon : public QWidget {
  Q_OBJECT
 public:
  using EntryPtr = password_list::EntryViewModelPtr;
  // Builds the view shown without website image.
  using Fallback = std::function<QWidget*(QWidget* parent)>;

  EntryIcon(EntryPtr entry, int size, Fallback fallback, WebsiteIconServices services, QWidget* parent = nullptr);

  // The icon without website image: the custom image (scaled to fit), else
  // the standard glyph of IconID (Key without one) in the colour, else the
  // theme's icon colour of the database colour. A custom image that does not
  // decode shows the glyph.
  static QPixmap defaultIconPixmap(const password_list::EntryViewModel& entry, std::optional<QColor> color,
                                   const ZentrelTheme& theme, int size, qreal devicePixelRatio = 1.0);
  static QWidget* defaultIcon(const password_list::EntryViewModel& entry, std::optional<QColor> color,
                              const ZentrelTheme& theme, int size, QWidget* parent = nullptr);

  // "<base>/website/image?url=<website>" with the website's user
  // information left out; none without website.
  static std::optional<QUrl> imageUrl(const QString& serviceBaseUrl, const std::optional<QString>& website);
  // The image's bytes through the cache; none when they cannot be had
  // (logged). The cache reads at most 1 MiB of an answer.
  static QCoro::Task<std::optional<QByteArray>> fetchWebsiteImage(std::shared_ptr<ZentrelCacheManager> cache,
                                                                   QUrl url);
  // The bytes decoded and scaled into a square of the size; none when they
  // are no image, more than 1 MiB, or an image too large to decode into at
  // most kDecodeLimitMiB.
  static std::optional<QPixmap> websitePixmap(const std::optional<QByteArray>& bytes, int size,
                                              qreal devicePixelRatio);
  // The image fetched and decoded; none when it cannot be had or is refused,
  // and then the cache does not ask for it again in this run.
  static QCoro::Task<std::optional<QPixmap>> loadWebsitePixmap(std::shared_ptr<ZentrelCacheManager> cache, QUrl url,
                                                               int size, qreal devicePixelRatio);
  // The most memory one website image may take while it is decoded.
  static constexpr int kDecodeLimitMiB = 16;

  enum class State { fallback, loading, image };
  State state() const { return _state; }
  // The fallback view while it is shown.
  QWidget* fallbackView() const { return _fallbackView; }

  // The image's square; a larger fallback's own size while it is shown.
  QSize sizeHint() const override { return minimumSize(); }

 signals:
  void stateChanged(State state);

 private:
  void update(const std::optional<bool>& fetchWebsiteIcons);
  void showFallback();
  void setState(State state);
  static QCoro::Task<void> load(QPointer<EntryIcon> self, std::shared_ptr<ZentrelCacheManager> cache, QUrl url);

  EntryPtr _entry;
  int _size;
  Fallback _fallback;
  WebsiteIconServices _services;
  QStackedLayout* _stack;
  QLabel* _image;
  QWidget* _empty;
  QPointer<QWidget> _fallbackView;
  std::optional<QUrl> _loadedUrl;
  State _state = State::fallback;
  Subscription _subscription;
};

}  // namespace zentrel
