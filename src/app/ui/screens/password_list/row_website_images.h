#pragma once

// The website images of the password list's rows. The row delegate asks for
// the image of a row it paints (so only rows that are shown ask); the answer
// is the decoded image when it has come, else none (the row then paints its
// standard or custom icon). Asking starts a fetch through the image cache:
// at most a few run at once, the others wait, and a waiting request that no
// row has asked for since the paint before last is dropped. A failed fetch
// or a refused image is remembered for the run (by the image cache, which
// every list shares) and not tried again. Off while the setting
// "Dynamically load Icons" is off or there is no image cache.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <QObject>
#include <QPixmap>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "app/ui/flows/entry_icon.h"
#include "base/value_stream.h"

namespace zentrel::password_list {

class EntryViewModel;

class RowWebsiteImages : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxRunning = 4;

  RowWebsiteImages(WebsiteIconServices services, int size, QObject* parent = nullptr);
  ~RowWebsiteImages() override;

  bool isEnabled() const { return _enabled; }
  // The image of the row's website when it is there; asks for it otherwise.
  std::optional<QPixmap> imageFor(const EntryViewModel& vm, qreal devicePixelRatio);
  // The view calls this before it paints its rows.
  void beginPaint() { ++_paint; }

  int runningFetches() const { return static_cast<int>(_running.size()); }

 signals:
  // An image arrived (or failed): rows showing that website repaint.
  void imageChanged();

 private:
  void setEnabled(bool enabled);
  void startWaiting();
  QCoro::Task<void> fetch(QUrl url, QString website);

  struct Image {
    QPixmap pixmap;
    qreal dpr = 1.0;
  };

  WebsiteIconServices _services;
  int _size;
  bool _enabled = false;
  std::uint64_t _paint = 1;
  qreal _dpr = 1.0;
  bool _startQueued = false;
  std::unordered_map<QString, Image> _images;
  std::unordered_set<QString> _failed;
  std::unordered_set<QString> _running;
  // Waiting requests with the paint that last asked for them.
  std::deque<QString> _waiting;
  std::unordered_map<QString, std::uint64_t> _asked;
  // Each website's image address, by website.
  std::unordered_map<QString, QUrl> _urls;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  Subscription _settings;
};

}  // namespace zentrel::password_list
