/*
 * Checks that a localizations host serves a catalog to a widget tree or the whole application and
 * swaps it when the override changes, with layout direction, toolkit texts and language-change
 * events following. The tests give the host a fixed list of system locales, so results do not
 * depend on the machine, then drive setLocaleOverride and read back what widgets see. Hosts on
 * qApp touch process-wide state, so those tests keep the host in a block and reset direction and
 * default locale after it.
 */
#include "app/gen_l10n/localizations_host.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QWidget>

#include <memory>

#include "app/ui/widgets/retranslate.h"

using namespace zentrel;

namespace {

QList<AppLocale> germanSystem()
{
    return {AppLocale(QStringLiteral("de"), QStringLiteral("DE"))};
}

// Builds a new box per call, so the text comes from the translators installed at that moment. The
// mnemonic mark is dropped: "&Cancel" reads as "Cancel".
QString cancelText()
{
    QDialogButtonBox box(QDialogButtonBox::Cancel);
    return box.button(QDialogButtonBox::Cancel)->text().remove(u'&');
}

}  // namespace

TEST(LocalizationsHost, OfFindsTheNearestCatalogAndFailsWithoutOne)
{
    QWidget unrelated;
    EXPECT_THROW(AppLocalizations::of(&unrelated), LocalizationsNotInstalledError);

    QWidget root;
    auto* screen = new QWidget(&root);
    auto* field = new QWidget(screen);
    auto* host = new LocalizationsHost(&root, germanSystem);
    // Compares addresses: a widget two levels down must get the host's own catalog, not an equal
    // copy.
    EXPECT_EQ(&AppLocalizations::of(field), &host->localizations());
    EXPECT_EQ(AppLocalizations::of(screen).localeName(), QStringLiteral("de"));
    EXPECT_EQ(AppLocalizations::of(&root).unlock(), host->localizations().unlock());
    // A host on one tree must not leak into another, so this still throws.
    EXPECT_THROW(AppLocalizations::of(&unrelated), LocalizationsNotInstalledError);
}

TEST(LocalizationsHost, OverrideSwitchesTheCatalogAtOnce)
{
    QWidget root;
    LocalizationsHost* host = new LocalizationsHost(&root, germanSystem);
    EXPECT_EQ(host->locale().toString(), QStringLiteral("de"));
    int changed = 0;
    QObject::connect(host, &LocalizationsHost::localeChanged, [&] { ++changed; });

    host->setLocaleOverride(QStringLiteral("pt_BR"));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(AppLocalizations::of(&root).localeName(), QStringLiteral("pt_BR"));

    // Same resolved locale: the catalog object is kept.
    const auto before = host->sharedLocalizations();
    // The override text differs but resolves to pt_BR again, so no signal is due and the count
    // stays 1.
    host->setLocaleOverride(QStringLiteral("pt_BR_x"));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(host->sharedLocalizations(), before);

    host->setLocaleOverride(std::nullopt);
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(host->localizations().localeName(), QStringLiteral("de"));

    // An unknown locale falls back to English, not to the German of the system list.
    host->setLocaleOverride(QStringLiteral("xx"));
    EXPECT_EQ(host->localizations().localeName(), QStringLiteral("en"));
}

TEST(LocalizationsHost, RightToLeftForHebrewAndArabic)
{
    QWidget window;
    auto* child = new QWidget(&window);
    {
        LocalizationsHost host(qApp, germanSystem);
        // "iw" is the older code for Hebrew. "fa" is written right to left yet expects left to
        // right: direction follows the catalog in use, not the requested language.
        struct Case {
            const char* override;
            Qt::LayoutDirection direction;
        } cases[] = {
            {"he", Qt::RightToLeft}, {"de", Qt::LeftToRight}, {"ar", Qt::RightToLeft},
            {"iw_IL", Qt::RightToLeft}, {"en", Qt::LeftToRight}, {"fa", Qt::LeftToRight},
        };
        for (const Case& c : cases) {
            host.setLocaleOverride(QString::fromLatin1(c.override));
            EXPECT_EQ(QApplication::layoutDirection(), c.direction) << c.override;
            EXPECT_EQ(window.layoutDirection(), c.direction) << c.override;
            EXPECT_EQ(child->layoutDirection(), c.direction) << c.override;
        }
        host.setLocaleOverride(QStringLiteral("he"));
        // Installed on the application: every widget finds it.
        EXPECT_EQ(AppLocalizations::of(child).localeName(), QStringLiteral("he"));
    }
    QApplication::setLayoutDirection(Qt::LeftToRight);
    QLocale::setDefault(QLocale::c());
}

