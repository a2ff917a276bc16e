// Timing tool for the cloud browser's listing (not a test). An answer of
// 10,000 entities (folders and files in random order, names in mixed case)
// goes through the browser's preparation (check, filter, sort) into the
// result list shown in a window, again and again; each run is timed from the
// answer to the end of the list's paint.

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/cloud_storage/cloud_storage_provider.h"
#include "app/ui/screens/cloud/cloud_storage_selector.h"

namespace {

using namespace zentrel;

SearchResponse answerOf(int count) {
  std::mt19937 random(45);
  std::uniform_int_distribution<int> letter(0, 51);
  SearchResponse response;
  response.results.reserve(count);
  for (int i = 0; i < count; ++i) {
    QString name;
    for (int c = 0; c < 12; ++c) {
      const int l = letter(random);
      name += QChar(l < 26 ? 'a' + l : 'A' + (l - 26));
    }
    const bool isFolder = i % 10 == 0;
    if (!isFolder) name += QStringLiteral(".kdbx");
    const QString path = QStringLiteral("/shared/team/") + name;
    response.results.append(CloudStorageEntity(path,
                                               isFolder ? CloudStorageEntityType::directory
                                                        : CloudStorageEntityType::file,
                                               name, path));
  }
  return response;
}

void report(const char* what, std::vector<double> ms, double target) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p95 = ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.95))];
  std::printf("%-44s n=%3zu  median %7.2f ms  p95 %7.2f ms  (target < %.0f ms)\n", what, ms.size(), median, p95,
              target);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const SearchResponse answer = answerOf(10000);

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* list = new SearchResultListView([](const CloudStorageEntity&) {}, &window);
  layout->addWidget(list);
  window.resize(1024, 768);
  window.show();
  QApplication::processEvents();

  std::vector<double> runs;
  for (int run = 0; run < 60; ++run) {
    list->setResponse(SearchResponse{});
    list->viewport()->repaint();
    QApplication::processEvents();
    SearchResponse copy = answer;  // the provider's answer, before the timer starts
    QElapsedTimer timer;
    timer.start();
    const SearchResponse shown = CloudStorageBrowser::sortedForListing(std::move(copy));
    list->setResponse(shown);
    list->viewport()->repaint();
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    if (run >= 10) runs.push_back(ms);  // the first runs warm the caches
    QApplication::processEvents();
  }
  report("answer of 10,000 entities to painted list", runs, 100);
  return 0;
}
