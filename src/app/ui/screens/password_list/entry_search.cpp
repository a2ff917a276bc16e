/*
 * Tests entries against a typed query and marks the found words in a shown text. The query becomes
 * lower-case terms, prepared once per search and compared with the lower-case texts the view
 * models already hold. Highlighting joins the same terms into one regular expression and runs it
 * over a folded copy of the text; index tables made with that copy lead each hit back to the
 * original characters. Turning the spans into escaped rich text is a separate last step.
 */
#include "app/ui/screens/password_list/entry_search.h"

#include <algorithm>

#include <QRegularExpression>
#include <QStringMatcher>

#include "base/logging.h"

namespace zentrel::password_list {

namespace {
const Logger& logger() {
  static const Logger l("password_list");
  return l;
}

// The lower-case copy of a text and, for each of its code units, the range
// of the original code units it came from.
struct FoldedText {
  QString text;
  std::vector<qsizetype> from;  // original start per folded unit
  std::vector<qsizetype> to;    // original end per folded unit
};

// Lower-casing can change the number of code units, so it is done character by character. "İa"
// folds to "i", a combining dot and "a": `from` is {0, 0, 1} and `to` is {1, 1, 2}.
FoldedText fold(const QString& original) {
  FoldedText out;
  out.text.reserve(original.size());
  out.from.reserve(original.size());
  out.to.reserve(original.size());
  qsizetype i = 0;
  while (i < original.size()) {
    const qsizetype start = i;
    // The two halves of a surrogate pair are lower-cased together, because neither half alone is a
    // letter.
    const bool pair = original[i].isHighSurrogate() && i + 1 < original.size() && original[i + 1].isLowSurrogate();
    i += pair ? 2 : 1;
    const QString lower = original.mid(start, i - start).toLower();
    out.text += lower;
    for (qsizetype k = 0; k < lower.size(); ++k) {
      out.from.push_back(start);
      out.to.push_back(i);
    }
  }
  return out;
}
}  // namespace

const QStringList& searchFields() {
  static const QStringList fields{QStringLiteral("Title"), QStringLiteral("URL"), QStringLiteral("UserName")};
  return fields;
}

QStringList searchTerms(const QString& query) { return query.toLower().split(QLatin1Char(' ')); }

namespace {
// One search term, prepared once per query.
struct Term {
  QString text;
  QStringMatcher matcher;
  explicit Term(const QString& t) : text(t), matcher(t, Qt::CaseSensitive) {}
  bool foundIn(const std::optional<QString>& haystack) const {
    if (!haystack) return false;  // a missing field contains nothing
    // An empty term is found in a present text, even an empty one. The empty query splits into one
    // such term and so passes an entry with at least one field or group name present.
    return text.isEmpty() || matcher.indexIn(*haystack) >= 0;
  }
};

bool matchesTerms(const EntryViewModel& viewModel, const std::vector<Term>& terms) {
  const auto& fields = viewModel.lowerCaseSearchFields();
  const auto& groups = viewModel.lowerCaseGroupNames();
  // Terms may be found in different places: "mail bob" fits the title "Mail" with the user name
  // "Bob". One term found nowhere rejects the entry.
  for (const Term& term : terms) {
    const auto found = [&](const std::optional<QString>& text) { return term.foundIn(text); };
    if (std::any_of(fields.begin(), fields.end(), found)) continue;
    if (std::any_of(groups.begin(), groups.end(), found)) continue;
    return false;
  }
  return true;
}

std::vector<Term> prepare(const QStringList& terms) {
  std::vector<Term> out;
  out.reserve(terms.size());
  for (const QString& t : terms) out.emplace_back(t);
  return out;
}
}  // namespace

bool matches(const EntryViewModel& viewModel, const QStringList& terms) {
  return matchesTerms(viewModel, prepare(terms));
}

std::vector<EntryViewModelPtr> filterEntries(const std::vector<EntryViewModelPtr>& all, const QString& query) {
  logger().info(QStringLiteral("We have to filter for ") + query);
  const std::vector<Term> terms = prepare(searchTerms(query));
  std::vector<EntryViewModelPtr> out;
  for (const auto& vm : all) {
    if (matchesTerms(*vm, terms)) {
      out.push_back(vm);
      if (static_cast<int>(out.size()) >= kMaxSearchResults) break;
    }
  }
  return out;
}

std::optional<std::vector<HighlightSpan>> highlightFilterQuery(const std::optional<QString>& text,
                                                              const std::optional<QString>& query) {
  if (!text) return std::nullopt;
  if (!query || query->isEmpty()) return std::vector<HighlightSpan>{{*text, false}};
  QStringList alternatives;
  for (const QString& term : searchTerms(*query)) {
    // An empty alternative would match everywhere before the others are tried.
    if (!term.isEmpty()) alternatives << QRegularExpression::escape(term);
  }
  if (alternatives.isEmpty()) return std::vector<HighlightSpan>{{*text, false}};
  // At one position the alternative typed first wins: for the query "a ab" the text "ab" gets just
  // its "a" marked.
  const QRegularExpression re(alternatives.join(QLatin1Char('|')));
  const FoldedText folded = fold(*text);
  std::vector<HighlightSpan> spans;
  qsizetype last = 0;  // in the original text
  auto it = re.globalMatch(folded.text);
  while (it.hasNext()) {
    const auto m = it.next();
    if (m.capturedLength() == 0) continue;
    // In "İx" the hit "x" is folded unit 2, which maps back to the range 1 to 2. The captured end
    // is exclusive, hence the - 1.
    const qsizetype start = folded.from[m.capturedStart()];
    const qsizetype end = folded.to[m.capturedEnd() - 1];
    if (start < last) continue;  // inside a character already marked
    if (start > last) spans.push_back({text->mid(last, start - last), false});
    spans.push_back({text->mid(start, end - start), true});
    last = end;
  }
  if (last < text->size() || spans.empty()) spans.push_back({text->mid(last), false});
  return spans;
}

QString highlightToHtml(const std::vector<HighlightSpan>& spans) {
  QString out;
  const QString color = QColor::fromRgba(kHighlightColor).name();
  for (const auto& s : spans) {
    if (s.highlighted) {
      // The text is appended after both arg() calls, so a "%1" inside a title stays as it is.
      out += QStringLiteral("<span style=\"font-weight:%1;color:%2\">").arg(kHighlightWeight).arg(color) +
             s.text.toHtmlEscaped() + QStringLiteral("</span>");
    } else {
      out += s.text.toHtmlEscaped();
    }
  }
  return out;
}

}  // namespace zentrel::password_list
