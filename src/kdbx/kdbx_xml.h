#pragma once

// The value nodes: typed accessors of one child element's text (text, integer,
// boolean, timestamp, UUID, standard icon, colour, Base64 bytes), the small
// value types KdbxIcon and KdbxColor, the timestamp helpers and the XML helpers
// shared by the readers and writers of the model.
//
// Setting a value node to none removes its element (reading an absent element
// gives none); a tri-state boolean writes "null" instead. Reading an empty
// element gives none for every codec except text (the empty text), colour
// (the empty colour) and Base64 (no bytes).

#include <cstdint>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include "kdbx/kdbx_node.h"
#include "kdbx/kdbx_uuid.h"
#include "kdbx/utils/clock.h"

namespace kdbx {

// The 69 standard icons; the value is the index files store in "IconID".
enum class KdbxIcon : int {
  Key = 0, World, Warning, NetworkServer, MarkedDirectory, UserCommunication, Parts, Notepad,
  WorldSocket, Identity, PaperReady, Digicam, IRCommunication, MultiKeys, Energy, Scanner,
  WorldStar, CDRom, Monitor, EMail, Configuration, ClipboardReady, PaperNew, Screen,
  EnergyCareful, EMailBox, Disk, Drive, PaperQ, TerminalEncrypted, Console, Printer,
  ProgramIcons, Run, Settings, WorldComputer, Archive, Homebanking, DriveWindows, Clock,
  EMailSearch, PaperFlag, Memory, TrashBin, Note, Expired, Info, Package, Folder, FolderOpen,
  FolderPackage, LockOpen, PaperLocked, Checked, Pen, Thumbnail, Book, List, UserKey, Tool,
  Home, Star, Tux, Feather, Apple, Wiki, Money, Certificate, BlackBerry,
};

struct KdbxIcons {
  static constexpr int count = 69;
  static int index(KdbxIcon icon) { return static_cast<int>(icon); }
  // None for an index outside 0..68.
  static std::optional<KdbxIcon> fromIndex(int64_t index);
  // "Key", "BlackBerry", ...
  static QString name(KdbxIcon icon);
  // "KdbxIcon.Key"
  static QString toString(KdbxIcon icon);
};

// An entry colour, held as the text the file stores (neither checked nor
// normalised). The empty text is the empty colour: no colour.
class KdbxColor {
 public:
  KdbxColor() = default;
  static KdbxColor parse(const QString& text) { return KdbxColor(text); }
  static const KdbxColor& empty();

  bool isEmpty() const { return _text.isEmpty(); }
  const QString& text() const { return _text; }
  QString toString() const { return _text; }

  friend bool operator==(const KdbxColor& a, const KdbxColor& b) { return a._text == b._text; }
  friend bool operator!=(const KdbxColor& a, const KdbxColor& b) { return !(a == b); }

 private:
  explicit KdbxColor(QString text) : _text(std::move(text)) {}
  QString _text;
};

// Timestamp texts of both file versions.
struct DateTimeUtils {
  // 62135596800: the seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr int64_t secondsYear1ToEpoch = 62135596800LL;

  // The 3.x form, "2021-03-04T05:06:07Z" (fractions dropped).
  static QString toIso8601StringSeconds(KdbxDateTime time);
  // The 4.x form: Base64 of the signed 64-bit little-endian count of seconds
  // since 0001-01-01 (the seconds since 1970 truncated toward zero, plus
  // secondsYear1ToEpoch).
  static QString toKdbx4Base64(KdbxDateTime time);
  // ISO 8601 date and time: [+-]YYYY-MM-DD, "T" or a blank, hh:mm[:ss[.fraction]],
  // then "Z", a numeric offset (+hh, +hhmm, +hh:mm) or nothing (taken as UTC).
  // FormatException for anything else.
  static KdbxDateTime parseIso8601(const QString& text);
  // The 4.x form back (further bytes after the first 8 are ignored).
  // FormatException for bad Base64 or fewer than 8 bytes.
  static KdbxDateTime parseKdbx4Base64(const QString& text);
  // Seconds since 0001-01-01 as an instant (FormatException out of range).
  static KdbxDateTime fromSecondsSinceYear1(int64_t seconds);
  // "2019-05-01 10:20:30.000Z" (with microseconds when there are any): the
  // form of log lines.
  static QString toDisplayString(KdbxDateTime time);

