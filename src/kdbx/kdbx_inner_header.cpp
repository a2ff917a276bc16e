/*
 * Sorts parsed inner header fields into a map of single-valued fields and an ordered list of
 * attachments, and swaps in either or both from elsewhere.
 */
#include "kdbx/kdbx_inner_header.h"

namespace kdbx {

QString toString(InnerHeaderFields field) {
  switch (field) {
    case InnerHeaderFields::EndOfHeader:
      return QStringLiteral("InnerHeaderFields.EndOfHeader");
    case InnerHeaderFields::InnerRandomStreamID:
      return QStringLiteral("InnerHeaderFields.InnerRandomStreamID");
    case InnerHeaderFields::InnerRandomStreamKey:
      return QStringLiteral("InnerHeaderFields.InnerRandomStreamKey");
    case InnerHeaderFields::Binary:
      return QStringLiteral("InnerHeaderFields.Binary");
  }
  // An id outside the enum, such as 7, passes through the switch and prints as
  // InnerHeaderFields.7.
  return QStringLiteral("InnerHeaderFields.%1").arg(static_cast<int>(field));
}

InnerHeader::InnerHeader(std::map<InnerHeaderFields, InnerHeaderField> fields,
                         std::vector<InnerHeaderField> binaryFields)
    : innerFields(std::move(fields)), binaries(std::move(binaryFields)) {}

InnerHeader InnerHeader::fromFields(const std::vector<InnerHeaderField>& fields) {
  InnerHeader header;
  for (const InnerHeaderField& f : fields) {
    if (f.field == InnerHeaderFields::Binary) {
      // Binary fields share one id, so the map would keep just the last; given Binary a, stream
      // id, Binary b, the list holds a at 0 and b at 1.
      header.binaries.push_back(f);
    } else {
      header.innerFields.insert_or_assign(f.field, f);
    }
  }
  return header;
}

void InnerHeader::updateFrom(const InnerHeader& other) {
  if (&other == this) return;
  innerFields = other.innerFields;
  binaries = other.binaries;
}

void InnerHeader::updateFrom(InnerHeader&& other) {
  // Moving a container onto itself need not preserve its contents, so self-assignment leaves
  // early.
  if (&other == this) return;
  innerFields = std::move(other.innerFields);
  binaries = std::move(other.binaries);
}

void InnerHeader::updateBinaries(std::vector<InnerHeaderField> binaryFields) {
  binaries = std::move(binaryFields);
}

}  // namespace kdbx
