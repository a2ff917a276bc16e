#include "app/ui/screens/zentrel_cloud/mail_body_limits.h"

#include <algorithm>
#include <vector>

#include <QHash>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextList>

namespace zentrel::cloud_mail {

namespace {

// Marks a paragraph made by cutting a longer one.
constexpr int kContinuesProperty = QTextFormat::UserProperty + 0x4D42;

constexpr qsizetype kCheckCancelEvery = 64 * 1024;
// Longer tag names are no element names.
constexpr qsizetype kMaxNameChars = 32;
// How far an entity ("&amp;", "&#x1F600;") may reach.
constexpr qsizetype kMaxEntityChars = 12;
// A table or a table cell asks for about as much work as this many
// characters.
constexpr qint64 kCellWork = 64;

bool isIn(QStringView name, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (name == QLatin1String(n)) return true;
  }
  return false;
}

// Elements without content, written closed ("<br />").
bool isVoid(QStringView name) {
  return isIn(name, {"area", "base", "basefont", "bgsound", "br", "col", "command", "embed", "frame", "hr", "img",
                     "input", "isindex", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Elements within a line of text. Everything else counts as a block where
// a paragraph looks for the paragraph it ends.
bool isInline(QStringView name) {
  return isIn(name, {"a", "abbr", "acronym", "b", "bdi", "bdo", "big", "cite", "code", "del", "dfn", "em", "font",
                     "i", "img", "ins", "kbd", "label", "mark", "nobr", "q", "s", "samp", "small", "span", "strike",
                     "strong", "sub", "sup", "tt", "u", "var"});
}

// Elements that surely end the line of text before them.
bool breaksLine(QStringView name) {
  return isIn(name, {"address", "blockquote", "body", "br", "center", "dd", "div", "dl", "dt", "h1", "h2", "h3",
                     "h4", "h5", "h6", "hr", "html", "li", "ol", "p", "pre", "table", "td", "th", "tr", "ul"});
}

bool isNameChar(QChar c, bool first) {
  const char16_t u = c.unicode();
  if ((u >= 'a' && u <= 'z')) return true;
  if (first) return false;
  return (u >= '0' && u <= '9') || u == '-' || u == '_' || u == ':' || u == '.';
}

// A name as written in the output: lower case letters, digits and a few
// marks; empty when the text is no such name.
QString elementName(QStringView word) {
  if (word.isEmpty() || word.size() > kMaxNameChars) return {};
  QString name = word.toString().toLower();
  for (qsizetype i = 0; i < name.size(); ++i) {
    if (!isNameChar(name[i], i == 0)) return {};
  }
  return name;
}

// A break opportunity of the text itself: white space that may end a line.
bool isBreak(char32_t c) {
  switch (c) {
    case 0x00A0: case 0x2007: case 0x202F: case 0xFEFF:  // spaces that do not break
      return false;
    case kAddedBreak: case 0x2028: case 0x2029:
      return true;
    default:
      return QChar::isSpace(c);
  }
}

// Whether a break may go before `c` (after `previous`) without taking a
// character apart from what belongs to it.
bool mayBreakBefore(char32_t previous, char32_t c) {
  if (QChar::isMark(c) || previous == 0x200D) return false;
  if (c == 0x200C || c == 0x200D) return false;
  if (c >= 0xFE00 && c <= 0xFE0F) return false;      // variation selectors
  if (c >= 0x1F3FB && c <= 0x1F3FF) return false;    // skin tones
  if (c >= 0xE0020 && c <= 0xE007F) return false;    // tag characters
  if (c >= 0xE0100 && c <= 0xE01EF) return false;    // variation selectors
  return true;
}

class HtmlBounder {
 public:
  HtmlBounder(QStringView in, const std::atomic_bool* cancelled) : _in(in), _cancelled(cancelled) {
    _out.reserve(in.size() + in.size() / 16 + 64);
  }

  QString run() {
    qsizetype nextCheck = kCheckCancelEvery;
    while (_pos < _in.size()) {
      if (_pos >= nextCheck) {
        if (_cancelled && _cancelled->load(std::memory_order_relaxed)) break;
        nextCheck = _pos + kCheckCancelEvery;
      }
      if (_in[_pos] == QLatin1Char('<')) {
        ++_pos;
        tag();
      } else {
        text();
      }
    }
    return std::move(_out);
  }

 private:
  struct Attribute {
    QStringView key;
    QStringView value;
    bool hasValue = false;
  };
  struct Open {
    int name;
    int block;  // the nearest block element at or below, -1 when none
    bool kept;
  };

  // --- reading -------------------------------------------------------------------------

  bool at(QChar c) const { return _pos < _in.size() && _in[_pos] == c; }
  void skipSpace() {
    while (_pos < _in.size() && _in[_pos].isSpace()) ++_pos;
  }
  void skipPast(QChar c) {
    const qsizetype end = _in.indexOf(c, _pos);
    _pos = end < 0 ? _in.size() : end + 1;
  }

  // A word of a tag: quoted, or up to white space, "=", "<", ">" or "/>".
  QStringView word() {
    const qsizetype n = _in.size();
    if (at(QLatin1Char('"'))) {
      const qsizetype start = ++_pos;
      const qsizetype end = _in.indexOf(QLatin1Char('"'), start);
      _pos = end < 0 ? n : end + 1;
      return _in.sliced(start, (end < 0 ? n : end) - start);
    }
    if (at(QLatin1Char('\''))) {
      const qsizetype start = ++_pos;
      // A quote after a backslash belongs to the value.
      while (_pos < n && !(_in[_pos] == QLatin1Char('\'') && _in[_pos - 1] != QLatin1Char('\\'))) ++_pos;
      const qsizetype end = _pos;
      if (_pos < n) ++_pos;
      return _in.sliced(start, end - start);
    }
    const qsizetype start = _pos;
    while (_pos < n) {
      const QChar c = _in[_pos];
      if (c == QLatin1Char('>') || c == QLatin1Char('<') || c == QLatin1Char('=') || c.isSpace() ||
          (c == QLatin1Char('/') && _pos + 1 < n && _in[_pos + 1] == QLatin1Char('>'))) {
        break;
      }
      ++_pos;
    }
    return _in.sliced(start, _pos - start);
  }

  void tag() {
    skipSpace();
    if (at(QLatin1Char('!'))) {
      // A comment or a declaration: not shown, but white space after it
      // reads as after a comment.
      if (_in.sliced(_pos).startsWith(QLatin1String("!--"))) {
        const qsizetype end = _in.indexOf(QLatin1String("-->"), _pos + 3);
        _pos = end < 0 ? _in.size() : end + 3;
      } else {
        skipPast(QLatin1Char('>'));
      }
      _out += QLatin1String("<!---->");
      return;
    }
    if (at(QLatin1Char('/'))) {
      ++_pos;
      const QString name = elementName(word().trimmed());
      skipPast(QLatin1Char('>'));
      end(name);
      return;
    }
    const QString name = elementName(word());
    std::vector<Attribute> attributes;
    while (_pos < _in.size()) {
      skipSpace();
      if (at(QLatin1Char('>')) || at(QLatin1Char('/'))) break;
      Attribute attribute;
      attribute.key = word();
      if (attribute.key.isEmpty()) break;
      skipSpace();
      if (at(QLatin1Char('='))) {
        ++_pos;
        skipSpace();
        attribute.value = word();
        attribute.hasValue = true;
      }
      attributes.push_back(attribute);
    }
    bool closed = false;
    while (_pos < _in.size() && _in[_pos] != QLatin1Char('>')) {
      if (_in[_pos] == QLatin1Char('/')) closed = true;
      ++_pos;
    }
    if (_pos < _in.size()) ++_pos;
    start(name, attributes, closed);
  }

  // --- writing -------------------------------------------------------------------------

  void writeStart(const QString& name, const std::vector<Attribute>& attributes, bool closed) {
    _out += QLatin1Char('<');
    _out += name;
    for (const Attribute& a : attributes) {
      const QString key = elementName(a.key);
      if (key.isEmpty()) continue;
      _out += QLatin1Char(' ');
      _out += key;
      if (!a.hasValue) continue;
      _out += QLatin1String("=\"");
      for (const QChar c : a.value) {
        switch (c.unicode()) {
          case '"': _out += QLatin1String("&quot;"); break;
          case '<': _out += QLatin1String("&lt;"); break;
          case '>': _out += QLatin1String("&gt;"); break;
          default: _out += c;
        }
      }
      _out += QLatin1Char('"');
    }
    _out += closed ? QLatin1String(" />") : QLatin1String(">");
    if (breaksLine(name)) _run = 0;
  }

  void writeEnd(int id) {
    _out += QLatin1String("</");
    _out += _names[id].name;
    _out += QLatin1Char('>');
    if (_names[id].breaksLine) _run = 0;
  }

  // The text up to the next tag, with a break added every few characters
  // of a long run.
  // Reads up to kCheckCancelEvery characters of it at a time.
  void text() {
    if (_textEnd <= _pos) {
      const qsizetype next = _in.indexOf(QLatin1Char('<'), _pos);
      _textEnd = next < 0 ? _in.size() : next;
    }
    const qsizetype stop = _textEnd;
    const qsizetype part = std::min(stop, _pos + kCheckCancelEvery);
    // The text is written in pieces, up to where something goes in between.
    qsizetype written = _pos;
    const auto writeText = [&]() {
      _out += _in.sliced(written, _pos - written);
      written = _pos;
    };
    while (_pos < part) {
      const QChar c = _in[_pos];
      qsizetype length = 1;
      char32_t code = c.unicode();
      if (c.isHighSurrogate() && _pos + 1 < stop && _in[_pos + 1].isLowSurrogate()) {
        code = QChar::surrogateToUcs4(c, _in[_pos + 1]);
        length = 2;
      } else if (c == QLatin1Char('&')) {
        length = entityLength(stop);
      }
      if (isBreak(code)) {
        _run = 0;
      } else {
        if (_run >= kLongRunChars && _sinceAdded >= kRunBreakEvery && mayBreakBefore(_previous, code)) {
          writeText();
          _out += QChar(kAddedBreak);
          _sinceAdded = 0;
        }
        if (_run < kLongRunChars) _sinceAdded = kRunBreakEvery;
        ++_run;
        ++_sinceAdded;
        if (_tables > 0 && tableWorkRunsOut(1)) {
          writeText();
          endTables();
        }
      }
      _previous = code;
      _pos += length;
    }
    writeText();
  }

  // The length of the entity at _pos ("&amp;" is 5), 1 when there is none.
  qsizetype entityLength(qsizetype stop) const {
    const qsizetype limit = std::min(stop, _pos + kMaxEntityChars);
    for (qsizetype i = _pos + 1; i < limit; ++i) {
      const QChar c = _in[i];
      if (c == QLatin1Char(';')) return i > _pos + 1 ? i - _pos + 1 : 1;
      if (c.isSpace() || c == QLatin1Char('&')) return 1;
    }
    return 1;
  }

  // --- the open elements ---------------------------------------------------------------

  int nameId(const QString& name) {
    const auto it = _ids.constFind(name);
    if (it != _ids.constEnd()) return *it;
    const int id = int(_names.size());
    _ids.insert(name, id);
    _names.push_back({name, 0, isInline(name), breaksLine(name)});
    return id;
  }
  int count(int id) const { return _names[id].open; }
  bool topIs(std::initializer_list<int> ids) const {
    if (_open.empty()) return false;
    const int top = _open.back().name;
    return std::find(ids.begin(), ids.end(), top) != ids.end();
  }

  // Ends the innermost open element, in so many words unless `written` is
  // false.
  void pop(bool written = true) {
    const Open top = _open.back();
    _open.pop_back();
    --_names[top.name].open;
    if (top.kept) {
      --_keptDepth;
      if (top.name == _table) --_tables;
      if (written) writeEnd(top.name);
    }
  }

  // Counts the work of laying out what goes into the open tables; true
  // when it goes past the limit.
  bool tableWorkRunsOut(qint64 work) {
    _tableWork += work << std::min(_tables - 1, 32);
    return _tableWork > kMaxTableWork && !_tablesAsLines;
  }
  // The open tables end here; the tables after them are lines.
  void endTables() {
    _tablesAsLines = true;
    while (count(_table) > 0) pop();
  }
  bool isTablePart(int id) const {
    return id == _table || id == _tr || id == _td || id == _th || id == _thead || id == _tbody || id == _tfoot ||
           id == _caption || id == _col || id == _colgroup;
  }
  void popUntilTopIs(std::initializer_list<int> ids) {
    while (!_open.empty() && !topIs(ids)) pop();
  }

  // Opens an element; beyond the depth its tag is left out.
  bool push(int id) {
    const int index = int(_open.size());
    const int below = _open.empty() ? -1 : _open.back().block;
    const bool kept = _keptDepth < kMaxNesting;
    _open.push_back({id, _names[id].isInline ? below : index, kept});
    ++_names[id].open;
    if (kept) {
      ++_keptDepth;
      if (id == _table) ++_tables;
    }
    return kept;
  }
  void pushWritten(int id) {
    if (push(id)) writeStart(_names[id].name, {}, false);
  }

  void start(const QString& name, const std::vector<Attribute>& attributes, bool closed) {
    if (name.isEmpty()) return;
    if (name == QLatin1String("script") || name == QLatin1String("title") || name == QLatin1String("style")) {
      // Their content is no text of the page (a style sheet, the title, a
      // script that is never run) and ends at the element's end tag.
      const qsizetype contentEnd = closed ? _pos : _in.indexOf(QStringLiteral("</") + name, _pos, Qt::CaseInsensitive);
      const qsizetype end = contentEnd < 0 ? _in.size() : contentEnd;
      if (name != QLatin1String("script")) {
        writeStart(name, attributes, false);
        for (const QChar c : _in.sliced(_pos, end - _pos)) _out += c == QLatin1Char('<') ? QLatin1Char(' ') : c;
        writeEnd(nameId(name));
      }
      _pos = end;
      return;
    }
    if (name == QLatin1String("img") && ++_images > kMaxImages) return;
    const int id = nameId(name);
    if (_tablesAsLines && isTablePart(id)) {
      // Rows as lines, cells as words.
      if (id == _tr) {
        _out += QLatin1String("<br />");
        _run = 0;
      } else if (id == _td || id == _th) {
        _out += QLatin1Char(' ');
        _run = 0;
      }
      return;
    }
    if (closed || isVoid(name)) {
      writeStart(name, attributes, true);
      return;
    }
    // Where the element goes, as the document reader places it; what it
    // ends is ended here in so many words.
    const bool cell = id == _td || id == _th;
    const int tables = count(_table) + count(_thead) + count(_tbody) + count(_tfoot);
    if (id == _td && count(_tr) == 0) {
      if (tables == 0) pushWritten(_table);
      pushWritten(_tr);
    } else if (id == _tr && tables == 0) {
      pushWritten(_table);
    }
    if (id == _p && !_open.empty()) {
      // A paragraph ends the paragraph it is in, and what is open within
      // that paragraph's lines.
      const int block = _open.back().block;
      if (block >= 0 && _open[block].name == _p) {
        while (int(_open.size()) > block) pop();
      }
    }
    if (id == _li && topIs({_li})) pop();
    if (cell) {
      // A heading cell without a row goes to the top of the document.
      popUntilTopIs({_tr});
    } else if (id == _tr) {
      popUntilTopIs({_table, _thead, _tbody, _tfoot});
    } else if (id == _thead || id == _tbody || id == _tfoot || id == _caption) {
      // Without their own container they go to the top of the document.
      popUntilTopIs({_table});
    } else if (id == _dd) {
      popUntilTopIs({_dt, _dl});
    } else if (id == _dt) {
      popUntilTopIs({_dl});
    } else if (id == _body) {
      if (topIs({_head})) pop();
    }
    if (push(id)) {
      writeStart(name, attributes, false);
      if ((cell || id == _table) && _tables > 0 && tableWorkRunsOut(kCellWork)) endTables();
    }
  }

  void end(const QString& name) {
    if (name.isEmpty()) return;
    const auto it = _ids.constFind(name);
    if (it == _ids.constEnd() || count(*it) == 0) {
      // Ends nothing, as before.
      _out += QLatin1String("</") + name + QLatin1Char('>');
      return;
    }
    // The end tag ends what is open within its element too, as it does in
    // the document reader: only the tag itself is written.
    const int id = *it;
    while (!_open.empty()) {
      const bool found = _open.back().name == id;
      pop(found);
      if (found) break;
    }
  }

  QStringView _in;
  const std::atomic_bool* _cancelled;
  qsizetype _pos = 0;
  QString _out;

  struct Name {
    QString name;
    int open;  // elements of this name open now
    bool isInline;
    bool breaksLine;
  };
  QHash<QString, int> _ids;
  std::vector<Name> _names;
  std::vector<Open> _open;
  const int _p = nameId(QStringLiteral("p"));
  const int _li = nameId(QStringLiteral("li"));
  const int _td = nameId(QStringLiteral("td"));
  const int _th = nameId(QStringLiteral("th"));
  const int _tr = nameId(QStringLiteral("tr"));
  const int _table = nameId(QStringLiteral("table"));
  const int _thead = nameId(QStringLiteral("thead"));
  const int _tbody = nameId(QStringLiteral("tbody"));
  const int _tfoot = nameId(QStringLiteral("tfoot"));
  const int _caption = nameId(QStringLiteral("caption"));
  const int _dd = nameId(QStringLiteral("dd"));
  const int _dt = nameId(QStringLiteral("dt"));
  const int _dl = nameId(QStringLiteral("dl"));
  const int _body = nameId(QStringLiteral("body"));
  const int _head = nameId(QStringLiteral("head"));
  const int _col = nameId(QStringLiteral("col"));
  const int _colgroup = nameId(QStringLiteral("colgroup"));
  int _keptDepth = 0;
  int _images = 0;
  int _tables = 0;  // tables open in the output
  qint64 _tableWork = 0;
  bool _tablesAsLines = false;

  qsizetype _textEnd = 0;     // where the text being read ends
  qsizetype _run = 0;         // characters since the last break of the text
  qsizetype _sinceAdded = 0;  // characters since the last added break
  char32_t _previous = 0;
};

bool isCutAt(QStringView text, qsizetype at) {
  const char16_t c = text[at].unicode();
  return c == kAddedBreak || c == u' ' || c == u'\t';
}

// Where a paragraph's text of more than kMaxBlockChars may be cut, from
// `from` on: after white space or an added break near the limit, else at
// the limit (not within a character and its marks).
qsizetype cutAfter(QStringView text, qsizetype from) {
  const qsizetype limit = from + kMaxBlockChars;
  for (qsizetype i = limit - 1; i > limit - kMaxBlockChars / 8; --i) {
    if (isCutAt(text, i)) return i + 1;
  }
  qsizetype at = limit;
  while (at > from + 1 && (text[at].isLowSurrogate() || text[at].isMark())) --at;
  return at;
}

}  // namespace

QString boundHtml(QStringView html, const std::atomic_bool* cancelled) {
  return HtmlBounder(html, cancelled).run();
}

void splitLongBlocks(QTextDocument& document, const std::atomic_bool* cancelled) {
  QTextCursor cursor(&document);
  bool editing = false;
  // From the end, so that the positions ahead stay where they are.
  for (QTextBlock block = document.lastBlock(); block.isValid(); block = block.previous()) {
    if (cancelled && cancelled->load(std::memory_order_relaxed)) break;
    if (block.length() - 1 <= kMaxBlockChars) continue;
    if (!editing) {
      cursor.beginEditBlock();
      editing = true;
    }
    const QString text = block.text();
    std::vector<qsizetype> cuts;
    for (qsizetype from = 0; text.size() - from > kMaxBlockChars;) {
      from = cutAfter(text, from);
      cuts.push_back(from);
    }
    const QTextBlockFormat format = block.blockFormat();
    // The pieces follow on without a gap, and are no new list items.
    QTextBlockFormat following = format;
    following.setTopMargin(0);
    following.setTextIndent(0);
    following.setProperty(kContinuesProperty, true);
    if (QTextList* list = block.textList()) {
      following.setObjectIndex(-1);
      following.setIndent(format.indent() + list->format().indent());
    }
    QTextBlockFormat last = following;
    following.setBottomMargin(0);
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
      cursor.setPosition(block.position() + int(*it));
      cursor.insertBlock(it == cuts.rbegin() ? last : following);
    }
    QTextBlockFormat first = format;
    first.setBottomMargin(0);
    cursor.setPosition(block.position());
    cursor.setBlockFormat(first);
  }
  if (editing) cursor.endEditBlock();
}

bool continuesPreviousBlock(const QTextBlock& block) {
  return block.blockFormat().boolProperty(kContinuesProperty);
}

QString copiedText(const QTextCursor& selection) {
  if (!selection.hasSelection()) return {};
  const QTextDocument* document = selection.document();
  const int start = selection.selectionStart();
  const int end = selection.selectionEnd();
  const QTextBlock first = document->findBlock(start);
  const QTextBlock after = document->findBlock(end).next();
  bool cut = false;
  for (QTextBlock b = first.next(); b.isValid() && b != after && !cut; b = b.next()) cut = continuesPreviousBlock(b);
  QString text;
  if (!cut) {
    text = selection.selection().toPlainText();
  } else {
    // Cut paragraphs join again; the others are lines.
    for (QTextBlock b = first; b.isValid() && b != after; b = b.next()) {
      const int from = std::max(start, b.position()) - b.position();
      const int to = std::min(end, b.position() + b.length() - 1) - b.position();
      if (b != first && !continuesPreviousBlock(b)) text += QLatin1Char('\n');
      if (to > from) text += b.text().mid(from, to - from);
    }
    text.replace(QChar::Nbsp, QLatin1Char(' '));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    text.remove(QChar::ObjectReplacementCharacter);
  }
  text.remove(QChar(kAddedBreak));
  return text;
}

}  // namespace zentrel::cloud_mail
