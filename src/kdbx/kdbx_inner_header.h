#pragma once

// The inner header of KDBX 4 files: inner random stream settings and the
// attachments, at the start of the decrypted and decompressed payload.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

namespace kdbx {

// On-disk ids are the positions.
enum class InnerHeaderFields : uint8_t {
  EndOfHeader = 0,
  InnerRandomStreamID = 1,
  InnerRandomStreamKey = 2,
  Binary = 3,
};

// "InnerHeaderFields.Binary" ...
QString toString(InnerHeaderFields field);

struct InnerHeaderField {
  InnerHeaderFields field;
  // Absent when the stored length was 0. For Binary: a flags byte (bit 0 set =
  // protected) followed by the attachment's bytes.
  std::optional<QByteArray> bytes;
};

class InnerHeader {
 public:
  explicit InnerHeader(std::map<InnerHeaderFields, InnerHeaderField> innerFields = {},
                       std::vector<InnerHeaderField> binaries = {});

  // Non-Binary fields go into innerFields (a repeated id keeps the later one);
  // Binary fields form binaries in their order.
  static InnerHeader fromFields(const std::vector<InnerHeaderField>& fields);

  // Takes over the other's fields and binaries.
  void updateFrom(const InnerHeader& other);
  // The same, taking the other's fields over instead of copying them.
  void updateFrom(InnerHeader&& other);
  // Replaces the binaries with the given Binary fields (one per attachment, in
  // pool order, as built by the attachments themselves).
  void updateBinaries(std::vector<InnerHeaderField> binaries);

  // The single-valued fields.
  std::map<InnerHeaderFields, InnerHeaderField> innerFields;
  // The Binary fields; the position is the attachment's index.
  std::vector<InnerHeaderField> binaries;
};

}  // namespace kdbx
