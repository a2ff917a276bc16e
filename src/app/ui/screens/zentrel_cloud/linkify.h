#pragma once

// Links in the plain text of a mail: web addresses starting with "http://"
// or "https://" and e-mail addresses, found as written (nothing is added to
// or taken from the text but a trailing period or comma-like mark, which
// ends the sentence rather than the address).
//
//   linkifyToHtml("See https://x.example/a.")
//     == "See <a href=\"https://x.example/a\">https://x.example/a</a>."

#include <QList>
#include <QString>
#include <QStringView>

namespace zentrel::cloud_mail {

struct TextLink {
  qsizetype start = 0;
  qsizetype length = 0;
  // What opens: the address as written, "mailto:" before an e-mail address.
  QString href;
  friend bool operator==(const TextLink&, const TextLink&) = default;
};

// The links of the text, in order, not overlapping.
QList<TextLink> findLinks(QStringView text);

// The text escaped for HTML with every link as an anchor; line breaks stay
// "\n" (the caller shows the text with preserved white space).
QString linkifyToHtml(QStringView text);

}  // namespace zentrel::cloud_mail