  static QString twoDigits(int64_t n);
  static QString fourDigits(int64_t n);

  // Calendar fields of an instant in UTC.
  struct Fields {
    int64_t year;
    int month, day, hour, minute, second, microsecond;
  };
  static Fields fields(KdbxDateTime time);
  static KdbxDateTime fromFields(const Fields& fields);
};

class StringNode final : public KdbxSubTextNode<QString> {
 public:
  using KdbxSubTextNode::KdbxSubTextNode;

 protected:
  const char* typeName() const override { return "StringNode"; }
  std::optional<QString> decode(const QString& text) const override { return text; }
  std::optional<QString> encode(const QString& value) const override { return value; }
};

// Decimal 64-bit integers; text that does not parse (the empty text too) is none.
class IntNode final : public KdbxSubTextNode<int64_t> {
 public:
  using KdbxSubTextNode::KdbxSubTextNode;
  // Optional sign and decimal digits, surrounding white space allowed.
  static std::optional<int64_t> parseInt(const QString& text);

 protected:
  const char* typeName() const override { return "IntNode"; }
  std::optional<int64_t> decode(const QString& text) const override { return parseInt(text); }
  std::optional<QString> encode(const int64_t& value) const override {
    return QString::number(value);
  }
};

// "True"/"False"; reads any letter case, "null" and the empty text as none,
// anything else fails with KdbxCorruptedFileException "Invalid boolean value
// <text> for <element>".
class BooleanNode final : public KdbxSubTextNode<bool> {
 public:
  enum class NoneForm { Remove, Null };
  BooleanNode(KdbxNode& node, std::string name, NoneForm noneForm = NoneForm::Remove)
      : KdbxSubTextNode(node, std::move(name)), _noneForm(noneForm) {}
  // A tri-state boolean (EnableAutoType, EnableSearching): none is written "null".
  static BooleanNode triState(KdbxNode& node, std::string name) {
    return BooleanNode(node, std::move(name), NoneForm::Null);
  }

 protected:
  const char* typeName() const override { return "BooleanNode"; }
  std::optional<bool> decode(const QString& text) const override;
  std::optional<QString> encode(const bool& value) const override {
    return value ? QStringLiteral("True") : QStringLiteral("False");
  }
  std::optional<QString> noneText() const override {
    return _noneForm == NoneForm::Null ? std::optional<QString>(QStringLiteral("null"))
                                       : std::nullopt;
  }

 private:
  NoneForm _noneForm;
};

// Times in the form of the file's major version (ISO text below 4, Base64
// seconds from 4 on); either form reads in either version. The owner must be
// a KdbxNodeContext to write.
class DateTimeUtcNode final : public KdbxSubTextNode<KdbxDateTime> {
 public:
  using KdbxSubTextNode::KdbxSubTextNode;

  // 1970-01-01T00:00:00Z, what an absent time counts as in isAfter.
  static constexpr KdbxDateTime minDate = KdbxDateTime{};

  // Sets the value to the clock's current time.
  bool setToNow();
  // Strictly later than the other's time; absent times count as minDate.
  bool isAfter(const DateTimeUtcNode& other) const;
  // The owner's context (StateError when the owner has none).
  std::shared_ptr<KdbxReadWriteContext> ctx() const;

 protected:
  const char* typeName() const override { return "DateTimeUtcNode"; }
  std::optional<KdbxDateTime> decode(const QString& text) const override;
  std::optional<QString> encode(const KdbxDateTime& value) const override;
};

// A KdbxUuid holding the text as it is (the empty text is none).
class UuidNode final : public KdbxSubTextNode<KdbxUuid> {
 public:
  using KdbxSubTextNode::KdbxSubTextNode;

