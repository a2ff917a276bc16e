// Installs the message catalog for a tree of objects: resolves the
// application locale (the settings' override or the system's preferred
// locales), loads the catalog through the delegate, installs the toolkit's
// own translations of its standard controls and sets the reading direction.
#pragma once

#include "app/gen_l10n/app_localizations.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QTranslator;

namespace zentrel {

class LocalizationsHost : public QObject {
    Q_OBJECT

public:
    using SystemLocalesFn = std::function<QList<AppLocale>()>;

    // Becomes a child of `root`: AppLocalizations::of(root) and of every
    // descendant of root find this catalog. Pass the QApplication (or the
    // root window) to serve the whole screen tree. Resolves and installs at
    // once, following the system until setLocaleOverride is called.
    explicit LocalizationsHost(QObject* root, SystemLocalesFn systemLocales = systemPreferredLocales);
    ~LocalizationsHost() override;

    // AppData.localeOverride as a plain value ("de", "pt_BR"; nullopt:
    // follow the system). A different resolved locale loads its catalog,
    // installs the toolkit translations, emits localeChanged and tells every
    // window (QEvent::LanguageChange) so that it sets its texts anew; the same
    // resolved locale keeps the current catalog.
    void setLocaleOverride(const std::optional<QString>& localeOverride);
    const std::optional<QString>& localeOverride() const { return m_override; }

    // Re-reads the system's preferred locales (to call when they changed).
    void systemLocalesChanged();

    const AppLocalizations& localizations() const { return *m_catalog; }
    std::shared_ptr<const AppLocalizations> sharedLocalizations() const { return m_catalog; }
    // The resolved supported locale (for example "pt_BR" or "de").
    const AppLocale& locale() const { return m_locale; }

    // Right to left for Arabic and Hebrew, left to right otherwise.
    static Qt::LayoutDirection layoutDirectionFor(const AppLocale& locale);

    // The nearest host at or above the context (then the application's).
    static LocalizationsHost* find(const QObject* context);

signals:
    void localeChanged();

private:
    void apply();
    void installToolkitTranslations();

    SystemLocalesFn m_systemLocales;
    std::optional<QString> m_override;
    AppLocale m_locale;
    std::shared_ptr<const AppLocalizations> m_catalog;
    std::unique_ptr<QTranslator> m_qtTranslator;
};

}  // namespace zentrel
