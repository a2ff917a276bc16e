#include "app/gen_l10n/localizations_host.h"

#include "app/gen_l10n/reading_direction.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace zentrel {

LocalizationsHost::LocalizationsHost(QObject* root, SystemLocalesFn systemLocales)
    : QObject(root), m_systemLocales(std::move(systemLocales))
{
    apply();
}

LocalizationsHost::~LocalizationsHost()
{
    if (m_qtTranslator)
        QCoreApplication::removeTranslator(m_qtTranslator.get());
}

void LocalizationsHost::setLocaleOverride(const std::optional<QString>& localeOverride)
{
    m_override = localeOverride;
    apply();
}

void LocalizationsHost::systemLocalesChanged()
{
    apply();
}

Qt::LayoutDirection LocalizationsHost::layoutDirectionFor(const AppLocale& locale)
{
    return readingDirectionFor(locale);
}

void LocalizationsHost::apply()
{
    const QList<AppLocale> system = m_override ? QList<AppLocale>{} : m_systemLocales();
    const AppLocale resolved = resolveApplicationLocale(m_override, system);
    const auto& delegate = AppLocalizations::delegate();
    if (m_catalog && resolved == m_locale)
        return;
    m_locale = resolved;
    // The resolved locale is always one of the supported ones.
    m_catalog = delegate.load(delegate.isSupported(resolved) ? resolved : AppLocale(QStringLiteral("en")));
    installToolkitTranslations();
    if (!m_catalog)
        return;
    emit localeChanged();
    // Every window and all that it holds hears of the change (as when a
    // translator is installed, which not every locale has): each page sets
    // its texts anew from the new catalog. The application object hands
    // the event on to the windows.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(app, &change);
    }
}

void LocalizationsHost::installToolkitTranslations()
{
    QLocale::setDefault(QLocale(m_locale.toString()));
    if (m_qtTranslator) {
        QCoreApplication::removeTranslator(m_qtTranslator.get());
        m_qtTranslator.reset();
    }
    if (m_locale.languageCode != u"en") {
        auto translator = std::make_unique<QTranslator>();
        // "zh" takes the Simplified Chinese set, "zh_TW" the Traditional one.
        const QLocale qtLocale(m_locale.toString());
        if (translator->load(qtLocale, QStringLiteral("qtbase"), QStringLiteral("_"),
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(translator.get());
            m_qtTranslator = std::move(translator);
        }
    }
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::setLayoutDirection(layoutDirectionFor(m_locale));
    // Texts of another direction than the window's (the English texts of
    // the Arabic catalog, a Latin file name) still start at its leading edge.
    alignLabelsByReadingDirection(qobject_cast<QApplication*>(QCoreApplication::instance()));
}

LocalizationsHost* LocalizationsHost::find(const QObject* context)
{
    for (const QObject* object = context; object; object = object->parent()) {
        if (auto* host = object->findChild<LocalizationsHost*>(QString(), Qt::FindDirectChildrenOnly))
            return host;
    }
    if (QCoreApplication* app = QCoreApplication::instance())
        return app->findChild<LocalizationsHost*>(QString(), Qt::FindDirectChildrenOnly);
    return nullptr;
}

const AppLocalizations& AppLocalizations::of(const QObject* context)
{
    LocalizationsHost* host = LocalizationsHost::find(context);
    if (!host)
        throw LocalizationsNotInstalledError();
    return host->localizations();
}

}  // namespace zentrel