 protected:
  const char* typeName() const override { return "UuidNode"; }
  std::optional<KdbxUuid> decode(const QString& text) const override;
  std::optional<QString> encode(const KdbxUuid& value) const override { return value.uuid(); }
};

// A standard icon by index; the empty text is none, other text that is no
// index 0..68 fails with KdbxCorruptedFileException.
class IconNode final : public KdbxSubTextNode<KdbxIcon> {
 public:
  using KdbxSubTextNode::KdbxSubTextNode;

 protected:
  const char* typeName() const override { return "IconNode"; }
  std::optional<KdbxIcon> decode(const QString& text) const override;
  std::optional<QString> encode(const KdbxIcon& value) const override {
    return QString::number(KdbxIcons::index(value));
  }
};

class ColorNode final : public KdbxSubTextNode<KdbxColor> {
 public:
  using KdbxSubTextNode::KdbxSubTextNode;

 protected:
  const char* typeName() const override { return "ColorNode"; }
  std::optional<KdbxColor> decode(const QString& text) const override {
    return KdbxColor::parse(text);
  }
  std::optional<QString> encode(const KdbxColor& value) const override { return value.text(); }
};

// Standard Base64 with padding; bad Base64 fails with FormatException.
class Base64Node final : public KdbxSubTextNode<QByteArray> {
 public:
  using KdbxSubTextNode::KdbxSubTextNode;

 protected:
  const char* typeName() const override { return "Base64Node"; }
  std::optional<QByteArray> decode(const QString& text) const override;
  std::optional<QString> encode(const QByteArray& value) const override;
};

extern template class KdbxSubTextNode<QString>;
extern template class KdbxSubTextNode<int64_t>;
extern template class KdbxSubTextNode<bool>;
extern template class KdbxSubTextNode<KdbxDateTime>;
extern template class KdbxSubTextNode<KdbxUuid>;
extern template class KdbxSubTextNode<KdbxIcon>;
extern template class KdbxSubTextNode<KdbxColor>;
extern template class KdbxSubTextNode<QByteArray>;

// XML helpers. "Children" are direct children; names are element names.
struct XmlElementExt {
  // The only child element of that name; null when there is none; StateError
  // when there are several.
  static pugi::xml_node singleElement(pugi::xml_node element, const char* name);
  // The inner text of the only child element of that name; StateError when
  // there is none or several.
  static QString singleTextNode(pugi::xml_node element, const char* name);
  // Removes every child element with the given element's name, then makes the
  // given element the last child (moved within a document, copied across).
  static pugi::xml_node replaceSingle(pugi::xml_node element, pugi::xml_node newChild);
  // The element and its ancestor elements up to the document's root element
  // (the holder of detached elements is not one of them).
  static std::vector<pugi::xml_node> breadcrumbs(pugi::xml_node element);
  // Their names joined by " / ", the element's own first.
  static QString breadcrumbsNames(pugi::xml_node element);
};

struct XmlUtils {
  // Removes every child element of that name; text children stay.
  static void removeChildrenByName(pugi::xml_node element, const char* name);
  // Appends a new element of that name to `parent` and returns it.
  static pugi::xml_node createNode(pugi::xml_node parent, const char* name);
  // The same with one text child.
  static pugi::xml_node createTextNode(pugi::xml_node parent, const char* name,
                                       const QString& text);
  static QString innerText(pugi::xml_node element) { return xmlInnerText(element); }
  static void setText(pugi::xml_node element, const QString& text) { xmlSetText(element, text); }
};

struct XmlElementKdbx {
  static void addAttribute(pugi::xml_node element, const char* name, const QString& value);
  // "True" or "False".
  static void addAttributeBool(pugi::xml_node element, const char* name, bool value);
  // True when the attribute exists and, lower-cased, is "true".
  static bool getAttributeBool(pugi::xml_node element, const char* name);
};

struct StringExt {
  // None for the empty text; white space counts as content.
  static std::optional<QString> takeUnlessBlank(const QString& text) {
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
  }
};

}  // namespace kdbx
