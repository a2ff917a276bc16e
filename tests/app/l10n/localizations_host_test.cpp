#include "app/gen_l10n/localizations_host.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLocale>
#include <QPushButton>
#include <QWidget>

#include <memory>

using namespace zentrel;

namespace {

QList<AppLocale> germanSystem()
{
    return {AppLocale(QStringLiteral("de"), QStringLiteral("DE"))};
}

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
    EXPECT_EQ(&AppLocalizations::of(field), &host->localizations());
    EXPECT_EQ(AppLocalizations::of(screen).localeName(), QStringLiteral("de"));
    EXPECT_EQ(AppLocalizations::of(&root).unlock(), host->localizations().unlock());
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
    host->setLocaleOverride(QStringLiteral("pt_BR_x"));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(host->sharedLocalizations(), before);

    host->setLocaleOverride(std::nullopt);
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(host->localizations().localeName(), QStringLiteral("de"));

    host->setLocaleOverride(QStringLiteral("xx"));
    EXPECT_EQ(host->localizations().localeName(), QStringLiteral("en"));
}

TEST(LocalizationsHost, RightToLeftForHebrewAndArabic)
{
    QWidget window;
    auto* child = new QWidget(&window);
    {
        LocalizationsHost host(qApp, germanSystem);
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
        host.setLocaleOverride(QStringLiteral("de"));
    }
    // Removing the host removes its translations.
    EXPECT_EQ(cancelText(), english);
    QApplication::setLayoutDirection(Qt::LeftToRight);
    QLocale::setDefault(QLocale::c());
}
