#include "app/ui/screens/password_list/entry_search.h"

#include <algorithm>

#include <QRegularExpression>

#include "base/logging.h"
#include "kdbx/kdbx_entry.h"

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

FoldedText fold(const QString& original) {
  FoldedText out;
  out.text.reserve(original.size());
  out.from.reserve(original.size());
  out.to.reserve(original.size());
  qsizetype i = 0;
  while (i < original.size()) {
    const qsizetype start = i;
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

bool matches(const EntryViewModel& viewModel, const QStringList& terms) {
  static const std::vector<kdbx::KdbxKey> keys{kdbx::KdbxKeyCommon::title(), kdbx::KdbxKeyCommon::url(),
                                               kdbx::KdbxKeyCommon::userName()};
  // The lower-case field texts, taken when first needed.
  std::optional<std::optional<QString>> fields[3];
  std::optional<std::vector<std::optional<QString>>> groups;
  const auto& entry = *viewModel.entry();
  for (const QString& term : terms) {
    bool found = false;
    for (int f = 0; f < 3 && !found; ++f) {
      if (!fields[f]) {
        const auto value = entry.getString(keys[f]);
        fields[f] = value ? std::optional<QString>(value->getText().toLower()) : std::nullopt;
      }
      found = fields[f]->has_value() && (*fields[f])->contains(term);
    }
    if (!found) {
      if (!groups) {
        groups.emplace();
        for (const auto& name : viewModel.groupNames())
          groups->push_back(name ? std::optional<QString>(name->toLower()) : std::nullopt);
      }
      found = std::any_of(groups->begin(), groups->end(),
                          [&](const std::optional<QString>& name) { return name && name->contains(term); });
    }
    if (!found) return false;
  }
  return true;
}

std::vector<EntryViewModelPtr> filterEntries(const std::vector<EntryViewModelPtr>& all, const QString& query) {
  logger().info(QStringLiteral("We have to filter for ") + query);
  const QStringList terms = searchTerms(query);
  std::vector<EntryViewModelPtr> out;
  for (const auto& vm : all) {
    if (matches(*vm, terms)) {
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
  const QRegularExpression re(alternatives.join(QLatin1Char('|')));
  const FoldedText folded = fold(*text);
  std::vector<HighlightSpan> spans;
  qsizetype last = 0;  // in the original text
  auto it = re.globalMatch(folded.text);
  while (it.hasNext()) {
    const auto m = it.next();
    if (m.capturedLength() == 0) continue;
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
      out += QStringLiteral("<span style=\"font-weight:%1;color:%2\">").arg(kHighlightWeight).arg(color) +
             s.text.toHtmlEscaped() + QStringLiteral("</span>");
    } else {
      out += s.text.toHtmlEscaped();
    }
  }
  return out;
}

}  // namespace zentrel::password_list
