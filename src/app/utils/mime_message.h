#pragma once

// A received mail, parsed from its raw MIME source: the headers the mail
// reader shows, the plain and HTML bodies, the attachments and the inline
// images. Parsing happens once, in parse(); the result is a plain value.
//
// The walk over the parts never enters an attached message (message/rfc822):
// such a part is one attachment as a whole, so the text of a forwarded mail
// never becomes this mail's body.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace zentrel {

struct MimeAddress {
  QString name;     // empty when the header gives none
  QString address;
};

struct MimeAttachment {
  // Names the part for partContent(): the dotted 1-based position of the
  // part among its parents' children ("2", "1.3").
  QString fetchId;
  // As the mail names it (RFC 2231 and RFC 2047 decoded), none when nameless.
  std::optional<QString> name;
  QString contentType;  // "application/pdf"

  // The name without any directory part (never empty): what a file saved
  // from this attachment may be called.
  QString safeFileName() const;
};

class MimeMessage {
 public:
  // Throws kdbx::FormatException "Unable to parse mail." when the source is
  // empty or no MIME message.
  static MimeMessage parse(const QByteArray& source);

  const QByteArray& source() const;
  QString subject() const;                   // decoded; empty when none
  std::optional<MimeAddress> from() const;   // the first sender
  std::optional<QDateTime> date() const;
  std::optional<QString> plainText() const;  // the first text/plain body part
  std::optional<QString> htmlText() const;   // the first text/html body part
  // The text of the message body itself when it is one text part.
  std::optional<QString> text() const;
  const QList<MimeAttachment>& attachments() const;
  // The decoded octets of the part with this fetch id, none when unknown.
  std::optional<QByteArray> partContent(const QString& fetchId) const;
  // The decoded octets of the part with this Content-ID (with or without <>).
  std::optional<QByteArray> inlineImage(const QString& contentId) const;

  friend bool operator==(const MimeMessage& a, const MimeMessage& b) { return a.source() == b.source(); }

  struct Data;

 private:
  explicit MimeMessage(std::shared_ptr<const Data> data) : _d(std::move(data)) {}
  std::shared_ptr<const Data> _d;
};

}  // namespace zentrel
