#pragma once

// The preferences "/preferences": the settings of the application, each
// written at once when changed and reported to analytics — theme, visual
// density, text size, language, website icons, and on Android the autofill
// service and screenshots. The overflow menu clears the stored quick-unlock
// keys (where the credential store can hold them) and locks all open
// databases; both ask first when a database has unsaved changes.

#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/bloc/app_data.h"
#include "app/ui/navigation/navigator.h"
#include "base/value_stream.h"
#include "plugins/autofill/autofill_bridge.h"

class QCheckBox;
class QLabel;
class QMenu;

namespace zentrel {

class Analytics;
class AppBar;
class AppDataBloc;
class KdbxBloc;
class ValueSelectorTile;
struct AppBarMenuEntry;

// A row with a title, an optional subtitle and a trailing text; a click (or
// Enter/Space while focused) runs the tile's action.
class PreferenceTile : public QWidget {
  Q_OBJECT
 public:
  PreferenceTile(QWidget* parent = nullptr);
  void setTitle(const QString& title);
  void setTrailing(const QString& text);
  QLabel* titleLabel() const { return _title; }
  QLabel* trailingLabel() const { return _trailing; }

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void applyDirection();
  QLabel* _title;
  QLabel* _trailing;
};

// A check box with a subtitle below it.
class PreferenceCheckTile : public QWidget {
  Q_OBJECT
 public:
  PreferenceCheckTile(QWidget* parent = nullptr);
  QCheckBox* checkBox() const { return _checkBox; }
  QLabel* subtitleLabel() const { return _subtitle; }
  void setTexts(const QString& title, const QString& subtitle);
  // Shows the state without reporting a change.
  void setChecked(bool checked);

 signals:
  void toggled(bool checked);

 private:
  QCheckBox* _checkBox;
  QLabel* _subtitle;
};

// The list of setting tiles ("loading" until the first settings record).
class PreferencesBody : public QWidget {
  Q_OBJECT
 public:
  PreferencesBody(const Scope& scope, QWidget* parent = nullptr);
  ~PreferencesBody() override;

  const std::optional<AppData>& appData() const { return _appData; }
  const std::optional<AutofillBridgeStatus>& autofillStatus() const { return _autofillStatus; }
  const std::optional<AutofillPreferences>& autofillPreferences() const { return _autofillPrefs; }

  // The text of a setting's value, as analytics receives it: "true",
  // "false", a number in its shortest exact form ("1.1", "4.0"), an
  // enumeration value ("AppDataTheme.light"); "null" for none.
  static QString numberText(double value);

 private:
  void retranslate();
  void update();
  QCoro::Task<void> doInit();
  void startInit();
  QCoro::Task<void> changeAutofill(bool enable);
  QCoro::Task<void> changeAutofillDebug(bool enableDebug);
  QCoro::Task<void> nextTheme();
  QCoro::Task<void> selectLanguage();
  void storeDensity(std::optional<double> value);
  void storeTextScale(std::optional<double> value);
  void storeAllowScreenshots(bool allow);
  void storeFetchWebsiteIcons(bool fetch);

  std::vector<Subscription> _subscriptions;
  std::shared_ptr<KdbxBloc> _kdbxBloc;
  std::optional<AutofillBridgeStatus> _autofillStatus;
  std::optional<AutofillPreferences> _autofillPrefs;
  std::shared_ptr<AppDataBloc> _appDataBloc;
  std::optional<AppData> _appData;
  std::shared_ptr<Analytics> _analytics;
  std::shared_ptr<AutofillBridge> _autofill;

  QLabel* _loading;
  QWidget* _tiles;
  PreferenceCheckTile* _autofillTile;
  PreferenceCheckTile* _autofillDebugTile;
  PreferenceCheckTile* _screenshotsTile;
  PreferenceTile* _themeTile;
  ValueSelectorTile* _densityTile;
  ValueSelectorTile* _textScaleTile;
  PreferenceTile* _languageTile;
  PreferenceCheckTile* _websiteIconsTile;
};

class PreferencesScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/preferences";

  PreferencesScreen(const Scope& scope, QWidget* parent = nullptr);
  static RoutePtr route();

  PreferencesBody* body() const { return _body; }
  QMenu* overflowMenu() const { return _menu; }
  // What the credential store answered about holding quick-unlock keys
  // (false until it answered).
  bool supportsBiometricKeyStore() const { return _supportsBiometricKeyStore; }

  // The overflow menu's actions.
  QCoro::Task<void> clearQuickUnlock();
  QCoro::Task<void> lockAllFiles();

 private:
  std::vector<AppBarMenuEntry> menuEntries();
  QCoro::Task<void> askBiometricKeyStore();

  std::shared_ptr<KdbxBloc> _kdbxBloc;
  AppBar* _appBar;
  QMenu* _menu;
  PreferencesBody* _body;
  bool _supportsBiometricKeyStore = false;
};

}  // namespace zentrel
