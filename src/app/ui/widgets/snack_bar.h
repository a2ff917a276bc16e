#pragma once

// The snack bar: a short note at the bottom of a window, with an optional
// action button (for "Undo" and the like). A window shows one at a time: a
// new one replaces the shown one. It hides itself after its duration.

#include <functional>
#include <optional>

#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;
class QTimer;

namespace zentrel {

class SnackBar : public QFrame {
  Q_OBJECT
 public:
  struct Action {
    QString label;
    std::function<void()> onPressed;
  };
  static constexpr int kDefaultDurationMs = 4000;

  // Shows the note in the context's window, replacing the one shown there.
  static SnackBar* show(QWidget* context, const QString& text, std::optional<Action> action = std::nullopt,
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
  SnackBar(QWidget* window, const QString& text, std::optional<Action> action, int durationMs);
  void place();

  QString _text;
  QLabel* _label = nullptr;
  QPushButton* _action = nullptr;
  QTimer* _timer = nullptr;
  bool _dismissed = false;
};

}  // namespace zentrel
