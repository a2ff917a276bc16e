/*
 * Drives the password generator screen with key and mouse events and checks the shown password,
 * the controls and what reaches the settings store. A test calls open() before anything else: it
 * loads a store over a temporary folder, pushes the screen's route on a navigator and sets the
 * screen pointer that the lookup helpers use. Changes in the store pass through a subscription
 * into the stream the screen is given, so a test can also alter the settings from outside.
 * Finishing and going back are judged by the route's result, the store's last record and the JSON
 * file.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <nlohmann/json.hpp>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include "../frame/frame_test_support.h"
#include "qt_printers.h"
#include "app/bloc/app_data.h"
#include "app/ui/screens/password_generator.h"
#include "app/ui/widgets/slide_hide_widget.h"
#include "app/ui/widgets/snack_bar.h"

namespace zentrel {
namespace {

using frame_test::processEvents;
using test::waitUntil;

const QString kLower = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
const QString kUpper = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
const QString kDigits = QStringLiteral("0123456789");
// Lists 23 different characters. The set itself has 24 positions because the dollar sign occurs
// twice, which makes no difference to a membership check.
const QString kSpecial = QStringLiteral("@%+\\/$'!#^?:,.(){}[]~-_");

// An empty text gives true, so this says nothing about the length.
bool onlyFrom(const QString& text, const QString& allowed) {
  for (QChar c : text) {
    if (!allowed.contains(c)) return false;
  }
  return true;
}

// The screen on a navigator over a settings store in a temporary folder
// (optionally with a settings file written by hand).
class GeneratorScreenTest : public ::testing::Test {
 protected:
  // Leaves its results in members because the fatal ASSERT macros need a function that returns
  // void. It may be called again in one test once the window is reset.
  void open(FinishButtonStyle style = FinishButtonStyle::save, const QByteArray& settingsFile = {}) {
    ASSERT_TRUE(dir.isValid());
    // The file is closed at the end of this block, so its content is written out before the store
    // loads it.
    if (!settingsFile.isEmpty()) {
      QFile f(dir.filePath(QStringLiteral("AppData.json")));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(settingsFile);
    }
    const QString path = dir.path();
    // The coroutine hands the temporary folder to the bloc as its storage place, which is why
    // AppData.json is written and read there.
    bloc = std::make_shared<AppDataBloc>(std::make_shared<Production>(),
                                         [path]() -> QCoro::Task<QString> { co_return path; });
    records = std::make_shared<ValueStream<AppData>>();
    // Listening starts before load(), so a record published while loading reaches the stream too.
    feed = bloc->store().changes().listen([this](const AppData& r) { records->add(r); });
    // Both waits finish before the window is built, so the screen starts over a loaded store.
    test::wait(bloc->store().load());
    test::wait(bloc->waitForBookkeeping());
    // The screen gets the same bloc and stream that the fixture holds.
    window = std::make_unique<frame_test::NavigatorWindow>([this](Scope& s) {
      s.provide<AppDataBloc>(bloc);
      s.provideStream<AppData>(records);
    });
    route = PasswordGeneratorScreen::route(style);
    window->navigator->push(route);
    processEvents();
    screen = qobject_cast<PasswordGeneratorScreen*>(route->widget());
    ASSERT_NE(screen, nullptr);
  }

  // Searches at any depth below the screen by type and object name. The names are therefore part
  // of what these tests rely on, and a renamed widget fails with the old name in the message.
  template <typename T>
  T* find(const QString& name) const {
    auto* w = screen->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }
  QString shownPassword() const {
    return screen->view()->password();
  }
  // Tiles are named after the set's id, for example characterSet_numeric.
  OptionToggleTile* tile(const QString& id) const { return find<OptionToggleTile>(QStringLiteral("characterSet_") + id); }
  // The result follows the order of CharacterSet::predefined(), not the order of checking. A test
  // of the selection order has to read the store instead.
  QStringList checkedIds() const {
    QStringList out;
    for (const auto& p : CharacterSet::predefined()) {
      if (tile(p.id)->checkBox()->isChecked()) out << p.id;
    }
    return out;
  }
  // A height of 0 means that the custom length field is slid away.
  int customHeight() const { return find<SlideHideWidget>(QStringLiteral("customLengthSlide"))->height(); }
  QLineEdit* custom() const { return find<QLineEdit>(QStringLiteral("customLength")); }
  QSlider* slider() const { return find<QSlider>(QStringLiteral("lengthSlider")); }
  // Selects the old text first so that the paste replaces it. The whole value arrives in one
  // change, while typing 120 would pass through 1 and 12. The clipboard is overwritten on the way.
  void paste(QLineEdit* field, const QString& text) {
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QGuiApplication::clipboard()->setText(text);
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    processEvents();
  }
  // Clicks the label rather than the box, so it also shows that the text reacts to the mouse.
  void clickTile(const QString& id) {
    QTest::mouseClick(tile(id)->label(), Qt::LeftButton);
    processEvents();
  }

  // Members are destroyed in reverse order: the window goes before the feed, the feed before the
  // stream its callback writes to, and the folder last of all.
  QTemporaryDir dir;
  std::shared_ptr<AppDataBloc> bloc;
  std::shared_ptr<ValueStream<AppData>> records;
  Subscription feed;
  std::unique_ptr<frame_test::NavigatorWindow> window;
  RoutePtr route;
  // Not owned. It points to the route's widget and is set anew by each open().
  PasswordGeneratorScreen* screen = nullptr;
};

TEST_F(GeneratorScreenTest, FirstOpeningShowsTheDefaults) {
  open();
  EXPECT_EQ(screen->view()->length(), 20);
  EXPECT_EQ(checkedIds(), (QStringList{"alphabetAsciiLowerCase", "alphabetAsciiUpperCase", "numeric"}));
  EXPECT_EQ(shownPassword().size(), 20);
  EXPECT_TRUE(onlyFrom(shownPassword(), kLower + kUpper + kDigits));
  EXPECT_EQ(customHeight(), 0);
  EXPECT_EQ(slider()->value(), 20);
  EXPECT_EQ(find<QLabel>(QStringLiteral("lengthValue"))->text(), QStringLiteral("20"));
  EXPECT_EQ(tile(QStringLiteral("alphabetAsciiLowerCase"))->label()->text(), QStringLiteral("Lowercase\n(a-z)"));
  // This text belongs to the save style, the default of open(); the done style has its own.
  EXPECT_EQ(find<QPushButton>(QStringLiteral("finishButton"))->text(), QStringLiteral("Use as Default"));
}

TEST_F(GeneratorScreenTest, StoredDefaultsOfOneHundredSpecialCharacters) {
  open(FinishButtonStyle::done,
       R"({"passwordGeneratorLength":100,"passwordGeneratorCharacterSets":["specialCharacters"]})");
  EXPECT_EQ(screen->view()->length(), 100);
  // The slider ends at 40, so it rests there while the length stays 100.
  EXPECT_EQ(slider()->value(), 40);
  EXPECT_GT(customHeight(), 0);
  EXPECT_TRUE(custom()->isVisible());
  // A stored length shows the field but is not copied into it.
  EXPECT_EQ(custom()->text(), QString());
  EXPECT_EQ(checkedIds(), QStringList{"specialCharacters"});
  EXPECT_EQ(shownPassword().size(), 100);
  EXPECT_TRUE(onlyFrom(shownPassword(), kSpecial));
  EXPECT_EQ(find<QPushButton>(QStringLiteral("finishButton"))->text(), QStringLiteral("Done"));
}

TEST_F(GeneratorScreenTest, SlidingToFortyFillsAnEmptyCustomLength) {
  open();
  slider()->setFocus();
  // End moves a slider to its maximum, here 40.
  QTest::keyClick(slider(), Qt::Key_End);
  processEvents();
  EXPECT_EQ(screen->view()->length(), 40);
  EXPECT_EQ(custom()->text(), QStringLiteral("40"));
  EXPECT_GT(customHeight(), 0);
  EXPECT_EQ(shownPassword().size(), 40);

  paste(custom(), QStringLiteral("120"));
  EXPECT_EQ(screen->view()->length(), 120);
  EXPECT_EQ(slider()->value(), 40);
  slider()->setFocus();
  // One step left gives 39. The slider decides the length again and the custom field slides away.
  QTest::keyClick(slider(), Qt::Key_Left);
  processEvents();
  EXPECT_EQ(screen->view()->length(), 39);
  EXPECT_EQ(customHeight(), 0);
  QTest::keyClick(slider(), Qt::Key_Right);
  processEvents();
  EXPECT_EQ(screen->view()->length(), 40);
  // Only an empty field is filled with 40. This one still held 120, so it keeps that text although
  // the length is now 40.
  EXPECT_EQ(custom()->text(), QStringLiteral("120"));
}

TEST_F(GeneratorScreenTest, TheCustomLengthTakesFortyOneToTenThousandOnly) {
  open();
  slider()->setFocus();
  QTest::keyClick(slider(), Qt::Key_End);
  processEvents();
  custom()->setFocus();
  // Reaching 40 filled the field, so the old text has to go before typing. The first key then
  // leaves just 4, below the accepted range, and the second makes it 41.
  QTest::keyClick(custom(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(custom(), Qt::Key_Backspace);
  QTest::keyClicks(custom(), "41");
  processEvents();
  EXPECT_EQ(screen->view()->length(), 41);
  EXPECT_EQ(shownPassword().size(), 41);
  // One below the range, one above it and no number at all: each leaves the last accepted length,
  // 41, in force.
  for (const QString& refused : {QStringLiteral("40"), QStringLiteral("10001"), QStringLiteral("")}) {
    paste(custom(), refused);
    EXPECT_EQ(screen->view()->length(), 41) << refused.toStdString();
  }
  paste(custom(), QStringLiteral("10000"));
  EXPECT_EQ(shownPassword().size(), 10000);
  // Digits only.
  QTest::keyClicks(custom(), "x");
  EXPECT_EQ(custom()->text(), QStringLiteral("10000"));
}

TEST_F(GeneratorScreenTest, ATapCopiesThePasswordAndReplacesTheShownSnackBar) {
  open();
  SnackBar* earlier = SnackBar::show(screen, QStringLiteral("Something else."));
  QTest::mouseClick(find<QWidget>(QStringLiteral("generatedPassword")), Qt::LeftButton);
  processEvents();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), shownPassword());
  EXPECT_TRUE(earlier->isDismissed());
  SnackBar* shown = SnackBar::current(screen);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text(), QStringLiteral("Copied to clipboard."));
  // Counts the bars still in the widget tree, so the earlier one has to be gone and not merely
  // hidden.
  EXPECT_EQ(screen->window()->findChildren<SnackBar*>().size(), 1);
}

TEST_F(GeneratorScreenTest, FinishingStoresTheSetsInSelectionOrderAndReturnsThePassword) {
  open();
  clickTile(QStringLiteral("specialCharacters"));
  EXPECT_TRUE(onlyFrom(shownPassword(), kLower + kUpper + kDigits + kSpecial));
  // Read before the click, because finishing takes the screen off the navigator.
  const QString shown = shownPassword();
  QTest::mouseClick(find<QPushButton>(QStringLiteral("finishButton")), Qt::LeftButton);
  processEvents();
  ASSERT_TRUE(route->isCompleted());
  EXPECT_EQ(route->result().toString(), shown);
  EXPECT_EQ(window->navigator->routeNames(), QStringList{"/home"});
  // Storing runs asynchronously, so the test polls until the record has a length and opens the
  // file only then. Before that the record may be absent or still without one.
  ASSERT_TRUE(waitUntil([&]() {
    const auto& r = bloc->store().lastKnown();
    return r && r->passwordGeneratorLength().has_value();
  }));
  QFile f(dir.filePath(QStringLiteral("AppData.json")));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const auto json = nlohmann::ordered_json::parse(f.readAll().toStdString());
  EXPECT_EQ(json["passwordGeneratorLength"], 20);
  // The special characters come last because their tile was checked last.
  EXPECT_EQ(json["passwordGeneratorCharacterSets"],
            nlohmann::ordered_json::array({"alphabetAsciiLowerCase", "alphabetAsciiUpperCase", "numeric", "specialCharacters"}));
}

TEST_F(GeneratorScreenTest, SelectionOrderIsTheOrderOfChecking) {
  open();
  clickTile(QStringLiteral("alphabetAsciiLowerCase"));  // unchecked
  clickTile(QStringLiteral("alphabetAsciiLowerCase"));  // checked again: now last
  QTest::mouseClick(find<QPushButton>(QStringLiteral("finishButton")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() {
    const auto& r = bloc->store().lastKnown();
    return r && r->passwordGeneratorLength().has_value();
  }));
  // Unchecking takes the lowercase id out of the list and leaves uppercase and digits; checking it
  // again appends it at the end.
  EXPECT_EQ(bloc->store().lastKnown()->passwordGeneratorCharacterSets(),
            (QStringList{"alphabetAsciiUpperCase", "numeric", "alphabetAsciiLowerCase"}));
}

TEST_F(GeneratorScreenTest, TheLastCheckedSetCannotBeUnchecked) {
  open();
  clickTile(QStringLiteral("alphabetAsciiUpperCase"));
  clickTile(QStringLiteral("numeric"));
  EXPECT_EQ(checkedIds(), QStringList{"alphabetAsciiLowerCase"});
  // Disabling the last checked tile keeps at least one set selected, so there is always something
  // to draw from. The click that follows has no effect, and checking a second set enables the tile
  // again.
  EXPECT_FALSE(tile(QStringLiteral("alphabetAsciiLowerCase"))->isEnabled());
  clickTile(QStringLiteral("alphabetAsciiLowerCase"));
  EXPECT_EQ(checkedIds(), QStringList{"alphabetAsciiLowerCase"});
  EXPECT_EQ(shownPassword().size(), 20);
  EXPECT_TRUE(onlyFrom(shownPassword(), kLower));
  clickTile(QStringLiteral("numeric"));
  EXPECT_TRUE(tile(QStringLiteral("alphabetAsciiLowerCase"))->isEnabled());
}

TEST_F(GeneratorScreenTest, BackReturnsNothingAndStoresNothing) {
  open();
  clickTile(QStringLiteral("specialCharacters"));
  // Key presses are meant for the active window, so the test waits for activation before it sends
  // Alt+Left.
  window->window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
  QTest::keyClick(window->window.get(), Qt::Key_Left, Qt::AltModifier);
  processEvents();
  ASSERT_TRUE(route->isCompleted());
  // An invalid QVariant stands for a route that closed without a result.
  EXPECT_FALSE(route->result().isValid());
  // There is no event to wait for when nothing should be stored, so a short pause gives a late
  // write time to show up.
  QTest::qWait(50);
  const auto& record = bloc->store().lastKnown();
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->passwordGeneratorLength().has_value());
  EXPECT_TRUE(record->passwordGeneratorCharacterSets().isEmpty());
}

// Stored defaults are outside input: what the screen cannot offer is ignored.
TEST_F(GeneratorScreenTest, StoredValuesItCannotOfferAreIgnored) {
  struct Case {
    QByteArray file;
    int length;
    QStringList checked;
  };
  // A length of 3, 10001 or -7 falls back to 20, while 5 is taken. Unknown ids are dropped one by
  // one, so numeric survives beside bogus; if no id is left, the three default sets return.
  const std::vector<Case> cases{
      {R"({"passwordGeneratorLength":3,"passwordGeneratorCharacterSets":["noSuchSet"]})", 20,
       {"alphabetAsciiLowerCase", "alphabetAsciiUpperCase", "numeric"}},
      {R"({"passwordGeneratorLength":10001,"passwordGeneratorCharacterSets":["numeric","bogus"]})", 20, {"numeric"}},
      {R"({"passwordGeneratorLength":-7})", 20, {"alphabetAsciiLowerCase", "alphabetAsciiUpperCase", "numeric"}},
      {R"({"passwordGeneratorLength":5,"passwordGeneratorCharacterSets":[]})", 5,
       {"alphabetAsciiLowerCase", "alphabetAsciiUpperCase", "numeric"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    // The old window goes first because open() replaces the bloc and the stream it was built on.
    // Removing the file keeps one case from reading the settings of another.
    window.reset();
    QFile::remove(dir.filePath(QStringLiteral("AppData.json")));
    open(FinishButtonStyle::save, c.file);
    EXPECT_EQ(screen->view()->length(), c.length);
    EXPECT_EQ(checkedIds(), c.checked);
    EXPECT_EQ(shownPassword().size(), c.length);
  }
}

TEST_F(GeneratorScreenTest, ANewSettingsRecordIsReadWhileShown) {
  open();
  // Writes past the screen straight to the store. The change comes back through the feed and the
  // stream, and the events processed below let the screen take it up.
  test::wait(bloc->update([](AppDataBuilder& b, const AppData&) {
    b.passwordGeneratorLength() = 8;
    b.passwordGeneratorCharacterSets() = QStringList{"numeric"};
  }));
  processEvents();
  EXPECT_EQ(screen->view()->length(), 8);
  EXPECT_EQ(checkedIds(), QStringList{"numeric"});
  EXPECT_TRUE(onlyFrom(shownPassword(), kDigits));
}

}  // namespace
}  // namespace zentrel
