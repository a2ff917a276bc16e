#pragma once

// The one screen through which the user picks a database file of a cloud
// provider to open, or a folder and a file name to save a database into:
// "/cloudStorage/selector/<provider id>". Its body holds one panel for the
// provider's state: the sign-in panel while signed out, else the name search
// (Dropbox and Google Drive opened to load a file) or the folder browser
// (everything else, and every provider when saving). Both result panels list
// their items in a SearchResultListView. Leaving with the back action yields
// no result; otherwise the route pops a CloudStorageSelectorLoadResult or a
// CloudStorageSelectorSaveResult.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QList>
#include <QListView>
#include <QPointer>
#include <QString>
#include <QStyledItemDelegate>
#include <QVariant>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/cloud_storage/cloud_storage_provider.h"
#include "app/ui/navigation/navigator.h"

class QLabel;
class QLineEdit;
class QHBoxLayout;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace zentrel {

class AppBar;
class FileSourceCloudStorage;
class ScreenTaskRunner;

// Open a file: the route yields a CloudStorageSelectorLoadResult.
struct CloudStorageOpenConfig {};

// Browse folders; with isSave the browser shows the save bar and the route
// yields a CloudStorageSelectorSaveResult. An empty name: none proposed.
struct CloudStorageBrowserConfig {
  QString defaultFileName;
  bool isSave = false;
};

// The chosen file: a new file source of the selector's provider holding the
// file's info map, a new uuid, no database name and no content yet.
struct CloudStorageSelectorLoadResult {
  std::shared_ptr<FileSourceCloudStorage> fileSource;
};

// The rows of a listing: the response's entities in order and one summary
// row ("<n> Items in this folder.", "1 Item in this folder.") that cannot be selected.
class SearchResultListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { PathRole = Qt::UserRole + 1, IsSummaryRole, IsFolderRole };

  explicit SearchResultListModel(QObject* parent = nullptr);

  void setResponse(const SearchResponse& response);
  const SearchResponse& response() const { return _response; }
  // The entity of a row; none for the summary row.
  const CloudStorageEntity* entityAt(const QModelIndex& index) const;

  static QString summaryText(qsizetype count);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  SearchResponse _response;
};

// Paints a row: the file or folder glyph, the name and, below it, the path.
class SearchResultDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// A scrolling list of a response's entities and its summary row; a click (or
// Enter) on an entity row hands that entity to the tap callback.
class SearchResultListView : public QListView {
  Q_OBJECT
 public:
  using OnTap = std::function<void(const CloudStorageEntity&)>;

  explicit SearchResultListView(OnTap onTap, QWidget* parent = nullptr);

  void setResponse(const SearchResponse& response);
  SearchResultListModel* resultModel() const { return _model; }
  // The on-screen rectangle of the row (for clicks).
  QRect rowRect(int row) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void tap(const QModelIndex& index);

  SearchResultListModel* _model;
  OnTap _onTap;
};

// The search panel: the query field, the search button, a busy bar while a
// search runs and the last result list. It searches once when shown.
class CloudStorageSearch : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 320;

  CloudStorageSearch(CloudStorageProviderPtr provider, QWidget* parent = nullptr);

  QLineEdit* queryField() const { return _query; }
  QToolButton* searchButton() const { return _searchButton; }
  QProgressBar* busyBar() const { return _busy; }
  SearchResultListView* resultList() const { return _list; }
  bool isSearching() const { return _running > 0; }

  // Runs a search for the field's text.
  void runSearch();

 private:
  static QCoro::Task<void> search(QPointer<CloudStorageSearch> self, CloudStorageProviderPtr provider, QString query,
                                  int generation);
  void tapped(const CloudStorageEntity& entity);
  void refresh();

  CloudStorageProviderPtr _provider;
  QLineEdit* _query;
  QToolButton* _searchButton;
  QProgressBar* _busy;
  SearchResultListView* _list;
  int _running = 0;
  int _generation = 0;
  bool _hasResponse = false;
};

