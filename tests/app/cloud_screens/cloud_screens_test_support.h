#pragma once

// Shared pieces of the cloud screen tests: a shown window holding the
// selector for a scripted provider, the route's result, the URL launcher
// double and small readers of what the screens show.

#include <memory>
#include <optional>

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include "../../support/fake_cloud_provider.h"
#include "../scaffold/scaffold_test_support.h"
#include "app/ui/screens/cloud/cloud_storage_authentication.h"
#include "app/ui/screens/cloud/cloud_storage_selector.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "base/async.h"

namespace zentrel::cloudtest {

using frame_test::processEvents;
using starttest::click;
using test::waitUntil;

inline CloudStorageEntity folder(const QString& id, const QString& name) {
  return CloudStorageEntity(id, CloudStorageEntityType::directory, name, QLatin1Char('/') + id);
}
inline CloudStorageEntity file(const QString& id, const QString& name, std::optional<QString> path = std::nullopt) {
  return CloudStorageEntity(id, CloudStorageEntityType::file, name, std::move(path));
}

// The system's URL launcher as a test sees it: every address asked for, and
// the answer it gives.
struct LauncherDouble {
  QStringList urls;
  bool answer = true;
  LauncherDouble() {
    DialogUtils::setUrlOpener([this](QUrl url) -> QCoro::Task<bool> {
      urls << url.toString(QUrl::FullyEncoded);
      co_return answer;
    });
  }
  ~LauncherDouble() { DialogUtils::setUrlOpener(nullptr); }
};

// The rows a result list shows: names, then the summary row.
inline QStringList rowTexts(const SearchResultListView* list) {
  QStringList out;
  if (!list) return out;
  const auto* model = list->model();
  for (int r = 0; r < model->rowCount(); ++r) out << model->index(r, 0).data().toString();
  return out;
}

// Clicks a row of the list like a user.
inline void clickRow(SearchResultListView* list, int row) {
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(list->isVisible());
  list->scrollTo(list->model()->index(row, 0));
  const QRect rect = list->rowRect(row);
  ASSERT_TRUE(rect.isValid());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
  processEvents();
}

// The path bar as one text: the button labels and separators in order.
inline QString pathText(const CloudStorageBrowser* browser) {
  QString out;
  QWidget* content = browser->pathBar()->widget();
  QLayout* layout = content->layout();
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* w = layout->itemAt(i)->widget();
    if (!w || w->isHidden()) continue;
    if (auto* b = qobject_cast<QToolButton*>(w)) out += b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) out += l->text();
  }
  return out;
}

// A window with the selector of a provider pushed over a home page.
struct SelectorHarness : scaffoldtest::Harness {
  RoutePtr route;
  std::optional<QVariant> result;

  // The window goes first: routes it still holds complete into live members.
  ~SelectorHarness() { window.reset(); }

  void openSelector(CloudStorageProviderPtr provider, QVariant config) {
    if (!window) show(placeholderRoute({QStringLiteral("/home"), {}}));
    result.reset();
    route = CloudStorageSelector::route(std::move(provider), std::move(config));
    QObject::connect(route.get(), &Route::completed, [this](QVariant r) { result = r; });
    nav().push(route);
    processEvents();
  }
  CloudStorageSelector* selector() const {
    return route && route->widget() ? qobject_cast<CloudStorageSelector*>(route->widget()) : nullptr;
  }
  template <typename Panel>
  Panel* panel() const {
    auto* s = selector();
    return s ? qobject_cast<Panel*>(s->panel()) : nullptr;
  }
  CloudStorageBrowser* browser() const { return panel<CloudStorageBrowser>(); }
  bool waitIdle(CloudStorageBrowser* b = nullptr) {
    if (!b) b = browser();
    // The first listing starts after the browser is shown: wait for its rows.
    return b && waitUntil([&]() { return !b->tasks()->isBusy() && b->resultList()->isVisible(); }, 10000);
  }
  bool waitDialogShown(const QString& name) { return waitDialog(name); }
  QString dialogText(const char* name) { return labelText(dialog(), name); }
};

}  // namespace zentrel::cloudtest
