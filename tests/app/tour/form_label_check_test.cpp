// The parts of the page check the tour adds: right to left, a field's
// caption, helper and message end at the field's right edge; a button whose
// content is child labels is judged by them, not by its own fill.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "look_check.h"

namespace zentrel {
namespace {

// Runs three passes, since handling one event can post others, such as a layout request or a
// repaint after show().
void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

struct LabelCase {
  const char* name;
  Qt::Alignment alignment;  // of the caption and the message
  bool buddy;               // the caption names the field as its buddy
  // False means that both labels must be reported: the test then expects exactly two failures.
  bool passes;
};

class FormLabelEdgeTest : public ::testing::TestWithParam<LabelCase> {};

// Builds a caption, a field and a message in a right-to-left page, aligns both labels to one side
// and runs the check on the shown page.
TEST_P(FormLabelEdgeTest, CaptionAndMessageEndAtTheFieldsRightEdge) {
  const LabelCase& c = GetParam();
  QWidget page;
  page.setLayoutDirection(Qt::RightToLeft);
  auto* column = new QVBoxLayout(&page);
  auto* caption = new QLabel(QStringLiteral("Password"), &page);
  caption->setObjectName(QStringLiteral("caption"));
  auto* field = new QLineEdit(&page);
  field->setObjectName(QStringLiteral("field"));
  auto* message = new QLabel(QStringLiteral("Please enter your password."), &page);
  message->setObjectName(QStringLiteral("message"));
  // Without AlignAbsolute Qt mirrors left and right in a right-to-left widget, so AlignRight would
  // put the text at the left edge and swap the passing and failing cases.
  for (QLabel* l : {caption, message}) l->setAlignment(c.alignment | Qt::AlignAbsolute | Qt::AlignVCenter);
  if (c.buddy) {
    // Apart from its field, named by its buddy.
    caption->setBuddy(field);
    column->addWidget(field);
    column->addWidget(message);
    // The message and this gap separate the caption from the field, so the buddy is what ties them
    // together.
    column->addSpacing(40);
    column->addWidget(caption);
  } else {
    column->addWidget(caption);
    column->addWidget(field);
    column->addWidget(message);
  }
  // Takes the spare height, so that the labels are not stretched away from the field.
  column->addStretch(1);
  page.resize(400, 200);
  page.show();
  settle();

  const QStringList failures = test::checkFormLabelsLeadingEdge(&page, QStringLiteral("/form"));
  if (c.passes) {
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
    return;
  }
  // Must stop the test on another count, because failures[0] is read below.
  ASSERT_EQ(failures.size(), 2) << failures.join(QLatin1Char('\n')).toStdString();
  // The caption is expected first even in buddyAtTheLeft, where it is laid out below the message.
  EXPECT_TRUE(failures[0].contains(QStringLiteral("caption \"Password\""))) << failures[0].toStdString();
  EXPECT_TRUE(failures.join(u'\n').contains(QStringLiteral("message \"Please enter your password.\"")));
  // The second "field" matches the object name set above.
  EXPECT_TRUE(failures[0].contains(QStringLiteral("from the right edge of its field field"))) << failures[0].toStdString();
}

// The name becomes the test's suffix, so it must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(Labels, FormLabelEdgeTest,
                         ::testing::Values(LabelCase{"atTheRight", Qt::AlignRight, false, true},
                                           LabelCase{"atTheLeft", Qt::AlignLeft, false, false},
                                           LabelCase{"buddyAtTheRight", Qt::AlignRight, true, true},
                                           LabelCase{"buddyAtTheLeft", Qt::AlignLeft, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card: a gradient fill and a frame, its text in a child label.
class Card : public QPushButton {
 public:
  explicit Card(QColor textColor, QWidget* parent) : QPushButton(parent) {
    setAccessibleName(QStringLiteral("Card"));
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(QStringLiteral("I'm all new! Get me started."), this);
    text->setObjectName(QStringLiteral("cardText"));
    text->setStyleSheet(QStringLiteral("color: %1").arg(textColor.name()));
    layout->addWidget(text);
    // A QPushButton takes its size hint from its own text, which is empty here, not from the
    // layout inside it.
    setMinimumSize(300, 80);
  }

 protected:
  // Does not call the base class, so the style draws no button face: only this gradient and frame
  // lie behind the label.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QLinearGradient fill(0, 0, 0, height());
    fill.setColorAt(0, QColor(0xFE, 0xFE, 0xFE));
    fill.setColorAt(1, QColor(0xED, 0xED, 0xED));
    painter.fillRect(rect(), fill);
    painter.setPen(QColor(0xD0, 0xD0, 0xD0));
    // A one-pixel pen draws a rectangle one pixel wider and taller than its size: at 300 by 80 the
    // last column is 299 only with this adjustment.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
};

TEST(CardContrastTest, ACardIsJudgedByItsLabelsNotByItsFill) {
  // Against the gradient 0x20 has a contrast of about 14:1 or more, 0xC8 only about 1.4:1 to
  // 1.7:1.
  for (const auto& [textColor, passes] : {std::pair{QColor(0x20, 0x20, 0x20), true}, std::pair{QColor(0xC8, 0xC8, 0xC8), false}}) {
    QWidget page;
    page.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&page);
    layout->addWidget(new Card(textColor, &page));
    page.resize(340, 120);
    page.show();
    settle();
    const QStringList failures = test::checkContrast(&page, QStringLiteral("/cards"));
    if (passes) {
      EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
    } else {
      // Exactly one failure, under the label's name, shows that the card was not reported as well.
      ASSERT_EQ(failures.size(), 1) << failures.join(QLatin1Char('\n')).toStdString();
      EXPECT_TRUE(failures[0].startsWith(QStringLiteral("/cards: cardText "))) << failures[0].toStdString();
    }
  }
}

}  // namespace
}  // namespace zentrel
