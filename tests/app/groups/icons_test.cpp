/*
 * Checks how icons are mapped to glyphs, drawn, chosen in the icon dialog and stored on a group.
 * The dialog tests start a coroutine that shows the dialog, wait until it is on top, click its
 * tiles and buttons, and then wait for a finished flag before they read the result. The tests that
 * add custom icons script the file dialog's answer first, click the add tile and inspect the alert
 * or confirmation that follows. Icons added this way land in the metadata of the opened database,
 * which is where the tests count them.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDialogButtonBox>
#include <QImage>
#include <QRawFont>
#include <QToolButton>

#include "app/ui/widgets/icons/centered_icon.h"
#include "app/ui/widgets/icons/icon_selector.h"
#include "app/ui/widgets/icons/predefined_icons.h"
#include "app/ui/widgets/icons/selected_icon.h"
#include "base/async.h"
#include "groups_fixture.h"

namespace zentrel::groupstest {
namespace {

using S = IconGlyph::Style;

// One expected mapping: the icon, the font style its glyph belongs to and the code point within
// that style.
struct Row {
  kdbx::KdbxIcon icon;
  S style;
  char32_t codePoint;
};

TEST(PredefinedIconsTest, EveryRowHasItsGlyphAndTheFaceDrawsIt) {
  // A sample of every style and both ends, plus the shared Notepad/Pen glyph.
  const std::vector<Row> rows = {
      {kdbx::KdbxIcon::Key, S::solid, 0xF084},          {kdbx::KdbxIcon::UserCommunication, S::regular, 0xF086},
      {kdbx::KdbxIcon::Notepad, S::solid, 0xF303},      {kdbx::KdbxIcon::Pen, S::solid, 0xF303},
      {kdbx::KdbxIcon::TerminalEncrypted, S::brands, 0xF23E}, {kdbx::KdbxIcon::DriveWindows, S::regular, 0xF410},
      {kdbx::KdbxIcon::TrashBin, S::solid, 0xF1F8},     {kdbx::KdbxIcon::Tux, S::brands, 0xF17C},
      {kdbx::KdbxIcon::Apple, S::brands, 0xF179},       {kdbx::KdbxIcon::Wiki, S::brands, 0xF266},
      {kdbx::KdbxIcon::Certificate, S::regular, 0xF133}, {kdbx::KdbxIcon::BlackBerry, S::solid, 0xF10B},
  };
  for (const Row& r : rows) {
    // Style and code point are compared together, because the same code point in another style is
    // a different glyph or none at all. The icon's name is printed on failure, as the loop has no
    // other label.
    EXPECT_EQ(PredefinedIcons::iconFor(r.icon), (IconGlyph{r.style, r.codePoint})) << kdbx::KdbxIcons::name(r.icon).toStdString();
  }
  // The faces have to be registered before any font is built from them. Without them Qt would
  // substitute another font and the checks below would examine the wrong face, so a failure here
  // ends the test.
  ASSERT_TRUE(IconFont::loadFonts());
  // Every one of the 69 glyphs is drawn by the face of its style.
  for (int i = 0; i < PredefinedIcons::kCount; ++i) {
    const IconGlyph g = PredefinedIcons::all()[static_cast<std::size_t>(i)];
    // QRawFont exposes the one physical face behind the font, so supportsCharacter cannot be
    // satisfied by a fallback font that happens to have the glyph.
    const QRawFont raw = QRawFont::fromFont(IconFont::font(g.style, 24));
    ASSERT_TRUE(raw.isValid()) << i;
    EXPECT_TRUE(raw.supportsCharacter(g.codePoint)) << "icon " << i << " code point " << std::hex << static_cast<unsigned>(g.codePoint);
  }
  // Valid indexes run from 0 to 68. One past the end and a negative index both give an empty
  // optional.
  EXPECT_FALSE(PredefinedIcons::iconForIndex(69).has_value());
  EXPECT_FALSE(PredefinedIcons::iconForIndex(-1).has_value());
}

TEST(CenteredIconTest, KeepsItsSizeInAnySurroundingFont) {
  frame_test::installLocalizations();
  for (int pointSize : {6, 12, 40}) {
    QWidget host;
    QFont big = host.font();
    big.setPointSize(pointSize);
    big.setItalic(true);
    host.setFont(big);
    // The icon is declared after its parent, so it is destroyed first and leaves the parent's
    // child list before the host deletes its remaining children.
    CenteredIcon icon(PredefinedIcons::iconFor(kdbx::KdbxIcon::Key), Qt::black, 48, &host);
    EXPECT_EQ(icon.size(), QSize(48, 48));
    EXPECT_EQ(icon.sizeHint(), QSize(48, 48));
    // The size is set in pixels and the italic flag is off, although the host's font is italic and
    // between 6 and 40 points. A glyph font that inherited from the host would fail here.
    EXPECT_EQ(icon.glyphFont().pixelSize(), 48);
    EXPECT_FALSE(icon.glyphFont().italic());
  }
}

// Encodes a 4 by 4 red image and pads it with zero bytes up to targetSize. A target below the
// encoded size leaves the PNG as it is, so pngBytes(0) gives the plain file, while pngBytes(10240)
// gives exactly 10240 bytes.
QByteArray pngBytes(int targetSize) {
  QImage image(4, 4, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  buffer.close();
  // Trailing bytes after IEND do not stop a PNG from decoding.
  if (bytes.size() < targetSize) bytes.append(QByteArray(targetSize - bytes.size(), '\0'));
  return bytes;
}

// Shows the dialog; the result and the end land in the pointed-to values.
QCoro::Task<void> showDialog(Navigator* nav, SelectedIcon initial, FilePtr file, std::optional<SelectedIcon>* result,
                             bool* finished) {
  // The result is written before the finished flag, so a test that waits for the flag can read the
  // result at once. Both pointers must stay valid until then, which is why the tests wait for the
  // flag before their locals go out of scope.
  auto showing = IconSelectorDialog::show(nav, initial, file);
  *result = co_await std::move(showing);
  *finished = true;
}

// An opened database, its window and a temporary directory for icon files. The members are
// initialized in the order they are declared, so file can be taken from the already opened a.
struct SelectorFixture : Fixture {
  KdbxOpenedFile a = open(QStringLiteral("A"));
  FilePtr file = a.kdbxFile();
  std::unique_ptr<NavigatorWindow> w = window();
  QTemporaryDir files;

  // The file is flushed and closed when out goes out of scope, so the content is complete before
  // the caller uses the path. Writing the same name again replaces the earlier file.
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = files.path() + "/" + name;
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    return path;
  }
  // Runs the add tile with the file and returns the alert's or confirm's text
  // (empty when nothing was asked).
  QString add(IconSelector* selector, const QString& path, bool confirm = true) {
    // The answer is queued before the click, because the click is what leads to the file request.
    dialogs->answerOpen(path);
    bool done = false;
    QObject::connect(selector, &IconSelector::addFinished, [&]() { done = true; });
    QTest::mouseClick(selector->addTile(), Qt::LeftButton);
    QString asked;
    // Two outcomes end this wait: the add finishes without a question, or a dialog appears that
    // must be answered first.
    EXPECT_TRUE(waitUntil([&]() { return done || w->topDialog(); }));
    if (QDialog* d = w->topDialog()) {
      asked = labelText(d, "content");
      // Dialogs without a label named "content" are read through their plain labels instead; with
      // several filled labels the last one wins.
      if (asked.isEmpty()) {
        for (auto* l : d->findChildren<QLabel*>()) {
          if (!l->text().isEmpty()) asked = l->text();
        }
      }
      // Only a confirmation route is answered with Ok. An alert is closed with Escape even when
      // confirm is true, and so is a confirmation when confirm is false.
      if (confirm && w->navigator->currentRoute()->name() == QLatin1String("/dialog/confirm")) {
        for (auto* b : d->findChildren<QPushButton*>()) {
          if (b->text() == QLatin1String("Ok")) QTest::mouseClick(b, Qt::LeftButton);
        }
      } else {
        QTest::keyClick(d, Qt::Key_Escape);
      }
    }
    // The add goes on after the dialog closes, so callers may count icons only once it has
    // reported its end.
    EXPECT_TRUE(waitUntil([&]() { return done; }));
    return asked;
  }
};

TEST(IconSelectorTest, GridOfTenColumnsTilesInOrderAndAnUntouchedDialogReturnsTheInitialSelection) {
  // Both sides come out at four fifths of the screen: 1000 gives 800 and 700 gives 560.
  const auto g = IconSelector::geometryFor(QSize(1000, 700));
  EXPECT_EQ(g.width, 800);
  EXPECT_EQ(g.columns, 10);
  EXPECT_EQ(g.height, 560);

  SelectorFixture f;
  const kdbx::KdbxCustomIcon custom{kdbx::KdbxUuid::random(), pngBytes(0), std::nullopt, std::nullopt};
  f.file->meta()->addCustomIcon(custom);
  const SelectedIcon initial = SelectedIconPredefined{kdbx::KdbxIcon::Money};
  std::optional<SelectedIcon> result;
  bool finished = false;
  fireAndForget(showDialog(f.w->navigator, initial, f.file, &result, &finished));
  ASSERT_TRUE(waitUntil([&]() { return f.w->topDialog() != nullptr; }));
  auto* dialog = qobject_cast<IconSelectorDialog*>(f.w->topDialog());
  ASSERT_TRUE(dialog);
  IconSelector* selector = dialog->selector();
  // A fixed screen size keeps the column count independent of the machine that runs the test.
  selector->setScreenSize(QSize(1000, 700));
  EXPECT_EQ(selector->columns(), 10);
  const auto& tiles = selector->tiles();
  // The add tile comes first, then the one custom icon, then the 69 predefined ones. That makes 71
  // tiles, so the last index is 70.
  ASSERT_EQ(tiles.size(), 1u + 1u + 69u);
  EXPECT_EQ(tiles[0]->objectName(), QStringLiteral("iconTileAdd"));
  EXPECT_EQ(tiles[1]->objectName(), QStringLiteral("iconTileCustom0"));
  EXPECT_EQ(tiles[2]->objectName(), QStringLiteral("iconTilePredefined0"));
  EXPECT_EQ(tiles[70]->objectName(), QStringLiteral("iconTilePredefined68"));
  EXPECT_TRUE(selector->predefinedTile(kdbx::KdbxIcon::Money)->isChecked());
  click(dialog->findChild<QPushButton*>(QStringLiteral("iconSelectorSelect")));
  ASSERT_TRUE(waitUntil([&]() { return finished; }));
  EXPECT_EQ(result, initial);
}

TEST(IconSelectorTest, ChoosingATileThenCancelGivesNothingAndSelectGivesTheTile) {
  SelectorFixture f;
  // The first round cancels and the second selects, on the same database. Waiting for finished in
  // each round also ensures that the coroutine no longer writes to that round's locals.
  for (bool select : {false, true}) {
    std::optional<SelectedIcon> result;
    bool finished = false;
    fireAndForget(showDialog(f.w->navigator, SelectedIconPredefined{kdbx::KdbxIcon::Key}, f.file, &result, &finished));
    ASSERT_TRUE(waitUntil([&]() { return f.w->topDialog() != nullptr; }));
    auto* dialog = qobject_cast<IconSelectorDialog*>(f.w->topDialog());
    click(dialog->selector()->predefinedTile(kdbx::KdbxIcon::Tux));
    click(dialog->findChild<QPushButton*>(select ? QStringLiteral("iconSelectorSelect") : QStringLiteral("iconSelectorCancel")));
    ASSERT_TRUE(waitUntil([&]() { return finished; }));
    if (select) {
      EXPECT_EQ(result, SelectedIcon(SelectedIconPredefined{kdbx::KdbxIcon::Tux}));
    } else {
      // Cancel yields no value at all, rather than the initial icon, so a caller can tell it from
      // a confirmed but unchanged selection.
      EXPECT_FALSE(result.has_value());
    }
  }
}

TEST(IconSelectorTest, CustomIconFilesAreCheckedByNameContentAndSize) {
  SelectorFixture f;
  // The selector sits directly in the current page instead of in its own dialog, so a top dialog
  // seen by add() is the alert or confirmation it is looking for.
  auto* selector = new IconSelector(SelectedIconPredefined{kdbx::KdbxIcon::Key}, f.file,
                                    f.w->navigator->currentRoute()->widget());
  const auto count = [&]() { return f.file->meta()->customIcons().size(); };

  // The name decides first, whatever the case of the extension.
  EXPECT_EQ(f.add(selector, f.write("photo.jpg", pngBytes(0))), QStringLiteral("Chosen file is not a PNG."));
  EXPECT_EQ(count(), 0u);
  // The file dialog offers jpg, jpeg and gif too, so the PNG check has to happen after the choice.
  EXPECT_EQ(f.dialogs->openRequests().back().typeGroupLabel, QStringLiteral("images"));
  EXPECT_EQ(f.dialogs->openRequests().back().extensions,
            (QStringList{QStringLiteral("jpg"), QStringLiteral("png"), QStringLiteral("jpeg"), QStringLiteral("gif")}));
  // A text file renamed to .png is no PNG either.
  EXPECT_EQ(f.add(selector, f.write("notes.png", "just some text\n")), QStringLiteral("Chosen file is not a PNG."));
  EXPECT_EQ(count(), 0u);

  EXPECT_EQ(f.add(selector, f.write("ICON.PNG", pngBytes(10240))), QString());  // no question at the threshold
  ASSERT_EQ(count(), 1u);
  // The padding is stored along with the image: the file's bytes are kept as read and not encoded
  // again.
  EXPECT_EQ(f.file->meta()->customIcons()[0].data.size(), 10240);
  // A newly added icon becomes the selection without a further click.
  EXPECT_TRUE(std::holds_alternative<SelectedIconCustom>(selector->selection()));

  // One byte above 10240 brings up the question. It is declined here and accepted in the next
  // call, so only the second call adds an icon.
  EXPECT_TRUE(f.add(selector, f.write("big.png", pngBytes(10241)), false).startsWith(QStringLiteral("Custom icons will be embedded")));
  EXPECT_EQ(count(), 1u);  // not confirmed
  EXPECT_TRUE(f.add(selector, f.write("big.png", pngBytes(10241)), true).startsWith(QStringLiteral("Custom icons will be embedded")));
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(selector->tiles().size(), 1u + 2u + 69u);

  // add() always queues a path, so the cancelled choice is driven by hand.
  f.dialogs->answerOpen(std::nullopt);  // a cancelled file dialog adds nothing
  bool done = false;
  QObject::connect(selector, &IconSelector::addFinished, [&]() { done = true; });
  click(selector->addTile());
  ASSERT_TRUE(waitUntil([&]() { return done; }));
  EXPECT_EQ(count(), 2u);
}

// A database of many custom icons: the grid shows the first ones, the
// selected one wherever it lies, and a tile that shows as many more, by
// mouse and by keys; a custom icon of a later page is chosen as any other.
TEST(IconSelectorTest, ManyCustomIconsShowAPageAtATimeAndTheSelectedOneAlways) {
  SelectorFixture f;
  constexpr int kIcons = 450;
  std::vector<kdbx::KdbxCustomIcon> icons;
  for (int i = 0; i < kIcons; ++i) {
    // Small targets leave the PNG unpadded, so many of these icons share the same bytes and are
    // told apart by their random uuid. The vector keeps them in database order for the lookups by
    // index below.
    icons.push_back(kdbx::KdbxCustomIcon{kdbx::KdbxUuid::random(), pngBytes(i), std::nullopt, std::nullopt});
    f.file->meta()->addCustomIcon(icons.back());
  }
  std::optional<SelectedIcon> result;
  bool finished = false;
  fireAndForget(showDialog(f.w->navigator, SelectedIconCustom{icons[420]}, f.file, &result, &finished));
  ASSERT_TRUE(waitUntil([&]() { return f.w->topDialog() != nullptr; }));
  auto* dialog = qobject_cast<IconSelectorDialog*>(f.w->topDialog());
  ASSERT_TRUE(dialog);
  IconSelector* selector = dialog->selector();
  constexpr std::size_t kPage = IconSelector::kCustomIconsPage;
  // One add tile, a full page, the selected icon 420 pulled forward and the 69 predefined tiles.
  // The "More" tile is reached through moreTile() and is not counted here.
  ASSERT_EQ(selector->tiles().size(), 1u + kPage + 1u + 69u);
  QToolButton* selected = selector->tiles()[kPage + 1];
  EXPECT_EQ(selected->objectName(), QStringLiteral("iconTileCustom420"));
  EXPECT_TRUE(selected->isChecked());
  EXPECT_EQ(selector->tiles()[kPage + 2]->objectName(), QStringLiteral("iconTilePredefined0"));
  ASSERT_NE(selector->moreTile(), nullptr);
  // With a page of 200, 201 of the 450 custom icons are on show, which leaves 249.
  EXPECT_EQ(selector->moreTile()->text(), QStringLiteral("More\n(249)"));

  click(selector->moreTile());
  frame_test::processEvents();
  // The second page ends at icon 399, so icon 420 still needs its extra tile.
  ASSERT_EQ(selector->tiles().size(), 1u + 2 * kPage + 1u + 69u);
  // Focus moves to the first tile the new page brought in, so keyboard users continue where the
  // old page ended.
  EXPECT_EQ(QApplication::focusWidget(), selector->tiles()[kPage + 1]);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("iconTileCustom200"));
  ASSERT_NE(selector->moreTile(), nullptr);
  selector->moreTile()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(selector->moreTile(), Qt::Key_Space);
  frame_test::processEvents();
  // The last 50 icons fit on the third page. The extra tile for the selected icon is gone, as that
  // icon now has its regular place, and so is the "More" tile.
  EXPECT_EQ(selector->tiles().size(), 1u + kIcons + 69u);
  EXPECT_EQ(selector->moreTile(), nullptr);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("iconTileCustom400"));
  // Tile 420 is in its place now, still the selected one.
  EXPECT_EQ(selector->tiles()[421]->objectName(), QStringLiteral("iconTileCustom420"));
  EXPECT_TRUE(selector->tiles()[421]->isChecked());

  // A tile of a later page, chosen by the keyboard, then "Select icon".
  QToolButton* later = selector->tiles()[301];
  later->setFocus(Qt::TabFocusReason);
  QTest::keyClick(later, Qt::Key_Space);
  EXPECT_EQ(selector->selection(), SelectedIcon(SelectedIconCustom{icons[300]}));
  click(dialog->findChild<QPushButton*>(QStringLiteral("iconSelectorSelect")));
  ASSERT_TRUE(waitUntil([&]() { return finished; }));
  EXPECT_EQ(result, SelectedIcon(SelectedIconCustom{icons[300]}));
}

TEST(SelectedIconTest, AStandardIconRemovesTheCustomOneAndTextForms) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  auto group = findGroup(*a.kdbxFile(), QStringLiteral("Bank"));
  const kdbx::KdbxCustomIcon custom{kdbx::KdbxUuid::random(), pngBytes(0), std::nullopt, std::nullopt};
  applySelectedIcon(*group, SelectedIconCustom{custom});
  EXPECT_EQ(selectedIconFromObject(*group), SelectedIcon(SelectedIconCustom{custom}));
  // Applying a standard icon has to clear the custom one as well, so that the group does not carry
  // both choices.
  applySelectedIcon(*group, SelectedIconPredefined{kdbx::KdbxIcon::Star});
  EXPECT_FALSE(group->customIcon().has_value());
  EXPECT_EQ(selectedIconFromObject(*group), SelectedIcon(SelectedIconPredefined{kdbx::KdbxIcon::Star}));
  EXPECT_EQ(toString(SelectedIconPredefined{kdbx::KdbxIcon::Star}), QStringLiteral("SelectedIcon.predefined(icon: KdbxIcon.Star)"));
  // Unequal values may share a hash in general. These two must not, which shows that the icon
  // itself enters the hash and not just the kind of selection.
  EXPECT_NE(std::hash<SelectedIcon>{}(SelectedIconPredefined{kdbx::KdbxIcon::Star}),
            std::hash<SelectedIcon>{}(SelectedIconPredefined{kdbx::KdbxIcon::Key}));
}

}  // namespace
}  // namespace zentrel::groupstest
