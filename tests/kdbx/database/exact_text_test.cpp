// Every character of every string survives an open and a save here: format
// characters (the byte-order mark U+FEFF above all), invisible separators and
// spaces at the start, at the end, inside and as the whole string, in every
// place the format holds a string. keepassxc-cli writes the files (from an
// XML it imports); this library reads them, is checked against the table,
// saves, reads its own file again; keepassxc-cli and KeePass 2 print the
// saved file exactly as they print the file keepassxc-cli wrote, so no
// character changed and no two fields fell into one.

#include <algorithm>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "database_test_support.h"
#include "keepass2_peer.h"

namespace kdbx {
namespace exact_text {
namespace {

using namespace dbtest;
using zentrel::test::KeePass2Peer;

// The name is part of the test data as well as of the failure messages: fieldsOf puts it into the
// entry title and buildXml into the group name. The code is 32 bits wide because two of the marks
// lie above U+FFFF.
struct Mark {
  const char* name;
  char32_t code;
};

// Valid XML characters only (U+FFFE and U+FFFF are not).
constexpr Mark kMarks[] = {
    {"byte_order_mark", 0xFEFF},   {"zero_width_space", 0x200B}, {"zero_width_non_joiner", 0x200C},
    {"zero_width_joiner", 0x200D}, {"left_to_right_mark", 0x200E}, {"right_to_left_mark", 0x200F},
    {"right_to_left_override", 0x202E}, {"left_to_right_isolate", 0x2066}, {"pop_isolate", 0x2069},
    {"word_joiner", 0x2060},       {"soft_hyphen", 0x00AD},      {"arabic_letter_mark", 0x061C},
    {"line_separator", 0x2028},    {"paragraph_separator", 0x2029}, {"no_break_space", 0x00A0},
    {"next_line", 0x0085},         {"ideographic_space", 0x3000}, {"mongolian_vowel_separator", 0x180E},
    {"interlinear_anchor", 0xFFF9}, {"replacement_character", 0xFFFD}, {"musical_begin_beam", 0x1D173},
    {"language_tag", 0xE0001},
};
// The index of a mark is its identity throughout: it picks the group, the UUIDs and the expected
// values. It has to fit the single byte uuidOf gives it. Index 0 must stay the byte-order mark,
// because buildXml and expectTable use markText(0) for the database and root names, and the test
// looks for U+FEFF in the prints of both peers.
constexpr int kMarkCount = int(std::size(kMarks));

// (QString::fromUcs4 and fromUtf8 drop a leading U+FEFF.)
QString markText(int i) {
  // Building from QChar units keeps a leading U+FEFF. A code above U+FFFF needs two units: 0x1D173
  // becomes 0xD834 followed by 0xDD73.
  const char32_t c = kMarks[i].code;
  if (!QChar::requiresSurrogates(c)) return QString(QChar(char16_t(c)));
  const QChar pair[2] = {QChar(QChar::highSurrogate(c)), QChar(QChar::lowSurrogate(c))};
  return QString(pair, 2);
}

// The strings of one mark M: starting, ending, made of, twice, inside.
struct Forms {
  // The order of these members matters, as formsOf fills them by position.
  QString start, end, only, twice, inside;
};

// For the byte-order mark and the word "Key", start is U+FEFF then Key, end is Key then U+FEFF,
// and inside is Key, U+FEFF, x, U+FEFF, Key. The five forms stay distinct only as long as the mark
// is kept: without it, start and end both turn into "Key", and only and twice both turn empty.
Forms formsOf(int i, const QString& word) {
  const QString m = markText(i);
  return {m + word, word + m, m, m + m, word + m + QStringLiteral("x") + m + word};
}

// One string with each mark in it, used as the database description. The letters keep neighbouring
// marks apart, so a lost or moved mark can be placed in the message: with 22 marks they run from a
// to v.
QString allMarks() {
  QString s;
  for (int i = 0; i < kMarkCount; ++i) s += markText(i) + QLatin1Char(char('a' + i % 26));
  return s;
}

// A fixed UUID in Base64, the form the XML holds. Fifteen bytes carry the kind and the last one
// the index, so kinds cannot collide. Kind 1 is the root group, 2 the groups, 3 the entries
// together with their history items, and 7 the custom icons.
QByteArray uuidOf(int kind, int i) {
  QByteArray raw(16, char(kind));
  raw[15] = char(i);
  return raw.toBase64();
}

// One string field of an entry. The same lists feed addString, which writes them, and
// expectFields, which checks them, so input and expectation cannot drift apart.
struct Field {
  QString key;
  QString value;
  bool isProtected;
};

// The fields of the entry for mark i: standard fields and fields whose names
// differ only by the mark, protected and not.
std::vector<Field> fieldsOf(int i) {
  // The names are chosen to collide if a mark is lost. Kept, they make 11 fields. Dropped, Key,
  // M+Key and Key+M would all be "Key", and M and M+M would both be empty, which leaves 8, and the
  // count in expectFields would show it.
  const Forms v = formsOf(i, QStringLiteral("value"));
  const Forms k = formsOf(i, QStringLiteral("Key"));
  return {
      {QStringLiteral("Title"), formsOf(i, QStringLiteral("Title ")).start + QLatin1String(kMarks[i].name), false},
      {QStringLiteral("UserName"), v.end, false},
      {QStringLiteral("Password"), v.only, true},
      {QStringLiteral("URL"), v.inside, false},
      {QStringLiteral("Notes"), v.twice + QStringLiteral("\n") + v.start, false},
      {QStringLiteral("Key"), QStringLiteral("plain"), false},
      {k.start, v.start, true},
      {k.end, v.end, false},
      {k.only, v.twice, false},
      {k.twice, v.only, true},
      {k.inside, v.inside, false},
  };
}

// The older state of the same entry. Its values are built on "old" instead of "value", and the
// protection of Key, M+Key and Key+M is the reverse of what fieldsOf gives them, so a history item
// mixed up with the current entry fails on both text and protection.
std::vector<Field> historyFieldsOf(int i) {
  const Forms v = formsOf(i, QStringLiteral("old"));
  const Forms k = formsOf(i, QStringLiteral("Key"));
  return {
      {QStringLiteral("Title"), v.start, false},
      {QStringLiteral("Key"), v.end, true},
      {k.start, v.only, false},
      {k.end, v.twice, true},
  };
}

// The position of a name is also the ID of the attachment it refers to, so this list must not grow
// beyond the three binaries that buildXml puts into the pool.
QStringList attachmentNamesOf(int i) {
  const Forms f = formsOf(i, QStringLiteral("file.txt"));
  return {f.start, f.end, f.only};
}

// keepassxc-cli trims white space around each tag: marks that are white
// space stand inside a tag only.
QString tagsOf(int i) {
  // For U+3000, which counts as white space, the result is one tag with the mark inside. For
  // U+2060 it is three tags: mark first, mark last, mark inside.
  const Forms f = formsOf(i, QStringLiteral("tag"));
  if (QChar::isSpace(kMarks[i].code)) return f.inside;
  return f.start + QLatin1Char(';') + f.end + QLatin1Char(';') + f.inside;
}

QString escape(const QString& s) { return s.toHtmlEscaped(); }

// The value stands in the XML as readable text in both cases. The attribute alone makes a field
// protected, and a plain field simply lacks it.
void addString(QString& xml, const Field& f) {
  xml += QStringLiteral("<String><Key>") + escape(f.key) + QStringLiteral("</Key><Value") +
         (f.isProtected ? QStringLiteral(" ProtectInMemory=\"True\"") : QString()) + QStringLiteral(">") +
         escape(f.value) + QStringLiteral("</Value></String>\n");
}

// The document keepassxc-cli imports. `v4` adds what only 4.x files hold
// (custom data of groups and entries, names of custom icons, group tags).
QByteArray buildXml(bool v4) {
  // Mark 0 is the byte-order mark. It opens and closes the database name, the place where a
  // decoder that strips it from the start of a string would show first.
  const QString m0 = markText(0);
  QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile><Meta>");
  xml += QStringLiteral("<Generator>peer</Generator>");
  xml += QStringLiteral("<DatabaseName>") + m0 + QStringLiteral("Database") + m0 + QStringLiteral("</DatabaseName>");
  xml += QStringLiteral("<DatabaseDescription>") + allMarks() + QStringLiteral("</DatabaseDescription>");
  xml += QStringLiteral("<DefaultUserName>") + m0 + QStringLiteral("user</DefaultUserName>");
  if (v4) {
    xml += QStringLiteral("<CustomIcons>");
    // The icons share one image and differ in UUID and name only, and expectTable finds them by
    // UUID.
    for (int i = 0; i < kMarkCount; ++i) {
      xml += QStringLiteral("<Icon><UUID>") + QString::fromLatin1(uuidOf(7, i)) +
             QStringLiteral("</UUID><Data>iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==</Data><Name>") +
             escape(formsOf(i, QStringLiteral("icon")).start) + QStringLiteral("</Name></Icon>");
    }
    xml += QStringLiteral("</CustomIcons>");
  }
  xml += QStringLiteral("<Binaries>");
  // Three attachments serve all the entries, each of which refers to IDs 0, 1 and 2. Their
  // contents differ in the last character, so that exported can stand the content in for the ID
  // and still tell them apart.
  for (int b = 0; b < 3; ++b) {
    xml += QStringLiteral("<Binary ID=\"%1\" Compressed=\"False\">").arg(b) +
           QString::fromLatin1(QByteArray("attachment ").append(char('0' + b)).toBase64()) + QStringLiteral("</Binary>");
  }
  xml += QStringLiteral("</Binaries><CustomData>");
  for (int i = 0; i < kMarkCount; ++i) {
    // Two items for each mark, whose keys M+meta and meta+M differ only in where the mark stands.
    // Their values differ too, so items that fell into one, or swapped values, are noticed.
    const Forms k = formsOf(i, QStringLiteral("meta"));
    const Forms v = formsOf(i, QStringLiteral("data"));
    xml += QStringLiteral("<Item><Key>") + escape(k.start) + QStringLiteral("</Key><Value>") + escape(v.end) +
           QStringLiteral("</Value></Item>");
    xml += QStringLiteral("<Item><Key>") + escape(k.end) + QStringLiteral("</Key><Value>") + escape(v.only) +
           QStringLiteral("</Value></Item>");
  }
  xml += QStringLiteral("</CustomData></Meta><Root><Group><UUID>") + QString::fromLatin1(uuidOf(1, 0)) +
         QStringLiteral("</UUID><Name>") + m0 + QStringLiteral("Root</Name>\n");
  // One group with one entry for each mark, written in table order. expectTable relies on that
  // order when it takes group i to belong to mark i.
  for (int i = 0; i < kMarkCount; ++i) {
    const Forms g = formsOf(i, QStringLiteral("group"));
    xml += QStringLiteral("<Group><UUID>") + QString::fromLatin1(uuidOf(2, i)) + QStringLiteral("</UUID><Name>") +
           escape(g.start + QLatin1String(kMarks[i].name)) + QStringLiteral("</Name><Notes>") + escape(g.inside) +
           QStringLiteral("</Notes><DefaultAutoTypeSequence>") + escape(g.end) +
           QStringLiteral("</DefaultAutoTypeSequence>");
    // Here the custom data key and value consist of marks alone. expectTable does not look at
    // group tags or at the custom data of groups and entries; they are left to the comparison of
    // the peers' prints.
    if (v4) {
      xml += QStringLiteral("<Tags>") + escape(g.start) + QStringLiteral("</Tags><CustomData><Item><Key>") +
             escape(g.twice) + QStringLiteral("</Key><Value>") + escape(g.only) +
             QStringLiteral("</Value></Item></CustomData>");
    }
    xml += QStringLiteral("<Entry><UUID>") + QString::fromLatin1(uuidOf(3, i)) + QStringLiteral("</UUID>");
    xml += QStringLiteral("<OverrideURL>") + escape(formsOf(i, QStringLiteral("cmd://x")).end) +
           QStringLiteral("</OverrideURL><Tags>") + escape(tagsOf(i)) + QStringLiteral("</Tags>");
    // The times are constants, so the input is the same in every run, and the entry is newer than
    // its history item below (May against February).
    xml += QStringLiteral("<Times><LastModificationTime>2024-05-01T10:00:00Z</LastModificationTime>"
                          "<CreationTime>2024-01-01T10:00:00Z</CreationTime></Times>\n");
    for (const Field& f : fieldsOf(i)) addString(xml, f);
    const QStringList names = attachmentNamesOf(i);
    // The number b ties the name to the pool entry with the same ID written above. The arg call
    // applies to the last literal only, so the name itself is never searched for place markers.
    for (int b = 0; b < names.size(); ++b) {
      xml += QStringLiteral("<Binary><Key>") + escape(names[b]) + QStringLiteral("</Key><Value Ref=\"%1\"/></Binary>").arg(b);
    }
    // The auto-type strings of an entry, like its custom data, are not read by expectTable and are
    // compared through the peers' prints.
    const Forms a = formsOf(i, QStringLiteral("{USERNAME}"));
    xml += QStringLiteral("<AutoType><Enabled>True</Enabled><DefaultSequence>") + escape(a.start) +
           QStringLiteral("</DefaultSequence><Association><Window>") + escape(a.inside) +
           QStringLiteral("</Window><KeystrokeSequence>") + escape(a.end) +
           QStringLiteral("</KeystrokeSequence></Association></AutoType>");
    if (v4) {
      const Forms c = formsOf(i, QStringLiteral("entry"));
      xml += QStringLiteral("<CustomData><Item><Key>") + escape(c.start) + QStringLiteral("</Key><Value>") +
             escape(c.twice) + QStringLiteral("</Value></Item><Item><Key>") + escape(c.end) +
             QStringLiteral("</Key><Value>") + escape(c.inside) + QStringLiteral("</Value></Item></CustomData>");
    }
    // A history item carries the UUID of the entry it belongs to, hence the same kind and index as
    // above.
    xml += QStringLiteral("<History><Entry><UUID>") + QString::fromLatin1(uuidOf(3, i)) +
           QStringLiteral("</UUID><Times><LastModificationTime>2024-02-01T10:00:00Z</LastModificationTime>"
                          "<CreationTime>2024-01-01T10:00:00Z</CreationTime></Times>");
    for (const Field& f : historyFieldsOf(i)) addString(xml, f);
    xml += QStringLiteral("</Entry></History></Entry></Group>\n");
  }
  xml += QStringLiteral("</Group></Root></KeePassFile>\n");
  return xml.toUtf8();
}

// Code points, for messages that show what differs.
std::string shown(const QString& s) {
  // Works on UTF-16 units, not whole code points: U+00A0 is shown as <U+00A0>, while U+1D173
  // appears as its two halves, <U+D834><U+DD73>. Printable ASCII stays as it is.
  std::string out;
  for (const QChar c : s) {
    if (c.unicode() >= 0x20 && c.unicode() < 0x7F) out += char(c.unicode());
    else out += QStringLiteral("<U+%1>").arg(uint(c.unicode()), 4, 16, QLatin1Char('0')).toUpper().toStdString();
  }
  return out;
}

// Checks the fields of an entry or history item without regard to order. Both sides become maps
// from name to text and protection, so names that became equal on reading shrink the held map and
// fail the count.
void expectFields(KdbxEntry& entry, const std::vector<Field>& expected, const std::string& where) {
  std::map<QString, std::pair<QString, bool>> held;
  for (const auto& [key, value] : entry.stringEntries()) {
    // A field without a value is taken as empty and unprotected.
    held[key.key()] = {value ? value->getText() : QString(), value && value->isProtected()};
  }
  std::map<QString, std::pair<QString, bool>> wanted;
  for (const Field& f : expected) wanted[f.key] = {f.value, f.isProtected};
  // keepassxc-cli adds the standard fields a history item lacks, empty.
  for (auto it = held.begin(); it != held.end();) {
    // Only an empty field that nobody asked for is dropped. A wanted field that was read as empty
    // stays and fails below, and an unexpected field with text stays and fails the count. erase
    // returns the next position, so the iterator moves on in one branch only.
    if (!wanted.count(it->first) && it->second.first.isEmpty()) it = held.erase(it);
    else ++it;
  }
  // The loop below visits wanted names only, so this count is the one place where a surplus field
  // shows.
  EXPECT_EQ(held.size(), wanted.size()) << where << ": fields fell into one";
  for (const auto& [key, value] : wanted) {
    auto it = held.find(key);
    if (it == held.end()) {
      ADD_FAILURE() << where << ": no field " << shown(key);
      continue;
    }
    // EXPECT_TRUE with shown is used instead of EXPECT_EQ so that the message spells out
    // characters that cannot be seen.
    EXPECT_TRUE(it->second.first == value.first)
        << where << " field " << shown(key) << ": " << shown(it->second.first) << " instead of " << shown(value.first);
    EXPECT_EQ(it->second.second, value.second) << where << " field " << shown(key) << ": protection";
  }
}

// A missing value equals no text, not even an empty one, so it fails whatever is wanted, although
// the message shows it as empty.
void expectText(std::optional<QString> held, const QString& wanted, const std::string& where) {
  EXPECT_TRUE(held == wanted)
      << where << ": " << shown(held.value_or(QString())) << " instead of " << shown(wanted);
}

// Tags as a set: keepassxc-cli writes them sorted, separated by commas.
void expectTags(std::optional<QString> held, const QString& wanted, const std::string& where) {
  // Both separators are accepted because buildXml joins tags with semicolons and the peer with
  // commas. After sorting, the lists are compared whole, so a doubled tag fails as well as a lost
  // one. A missing value splits into one empty tag, which matches no wanted list.
  static const QRegularExpression separator(QStringLiteral("[,;]"));
  QStringList a = held.value_or(QString()).split(separator);
  QStringList b = wanted.split(separator);
  a.sort();
  b.sort();
  EXPECT_TRUE(a == b) << where << ": " << shown(a.join(QLatin1Char('|'))) << " instead of "
                      << shown(b.join(QLatin1Char('|')));
}

// What this library holds of the file, against the table.
void expectTable(KdbxFile& file, bool v4) {
  const QString m0 = markText(0);
  auto& meta = *file.meta();
  expectText(meta.databaseName().get(), m0 + QStringLiteral("Database") + m0, "database name");
  expectText(meta.databaseDescription().get(), allMarks(), "database description");
  expectText(meta.defaultUserName().get(), m0 + QStringLiteral("user"), "default user name");
  std::map<QString, QString> metaData;
  for (const auto& [k, v] : meta.customData().entries()) metaData[k] = v;
  std::map<QString, QString> icons;
  // An icon without a name is held as empty text, which fails in the 4.x check below because each
  // wanted name has at least the word "icon".
  for (const auto& icon : meta.customIcons()) icons[icon.uuid.uuid()] = icon.name.value_or(QString());
  expectText(file.rootGroup()->name().get(), m0 + QStringLiteral("Root"), "root group name");
  const auto groups = file.rootGroup()->groups();
  // The loop indexes groups by mark, so the count must hold first. A failed ASSERT leaves only
  // this function; the calling test goes on.
  ASSERT_EQ(int(groups.size()), kMarkCount);
  for (int i = 0; i < kMarkCount; ++i) {
    const std::string mark = kMarks[i].name;
    const Forms mk = formsOf(i, QStringLiteral("meta"));
    const Forms md = formsOf(i, QStringLiteral("data"));
    // Looked up with count first, because the index operator would add a missing key and so pass
    // it off as present.
    expectText(metaData.count(mk.start) ? std::optional(metaData[mk.start]) : std::nullopt, md.end,
               mark + " meta custom data");
    expectText(metaData.count(mk.end) ? std::optional(metaData[mk.end]) : std::nullopt, md.only,
               mark + " meta custom data");
    if (v4) {
      const QString uuid = QString::fromLatin1(uuidOf(7, i));
      expectText(icons.count(uuid) ? std::optional(icons[uuid]) : std::nullopt,
                 formsOf(i, QStringLiteral("icon")).start, mark + " icon name");
    }
    auto& group = *groups[size_t(i)];
    const Forms g = formsOf(i, QStringLiteral("group"));
    expectText(group.name().get(), g.start + QLatin1String(kMarks[i].name), mark + " group name");
    expectText(group.notes().get(), g.inside, mark + " group notes");
    expectText(group.defaultAutoTypeSequence().get(), g.end, mark + " group auto-type sequence");
    // Guards the index in the next statement, as the check on the history size does further down.
    ASSERT_EQ(group.entryCount(), 1u) << mark;
    auto& entry = *group.entries()[0];
    expectFields(entry, fieldsOf(i), mark + " entry");
    QStringList names;
    for (const auto& [key, binary] : entry.binaryEntries()) names << key.key();
    // (keepassxc-cli writes them in its own order.)
    names.sort();
    // Only the names are compared here. That each name still leads to its content is seen in the
    // exports, where exported writes the content next to the name.
    QStringList wantedNames = attachmentNamesOf(i);
    wantedNames.sort();
    EXPECT_TRUE(names == wantedNames) << mark << " attachment names: " << shown(names.join(QLatin1Char('|')));
    expectTags(entry.tags().get(), tagsOf(i), mark + " tags");
    expectText(entry.overrideURL().get(), formsOf(i, QStringLiteral("cmd://x")).end, mark + " override URL");
    // Exactly one item also means that opening and saving must not add a history state of its own.
    ASSERT_EQ(entry.history().size(), 1u) << mark;
    expectFields(*entry.history()[0], historyFieldsOf(i), mark + " history item");
  }
}

// Raw format adds no indentation or line breaks, so the text depends on the node's content alone
// and can serve as a sort key in exported.
std::string printed(pugi::xml_node node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// What keepassxc-cli prints of a file, in an order of its own that does not
// change from run to run (it lists custom data and the attachment pool in
// hash order), with the values that a save here rightly changes taken out.
QByteArray exported(const Peer& peer, const QString& name) {
  const QByteArray xml = peer.run({QStringLiteral("export"), QStringLiteral("-q"), QStringLiteral("-f"),
                                   QStringLiteral("xml"), peer.path(name)},
                                  "pw\n");
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_buffer(xml.constData(), size_t(xml.size()), pugi::parse_default, pugi::encoding_utf8));
  pugi::xml_node meta = doc.child("KeePassFile").child("Meta");
  // These describe the writing program and the moment of writing, not the user's strings. Removing
  // a child that is absent does nothing, so one list serves both versions.
  for (const char* n : {"Generator", "HeaderHash", "SettingsChanged"}) meta.remove_child(n);
  // An attachment reference names the attachment's content.
  std::map<std::string, std::string> pool;
  // The map holds copies of the text, which is needed because the Binaries element is removed
  // right after.
  for (pugi::xml_node b : meta.child("Binaries").children("Binary")) pool[b.attribute("ID").value()] = b.child_value();
  meta.remove_child("Binaries");
  std::vector<pugi::xml_node> customData;
  // IDs may be numbered differently in the two files, so Ref="2" gives way to the text stored
  // under ID 2. The node set is complete before the loop starts, so removing the attribute it was
  // selected by is harmless. The reference is read before it is removed.
  for (pugi::xpath_node found : doc.select_nodes("//Binary/Value[@Ref]")) {
    pugi::xml_node n = found.node();
    pugi::xml_attribute ref = n.attribute("Ref");
    n.append_attribute("Content") = pool[ref.value()].c_str();
    n.remove_attribute(ref);
  }
  for (pugi::xpath_node n : doc.select_nodes("//CustomData")) customData.push_back(n.node());
  for (pugi::xml_node data : customData) {
    // keepassxc-cli stamps custom data with the time of the export itself:
    // two exports a second apart differ there and nowhere else.
    std::vector<pugi::xml_node> stamps;
    // Collected first and removed afterwards, since removing a node during the walk over its
    // siblings would pull it from under the iterator.
    for (pugi::xml_node item : data.children("Item"))
      if (std::string_view(item.child_value("Key")) == "_LAST_MODIFIED") stamps.push_back(item);
    for (pugi::xml_node item : stamps) data.remove_child(item);
    std::vector<std::pair<std::string, pugi::xml_node>> items;
    for (pugi::xml_node item : data.children("Item")) items.emplace_back(printed(item), item);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Each move puts an item at the end of its parent, so moving all of them in sorted order
    // leaves them sorted: from b, a, moving a changes nothing and moving b gives a, b.
    for (auto& [text, item] : items) data.append_move(item);
  }
  std::ostringstream out;
  // Indented output puts elements on lines of their own, which differences needs to point at
  // single values.
  doc.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
  return QByteArray::fromStdString(out.str());
}

// The lines that differ, in the peer's own bytes.
std::string differences(const QByteArray& got, const QByteArray& wanted) {
  const QList<QByteArray> a = got.split('\n');
  const QList<QByteArray> b = wanted.split('\n');
  std::string out;
  int shownLines = 0;
  // Lines are compared by position, so one extra line makes those after it differ as well; the
  // first lines reported tell the most. The output stops after 12, and a text that has run out is
  // shown as <end>.
  for (qsizetype i = 0; i < std::max(a.size(), b.size()) && shownLines < 12; ++i) {
    const QByteArray x = i < a.size() ? a[i] : QByteArray("<end>");
    const QByteArray y = i < b.size() ? b[i] : QByteArray("<end>");
    if (x == y) continue;
    out += "line " + std::to_string(i + 1) + ": " + x.toStdString() + "\n   instead of: " + y.toStdString() + "\n";
    ++shownLines;
  }
  return out;
}

QByteArray keePass2Print(const Peer& peer, const QString& name) {
  return KeePass2Peer::run({QStringLiteral("dumpx"), peer.path(name), QStringLiteral("pw")}).out;
}

// The flag steers the input, the expected major version and which parts of the table are checked.
struct Variant {
  const char* name;
  bool v4;
};

class ExactText : public ::testing::TestWithParam<Variant> {};

TEST_P(ExactText, OpenAndSaveKeepEveryCharacterForBothPeers) {
  const bool v4 = GetParam().v4;
  Peer peer;
  peer.write(QStringLiteral("in.xml"), buildXml(v4));
  // The password is sent twice because the import asks for it and then for its repetition.
  peer.run({QStringLiteral("import"), QStringLiteral("-q"), QStringLiteral("-p"), peer.path(QStringLiteral("in.xml")),
            peer.path(QStringLiteral("written.kdbx"))},
           "pw\npw\n");
  const QByteArray written = peer.read(QStringLiteral("written.kdbx"));
  ASSERT_FALSE(written.isEmpty());

  auto file = await(format().read(written, password(QStringLiteral("pw"))));
  // The import names no version. The test expects the content of the XML to decide it, and this
  // stops a run that would check the wrong format under the variant's name.
  ASSERT_EQ(file->header().version().major, v4 ? 4 : 3);
  {
    SCOPED_TRACE("read here");
    expectTable(*file, v4);
  }
  // Saved without any edit, so each difference found from here on comes from reading or writing.
  // The second read takes the same file the peers open below.
  peer.write(QStringLiteral("saved.kdbx"), await(file->save()));
  auto again = await(format().read(peer.read(QStringLiteral("saved.kdbx")), password(QStringLiteral("pw"))));
  {
    SCOPED_TRACE("saved here, read here");
    expectTable(*again, v4);
  }

  const QByteArray xcBefore = exported(peer, QStringLiteral("written.kdbx"));
  // Equal prints prove nothing if the marks were already lost on import. This requires the field
  // name to reach the reference file with U+FEFF, bytes EF BB BF, still in front.
  ASSERT_TRUE(xcBefore.contains("<Key>\xEF\xBB\xBF" "Key</Key>")) << "keepassxc-cli wrote the table";
  const QByteArray xcAfter = exported(peer, QStringLiteral("saved.kdbx"));
  EXPECT_TRUE(xcAfter == xcBefore) << differences(xcAfter, xcBefore);

  const QByteArray kpBefore = keePass2Print(peer, QStringLiteral("written.kdbx"));
  // The same guard for the other peer: the password of the first entry is the byte-order mark and
  // nothing else.
  ASSERT_TRUE(kpBefore.contains("field Password [protected] = \\uFEFF\n")) << kpBefore.toStdString();
  const QByteArray kpAfter = keePass2Print(peer, QStringLiteral("saved.kdbx"));
  EXPECT_TRUE(kpAfter == kpBefore) << differences(kpAfter, kpBefore);
}

// A carriage return in a text is written as a character reference: written as
// it is, every reader (this one too) takes it for a line break and reads a
// line feed. Saved here twice (the second time from what the first wrote),
// read by this library and both peers.
TEST(ExactTextCarriageReturns, SurviveSavesForBothPeers) {
  const QString cr = QStringLiteral("\r");
  auto file = format().create(password(QStringLiteral("pw")), cr + QStringLiteral("name") + cr);
  file->meta()->customData().set(QStringLiteral("k") + cr, cr + QStringLiteral("v\r\n"));
  auto group = file->createGroup(file->rootGroup(), QStringLiteral("line one\r\nline two") + cr);
  auto entry = file->createEntry(group);
  // The values cover a carriage return alone, before a line feed, after one, and as the whole
  // text. Under XML line-end rules an unescaped "one\r\ntwo\rthree\n\r" would come back as
  // "one\ntwo\nthree\n\n", so each case would show.
  const std::vector<Field> fields = {
      {QStringLiteral("Title"), cr + QStringLiteral("title"), false},
      {QStringLiteral("Notes"), QStringLiteral("one\r\ntwo\rthree\n") + cr, false},
      {QStringLiteral("Password"), cr + QStringLiteral("pass\r\n"), true},
      {cr + QStringLiteral("Key"), cr, false},
      {QStringLiteral("Key") + cr, cr + cr, true},
  };
  for (const Field& f : fields) {
    entry->setString(KdbxKey(f.key), f.isProtected ? secret(f.value) : plain(f.value));
  }
  entry->createBinary(QByteArray("content"), QStringLiteral("file\r.txt"));

  Peer peer;
  // This is the first save. Each pass of the loop reads the latest bytes, checks them and saves
  // what it read, so the peers below are given the third save, made from data that went through
  // two reads here.
  QByteArray bytes = await(file->save());
  for (int generation = 1; generation <= 2; ++generation) {
    SCOPED_TRACE(generation);
    auto read = await(format().read(bytes, password(QStringLiteral("pw"))));
    expectText(read->meta()->databaseName().get(), cr + QStringLiteral("name") + cr, "database name");
    expectText(read->meta()->customData().get(QStringLiteral("k") + cr), cr + QStringLiteral("v\r\n"), "custom data");
    auto readGroup = read->rootGroup()->groups().at(0);
    expectText(readGroup->name().get(), QStringLiteral("line one\r\nline two") + cr, "group name");
    auto readEntry = readGroup->entries().at(0);
    expectFields(*readEntry, fields, "entry");
    ASSERT_EQ(readEntry->binaryEntries().size(), 1u);
    EXPECT_TRUE(readEntry->binaryEntries()[0].first.key() == QStringLiteral("file\r.txt"));
    bytes = await(read->save());
  }
  peer.write(QStringLiteral("saved.kdbx"), bytes);

  // The raw output is searched instead of going through exported, whose XML parser turns carriage
  // returns into line feeds and would hide what is tested.
  const QByteArray xml = peer.run({QStringLiteral("export"), QStringLiteral("-q"), QStringLiteral("-f"),
                                   QStringLiteral("xml"), peer.path(QStringLiteral("saved.kdbx"))},
                                  "pw\n");
  for (const char* part : {"<DatabaseName>\rname\r</DatabaseName>", "<Name>line one\r\nline two\r</Name>",
                           "<Value>one\r\ntwo\rthree\n\r</Value>", "<Key>\rKey</Key>", "<Key>Key\r</Key>",
                           "<Value ProtectInMemory=\"True\">\rpass\r\n</Value>", "<Key>file\r.txt</Key>",
                           "<Key>k\r</Key>", "<Value>\r</Value>"}) {
    // The carriage return is replaced in the message, where a terminal would otherwise jump back
    // and overwrite the line.
    EXPECT_TRUE(xml.contains(part)) << "keepassxc-cli: no " << QByteArray(part).replace('\r', "<CR>").toStdString();
  }
  const QByteArray printedByKeePass2 = keePass2Print(peer, QStringLiteral("saved.kdbx"));
  // The doubled backslashes make these the escapes as the peer prints them, six characters for
  // each control character. The 7 after the attachment name matches the seven bytes of "content".
  // The line for the field that starts with a carriage return ends after the equals sign, so it
  // checks the name and protection but not the value.
  for (const char* line : {"name \\u000Dname\\u000D\n", "custom k\\u000D = \\u000Dv\\u000D\\u000A\n",
                           "name line one\\u000D\\u000Aline two\\u000D\n",
                           "field Notes [plain] = one\\u000D\\u000Atwo\\u000Dthree\\u000A\\u000D\n",
                           "field Password [protected] = \\u000Dpass\\u000D\\u000A\n",
                           // (KeePass 2 reads a text of white space alone as empty.)
                           "field \\u000DKey [plain] = ", "field Key\\u000D [protected] = \\u000D\\u000D\n",
                           "attachment file\\u000D.txt 7\n"}) {
    EXPECT_TRUE(printedByKeePass2.contains(line)) << "KeePass 2: no " << line << " in\n" << printedByKeePass2.toStdString();
  }
}

// The name function replaces the default numbering with the variant's name. The test framework
// requires such names to be unique and free of spaces and punctuation, which a new variant has to
// respect.
INSTANTIATE_TEST_SUITE_P(Versions, ExactText, ::testing::Values(Variant{"kdbx31", false}, Variant{"kdbx41", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace exact_text
}  // namespace kdbx
