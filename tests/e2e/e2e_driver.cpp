// The end-to-end driver. Preloaded into the unchanged application
// (LD_PRELOAD), it starts with the application object and walks through
// the screens the way a user would: widgets are found by object name and
// driven with QTest events. Each step is tried every 100 ms until it is
// done or its time is up; a step that times out saves a screenshot, names
// the application's log file and ends the application with exit code 3.
// Every click is delivered from its own timer call, so a menu or dialog
// that runs its own event loop does not hold up the next step.

#include <functional>
#include <optional>
#include <vector>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <cstdio>

#include "e2e_flow.h"

namespace {

using namespace zentrel::e2e;

QString envText(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

// Flushed line by line, so that the last message is out even when the application ends right after
// it.
void say(const QString& line) {
  std::fprintf(stderr, "[e2e] %s\n", line.toLocal8Bit().constData());
  std::fflush(stderr);
}

// --- finding widgets ---------------------------------------------------------

template <typename T = QWidget>
QList<T*> shownWidgets(const QString& name, QWidget* within = nullptr) {
  // Only visible roots are searched. The contains checks keep a widget from being listed twice: a
  // dialog with a parent is a top-level widget itself and also a child of its parent window, so
  // both searches reach it. Without `within` all top-level windows are searched, so passing a null
  // screen widens the search instead of giving nothing.
  QList<T*> out;
  const QWidgetList roots = within ? QWidgetList{within} : QApplication::topLevelWidgets();
  for (QWidget* root : roots) {
    if (!root->isVisible()) continue;
    // An empty name: every widget of the type.
    if (auto* self = qobject_cast<T*>(root); self && (name.isEmpty() || root->objectName() == name) && !out.contains(self))
      out << self;
    for (T* w : name.isEmpty() ? root->findChildren<T*>() : root->findChildren<T*>(name)) {
      if (w->isVisible() && !out.contains(w)) out << w;
    }
  }
  return out;
}

// The newest shown widget of that name (the top page's, when pages below keep theirs).
template <typename T = QWidget>
T* shown(const QString& name, QWidget* within = nullptr) {
  // Null when nothing matches, which the steps read as "not there yet" and try again on a later
  // tick.
  const QList<T*> all = shownWidgets<T>(name, within);
  return all.isEmpty() ? nullptr : all.constLast();
}

QMainWindow* mainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* m = qobject_cast<QMainWindow*>(w); m && m->isVisible()) return m;
  }
  return nullptr;
}

// An entry row of the entry details form, by the key of its field.
QWidget* entryField(QWidget* screen, const QString& key) {
  // The rows share one object name, and the property fieldKey tells them apart: for "URL" the row
  // with the key "Title" is passed over. A hidden row does not count.
  for (QWidget* row : shownWidgets<QWidget>(QStringLiteral("entryField"), screen)) {
    if (row->property("fieldKey").toString() == key) return row;
  }
  return nullptr;
}

// The widget itself counts as inside. The walk follows parentWidget up to the root, so a null
// widget gives false.
bool isInside(const QWidget* w, const QWidget* ancestor) {
  for (const QWidget* p = w; p; p = p->parentWidget()) {
    if (p == ancestor) return true;
  }
  return false;
}

// The text of a shown alert (a dialog with a "content" text and no input field).
std::optional<QString> shownAlert() {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    // findChildren does not return the object it is called on, so a top-level widget that is a
    // dialog itself is put in front. The children are searched too, because a dialog may have
    // another window as its parent.
    QList<QDialog*> dialogs = top->findChildren<QDialog*>();
    if (auto* d = qobject_cast<QDialog*>(top)) dialogs.prepend(d);
    for (QDialog* d : dialogs) {
      if (!d->isVisible()) continue;
      auto* content = d->findChild<QLabel*>(QStringLiteral("content"));
      // A dialog with an input named "field" is a prompt that a step has asked for, such as the
      // one for the OTP secret. Counting it as an alert would make tick() end the run there.
      if (!content || d->findChild<QLineEdit*>(QStringLiteral("field"))) continue;
      auto* title = d->findChild<QLabel*>(QStringLiteral("title"));
      // A title "Error" with the content "Disk full" gives "Error: Disk full"; without a title
      // label only the content is given.
      return (title ? title->text() + QStringLiteral(": ") : QString()) + content->text();
    }
  }
  return std::nullopt;
}

