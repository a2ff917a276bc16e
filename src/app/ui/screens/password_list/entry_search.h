#pragma once

// The search of the password list: every term of the query (split at single
// blanks) must be found in the Title, URL or UserName of an entry, or else in
// one of its group names; the first 15 matches in list order are kept. The
// highlight marks the found terms in a shown text.

#include <optional>
#include <vector>

#include <QColor>
#include <QString>
#include <QStringList>

#include "app/ui/screens/password_list/entry_view_model.h"

namespace zentrel::password_list {

inline constexpr int kMaxSearchResults = 15;

// "Title", "URL", "UserName".
const QStringList& searchFields();

// The lower-case query split at every single blank (empty terms included).
QStringList searchTerms(const QString& query);
bool matches(const EntryViewModel& viewModel, const QStringList& terms);
// At most 15 matching view models, in the order of `all`.
std::vector<EntryViewModelPtr> filterEntries(const std::vector<EntryViewModelPtr>& all, const QString& query);

struct HighlightSpan {
  QString text;
  bool highlighted = false;
};
// The style of a highlighted span.
inline constexpr int kHighlightWeight = 700;
inline constexpr QRgb kHighlightColor = 0xFF4CAF50;

// None for none; the text as one plain span without (or with an empty)
// query; otherwise the text cut into plain and highlighted pieces. The
// pieces are always parts of the given text: matching happens in a
// lower-case copy whose positions map back to the original characters.
std::optional<std::vector<HighlightSpan>> highlightFilterQuery(const std::optional<QString>& text,
                                                              const std::optional<QString>& query);
// The spans as rich text (bold green pieces), escaped.
QString highlightToHtml(const std::vector<HighlightSpan>& spans);

}  // namespace zentrel::password_list
