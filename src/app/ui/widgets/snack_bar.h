#pragma once

// The snack bar: a short note at the bottom of a window, with an optional
// action button (for "Undo" and the like). A window shows one at a time: a
// new one replaces the shown one. It hides itself after its duration.
//
// A note whose words come from the message catalog is given them as a
// function of the catalog, so that a change of language while the note is
// shown reads them anew (the note is part of the window like any page):
//
//   SnackBar::show(this, [](const AppLocalizations& l) { return l.copiedToClipboard(); });

#include <functional>
#include <optional>
#include <type_traits>

#include <QFrame>
#include <QString>

class QEvent;
class QLabel;
class QObject;
class QPushButton;
class QTimer;

namespace zentrel {

class AppLocalizations;

class SnackBar : public QFrame {
  Q_OBJECT
 public:
  // A text of the note: fixed (words that are not in the catalog, a value)
  // or read from the catalog of the note's window.
  class Text {
   public:
    Text() = default;
    Text(QString fixed) : _fixed(std::move(fixed)) {}
    template <typename F,
              typename = std::enable_if_t<std::is_invocable_r_v<QString, const F&, const AppLocalizations&>>>
    Text(F fromCatalog) : _fromCatalog(std::move(fromCatalog)) {}
    // The text in the language of the context's place in the window.
    QString in(const QObject* context) const;

   private:
    QString _fixed;
    std::function<QString(const AppLocalizations&)> _fromCatalog;
  };

  struct Action {
    Text label;
    std::function<void()> onPressed;
  };
  static constexpr int kDefaultDurationMs = 4000;

  // Shows the note in the context's window, replacing the one shown there.
  static SnackBar* show(QWidget* context, const Text& text, std::optional<Action> action = std::nullopt,
                        int durationMs = kDefaultDurationMs);
  // The note shown in the context's window; none when there is none.
  static SnackBar* current(const QWidget* context);
  // Hides the note shown in the context's window, if any.
  static void hideCurrent(const QWidget* context);

  QString text() const { return _text; }
  QPushButton* actionButton() const { return _action; }
  // Draws the text's emoji (pictographs with their joiners and presentation
  // selectors) in the font family, the rest in the bar's own font: one
  // paragraph, wrapped only where the line is full.
  void setEmojiFamily(const QString& family);
  bool isDismissed() const { return _dismissed; }
  void dismiss();

 signals:
  void dismissed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  SnackBar(QWidget* window, Text text, std::optional<Action> action, int durationMs);
  void place();
  // Sets the texts from the catalog the window shows now.
  void retranslate();
  void showText();

  Text _source;
  Text _actionLabel;
  QString _text;
  QString _emojiFamily;
  QLabel* _label = nullptr;
  QPushButton* _action = nullptr;
  QTimer* _timer = nullptr;
  bool _dismissed = false;
};

}  // namespace zentrel
