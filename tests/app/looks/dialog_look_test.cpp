// Dialogs as the user sees them, in the light and the dark theme: a card of
// its own colour and edge over a window dimmed by the scrim, which takes the
// clicks meant for the page; a dialog over a dialog dims the one below;
// a dialog never grows past its window; fields, buttons and check boxes
// stand out from what is around them, the focused field more.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/widgets/dialog_frame.h"
#include "looks_test_support.h"

namespace zentrel {
namespace {

using looktest::LookScope;
using looktest::processEvents;
using test::Look;

// A window whose page shows a text and a button that counts its presses.
struct PageWindow {
  frame_test::NavigatorWindow w{nullptr, false};
  QPointer<QPushButton> button;
  int presses = 0;

  explicit PageWindow(QSize size = QSize(640, 480)) {
    w.navigator->push(Route::page(QStringLiteral("/home"), [this](const Scope&, QWidget* parent) {
      auto* page = new QWidget(parent);
      auto* column = new QVBoxLayout(page);
      auto* text = new QLabel(QStringLiteral("You will be redirected to authenticate Zentrel to access your data."), page);
      text->setObjectName(QStringLiteral("explanation"));
      text->setWordWrap(true);
      column->addWidget(text);
      button = new QPushButton(QStringLiteral("Login to WebDAV"), page);
      button->setObjectName(QStringLiteral("loginButton"));
      QObject::connect(button, &QPushButton::clicked, [this]() { ++presses; });
      column->addWidget(button);
      column->addStretch(1);
      return page;
    }));
    w.window->resize(size);
    processEvents();
  }
  QWidget* window() const { return w.window.get(); }
  // Clicked where the button shows, through the window system: what lies
  // over it there (or a dialog that blocks the window) gets the click.
  void clickButton() {
    QTest::mouseClick(window()->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      button->mapTo(window(), button->rect().center()));
    processEvents();
  }
};

QString lines(const QStringList& failures) { return failures.join(QLatin1Char('\n')); }

class DialogLookTest : public ::testing::TestWithParam<Look> {};

TEST_P(DialogLookTest, AConfirmationIsACardOverTheDimmedWindowThatTakesNoClicks) {
  LookScope look(GetParam());
  PageWindow p;
  const QRgb pageBefore = p.window()->grab().toImage().pixel(4, 4);
  auto task = DialogUtils::showConfirmDialog(p.w.navigator, {QStringLiteral("Delete entry?"),
                                                             QStringLiteral("The entry moves to the recycle bin."),
                                                             QStringLiteral("Delete"), QStringLiteral("Cancel")});
  QDialog* d = p.w.topDialog();
  ASSERT_NE(d, nullptr);
  processEvents();

  // Card, edge, the page dimmed below 3:1, controls that stand out.
  EXPECT_TRUE(test::checkDialogInPlace(d, QStringLiteral("/dialog/confirm")).isEmpty())
      << lines(test::checkDialogInPlace(d, QStringLiteral("/dialog/confirm"))).toStdString();
  EXPECT_TRUE(test::checkNonTextContrast(d, QStringLiteral("/dialog/confirm")).isEmpty())
      << lines(test::checkNonTextContrast(d, QStringLiteral("/dialog/confirm"))).toStdString();
  EXPECT_TRUE(test::checkContrast(d, QStringLiteral("/dialog/confirm")).isEmpty())
      << lines(test::checkContrast(d, QStringLiteral("/dialog/confirm"))).toStdString();
  // Centred over the window, inside its margin.
  const QRect card(p.window()->mapFromGlobal(d->mapToGlobal(QPoint(0, 0))), d->size());
  EXPECT_TRUE(p.window()->rect().adjusted(DialogFrame::kMargin, DialogFrame::kMargin, -DialogFrame::kMargin,
                                          -DialogFrame::kMargin).contains(card))
      << card.x() << "," << card.y() << " " << card.width() << "x" << card.height();
  EXPECT_LE(std::abs(card.center().x() - p.window()->rect().center().x()), 1);
  // The window's corner is the page's colour under two thirds of black.
  const QColor dimmed = QColor::fromRgb(test::grabInPlace(d).pixel(4, 4));
  const QColor page = QColor::fromRgb(pageBefore);
  EXPECT_NEAR(dimmed.red(), page.red() / 3.0, 2.0) << dimmed.name().toStdString() << " over " << page.name().toStdString();

  // The page behind takes no click while the dialog is open.
  p.clickButton();
  EXPECT_EQ(p.presses, 0);
  EXPECT_TRUE(d->isVisible());

  QTest::keyClick(d, Qt::Key_Escape);
  EXPECT_FALSE(test::wait(std::move(task)));
  processEvents();
  // Closed: the page shows undimmed and takes clicks again.
  EXPECT_EQ(p.window()->grab().toImage().pixel(4, 4), pageBefore);
  p.clickButton();
  EXPECT_EQ(p.presses, 1);
}

TEST_P(DialogLookTest, ADialogOverADialogDimsTheOneBelow) {
  LookScope look(GetParam());
  PageWindow p;
  auto prompt = SimplePromptDialog{QStringLiteral("Rename"), QStringLiteral("Field name"), std::nullopt,
                                   QStringLiteral("Website")}
                    .show(p.w.navigator);
  QDialog* below = p.w.topDialog();
  ASSERT_NE(below, nullptr);
  auto confirm = DialogUtils::showConfirmDialog(
      p.w.navigator, {std::nullopt, QStringLiteral("This address does not use https. Continue?"),
                      QStringLiteral("Continue"), QStringLiteral("Cancel")});
  QDialog* top = p.w.topDialog();
  ASSERT_NE(top, nullptr);
  ASSERT_NE(top, below);
  processEvents();
  // The prompt's texts beside the question read below 3:1, the question's
  // card stands out from them.
  const QStringList failures = test::checkDialogInPlace(top, QStringLiteral("/dialog/confirm"));
  EXPECT_TRUE(failures.isEmpty()) << lines(failures).toStdString();
  ASSERT_NE(DialogFrame::scrimOver(below), nullptr);
  EXPECT_TRUE(DialogFrame::scrimOver(below)->isVisible());

  QTest::keyClick(top, Qt::Key_Escape);
  EXPECT_FALSE(test::wait(std::move(confirm)));
  processEvents();
  // The prompt is on top again, bright, and Escape cancels it.
  EXPECT_FALSE(DialogFrame::scrimOver(below)->isVisible());
  EXPECT_TRUE(test::checkDialogInPlace(below, QStringLiteral("/dialog/prompt/simple")).isEmpty());
  QTest::keyClick(below, Qt::Key_Escape);
  EXPECT_EQ(test::wait(std::move(prompt)), std::nullopt);
}

TEST_P(DialogLookTest, ALongAlertStaysInsideItsWindow) {
  LookScope look(GetParam());
  PageWindow p(QSize(600, 400));
  QString content;
  for (int i = 0; i < 60; ++i) content += QStringLiteral("Unable to open the file on the server. ");
  auto task = DialogUtils::showSimpleAlertDialog(p.w.navigator, QStringLiteral("Error while opening file."), content,
                                                 QStringLiteral("long"));
  QDialog* d = p.w.topDialog();
  ASSERT_NE(d, nullptr);
  processEvents();
  const QRect card(p.window()->mapFromGlobal(d->mapToGlobal(QPoint(0, 0))), d->size());
  EXPECT_TRUE(p.window()->rect().contains(card))
      << card.x() << "," << card.y() << " " << card.width() << "x" << card.height();
  EXPECT_LE(card.width(), 600 - 2 * DialogFrame::kMargin);
  // Its OK button is on the card and closes it.
  auto* ok = d->findChild<QPushButton*>(QStringLiteral("ok"));
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(d->rect().contains(QRect(ok->mapTo(d, QPoint(0, 0)), ok->size())));
  // No desktop icon beside its text.
  EXPECT_TRUE(ok->icon().isNull());
  QTest::mouseClick(ok, Qt::LeftButton);
  test::wait(std::move(task));
}

TEST_P(DialogLookTest, FieldsButtonsAndCheckBoxesStandOutAndTheFocusedFieldMore) {
  LookScope look(GetParam());
  QWidget page;
  page.setObjectName(QStringLiteral("entry"));
  auto* column = new QVBoxLayout(&page);
  auto* website = new QLineEdit(&page);
  website->setObjectName(QStringLiteral("website"));
  auto* user = new QLineEdit(&page);
  user->setObjectName(QStringLiteral("user"));
  auto* notes = new QPlainTextEdit(&page);
  notes->setObjectName(QStringLiteral("notes"));
  notes->setFixedHeight(60);
  auto* check = new QCheckBox(QStringLiteral("Remember"), &page);
  auto* save = new QPushButton(QStringLiteral("Save"), &page);
  for (QWidget* w : std::initializer_list<QWidget*>{website, user, notes, check, save}) column->addWidget(w);
  page.resize(320, 260);
  page.show();
  // The keyboard focus shows in the active window only.
  page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  processEvents();
  user->setFocus();
  processEvents();
  const QStringList failures = test::checkNonTextContrast(&page, QStringLiteral("/entry"));
  EXPECT_TRUE(failures.isEmpty()) << lines(failures).toStdString();
  // The focused field's outline is wider and stronger than the others'.
  const QImage shot = page.grab().toImage();
  const auto edgeAt = [&](QWidget* field, int inset) {
    const QPoint at = field->mapTo(&page, QPoint(field->width() / 2, inset));
    return QColor::fromRgb(shot.pixel(at));
  };
  const QColor around = QColor::fromRgb(shot.pixel(user->mapTo(&page, QPoint(user->width() / 2, -3))));
  EXPECT_GE(test::contrastRatio(edgeAt(user, 1), around), 3.0) << edgeAt(user, 1).name().toStdString();
  EXPECT_GT(test::contrastRatio(edgeAt(user, 1), edgeAt(website, 1)), 1.5)
      << "focused " << edgeAt(user, 1).name().toStdString() << ", not focused "
      << edgeAt(website, 1).name().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Looks, DialogLookTest, ::testing::Values(Look::light, Look::dark),
                         [](const auto& info) { return test::lookName(info.param).toStdString(); });

}  // namespace
}  // namespace zentrel
