// The language checks of the screen tour, and what they guard: a text that
// reads left to right keeps its characters in order in a right-to-left
// window wherever it is painted (labels, the controls of the style, item
// rows and painted widgets), and after a change of language no text of the
// old catalog stays where the new one has its own.

#include <functional>
#include <memory>
#include <optional>

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/gen_l10n/app_localizations.h"
#include "app/ui/widgets/retranslate.h"
#include "app/ui/widgets/text_direction.h"
#include "looks_test_support.h"

namespace zentrel {
namespace {

using looktest::LookScope;
using looktest::processEvents;

// Paints its text the way a delegate does: with the toolkit's painter as it
// comes, or in the text's own direction.
class PaintedText : public QWidget {
 public:
  PaintedText(QString text, bool ownDirection, QWidget* parent) : QWidget(parent), _text(std::move(text)), _own(ownDirection) {
    setMinimumSize(300, 24);
    setToolTip(_text);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (_own) {
      drawOwnDirectionText(&p, rect(), Qt::AlignLeft | Qt::AlignVCenter, _text);
    } else {
      p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, _text);
    }
  }

 private:
  QString _text;
  bool _own;
};

struct OrderCase {
  const char* name;
  std::function<QWidget*(QWidget* parent)> make;
  bool inOrder;
};

class TextOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(TextOrderTest, RightToLeftLatinTextsKeepTheirOrder) {
  const OrderCase& c = GetParam();
  LookScope look(test::Look::rightToLeft);
  QWidget page;
  page.setObjectName(QStringLiteral("page"));
  auto* layout = new QVBoxLayout(&page);
  QWidget* shown = c.make(&page);
  shown->setObjectName(QString::fromLatin1(c.name));
  layout->addWidget(shown);
  page.resize(400, 120);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  processEvents();
  ASSERT_TRUE(page.isRightToLeft());
  const QStringList failures = test::checkTextOrder(&page, QStringLiteral("/page"));
  EXPECT_EQ(failures.isEmpty(), c.inOrder) << failures.join(u'\n').toStdString();
  if (!c.inOrder && !failures.isEmpty()) {
    EXPECT_TRUE(failures.first().contains(QString::fromLatin1(c.name))) << failures.first().toStdString();
  }
}

QWidget* fusionButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  // The toolkit's own style, without the application's: it lays the text
  // out in the button's direction.
  static std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  button->setStyle(fusion.get());
  return button;
}