TEST(LocalizationsHost, ToolkitControlsAreTranslated)
{
    const QString english = cancelText();
    {
        LocalizationsHost host(qApp, germanSystem);
        EXPECT_EQ(cancelText(), QStringLiteral("Abbrechen"));
        host.setLocaleOverride(QStringLiteral("fr"));
        EXPECT_EQ(cancelText(), QStringLiteral("Annuler"));
        host.setLocaleOverride(QStringLiteral("en"));
        EXPECT_EQ(cancelText(), english);
        // Leaves German active on purpose: after "en" the check below would pass even if the
        // translations stayed installed.
        host.setLocaleOverride(QStringLiteral("de"));
    }
    // Removing the host removes its translations.
    EXPECT_EQ(cancelText(), english);
    QApplication::setLayoutDirection(Qt::LeftToRight);
    QLocale::setDefault(QLocale::c());
}

namespace {

// Counts the language changes it is told of.
class LanguageListener : public QWidget {
public:
    using QWidget::QWidget;
    int changes = 0;

protected:
    void changeEvent(QEvent* event) override
    {
        // changeEvent also reports font, palette and other changes, which must not count.
        if (event->type() == QEvent::LanguageChange)
            ++changes;
        QWidget::changeEvent(event);
    }
};

}  // namespace

// Every window, shown or not, and all it holds hear of each change of the
// language, also of one the toolkit has no translations for (Indonesian,
// Lithuanian): the texts of a page follow at once.
TEST(LocalizationsHost, EveryWindowHearsOfAChangeOfLanguage)
{
    {
        LocalizationsHost host(qApp, [] { return QList<AppLocale>{AppLocale(QStringLiteral("en"))}; });
        QWidget shown;
        auto* label = new QLabel(&shown);
        // Looks the catalog up on each run, as a change of language can replace the object.
        followLanguage(label, [label] { label->setText(AppLocalizations::of(label).preferenceLanguage()); });
        auto* inner = new LanguageListener(&shown);
        shown.show();
        LanguageListener hiddenWindow;
        auto* hiddenChild = new LanguageListener(&hiddenWindow);
        QCoreApplication::processEvents();
        // Taken after pending events are handled, so set-up is not counted: with 1 here, the third
        // locale must give 4.
        const int before = inner->changes;

        int step = 0;
        // Neighbours differ, starting from English, so each step is a real change.
        for (const char* locale : {"id", "de", "lt", "he", "en"}) {
            SCOPED_TRACE(locale);
            host.setLocaleOverride(QString::fromLatin1(locale));
            QCoreApplication::processEvents();
            ++step;
            EXPECT_EQ(label->text(), lookupAppLocalizations(AppLocale(QString::fromLatin1(locale)))->preferenceLanguage());
            // One event a change, however many translators came and went.
            EXPECT_EQ(inner->changes, before + step);
            // No baseline was taken for the hidden widgets, hence a lower bound.
            EXPECT_GE(hiddenWindow.changes, step);
            EXPECT_GE(hiddenChild->changes, step);
        }
        // The loop compares catalog with catalog; this pins an actual word.
        EXPECT_EQ(label->text(), QStringLiteral("Language"));
    }
    QApplication::setLayoutDirection(Qt::LeftToRight);
    QLocale::setDefault(QLocale::c());
}
