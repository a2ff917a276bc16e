// The page check itself: it passes readable text and fails what a user
// cannot read, measured on the painted pixels, finds right-to-left labels
// that do not start at the right edge, controls whose boundary does not
// stand out, and dialogs that do not stand apart from a dimmed window.

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "looks_test_support.h"

namespace zentrel {
namespace {

using looktest::processEvents;

// Small pages with known colours, directions or positions are shown and handed to one check each,
// which answers a list of failure lines. An empty list is a pass; otherwise the tests look in the
// lines for the route, the widget's object name, its text and the cause. Two suites take their
// colours and the expected verdict from tables, and the other tests build one situation by hand.
// Each page is shown and its events are processed before the check, because the layout and the
// painted pixels must exist to be measured.
struct ContrastCase {
  const char* name;
  QRgb background;
  QRgb text;
  int pixelSize;
  bool passes;
  // Empty for the passing cases, which return before it is read.
  const char* detail;  // part of the failure line
};

class ContrastCheckTest : public ::testing::TestWithParam<ContrastCase> {};

TEST_P(ContrastCheckTest, MeasuresTheTextAgainstThePaintedBackground) {
  const ContrastCase& c = GetParam();
  QWidget page;
  page.setObjectName(QStringLiteral("page"));
  page.setAutoFillBackground(true);
  // The label gets no palette of its own and inherits the page's, so both colours of a case are
  // set in this one place.
  QPalette p = page.palette();
  p.setColor(QPalette::Window, QColor::fromRgb(c.background));
  p.setColor(QPalette::WindowText, QColor::fromRgb(c.text));
  page.setPalette(p);
  auto* layout = new QVBoxLayout(&page);
  auto* label = new QLabel(QStringLiteral("Invalid password"), &page);
  label->setObjectName(QStringLiteral("message"));
  QFont f = label->font();
  // The size is in pixels and not in points, so it does not change with the screen's resolution;
  // the limit a text must reach depends on it.
  f.setPixelSize(c.pixelSize);
  label->setFont(f);
  layout->addWidget(label);
  page.resize(300, 80);
  page.show();
  processEvents();

  const QStringList failures = test::checkContrast(&page, QStringLiteral("/form"));
  if (c.passes) {
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
    return;
  }
  // The page has one label, so a bad text must give one line, not one for each letter or pixel.
  ASSERT_EQ(failures.size(), 1) << failures.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(failures[0].startsWith(QStringLiteral("/form: message \"Invalid password\": "))) << failures[0].toStdString();
  EXPECT_TRUE(failures[0].contains(QString::fromLatin1(c.detail))) << failures[0].toStdString();
}

// The same grey stands on both sides of the limit: #8c8c8c on white has a ratio of about 3.4:1,
// too little for the 4.5:1 of 14 px text but enough for the 3.0:1 of 26 px text. #c0c0c0 has about
// 1.8:1 and fails even when large. Text in the background's colour leaves no pixel to measure and
// has its own message instead of a ratio.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContrastCheckTest,
    ::testing::Values(ContrastCase{"BlackOnWhite", 0xFFFFFF, 0x000000, 14, true, ""},
                      ContrastCase{"WhiteOnLightGrey", 0xEFEFEF, 0xFFFFFF, 14, false, "#ffffff on #efefef"},
                      ContrastCase{"GreyBodyText", 0xFFFFFF, 0x8C8C8C, 14, false, "(needs 4.5:1)"},
                      ContrastCase{"GreyLargeText", 0xFFFFFF, 0x8C8C8C, 26, true, ""},
                      ContrastCase{"PaleLargeText", 0xFFFFFF, 0xC0C0C0, 26, false, "(needs 3.0:1)"},
                      ContrastCase{"TextInTheBackgroundColour", 0x121212, 0x121212, 14, false,
                                   "nothing painted on #121212"},
                      ContrastCase{"ErrorRedOnDark", 0x121212, 0xCF6679, 14, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share the suite's name because the parameterised instances are registered with
// the prefix "Cases/".
TEST(ContrastCheckTest, PlaceholdersAndHiddenWidgetsToo) {
  QWidget page;
  page.setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(&page);
  auto* field = new QLineEdit(&page);
  field->setObjectName(QStringLiteral("url"));
  field->setPlaceholderText(QStringLiteral("https://"));
  QPalette p = field->palette();
  p.setColor(QPalette::Base, Qt::white);
  // #dddddd on white is about 1.4:1, far below what either text size needs.
  p.setColor(QPalette::PlaceholderText, QColor(0xDD, 0xDD, 0xDD));
  field->setPalette(p);
  auto* hidden = new QLabel(QStringLiteral("not shown"), &page);
  hidden->setObjectName(QStringLiteral("hidden"));
  QPalette hp = hidden->palette();
  // Text in its window's colour would fail if it were shown, so the single failure expected below
  // proves that hidden widgets are skipped.
  hp.setColor(QPalette::WindowText, hp.color(QPalette::Window));
  hidden->setPalette(hp);
  hidden->hide();
  layout->addWidget(field);
  layout->addWidget(hidden);
  page.resize(300, 80);
  page.show();
  processEvents();
  const QStringList failures = test::checkContrast(&page, QStringLiteral("/dialog"));
  ASSERT_EQ(failures.size(), 1) << failures.join(QLatin1Char('\n')).toStdString();
  // The word "placeholder" is put before the text in the line, and the closing "#" begins a
  // measured colour, which tells this line from one where nothing was painted.
  EXPECT_TRUE(failures[0].startsWith(QStringLiteral("/dialog: url \"placeholder https://\": #"))) << failures[0].toStdString();
}

// In the first round the label keeps its default alignment, which Qt mirrors to the right in a
// right-to-left page; in the second AlignAbsolute switches the mirroring off and the check must
// object.
TEST(LeadingEdgeCheckTest, RightToLeftTitlesStartAtTheRight) {
  for (const bool absoluteLeft : {false, true}) {
    SCOPED_TRACE(absoluteLeft);
    QWidget page;
    page.setLayoutDirection(Qt::RightToLeft);
    auto* column = new QVBoxLayout(&page);
    auto* bar = new QWidget(&page);
    auto* row = new QHBoxLayout(bar);
    auto* title = new QLabel(QString::fromUtf8("\u0627\u0644\u0627\u0633\u0645"), bar);  // "Name" in Arabic
    title->setObjectName(QStringLiteral("appBarTitle"));
    // A title kept on the left whatever the direction.
    if (absoluteLeft) title->setAlignment(Qt::AlignAbsolute | Qt::AlignLeft | Qt::AlignVCenter);
    // The title takes the whole width of the row, so its alignment decides where the text lies. In
    // a label no wider than its text, both rounds would look the same.
    row->addWidget(title, 1);
    column->addWidget(bar);
    column->addStretch(1);
    page.resize(500, 100);
    page.show();
    processEvents();
    const QStringList failures = test::checkLeadingEdge(&page, QStringLiteral("/createFile"));
    if (!absoluteLeft) {
      EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
    } else {
      // The bar and the page hold no other text, so the title alone can be reported.
      ASSERT_EQ(failures.size(), 1);
      EXPECT_TRUE(failures[0].startsWith(QStringLiteral("/createFile: appBarTitle \"")) &&
                  failures[0].contains(QStringLiteral("text ends at")))
          << failures[0].toStdString();
    }
  }
}

// One field on a page of the given colour; a style sheet sets both the outline and the fill, so a
// case can have either as its boundary.
struct BoundaryCase {
  const char* name;
  QRgb page;
  const char* fieldStyle;  // the field's own style sheet
  bool passes;
};

class NonTextContrastCheckTest : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(NonTextContrastCheckTest, MeasuresAFieldsBoundaryAgainstWhatIsAroundIt) {
  const BoundaryCase& c = GetParam();
  QWidget page;
  page.setAutoFillBackground(true);
  QPalette p = page.palette();
  p.setColor(QPalette::Window, QColor::fromRgb(c.page));
  page.setPalette(p);
  auto* layout = new QVBoxLayout(&page);
  auto* field = new QLineEdit(&page);
  field->setObjectName(QStringLiteral("website"));
  // The style sheet replaces the frame the platform's style would draw, which leaves the boundary
  // to the case alone.
  field->setStyleSheet(QString::fromLatin1(c.fieldStyle));
  field->setMinimumHeight(32);
  layout->addWidget(field);
  page.resize(300, 80);
  page.show();
  processEvents();
  const QStringList failures = test::checkNonTextContrast(&page, QStringLiteral("/entry"));
  if (c.passes) {
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
    return;
  }
  ASSERT_EQ(failures.size(), 1) << failures.join(QLatin1Char('\n')).toStdString();
  // The field is empty, so "(field)" stands in the line where a text would be quoted.
  EXPECT_TRUE(failures[0].startsWith(QStringLiteral("/entry: website \"(field)\": boundary #"))) << failures[0].toStdString();
  EXPECT_TRUE(failures[0].contains(QStringLiteral("(needs 3.0:1)"))) << failures[0].toStdString();
}

// The ratios are against the page's colour: #0d0d0d on #121212 has about 1.04:1 and #c8c8c8 on
// white about 1.7:1, both under 3.0:1. #8a8a8a on #121212 reaches about 5.4:1, and the fill
// #5a5a5a on #efefef about 6:1 without any outline.
INSTANTIATE_TEST_SUITE_P(
    Cases, NonTextContrastCheckTest,
    ::testing::Values(
        // An empty field in the dark: black on black.
        BoundaryCase{"BlackOnBlack", 0x121212, "border: 1px solid #0d0d0d; background: #121212;", false},
        BoundaryCase{"GreyOutlineInTheDark", 0x121212, "border: 1px solid #8a8a8a; background: #121212;", true},
        BoundaryCase{"PaleOutlineOnWhite", 0xFFFFFF, "border: 1px solid #c8c8c8; background: #ffffff;", false},
        // No outline, but a fill that stands out is a boundary too.
        BoundaryCase{"DarkFillOnLight", 0xEFEFEF, "border: none; background: #5a5a5a; color: white;", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The dialog covers the middle 300 by 120 of a 600 by 300 window, and the long line behind it runs
// on past its side. Two things must be reported: an edge that does not stand out and the page's
// text next to the dialog.
TEST(DialogInPlaceCheckTest, APlainWindowOverThePageFailsWithTheTextBesideIt) {
  QWidget window;
  window.setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(&window);
  auto* text = new QLabel(QStringLiteral("You will be redirected to authenticate Zentrel to access your data."), &window);
  text->setObjectName(QStringLiteral("explanation"));
  layout->addWidget(text);
  window.resize(600, 300);
  window.show();
  processEvents();
  // A dialog of the window's own colour, without a scrim: text pasted over
  // the page.
  QDialog dialog(&window);
  // The object name is the route here, so the route appears twice at the start of the failure
  // line.
  dialog.setObjectName(QStringLiteral("/dialog/alert/error"));
  auto* column = new QVBoxLayout(&dialog);
  column->addWidget(new QLabel(QStringLiteral("Error while authenticating"), &dialog));
  dialog.resize(300, 120);
  // A dialog is a window of its own and is moved in screen coordinates, so the place inside the
  // parent is mapped first.
  dialog.move(window.mapToGlobal(QPoint(150, 90)));
  dialog.show();
  processEvents();
  const QStringList failures = test::checkDialogInPlace(&dialog, QStringLiteral("/dialog/alert/error"));
  const QString all = failures.join(QLatin1Char('\n'));
  // The lines are searched as one text and not counted, since more than one edge may be reported.
  EXPECT_TRUE(all.contains(QStringLiteral("/dialog/alert/error: /dialog/alert/error \"(dialog)\": top edge"))) << all.toStdString();
  EXPECT_TRUE(all.contains(QStringLiteral("explanation \"You will be redirected")) && all.contains(QStringLiteral("beside the dialog")))
      << all.toStdString();
  // What is checked is what the user sees: the window with the dialog on it.
  const QImage seen = test::grabInPlace(&dialog);
  // 600 by 300 is the parent's size; a grab of the dialog alone would be 300 by 120.
  EXPECT_EQ(seen.size(), window.size());
}

TEST(ContrastRatioTest, FollowsTheWcagFormula) {
  // The ratio is (lighter + 0.05) / (darker + 0.05): 1.05 / 0.05 gives 21 for black and white,
  // with the darker colour passed first, and equal colours give 1.
  EXPECT_NEAR(test::contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(test::contrastRatio(Qt::white, Qt::white), 1.0, 1e-9);
  // This colour has a luminance of about 0.172, and 1.05 / 0.222 is about 4.73; the tolerance is
  // wider because the expected value is rounded.
  EXPECT_NEAR(test::contrastRatio(QColor(0x62, 0x6B, 0xC6), Qt::white), 4.73, 0.01);
}

}  // namespace
}  // namespace zentrel