INSTANTIATE_TEST_SUITE_P(
    Widgets, TextOrderTest,
    ::testing::Values(
        OrderCase{"label", [](QWidget* p) { return new QLabel(QStringLiteral("2 Items in this folder."), p); }, true},
        OrderCase{"path", [](QWidget* p) { return new QLabel(QStringLiteral("/Shared"), p); }, true},
        OrderCase{"button", [](QWidget* p) { return new QPushButton(QStringLiteral("Protected field. Click to reveal."), p); },
                  true},
        OrderCase{"toolkitButton", [](QWidget* p) { return fusionButton(QStringLiteral("Protected field. Click to reveal."), p); },
                  false},
        OrderCase{"hebrewButton", [](QWidget* p) { return fusionButton(QStringLiteral("שמור."), p); }, true},
        OrderCase{"painted", [](QWidget* p) { return new PaintedText(QStringLiteral("2 Items in this folder."), true, p); },
                  true},
        OrderCase{"paintedPath",
                  [](QWidget* p) { return new PaintedText(leftToRightText(QStringLiteral("/Work/Vault.kdbx")), false, p); },
                  true},
        OrderCase{"paintedPlain", [](QWidget* p) { return new PaintedText(QStringLiteral("2 Items in this folder."), false, p); },
                  false}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST(ReadingDirection, TextsReadInTheDirectionOfTheirFirstStrongLetter) {
  struct Case {
    QString text;
    std::optional<Qt::LayoutDirection> direction;
  };
  const Case cases[] = {
      {QStringLiteral("Vault.kdbx"), Qt::LeftToRight},
      {QStringLiteral("2 Items in this folder."), Qt::LeftToRight},
      {QStringLiteral("/Shared"), Qt::LeftToRight},
      {QStringLiteral("שמור"), Qt::RightToLeft},
      {QStringLiteral("123 حفظ"), Qt::RightToLeft},
      {QStringLiteral("1.10"), std::nullopt},
      {QString(), std::nullopt},
      // An isolated part does not count: the text around it decides.
      {leftToRightText(QStringLiteral("/a/b")) + QStringLiteral(" שמור"), Qt::RightToLeft},
      {leftToRightText(QStringLiteral("/a/b")), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(strongDirection(c.text), c.direction) << c.text.toStdString();

  // The place the flags give in the painter's direction stays, the text
  // reads in its own.
  const int ltrInRtl = ownDirectionTextFlags(Qt::AlignLeft | Qt::AlignVCenter, Qt::RightToLeft, QStringLiteral("Save."));
  EXPECT_EQ(ltrInRtl & Qt::AlignHorizontal_Mask, Qt::AlignRight | Qt::AlignAbsolute);
  EXPECT_TRUE(ltrInRtl & Qt::TextForceLeftToRight);
  EXPECT_TRUE(ltrInRtl & Qt::AlignVCenter);
  const int rtlInLtr = ownDirectionTextFlags(Qt::AlignLeft, Qt::LeftToRight, QStringLiteral("שמור."));
  EXPECT_EQ(rtlInLtr & Qt::AlignHorizontal_Mask, Qt::AlignLeft | Qt::AlignAbsolute);
  EXPECT_TRUE(rtlInLtr & Qt::TextForceRightToLeft);
  EXPECT_EQ(ownDirectionTextFlags(Qt::AlignCenter, Qt::RightToLeft, QStringLiteral("Save.")) & Qt::AlignHorizontal_Mask,
            Qt::AlignHCenter | Qt::AlignAbsolute);
  // Same direction, no letters, or a direction already forced: unchanged.
  EXPECT_EQ(ownDirectionTextFlags(Qt::AlignLeft, Qt::LeftToRight, QStringLiteral("Save.")), int(Qt::AlignLeft));
  EXPECT_EQ(ownDirectionTextFlags(Qt::AlignLeft, Qt::RightToLeft, QStringLiteral("1.10")), int(Qt::AlignLeft));
  const int forced = Qt::AlignLeft | Qt::TextForceRightToLeft;
  EXPECT_EQ(ownDirectionTextFlags(forced, Qt::RightToLeft, QStringLiteral("Save.")), forced);
}

// The catalog check finds a text that stayed in the old language, and lets
// pass what follows the language and what the new catalog says as well.
TEST(LanguageCheck, FindsTextsOfTheOldCatalog) {
  LookScope look(test::Look::light);
  const auto catalogTexts = [](const char* locale) {
    test::CatalogTexts out;
    const auto catalog = lookupAppLocalizations(AppLocale(QString::fromLatin1(locale)));
    out.locale = catalog->localeName();
    for (int i = 0; i < kMessageCount; ++i) {
      const auto key = static_cast<MessageKey>(i);
      (messageHasParameters(key) ? out.patterns : out.fixed).insert(messageKeyName(key), catalog->pattern(key));
    }
    return out;
  };
  QWidget page;
  auto* layout = new QVBoxLayout(&page);
  auto* stale = new QLabel(AppLocalizations::of(&page).saveButtonLabel(), &page);
  stale->setObjectName(QStringLiteral("stale"));
  auto* staleLog = new QLabel(AppLocalizations::of(&page).aboutLogFile(QStringLiteral("/tmp/z.log")), &page);
  staleLog->setObjectName(QStringLiteral("staleLog"));
  auto* following = new QPushButton(&page);
  following->setObjectName(QStringLiteral("following"));
  followLanguage(following, [following]() { following->setText(AppLocalizations::of(following).saveButtonLabel()); });
  // "Zentrel" is the German text too.
  auto* same = new QLabel(AppLocalizations::of(&page).aboutAppName(), &page);
  for (QWidget* w : {static_cast<QWidget*>(stale), static_cast<QWidget*>(staleLog), static_cast<QWidget*>(following),
                     static_cast<QWidget*>(same)}) {
    layout->addWidget(w);
  }
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

  LookScope::setLocale(QStringLiteral("de"));
  processEvents();
  EXPECT_EQ(following->text(), QStringLiteral("Speichern"));
  const QStringList failures = test::checkLanguageChanged(&page, QStringLiteral("/page"), catalogTexts("en"), catalogTexts("de"));
  ASSERT_EQ(failures.size(), 2) << failures.join(u'\n').toStdString();
  EXPECT_TRUE(failures[0].contains(QStringLiteral("stale")) && failures[0].contains(QStringLiteral("saveButtonLabel")))
      << failures[0].toStdString();
  EXPECT_TRUE(failures[1].contains(QStringLiteral("staleLog")) && failures[1].contains(QStringLiteral("aboutLogFile")))
      << failures[1].toStdString();
}

}  // namespace
}  // namespace zentrel