// Any shown dialog or question of the application.
bool anyDialogShown() {
  // Wider than shownAlert: a prompt with an input field or a dialog without a "content" label
  // counts as well.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    QList<QDialog*> dialogs = top->findChildren<QDialog*>();
    if (auto* d = qobject_cast<QDialog*>(top)) dialogs.prepend(d);
    for (QDialog* d : dialogs) {
      if (d->isVisible()) return true;
    }
  }
  return false;
}

// --- acting --------------------------------------------------------------------

// Delivered from a timer call of its own (see above).
void clickLater(QWidget* w, QPoint at = {}) {
  // The pointer turns null if the widget is deleted before the timer fires; the click is then
  // dropped instead of reaching a dead object.
  QPointer<QWidget> target(w);
  QTimer::singleShot(0, qApp, [target, at]() {
    // A null point means the centre, worked out when the click is delivered, so a layout change in
    // between is taken into account. QPoint(0, 0) is null as well, so the exact corner cannot be
    // asked for.
    if (target) QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, at.isNull() ? target->rect().center() : at);
  });
}

void clickActionLater(QMenu* menu, QAction* action) {
  // actionGeometry is in the menu's own coordinates, so the click goes to the menu widget. The
  // menu has to be shown already, since the position is read now and not when the click arrives.
  clickLater(menu, menu->actionGeometry(action).center());
}

// Sends real key events, so the widget reacts as it does to typing. Ctrl+A and Backspace empty it
// first, which makes a repeated attempt replace the text instead of adding to it. Nothing here
// reports a lost key, so the callers read the text back.
void replaceText(QWidget* w, const QString& text) {
  w->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(w, Qt::Key_Backspace);
  QTest::keyClicks(w, text);
}

// --- the driver ------------------------------------------------------------------

struct Step {
  // Appears in the log and, when the step fails, in the result file.
  QString name;
  // Done when it gives true; `waiting` tells what it still waits for.
  std::function<bool(QString& waiting)> attempt;
  // Counted from the end of the step before. With a tick every 100 ms, 30000 leaves room for about
  // 300 attempts, so an attempt must bear being repeated.
  int timeoutMs = 30000;
};

// Works through _steps in order, driven by one timer: _index is the current step and only moves
// forward. A run ends in fail() or in applicationQuits(), and whichever comes first sets
// _finished, so the result file is written once. The object belongs to qApp and lives as long as
// the application.
class Driver : public QObject {
 public:
  Driver() : QObject(qApp) {
    _workDir = envText(kWorkDirVariable);
    _attachment = envText(kAttachmentVariable);
    buildSteps();
    // aboutToQuit also follows the exit call in fail(); _finished is set by then, so the failure
    // already written is kept.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this]() { applicationQuits(); });
    _timer.setInterval(100);
    connect(&_timer, &QTimer::timeout, this, [this]() { tick(); });
    _timer.start();
    _stepClock.start();
    say(QStringLiteral("driver started, work directory ") + _workDir);
  }

 private:
  void add(QString name, std::function<bool(QString&)> attempt, int timeoutMs = 30000) {
    _steps.push_back(Step{std::move(name), std::move(attempt), timeoutMs});
  }

  void tick() {
    if (_finished || _index >= _steps.size()) return;
    // The reference holds during the attempt because steps are added only by buildSteps(), which
    // has ended before the first tick.
    const Step& step = _steps[_index];
    // Looked at before the attempt, so an alert ends the run at once with its own text, instead of
    // a later timeout that names only a missing widget.
    if (const auto alert = shownAlert(); alert && !_alertsExpected) {
      fail(step.name, QStringLiteral("an unexpected dialog is shown: ") + *alert);
      return;
    }
    QString waiting;
    bool done = false;
    // An exception must not leave a function called by a Qt signal, so it is turned into a failed
    // step here.
    try {
      done = step.attempt(waiting);
    } catch (const std::exception& e) {
      fail(step.name, QString::fromUtf8(e.what()));
      return;
    }
    if (done) {
      say(QStringLiteral("step done: ") + step.name + QStringLiteral(" (") +
          QString::number(_stepClock.elapsed()) + QStringLiteral(" ms)"));
      // The next step waits for a later tick, which gives a click queued by this one time to be
      // delivered. Restarting the clock gives each step its full time, however long the earlier
      // ones took.
      ++_index;
      _stepClock.restart();
      return;
    }
    // Checked only after an attempt that did not succeed, so a late success still counts: with a
    // limit of 30000, an attempt at 30050 ms may finish the step, and only if it does not is the
    // run failed.
    if (_stepClock.elapsed() > step.timeoutMs) fail(step.name, QStringLiteral("timed out waiting for ") + waiting);
  }

