/*
 * Shows an entry as its website's image when one may be fetched and can be decoded, and as a
 * fallback view otherwise. Each settings value goes to update, which either shows the fallback or
 * starts load; load gets the bytes through the cache, decodes them within size limits and turns
 * the stacked layout to the image. _loadedUrl ties the two together: it holds the address wanted
 * now, and a load that resumes to find another value there drops its result. The static helpers
 * work without an EntryIcon.
 */
#include "app/ui/flows/entry_icon.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QStackedLayout>

#include "app/bloc/app_data.h"
#include "app/env/env.h"
#include "app/theme.h"
#include "app/ui/navigation/scope.h"
#include "app/ui/widgets/icons/predefined_icons.h"
#include "app/utils/zentrel_cache_manager.h"
#include "base/async.h"
#include "base/logging.h"
#include "kdbx/kdbx.h"

namespace zentrel {
namespace {

const Logger& logger() {
  static const Logger l(QStringLiteral("zentrel.icon_selector"));
  return l;
}

// Gives nothing when the object has no file, has no custom icon, throws while being asked, or
// holds data that does not decode; the caller then draws the glyph. The image is scaled in device
// pixels and keeps its proportions: 100 by 50 at size 24 and ratio 2 becomes 48 by 24 pixels, laid
// out as 24 by 12.
std::optional<QPixmap> customPixmap(kdbx::KdbxObject& object, int size, qreal dpr) {
  std::optional<kdbx::KdbxCustomIcon> custom;
  try {
    if (object.file()) custom = object.customIcon();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!custom) return std::nullopt;
  QImage image;
  if (!image.loadFromData(custom->data)) return std::nullopt;
  QPixmap pm = QPixmap::fromImage(
      image.scaled(QSize(size, size) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  pm.setDevicePixelRatio(dpr);
  return pm;
}

}  // namespace

// A missing stream or cache stays null, which leaves website images off. Only the service address
// has a built-in default.
WebsiteIconServices WebsiteIconServices::fromScope(const Scope& scope) {
  WebsiteIconServices s;
  s.appData = scope.tryStream<AppData>();
  s.cache = scope.tryGet<ZentrelCacheManager>();
  auto env = scope.tryGet<Env>();
  s.serviceBaseUrl = env ? env->websiteIconServiceUrl() : QString::fromLatin1(Env::kWebsiteIconServiceUrl);
  return s;
}

QPixmap EntryIcon::defaultIconPixmap(const password_list::EntryViewModel& entry, std::optional<QColor> color,
                                     const ZentrelTheme& theme, int size, qreal dpr) {
  if (auto pm = customPixmap(*entry.entry(), size, dpr)) return *pm;
  std::optional<kdbx::KdbxIcon> icon;
  // An icon that cannot be read leaves the optional empty, so the fallback glyph is drawn and the
  // row still gets a picture.
  try {
    icon = entry.entry()->icon().get();
  } catch (const std::exception&) {
  }
  const IconGlyph glyph = icon ? PredefinedIcons::iconFor(*icon) : PredefinedIcons::fallback();
  const QColor c = color ? *color : ThemeUtil::iconColor(theme, entry.fileColor());
  return IconFont::pixmap(glyph, size, c, dpr);
}

QWidget* EntryIcon::defaultIcon(const password_list::EntryViewModel& entry, std::optional<QColor> color,
                                const ZentrelTheme& theme, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QStringLiteral("entryDefaultIcon"));
  label->setFixedSize(size, size);
  label->setAlignment(Qt::AlignCenter);
  label->setPixmap(defaultIconPixmap(entry, std::move(color), theme, size, label->devicePixelRatioF()));
  return label;
}

std::optional<QUrl> EntryIcon::imageUrl(const QString& serviceBaseUrl, const std::optional<QString>& website) {
  if (!website || website->isEmpty()) return std::nullopt;
  QUrl site(*website);
  // Credentials in the address never leave for the icon service.
  site.setUserInfo(QString());
  // The site is encoded a second time as a whole, so its own "&" and "?" stay inside the url
  // parameter. An address holding "a%20b" is sent as "a%2520b" and decodes back to what it was.
  const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(site.toString(QUrl::FullyEncoded)));
  QString base = serviceBaseUrl;
  while (base.endsWith(u'/')) base.chop(1);
  return QUrl(base + QStringLiteral("/website/image?url=") + encoded, QUrl::StrictMode);
}

EntryIcon::EntryIcon(EntryPtr entry, int size, Fallback fallback, WebsiteIconServices services, QWidget* parent)
    : QWidget(parent), _entry(std::move(entry)), _size(size), _fallback(std::move(fallback)),
      _services(std::move(services)) {
  setObjectName(QStringLiteral("entryIcon"));
  setFixedSize(size, size);
  _stack = new QStackedLayout(this);
  _stack->setContentsMargins(0, 0, 0, 0);
  _empty = new QWidget(this);
  _image = new QLabel(this);
  _image->setObjectName(QStringLiteral("entryIconImage"));
  _image->setAlignment(Qt::AlignCenter);
  _stack->addWidget(_empty);
  _stack->addWidget(_image);
  if (_services.appData) {
    _subscription = _services.appData->listen([this](const AppData& data) { update(data.fetchWebsiteIcons()); });
  }
  // Without an active subscription no settings value will come, so the fallback is shown right
  // away.
  if (!_subscription.active()) update(std::nullopt);
}

// An unset setting counts as off. The image is wanted only with the setting on, a cache, an entry
// and a website that is not empty.
void EntryIcon::update(const std::optional<bool>& fetchWebsiteIcons) {
  const bool on = fetchWebsiteIcons.value_or(false) && _services.cache;
  const auto url = on && _entry ? imageUrl(_services.serviceBaseUrl, _entry->website()) : std::nullopt;
  if (!url) {
    // Clearing the address also disowns a load still under way: when it resumes, its address no
    // longer matches.
    _loadedUrl.reset();
    showFallback();
    return;
  }
  // The address stays set after a failed load too, so a further settings value with the same
  // result does not start another fetch.
  if (_loadedUrl == url) return;  // already shown or on its way
  // Address, state and blank page are set before load is called, because a QCoro task runs at once
  // up to its first suspension and may already compare the address or show its result.
  _loadedUrl = url;
  setState(State::loading);
  _stack->setCurrentWidget(_empty);
  fireAndForget(load(QPointer<EntryIcon>(this), _services.cache, *url));
}

// The cache and the address are taken by value, so the coroutine's frame keeps them alive while it
// waits. The co_await stands inside the try, so a failure during the fetch is caught as well as
// one at its start.
QCoro::Task<std::optional<QByteArray>> EntryIcon::fetchWebsiteImage(std::shared_ptr<ZentrelCacheManager> cache,
                                                                     QUrl url) {
  try {
    auto fetching = cache->getSingleFile(url);
    co_return co_await std::move(fetching);
  } catch (const std::exception& e) {
    logger().fine(QStringLiteral("No website image: ") + QString::fromUtf8(e.what()));
  }
  co_return std::nullopt;
}

std::optional<QPixmap> EntryIcon::websitePixmap(const std::optional<QByteArray>& bytes, int size,
                                                qreal devicePixelRatio) {
  // Nothing past the cache's bound reaches the decoder, whatever handed it.
  if (!bytes || bytes->isEmpty() || bytes->size() > ZentrelCacheManager::kMaxObjectBytes) return std::nullopt;
  QBuffer buffer;
  buffer.setData(*bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  reader.setAllocationLimit(kDecodeLimitMiB);
  // Where the header tells the size, a too large image is not even tried;
  // the limit stops the decoder of any other.
  const QSize full = reader.size();
  // Counted at 4 bytes a pixel: 2048 by 2048 is exactly 16 MiB and passes, one more column is
  // refused. The product is taken in 64 bits because 65536 by 65536 would overflow an int.
  if (full.isValid() && qint64(full.width()) * full.height() * 4 > (qint64(kDecodeLimitMiB) << 20)) {
    return std::nullopt;
  }
  const QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  QPixmap pm = QPixmap::fromImage(
      image.scaled(QSize(size, size) * devicePixelRatio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  if (pm.isNull()) return std::nullopt;
  pm.setDevicePixelRatio(devicePixelRatio);
  return pm;
}

QCoro::Task<std::optional<QPixmap>> EntryIcon::loadWebsitePixmap(std::shared_ptr<ZentrelCacheManager> cache, QUrl url,
                                                                int size, qreal devicePixelRatio) {
  auto fetching = fetchWebsiteImage(cache, url);
  const std::optional<QByteArray> bytes = co_await std::move(fetching);
  // Missing bytes end here without a refusal. Only bytes that came but gave no pixmap are reported
  // to the cache by refuse below.
  if (!bytes) co_return std::nullopt;
  std::optional<QPixmap> pm = websitePixmap(bytes, size, devicePixelRatio);
  if (!pm) {
    logger().fine(QStringLiteral("Website image refused: no image, or too large."));
    auto refusing = cache->refuse(url);
    co_await std::move(refusing);
  }
  co_return pm;
}

// Static and holding a QPointer, because the widget may be destroyed while the image is fetched.
// It must be alive at the call: its pixel ratio and size are read before the first wait.
QCoro::Task<void> EntryIcon::load(QPointer<EntryIcon> self, std::shared_ptr<ZentrelCacheManager> cache, QUrl url) {
  const qreal dpr = self->devicePixelRatioF();
  auto loading = loadWebsitePixmap(std::move(cache), url, self->_size, dpr);
  const std::optional<QPixmap> pm = co_await std::move(loading);
  if (!self || self->_loadedUrl != url) co_return;
  if (pm) {
    self->_image->setPixmap(*pm);
    // Undoes the larger size that showFallback may have set.
    self->setFixedSize(self->_size, self->_size);
    self->_stack->setCurrentWidget(self->_image);
    self->setState(State::image);
  } else {
    self->showFallback();
  }
}

void EntryIcon::showFallback() {
  // The view is made on first need and then kept, so going between image and fallback reuses it.
  // The default icon steps in when there is no builder or the builder returns null; with no entry
  // either, only the state changes.
  if (!_fallbackView) {
    _fallbackView = _fallback ? _fallback(this) : nullptr;
    if (!_fallbackView && _entry) _fallbackView = defaultIcon(*_entry, std::nullopt, themeOf(this), _size, this);
    if (_fallbackView) _stack->addWidget(_fallbackView);
  }
  if (_fallbackView) {
    // A fallback larger than the image (a card around the icon) is shown
    // whole, never cut to the image's square.
    setFixedSize(QSize(_size, _size).expandedTo(_fallbackView->sizeHint()));
    _stack->setCurrentWidget(_fallbackView);
  }
  setState(State::fallback);
}

// The signal goes out only when the state differs from the last one; showing the fallback again
// emits nothing.
void EntryIcon::setState(State state) {
  if (_state == state && state != State::fallback) return;
  const bool changed = _state != state;
  _state = state;
  if (changed) emit stateChanged(state);
}

}  // namespace zentrel
