// The colour row and its dialog: a swatch stores its colour, "Clear Color"
// and "Ok" remove it, a colour outside the palette survives "Ok", and
// leaving the dialog without "Ok" keeps whatever colour was stored.

#include "manage_test_support.h"

namespace zentrel::managetest {
namespace {

// Opaque ARGB, alpha in the top byte. The value (4280391411) is above the signed 32-bit maximum,
// so the code is held in 64 bits and stays positive.
constexpr std::int64_t kBlue = 0xFF2196F3;
constexpr std::int64_t kOutside = 0xFF123456;

// Every test gets its own fixture object, and so its own harness and newly made database; no
// colour carries over from one test to the next.
class ColorPickerTest : public ::testing::Test {
 protected:
  void SetUp() override { h.show(h.fx.localFile("db", h.fx.newDatabase("Colours"))); }

  // Sets the colour through the bloc, without the dialog, and waits for the update before handling
  // pending events. A failed ASSERT here leaves only this helper; the calling test runs on.
  void setStored(std::optional<std::int64_t> code) {
    auto record = h.bloc().fileForFileSource(*h.source);
    ASSERT_TRUE(record.has_value());
    test::wait(h.bloc().updateOpenedFile(*record, [code](OpenedFileBuilder& b) { b.colorCode() = code; }));
    processEvents();
  }
  // The wait only records a failure, and the cast gives null when no colour dialog is open, so
  // callers check the pointer before using it.
  ColorPickerDialog* openDialog() {
    h.click(h.dot());
    EXPECT_TRUE(h.waitDialog(QString::fromLatin1(ColorPickerDialog::kRouteName), 5000));
    return qobject_cast<ColorPickerDialog*>(h.dialog());
  }
  // The swatches shown as chosen, by number (1-based).
  QList<int> marked(ColorPickerDialog* d) {
    QList<int> out;
    // Object names count from 1: index 0 is "swatch1", index 20 is "swatch21".
    for (int i = 0; i < 21; ++i) {
      if (d->findChild<QAbstractButton*>(QStringLiteral("swatch%1").arg(i + 1))->isChecked()) out << i + 1;
    }
    return out;
  }
  // The stored colour code as the settings hold it.
  std::optional<std::int64_t> persisted() {
    // Loads from the store instead of asking the bloc, so a change that never got saved shows up.
    // An empty result can also mean a record without a colour; only a missing record adds a
    // failure.
    const AppData data = test::wait(h.fx.appData->store().load());
    for (const auto& f : data.previousFiles()) {
      if (f.uuid() == h.source->uuid()) return f.colorCode();
    }
    ADD_FAILURE() << "no recent-file record";
    return std::nullopt;
  }
  Harness h;
};

TEST_F(ColorPickerTest, SwatchSixStoresBlueAndIsMarkedNextTime) {
  EXPECT_EQ(h.title("colorRow"), QStringLiteral("Color"));
  EXPECT_EQ(h.subtitle("colorRow"), QStringLiteral("Select a color to distinguish between files."));
  ColorPickerDialog* d = openDialog();
  ASSERT_NE(d, nullptr);
  h.click(d->findChild<QAbstractButton*>(QStringLiteral("swatch6")));
  EXPECT_EQ(marked(d), QList<int>{6});
  EXPECT_FALSE(d->clearColorButton()->isChecked());
  h.press("ok");
  ASSERT_TRUE(waitUntil([&]() { return h.colorCode() == kBlue; }, 5000));
  EXPECT_EQ(persisted(), kBlue);
  ASSERT_TRUE(h.dot()->color().has_value());
  // The cast keeps the low 32 bits, so alpha is compared too.
  EXPECT_EQ(h.dot()->color()->rgba(), static_cast<QRgb>(kBlue));

  // The second dialog has to take its mark from the stored colour.
  d = openDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(marked(d), QList<int>{6});
  h.escape();
}

TEST_F(ColorPickerTest, ClearColorAndOkRemoveTheColour) {
  setStored(kBlue);
  ColorPickerDialog* d = openDialog();
  ASSERT_NE(d, nullptr);
  QRadioButton* clear = d->clearColorButton();
  EXPECT_EQ(clear->text(), QStringLiteral("Clear Color"));
  EXPECT_FALSE(clear->isChecked());
  // On its indicator: the button is as wide as the dialog.
  QTest::mouseClick(clear, Qt::LeftButton, Qt::NoModifier, QPoint(8, clear->height() / 2));
  processEvents();
  EXPECT_TRUE(clear->isChecked()) << "shown as chosen at once";
  EXPECT_TRUE(marked(d).isEmpty());
  h.press("ok");
  ASSERT_TRUE(waitUntil([&]() { return !h.colorCode().has_value(); }, 5000));
  EXPECT_EQ(persisted(), std::nullopt);
  EXPECT_FALSE(h.dot()->color().has_value());
  EXPECT_EQ(h.dot()->fillColor(), h.dot()->palette().color(QPalette::Button)) << "the default fill";
}

TEST_F(ColorPickerTest, ColourOutsideThePaletteSurvivesOk) {
  setStored(kOutside);
  ColorPickerDialog* d = openDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(marked(d).isEmpty());
  EXPECT_FALSE(d->clearColorButton()->isChecked());
  h.press("ok");
  // No waitUntil here: the expected colour is already stored, so such a wait would succeed at once
  // and prove nothing.
  processEvents();
  EXPECT_EQ(h.colorCode(), kOutside);
  EXPECT_EQ(persisted(), kOutside);
  EXPECT_EQ(h.dot()->color()->rgba(), static_cast<QRgb>(kOutside));
}

// Leaving without "Ok" keeps the stored colour, whatever was picked meanwhile.
TEST_F(ColorPickerTest, EscapeKeepsAnyColour) {
  for (const std::optional<std::int64_t> stored : {std::optional<std::int64_t>(kBlue),
                                                   std::optional<std::int64_t>(kOutside),
                                                   std::optional<std::int64_t>()}) {
    SCOPED_TRACE(stored ? QString::number(*stored, 16).toStdString() : std::string("none"));
    setStored(stored);
    ColorPickerDialog* d = openDialog();
    ASSERT_NE(d, nullptr);
    h.click(d->findChild<QAbstractButton*>(QStringLiteral("swatch1")));
    // The last pick always differs from the stored state. With a colour stored it is "Clear
    // Color"; with none it stays swatch 1. A pick that leaked through Escape would therefore
    // change the result.
    if (stored) {
      QRadioButton* clear = d->clearColorButton();
      QTest::mouseClick(clear, Qt::LeftButton, Qt::NoModifier, QPoint(8, clear->height() / 2));
      processEvents();
      EXPECT_TRUE(clear->isChecked());
    }
    h.escape();
    // The next pass opens its own dialog, so this one must be gone first.
    ASSERT_EQ(h.dialog(), nullptr);
    processEvents();
    EXPECT_EQ(h.colorCode(), stored);
    EXPECT_EQ(persisted(), stored);
    EXPECT_EQ(h.dot()->color().has_value(), stored.has_value());
  }
}

}  // namespace
}  // namespace zentrel::managetest
