#pragma once

// Picking the icon of a group or an entry: the grid `IconSelector` (an add
// tile, the database's custom icons, the 69 standard icons), the dialog
// around it and the form field that opens the dialog.
//
//   auto chosen = co_await IconSelectorDialog::show(this, selectedIconFromObject(*group), file);
//   if (chosen) applySelectedIcon(*group, *chosen);

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDialog>
#include <QFrame>
#include <QPointer>
#include <qcoro/qcorotask.h>

#include "app/ui/widgets/icons/selected_icon.h"

class QGridLayout;
class QLabel;
class QStackedLayout;
class QToolButton;

namespace kdbx {
class KdbxFile;
}

namespace zentrel {

class CenteredIcon;

class IconSelector : public QWidget {
  Q_OBJECT
 public:
  // Custom icons of 10241 bytes and more are added only after a confirmation.
  static constexpr qint64 kSizeWarningBytes = 10240;
  static constexpr int kTileExtent = 80;
  // A database may hold any number of custom icons: the grid shows the
  // first ones (and the selected one, wherever it lies) and a tile that
  // shows as many more; each image is read when its tile is first painted.
  static constexpr int kCustomIconsPage = 200;

  struct Geometry {
    int width;
    int height;
    int columns;
  };
  // 0.8 of the screen in both directions; as many columns as 80 fits.
  static Geometry geometryFor(QSize screenSize);

  IconSelector(SelectedIcon initialSelection, std::shared_ptr<kdbx::KdbxFile> file, QWidget* parent = nullptr);

  const SelectedIcon& selection() const { return _selection; }
  void select(const SelectedIcon& icon);
  // The tiles in order: add, the custom icons, the standard icons.
  const std::vector<QToolButton*>& tiles() const { return _tiles; }
  QToolButton* addTile() const { return _tiles.front(); }
  QToolButton* predefinedTile(kdbx::KdbxIcon icon) const;
  // The tile after the custom icons that shows more of them (null while
  // every one shows).
  QToolButton* moreTile() const { return _moreTile; }
  void showMoreCustomIcons();
  int columns() const { return _geometry.columns; }
  const Geometry& geometry() const { return _geometry; }
  // Lays the grid out for another screen size (the window's screen by default).
  void setScreenSize(QSize screenSize);
  // The grid's size on that screen (at most 1200 by 900); where less room
  // is left (a dialog in a smaller window) the grid scrolls.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // Picks a file and adds it as a custom icon (what the add tile does).
  QCoro::Task<void> addCustomIcon();

 signals:
  void selectionChanged();
  // A custom icon was added (or refused) and the grid is ready again.
  void addFinished();

 private:
  void resizeEvent(QResizeEvent* event) override;
  void rebuild();
  // Puts the tiles into as many columns as the room shows whole (at most the
  // geometry's): the grid never scrolls sideways, so the tile with the focus
  // is always one the user sees.
  void placeTiles();
  void updateTiles();
  QToolButton* makeTile(const QString& name);

  SelectedIcon _selection;
  std::shared_ptr<kdbx::KdbxFile> _file;
  Geometry _geometry{};
  QWidget* _grid;
  QGridLayout* _gridLayout;
  int _placedColumns = 0;
  std::vector<QToolButton*> _tiles;
  // The custom icons' tiles end before this place in _tiles (the more tile
  // follows them in the grid).
  std::size_t _customEnd = 1;
  QToolButton* _moreTile = nullptr;
  int _customShown = kCustomIconsPage;
  std::vector<SelectedIcon> _tileIcons;  // by tile index minus one
  bool _adding = false;
};

class IconSelectorDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/dialog/iconSelector";

  IconSelectorDialog(SelectedIcon initialSelection, std::shared_ptr<kdbx::KdbxFile> file, QWidget* parent = nullptr);
  IconSelector* selector() const { return _selector; }
  std::optional<SelectedIcon> result() const { return _result; }

 signals:
  // "Select icon" was pressed; result() holds the choice.
  void chosen();

 public:

  // The chosen icon; none when cancelled or dismissed.
  static QCoro::Task<std::optional<SelectedIcon>> show(QWidget* context, SelectedIcon initialSelection,
                                                       std::shared_ptr<kdbx::KdbxFile> file);

 private:
  void finish(bool select);
  IconSelector* _selector;
  std::optional<SelectedIcon> _result;
};

// A card showing the chosen icon; a click (or Enter/Space) opens the dialog.
class IconSelectorFormField : public QFrame {
  Q_OBJECT
 public:
  using Callback = std::function<void(const SelectedIcon&)>;

  IconSelectorFormField(SelectedIcon initialValue, std::shared_ptr<kdbx::KdbxFile> file, Callback onSaved,
                        Callback onChanged = nullptr, QWidget* parent = nullptr);

  const SelectedIcon& value() const { return _value; }
  void setValue(const SelectedIcon& value);
  // The form's save: hands the value to onSaved.
  void save();
  // Opens the dialog and takes its result (what a click does).
  QCoro::Task<void> choose();

 signals:
  // The user chose a value.
  void changed(const zentrel::SelectedIcon& value);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void showValue();

  SelectedIcon _value;
  std::shared_ptr<kdbx::KdbxFile> _file;
  Callback _onSaved;
  Callback _onChanged;
  QStackedLayout* _stack;
  CenteredIcon* _glyph;
  QLabel* _image;
  bool _open = false;
};

}  // namespace zentrel