// The folder browser: the path bar, the listing (a screen task "Loading"
// under the progress overlay) and, when saving, the save bar.
class CloudStorageBrowser : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kLoadingLabel = "Loading";

  CloudStorageBrowser(CloudStorageProviderPtr provider, CloudStorageBrowserConfig config, QWidget* parent = nullptr);

  // The entities of a listing as they are shown: every entity needs a type
  // and a name (else kdbx::StateError), those of type unknown are dropped, the
  // rest sorted (folders first, then by lower-case name).
  static SearchResponse sortedForListing(SearchResponse response);
  // Orders two entities that both have a type and a name.
  static bool entityLess(const CloudStorageEntity& a, const CloudStorageEntity& b);

  const QList<CloudStorageEntity>& folderStack() const { return _folders; }
  QScrollArea* pathBar() const { return _pathBar; }
  // "/" and then each folder's button, in order.
  QList<QToolButton*> pathButtons() const { return _pathButtons; }
  SearchResultListView* resultList() const { return _list; }
  ScreenTaskRunner* tasks() const { return _tasks; }
  QLineEdit* fileNameField() const { return _fileName; }
  QPushButton* saveButton() const { return _saveButton; }
  QLabel* fileNameMessage() const { return _fileNameMessage; }

  // Lists the current folder again (a queued "Loading" task).
  void listCurrentFolder();
  void openFolderAt(int depth);  // 0: the root, n: keep the first n folders

 protected:
  void changeEvent(QEvent* event) override;

 private:
  static QCoro::Task<void> listFolder(QPointer<CloudStorageBrowser> self, CloudStorageProviderPtr provider);
  void tapped(const CloudStorageEntity& entity);
  void rebuildPathBar();
  void updatePathBarHeight();
  void save();

  CloudStorageProviderPtr _provider;
  CloudStorageBrowserConfig _config;
  QList<CloudStorageEntity> _folders;
  ScreenTaskRunner* _tasks;
  QScrollArea* _pathBar;
  QWidget* _pathContent;
  QHBoxLayout* _pathLayout;
  QList<QToolButton*> _pathButtons;
  SearchResultListView* _list;
  bool _hasResponse = false;
  QLineEdit* _fileName = nullptr;
  QPushButton* _saveButton = nullptr;
  QLabel* _fileNameMessage = nullptr;
};

class CloudStorageSelector : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteNamePrefix = "/cloudStorage/selector/";
  enum class PanelKind { none, authentication, search, browser };

  // config: a CloudStorageOpenConfig or a CloudStorageBrowserConfig (anything
  // else counts as opening a file).
  CloudStorageSelector(CloudStorageProviderPtr provider, QVariant config, QWidget* parent = nullptr);

  // A page route "/cloudStorage/selector/" + the provider's id whose
  // arguments are the configuration.
  static RoutePtr route(CloudStorageProviderPtr provider, QVariant config = QVariant::fromValue(CloudStorageOpenConfig{}));

  const CloudStorageProviderPtr& provider() const { return _provider; }
  bool isSearch() const { return _isSearch; }
  AppBar* appBar() const { return _appBar; }
  QToolButton* signOutButton() const { return _signOut; }
  PanelKind panelKind() const { return _panelKind; }
  QWidget* panel() const { return _panel; }

  // Shows the panel of the provider's state (a new one when the state
  // changed).
  void refreshPanel();
  // The title bar's sign-out.
  void signOut();

 private:
  static QCoro::Task<void> restoreSignIn(QPointer<CloudStorageSelector> self, CloudStorageProviderPtr provider);

  CloudStorageProviderPtr _provider;
  QVariant _config;
  bool _isSearch;
  AppBar* _appBar;
  QToolButton* _signOut;
  QStackedWidget* _body;
  QWidget* _panel = nullptr;
  PanelKind _panelKind = PanelKind::none;
};

}  // namespace zentrel
