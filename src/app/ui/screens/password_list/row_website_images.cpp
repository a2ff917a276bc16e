#include "app/ui/screens/password_list/row_website_images.h"

#include "app/bloc/app_data.h"
#include "app/ui/screens/password_list/entry_view_model.h"
#include "app/utils/zentrel_cache_manager.h"
#include "base/async.h"

namespace zentrel::password_list {

RowWebsiteImages::RowWebsiteImages(WebsiteIconServices services, int size, QObject* parent)
    : QObject(parent), _services(std::move(services)), _size(size) {
  if (_services.appData && _services.cache) {
    _settings = _services.appData->listen(
        [this](const AppData& data) { setEnabled(data.fetchWebsiteIcons().value_or(false)); });
  }
}

RowWebsiteImages::~RowWebsiteImages() { *_alive = false; }

void RowWebsiteImages::setEnabled(bool enabled) {
  if (_enabled == enabled) return;
  _enabled = enabled;
  if (!enabled) {
    _waiting.clear();
    _asked.clear();
  }
  emit imageChanged();
}

std::optional<QPixmap> RowWebsiteImages::imageFor(const EntryViewModel& vm, qreal dpr) {
  if (!_enabled) return std::nullopt;
  const auto website = vm.website();
  if (!website) return std::nullopt;
  const auto image = _images.find(*website);
  if (image != _images.end() && image->second.dpr == dpr) return image->second.pixmap;
  if (_failed.count(*website) || _running.count(*website)) return std::nullopt;
  if (image != _images.end()) {
    // Made for another screen: scaled anew from the same bytes next time.
    _images.erase(image);
  }
  if (!_urls.count(*website)) {
    const auto url = EntryIcon::imageUrl(_services.serviceBaseUrl, website);
    if (!url) {
      _failed.insert(*website);
      return std::nullopt;
    }
    if (_services.cache->hasFailed(*url)) {
      // Failed or refused earlier in this run, perhaps for another list
      // (the one a newly opened database replaced): never waits for a fetch.
      _failed.insert(*website);
      return std::nullopt;
    }
    _urls.emplace(*website, *url);
  }
  // Only a website whose image address is known waits for a fetch.
  auto& asked = _asked[*website];
  if (asked == 0) _waiting.push_back(*website);
  asked = _paint;
  _dpr = dpr;
  // Started from the event loop: the paint in progress is not disturbed.
  if (!_startQueued) {
    _startQueued = true;
    QMetaObject::invokeMethod(this, [this]() {
      _startQueued = false;
      startWaiting();
    }, Qt::QueuedConnection);
  }
  return std::nullopt;
}

void RowWebsiteImages::startWaiting() {
  while (_enabled && static_cast<int>(_running.size()) < kMaxRunning && !_waiting.empty()) {
    const QString website = _waiting.front();
    _waiting.pop_front();
    const auto asked = _asked.find(website);
    const bool recent = asked != _asked.end() && asked->second + 1 >= _paint;
    if (asked != _asked.end()) _asked.erase(asked);
    if (!recent) continue;  // its row has gone out of view; asked again when shown
    const auto url = _urls.find(website);
    if (url == _urls.end() || _failed.count(website)) continue;
    _running.insert(website);
    fireAndForget(fetch(url->second, website));
  }
}

QCoro::Task<void> RowWebsiteImages::fetch(QUrl url, QString website) {
  auto alive = _alive;
  auto cache = _services.cache;
  const qreal dpr = _dpr;
  auto loading = EntryIcon::loadWebsitePixmap(cache, url, _size, dpr);
  const std::optional<QPixmap> pm = co_await std::move(loading);
  if (!*alive) co_return;
  _running.erase(website);
  if (pm) {
    // A bound on the memory: the images of a few screens full of rows.
    if (_images.size() >= 2048) _images.clear();
    _images[website] = Image{*pm, dpr};
  } else {
    _failed.insert(website);
  }
  emit imageChanged();
  startWaiting();
}

}  // namespace zentrel::password_list