  void writeResult(const QString& text) {
    // Truncate replaces the result of an earlier run. If the file cannot be opened nothing is
    // written, and only the log and, after a failure, the exit code tell the outcome.
    QFile f(QDir(_workDir).filePath(QString::fromLatin1(kResultFileName)));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(text.toUtf8());
  }

  void fail(const QString& stepName, const QString& why) {
    if (_finished) return;
    // Set before anything else, so that neither another tick nor the coming aboutToQuit reports a
    // second outcome.
    _finished = true;
    _timer.stop();
    const QString shot = QDir(_workDir).filePath(QStringLiteral("e2e-failure.png"));
    QPixmap picture;
    // The screen grab includes dialogs and menus. Some platforms give an empty picture for it; the
    // main window is then rendered by itself, without the windows that lie on top of it.
    if (QScreen* screen = QGuiApplication::primaryScreen()) picture = screen->grabWindow(0);
    if (picture.isNull()) {
      if (QMainWindow* w = mainWindow()) picture = w->grab();
    }
    const bool saved = !picture.isNull() && picture.save(shot);
    say(QStringLiteral("FAILED step \"") + stepName + QStringLiteral("\": ") + why);
    say(QStringLiteral("screenshot: ") + (saved ? shot : QStringLiteral("(none could be taken)")));
    QStringList logs;
    // Searched through all subdirectories, and each match is named, since the log may lie anywhere
    // below the work directory.
    QDirIterator it(_workDir, {QStringLiteral("app.log.txt")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) logs << it.next();
    say(QStringLiteral("log file: ") + (logs.isEmpty() ? QStringLiteral("(none found)") : logs.join(QStringLiteral(", "))));
    writeResult(QStringLiteral("failed: ") + stepName + QStringLiteral(": ") + why);
    // exit only asks the event loop to end and then returns, so the result has to be written
    // before it and tick() has to return after calling fail().
    QCoreApplication::exit(3);
  }

  void applicationQuits() {
    if (_finished) return;
    _finished = true;
    // The last step does not give true, so a good run ends while it is current. There are 34
    // steps: closing the window is index 32 and moves _index to 33 in the tick that queues the
    // close, so 33 >= 33 holds when the application quits. An earlier quit, or one without the
    // close request, is a failure.
    if (_closeRequested && _index >= _steps.size() - 1) {
      writeResult(QString::fromLatin1(kPassedText));
      say(QStringLiteral("all steps done"));
    } else {
      const QString name = _index < _steps.size() ? _steps[_index].name : QStringLiteral("(after the last step)");
      writeResult(QStringLiteral("failed: ") + name + QStringLiteral(": the application quit early"));
      say(QStringLiteral("FAILED: the application quit during step ") + name);
    }
  }

  // --- steps ---------------------------------------------------------------------

  // Presses a shown, enabled button by name (inside `within` when given).
  static bool press(const QString& name, QString& waiting, QWidget* within = nullptr) {
    auto* b = shown<QAbstractButton>(name, within);
    // True means only that the click is queued, not that it had an effect; the step after it has
    // to wait for the result. A disabled button counts as not ready, so a form gets time to accept
    // its input.
    if (!b || !b->isEnabled()) {
      waiting = QStringLiteral("an enabled button \"") + name + QStringLiteral("\"");
      return false;
    }
    clickLater(b);
    return true;
  }

  // Triggers the action `actionName` of the shown popup menu `menuName`.
  static bool chooseFromMenu(const QString& menuName, const QString& actionName, QString& waiting) {
    auto* menu = shown<QMenu>(menuName);
    QAction* action = nullptr;
    if (menu) {
      for (QAction* a : menu->actions()) {
        // Hidden and disabled actions are passed over, because a click on them would do nothing
        // and the step would still count as done.
        if (a->objectName() == actionName && a->isVisible() && a->isEnabled()) action = a;
      }
    }
    if (!action) {
      waiting = QStringLiteral("menu \"") + menuName + QStringLiteral("\" with action \"") + actionName +
                QStringLiteral("\"");
      return false;
    }
    clickActionLater(menu, action);
    return true;
  }

  // Looked up again on each use instead of being kept, since adding an entry brings up another
  // form.
  static QWidget* entryScreen() { return shown<QWidget>(QStringLiteral("entryDetailsScreen")); }

  // Fills one field of the shown entry form.
  static bool fillField(const QString& key, const QString& text, QString& waiting) {
    QWidget* screen = entryScreen();
    QWidget* row = screen ? entryField(screen, key) : nullptr;
    auto* editor = row ? shown<QPlainTextEdit>(QStringLiteral("fieldEditor"), row) : nullptr;
    if (!editor) {
      waiting = QStringLiteral("the editor of the entry field ") + key;
      // A row can be shown without its editor, as long as its content is concealed. The reveal
      // button is clicked and the attempt fails, so that a later tick finds the editor.
      if (row) {
        if (auto* reveal = shown<QAbstractButton>(QStringLiteral("revealButton"), row)) clickLater(reveal);
      }
      return false;
    }
    replaceText(editor, text);
    // Read back because the typed keys may not all have arrived; the next attempt clears the field
    // and types again.
    if (editor->toPlainText() != text) {
      waiting = QStringLiteral("the text of the entry field ") + key;
      return false;
    }
    return true;
  }

  // The app-bar button of the password list (not the entry form's own).
  static QAbstractButton* listButton(const QString& name) {
    QWidget* screen = entryScreen();
    for (QAbstractButton* b : shownWidgets<QAbstractButton>(name)) {
      // The list and the entry form both have a button named "saveButton", so the name alone does
      // not decide. Buttons below the form are skipped; with no form shown, the first visible
      // match is taken.
      if (!screen || !isInside(b, screen)) return b;
    }
    return nullptr;
  }

  static bool pressListButton(const QString& name, QString& waiting) {
    QAbstractButton* b = listButton(name);
    if (!b || !b->isEnabled()) {
      waiting = QStringLiteral("an enabled button \"") + name + QStringLiteral("\" outside the entry form");
      return false;
    }
    clickLater(b);
    return true;
  }

  // The titles the shown password list displays.
  static QStringList listedTitles() {
    QStringList out;
    auto* view = shown<QAbstractItemView>(QStringLiteral("passwordList"));
    QAbstractItemModel* model = view ? view->model() : nullptr;
    if (!model) return out;
    // Reads the model and not the painted rows, so entries scrolled out of view are listed too.
    for (int r = 0; r < model->rowCount(); ++r) out << model->index(r, 0).data(Qt::DisplayRole).toString();
    return out;
  }

  static bool selectListed(const QString& title, QString& waiting) {
    auto* view = shown<QAbstractItemView>(QStringLiteral("passwordList"));
    QAbstractItemModel* model = view ? view->model() : nullptr;
    if (model) {
      for (int r = 0; r < model->rowCount(); ++r) {
        const QModelIndex index = model->index(r, 0);
        // The row may display more than the title, so containing it is enough; the first match is
        // used.
        if (!index.data(Qt::DisplayRole).toString().contains(title)) continue;
        // Scrolling comes first: visualRect is relative to the viewport, and for a row out of view
        // it would lie outside the area that can be clicked. For the same reason the click goes to
        // the viewport and not to the view.
        view->scrollTo(index);
        clickLater(view->viewport(), view->visualRect(index).center());
        return true;
      }
    }
    waiting = QStringLiteral("the row \"") + title + QStringLiteral("\" in the password list");
    return false;
  }

  static bool entryScreenTitled(const QString& title, QString& waiting) {
    QWidget* screen = entryScreen();
    auto* appBarTitle = screen ? shown<QLabel>(QStringLiteral("appBarTitle"), screen) : nullptr;
    // The title must match exactly here, whereas selectListed accepts a row that merely contains
    // it.
    if (appBarTitle && appBarTitle->text() == title) return true;
    waiting = QStringLiteral("the entry form of \"") + title + QStringLiteral("\"");
    return false;
  }

  // Works over several ticks: the first presses the add button and remembers the form shown at
  // that time, later ones wait for a different form with an empty title and fill it. Without
  // _addPressed each tick would press again and add one more entry.
  bool addEntryWithTitle(const QString& title, QString& waiting) {
    // The list's add button, or the empty detail pane's first one.
    if (!_addPressed) {
      // The second button is tried only when the first could not be pressed, so one click is
      // queued at most. Each call leaves a text about its own button; the text below replaces it
      // with one that names both.
      if (!pressListButton(QStringLiteral("addButton"), waiting) &&
          !pressListButton(QStringLiteral("addNewPassword"), waiting)) {
        waiting = QStringLiteral("the password list's \"addButton\" (or the empty pane's \"addNewPassword\")");
        return false;
      }
      _addPressed = true;
      _formBeforeAdd = entryScreen();
      return false;
    }
    // The new entry's own form (empty title), not one shown before.
    QWidget* screen = entryScreen();
    QWidget* row = screen ? entryField(screen, QStringLiteral("Title")) : nullptr;
    auto* editor = row ? shown<QPlainTextEdit>(QStringLiteral("fieldEditor"), row) : nullptr;
    if (!editor || screen == _formBeforeAdd || !editor->toPlainText().isEmpty()) {
      waiting = QStringLiteral("the form of a new entry");
      return false;
    }
    if (!fillField(QStringLiteral("Title"), title, waiting)) return false;
    // Reset so that the next entry, added with the same method, starts by pressing the button
    // again.
    _addPressed = false;
    return true;
  }

  bool attachmentShown(QString& waiting) const {
    QWidget* screen = entryScreen();
    const QString expected = QString::number(kAttachmentSize) + QStringLiteral(" bytes");
    for (QAbstractButton* row : shownWidgets<QAbstractButton>(QStringLiteral("attachment"), screen)) {
      // The name comes from a property and the size from the visible text: for a size of 3072 the
      // row has to contain "3072 bytes", so a row of the right name with another length does not
      // pass.
      if (row->property("attachmentName").toString() == QLatin1String(kAttachmentName) &&
          row->text().contains(expected))
        return true;
    }
    waiting = QStringLiteral("the attachment row \"") + QLatin1String(kAttachmentName) + QStringLiteral("\" with \"") +
              expected + QStringLiteral("\"");
    return false;
  }

  // The steps create a database, add Mail and Bank, save, lock, open the file again and check that
  // the entries come back. The functions run long after this method has returned, so they may
  // capture `this` but no local variable by reference. A step that clicks is followed by one that
  // waits for what the click brings about.
  void buildSteps() {
    add(QStringLiteral("onboarding: I'm all new"), [](QString& w) {
      auto* b = shown<QAbstractButton>(QStringLiteral("onboardingNew"));
      auto* label = b ? b->findChild<QLabel*>(QStringLiteral("onboardingButtonLabel")) : nullptr;
      // The text may sit in a label inside the button, in which case the button's own text is not
      // used.
      const QString text = label ? label->text() : b ? b->text() : QString();
      if (!b || !text.contains(QStringLiteral("I'm all new! Get me started."))) {
        w = QStringLiteral("the onboarding button \"I'm all new! Get me started.\"");
        return false;
      }
      clickLater(b);
      return true;
    });
    add(QStringLiteral("create database: name and password"), [](QString& w) {
      QWidget* screen = shown<QWidget>(QStringLiteral("createFile"));
      auto* name = screen ? shown<QLineEdit>(QStringLiteral("databaseName"), screen) : nullptr;
      auto* password = screen ? shown<QLineEdit>(QStringLiteral("masterPassword"), screen) : nullptr;
      if (!name || !password) {
        w = QStringLiteral("the create-database form");
        return false;
      }
      replaceText(name, QString::fromLatin1(kDatabaseName));
      replaceText(password, QString::fromLatin1(kMasterPassword));
      return name->text() == QLatin1String(kDatabaseName) && password->text() == QLatin1String(kMasterPassword);
    });
    // Pressing is a step of its own, so the form can react to the typed name and password and
    // enable the button first.
    add(QStringLiteral("create database: create"), [](QString& w) {
      return press(QStringLiteral("createDatabase"), w, shown<QWidget>(QStringLiteral("createFile")));
    });
    add(QStringLiteral("main screen"), [](QString& w) {
      if (listButton(QStringLiteral("addButton")) || listButton(QStringLiteral("addNewPassword"))) return true;
      w = QStringLiteral("the main screen with the password list's \"addButton\"");
      return false;
    }, 60000);

    // Mail: title, user name, password, website.
    add(QStringLiteral("Mail: new entry"), [this](QString& w) { return addEntryWithTitle(QString::fromLatin1(kMailTitle), w); });
    add(QStringLiteral("Mail: user name"), [](QString& w) {
      return fillField(QStringLiteral("UserName"), QString::fromLatin1(kMailUserName), w);
    });
    add(QStringLiteral("Mail: password"), [](QString& w) {
      return fillField(QStringLiteral("Password"), QString::fromLatin1(kMailPassword), w);
    });
    add(QStringLiteral("Mail: URL"), [](QString& w) { return fillField(QStringLiteral("URL"), QString::fromLatin1(kMailUrl), w); });
    add(QStringLiteral("Mail: save the entry"), [](QString& w) {
      return press(QStringLiteral("saveButton"), w, entryScreen());
    });
    add(QStringLiteral("Mail: saved"), [](QString& w) {
      auto* save = entryScreen() ? shown<QAbstractButton>(QStringLiteral("saveButton"), entryScreen()) : nullptr;
      // A save button that is shown but disabled means nothing is left to save. The title is
      // checked as well, so that another entry's form does not pass for Mail.
      if (save && !save->isEnabled() && entryScreenTitled(QString::fromLatin1(kMailTitle), w)) return true;
      w = QStringLiteral("the entry form of Mail without unsaved changes");
      return false;
    });

    // Bank: title, OTP secret through "Add Field", attachment through the file dialog.
    add(QStringLiteral("Bank: new entry"), [this](QString& w) { return addEntryWithTitle(QString::fromLatin1(kBankTitle), w); });
    add(QStringLiteral("Bank: Add Field"), [](QString& w) {
      QWidget* screen = entryScreen();
      if (!screen) {
        w = QStringLiteral("the entry form of Bank");
        return false;
      }
      auto* b = shown<QAbstractButton>(QStringLiteral("addFieldButton"), screen);
      if (!b || b->text() != QLatin1String("Add Field")) {
        w = QStringLiteral("the button \"Add Field\"");
        return false;
      }
      clickLater(b);
      return true;
    });
    add(QStringLiteral("Bank: choose the OTP field"), [](QString& w) {
      return chooseFromMenu(QStringLiteral("addFieldMenu"), QStringLiteral("OTPAuth"), w);
    });
    add(QStringLiteral("Bank: enter the OTP secret"), [](QString& w) {
      auto* field = shown<QLineEdit>(QStringLiteral("field"));
      // The window that holds the field is kept, so that "ok" is pressed in this prompt and not in
      // some other window.
      QWidget* dialog = field ? field->window() : nullptr;
      if (!field) {
        w = QStringLiteral("the prompt for the time based key");
        return false;
      }
      replaceText(field, QString::fromLatin1(kBankOtpSecret));
      if (field->text() != QLatin1String(kBankOtpSecret)) {
        w = QStringLiteral("the secret in the prompt");
        return false;
      }
      return press(QStringLiteral("ok"), w, dialog);
    });
    add(QStringLiteral("Bank: OTP row"), [](QString& w) {
      auto* code = entryScreen() ? shown<QLabel>(QStringLiteral("otpCode"), entryScreen()) : nullptr;
      // Spaces are removed from a copy before the match, as the code may be shown in groups: "123
      // 456" becomes "123456" and passes, while five digits or a placeholder text do not.
      if (code && QString(code->text()).remove(u' ').contains(QRegularExpression(QStringLiteral("^\\d{6}$")))) return true;
      w = QStringLiteral("the OTP row with six digits") + (code ? QStringLiteral(" (shows \"") + code->text() + u'"' + u')' : QString());
      return false;
    });
    add(QStringLiteral("Bank: add attachment"), [](QString& w) {
      return press(QStringLiteral("addAttachmentButton"), w, entryScreen());
    });
    add(QStringLiteral("Bank: pick the file in the file dialog"), [this](QString& w) {
      auto* dialog = shown<QDialog>(QStringLiteral("openFileDialog"));
      // Needs a dialog built from Qt widgets; a native one of the platform has no QLineEdit to
      // type the path into.
      auto* name = dialog ? shown<QLineEdit>(QStringLiteral("fileNameEdit"), dialog) : nullptr;
      if (!name) {
        w = QStringLiteral("the open-file dialog with its file name field");
        return false;
      }
      replaceText(name, _attachment);
      if (name->text() != _attachment) {
        w = QStringLiteral("the path in the file name field");
        return false;
      }
      auto* open = shown<QPushButton>(QStringLiteral("acceptButton"), dialog);
      if (!open || !open->isEnabled()) {
        w = QStringLiteral("the dialog's enabled \"Open\" button");
        return false;
      }
      clickLater(open);
      return true;
    });
    add(QStringLiteral("Bank: attachment listed"), [this](QString& w) { return attachmentShown(w); });
    add(QStringLiteral("Bank: save the entry"), [](QString& w) {
      return press(QStringLiteral("saveButton"), w, entryScreen());
    });
    add(QStringLiteral("Bank: saved"), [](QString& w) {
      auto* save = entryScreen() ? shown<QAbstractButton>(QStringLiteral("saveButton"), entryScreen()) : nullptr;
      if (save && !save->isEnabled()) return true;
      w = QStringLiteral("the entry form of Bank without unsaved changes");
      return false;
    });

    // The database.
    // The list's save button shows while a database has unsaved changes
    // (an entry's own save may have written the file already).
    add(QStringLiteral("save the database"), [](QString& w) {
      if (!shown<QAbstractItemView>(QStringLiteral("passwordList"))) {
        w = QStringLiteral("the password list");
        return false;
      }
      QAbstractButton* save = listButton(QStringLiteral("saveButton"));
      if (save && save->isEnabled()) clickLater(save);
      return true;
    });
    add(QStringLiteral("database saved"), [](QString& w) {
      QAbstractButton* save = listButton(QStringLiteral("saveButton"));
      // A missing button and a disabled one both count as saved. Locking waits for this, since the
      // "locked" step does not accept a question about unsaved changes.
      if (!save || !save->isEnabled()) return true;
      w = QStringLiteral("the list's save button to go once the file is written");
      return false;
    }, 60000);
    add(QStringLiteral("open the overflow menu"), [](QString& w) {
      return pressListButton(QStringLiteral("appBarOverflowMenu"), w);
    });
    add(QStringLiteral("Lock Files"), [](QString& w) {
      // The empty name takes in each shown menu. The action has to match by name and by label, so
      // a changed label also keeps the step from passing.
      for (QMenu* menu : shownWidgets<QMenu>(QString())) {
        for (QAction* a : menu->actions()) {
          if (a->objectName() == QLatin1String("lockFiles") && a->text() == QLatin1String("Lock Files")) {
            clickActionLater(menu, a);
            return true;
          }
        }
      }
      w = QStringLiteral("the overflow menu with \"Lock Files\"");
      return false;
    });
    // Without a store for quick unlock the locked screen goes on to the
    // file selection by itself; "Unlock" leads there as well.
    add(QStringLiteral("locked"), [](QString& w) {
      // A saved database has to lock without asking. While a dialog is shown the step cannot
      // finish, and if it stays the step times out with this text.
      if (anyDialogShown()) {
        w = QStringLiteral("no question when locking a saved database");
        return false;
      }
      if (shown<QWidget>(QStringLiteral("selectFileScreen")) ||
          (shown<QAbstractButton>(QStringLiteral("unlockFiles")) && shown<QAbstractButton>(QStringLiteral("closePasswordFiles"))))
        return true;
      w = QStringLiteral("the locked screen (\"unlockFiles\", \"closePasswordFiles\") or the file selection");
      return false;
    });
    add(QStringLiteral("file selection"), [this](QString& w) {
      if (shown<QWidget>(QStringLiteral("selectFileScreen"))) return true;
      // The flag lets "Unlock" be clicked once only, while the step goes on waiting for the
      // screen. If the file selection comes up by itself, the button is not needed.
      if (!_unlockPressed && press(QStringLiteral("unlockFiles"), w)) _unlockPressed = true;
      w = QStringLiteral("the file selection screen");
      return false;
    });
    add(QStringLiteral("open the recent file"), [](QString& w) {
      for (QAbstractButton* tile : shownWidgets<QAbstractButton>(QStringLiteral("openedFileTile"))) {
        // The tile paints its texts; its accessible name is the file's name.
        if (tile->accessibleName().contains(QLatin1String(kDatabaseName)) && tile->isEnabled()) {
          clickLater(tile);
          return true;
        }
      }
      w = QStringLiteral("the recent file tile of ") + QString::fromLatin1(kDatabaseName);
      return false;
    });
    add(QStringLiteral("enter the password"), [](QString& w) {
      QWidget* screen = shown<QWidget>(QStringLiteral("credentialsScreen"));
      auto* password = screen ? shown<QLineEdit>(QStringLiteral("masterPassword"), screen) : nullptr;
      if (!password) {
        w = QStringLiteral("the password field of the credentials screen");
        return false;
      }
      replaceText(password, QString::fromLatin1(kMasterPassword));
      if (password->text() != QLatin1String(kMasterPassword)) {
        w = QStringLiteral("the password in the field");
        return false;
      }
      // While the button is missing or disabled the step is repeated as a whole, which types the
      // password again over the old one.
      return press(QStringLiteral("continue"), w, screen);
    });
    add(QStringLiteral("both entries listed"), [](QString& w) {
      const QStringList titles = listedTitles();
      bool mail = false;
      bool bank = false;
      for (const QString& t : titles) {
        mail = mail || t.contains(QLatin1String(kMailTitle));
        bank = bank || t.contains(QLatin1String(kBankTitle));
      }
      if (mail && bank) return true;
      // Naming the titles found tells which entry is missing: "(listed: Mail)" means that Bank did
      // not come back.
      w = QStringLiteral("Mail and Bank in the password list (listed: ") + titles.join(QStringLiteral(", ")) + u')';
      return false;
    }, 60000);
    add(QStringLiteral("select Bank"), [](QString& w) { return selectListed(QString::fromLatin1(kBankTitle), w); });
    add(QStringLiteral("Bank: six digits"), [](QString& w) {
      // Comes first, so that the code of a form still shown for another entry is not taken for
      // Bank's; it has already set the waiting text when it gives false.
      if (!entryScreenTitled(QString::fromLatin1(kBankTitle), w)) return false;
      auto* code = shown<QLabel>(QStringLiteral("otpCode"), entryScreen());
      if (code && QString(code->text()).remove(u' ').contains(QRegularExpression(QStringLiteral("^\\d{6}$")))) return true;
      w = QStringLiteral("Bank's OTP row with six digits") + (code ? QStringLiteral(" (shows \"") + code->text() + u'"' + u')' : QString());
      return false;
    });
    add(QStringLiteral("Bank: attachment of 3072 bytes"), [this](QString& w) { return attachmentShown(w); });
    add(QStringLiteral("close the window"), [this](QString& w) {
      QMainWindow* window = mainWindow();
      if (!window) {
        w = QStringLiteral("the main window");
        return false;
      }
      // Set before the close is queued, because applicationQuits() reads it and the close can lead
      // straight to the quit.
      _closeRequested = true;
      QPointer<QMainWindow> target(window);
      // Closing may open a question with its own event loop. Called directly, it would hold up
      // this tick and _index would not yet be on the last step when the application quits.
      QTimer::singleShot(0, qApp, [target]() {
        if (target) target->close();
      });
      return true;
    });
    add(QStringLiteral("window closed without a question"), [](QString& w) {
      // The application quits once the window is gone (see applicationQuits).
      QStringList open;
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->isVisible()) open << QString::fromLatin1(top->metaObject()->className()) + u'/' + top->objectName();
      }
      // This step does not give true: success is the quit itself, reported by applicationQuits().
      // If the application stays, the timeout names the windows still shown, as class name, slash
      // and object name.
      w = (anyDialogShown() ? QStringLiteral("the window to close, but a question is shown")
                            : QStringLiteral("the application to quit")) +
          QStringLiteral(" (shown windows: ") + open.join(QStringLiteral(", ")) + u')';
      return false;
    }, 15000);
  }

  QString _workDir;
  QString _attachment;
  std::vector<Step> _steps;
  // Index of the step being tried; equal to the size only if each step gave true, which tick()
  // takes as nothing left to do.
  std::size_t _index = 0;
  QTimer _timer;
  QElapsedTimer _stepClock;
  bool _finished = false;
  bool _closeRequested = false;
  bool _alertsExpected = false;
  bool _addPressed = false;
  bool _unlockPressed = false;
  // Turns null if that form is deleted, so a new form that happens to get the same address is not
  // taken for the old one.
  QPointer<QWidget> _formBeforeAdd;
};

void startDriver() {
  // An unset variable reads as empty, so an application that loads this library without it runs
  // without a driver.
  if (qgetenv(kWorkDirVariable).isEmpty()) return;  // not started by the end-to-end test
  // Once the event loop runs, when the application object is complete.
  QTimer::singleShot(0, QCoreApplication::instance(), []() {
    // The cast has to wait for the event loop: the startup function is called from the
    // QCoreApplication constructor, when the object is not yet a QApplication. It also keeps the
    // driver out of programs without widgets, which may inherit the preload as child processes.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) new Driver();
  });
}

}  // namespace

// Qt calls the function when the application object is constructed, so loading the library is
// enough and the application needs no call of its own.
Q_COREAPP_STARTUP_FUNCTION(startDriver)
