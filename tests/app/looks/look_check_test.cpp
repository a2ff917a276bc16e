// The page check itself: it passes readable text and fails what a user
// cannot read, measured on the painted pixels, and finds right-to-left
// labels that do not start at the right edge.

#include <QApplication>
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

struct ContrastCase {
  const char* name;
  QRgb background;
  QRgb text;
  int pixelSize;
  bool passes;
  const char* detail;  // part of the failure line
};

class ContrastCheckTest : public ::testing::TestWithParam<ContrastCase> {};

TEST_P(ContrastCheckTest, MeasuresTheTextAgainstThePaintedBackground) {
  const ContrastCase& c = GetParam();
  QWidget page;
  page.setObjectName(QStringLiteral("page"));
  page.setAutoFillBackground(true);
  QPalette p = page.palette();
  p.setColor(QPalette::Window, QColor::fromRgb(c.background));
  p.setColor(QPalette::WindowText, QColor::fromRgb(c.text));
  page.setPalette(p);
  auto* layout = new QVBoxLayout(&page);
  auto* label = new QLabel(QStringLiteral("Invalid password"), &page);
  label->setObjectName(QStringLiteral("message"));
  QFont f = label->font();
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
  ASSERT_EQ(failures.size(), 1) << failures.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(failures[0].startsWith(QStringLiteral("/form: message \"Invalid password\": "))) << failures[0].toStdString();
  EXPECT_TRUE(failures[0].contains(QString::fromLatin1(c.detail))) << failures[0].toStdString();
}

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

TEST(ContrastCheckTest, PlaceholdersAndHiddenWidgetsToo) {
  QWidget page;
  page.setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(&page);
  auto* field = new QLineEdit(&page);
  field->setObjectName(QStringLiteral("url"));
  field->setPlaceholderText(QStringLiteral("https://"));
  QPalette p = field->palette();
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::PlaceholderText, QColor(0xDD, 0xDD, 0xDD));
  field->setPalette(p);
  auto* hidden = new QLabel(QStringLiteral("not shown"), &page);
  hidden->setObjectName(QStringLiteral("hidden"));
  QPalette hp = hidden->palette();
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
  EXPECT_TRUE(failures[0].startsWith(QStringLiteral("/dialog: url \"placeholder https://\": #"))) << failures[0].toStdString();
}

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
      ASSERT_EQ(failures.size(), 1);
      EXPECT_TRUE(failures[0].startsWith(QStringLiteral("/createFile: appBarTitle \"")) &&
                  failures[0].contains(QStringLiteral("text ends at")))
          << failures[0].toStdString();
    }
  }
}

TEST(ContrastRatioTest, FollowsTheWcagFormula) {
  EXPECT_NEAR(test::contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(test::contrastRatio(Qt::white, Qt::white), 1.0, 1e-9);
  EXPECT_NEAR(test::contrastRatio(QColor(0x62, 0x6B, 0xC6), Qt::white), 4.73, 0.01);
}

}  // namespace
}  // namespace zentrel
