/*
 * Reads a JSON object from text into an ordered list of members and writes it back in compact
 * form. parse moves a cursor forward over the text: a member value that is a string is decoded,
 * while any other is only checked and copied as written. toJson adds up the output length first,
 * so that the text is built in one buffer. Values go through wipeText when a member is replaced,
 * removed or destroyed with its object, and new code that drops a value has to do the same.
 */
#include "base/secret_json.h"

#include "base/secret_wipe.h"

namespace zentrel {

namespace {

bool isSpace(QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

class Reader {
 public:
  explicit Reader(QStringView text) : _text(text) {}

  void skipSpace() {
    while (_pos < _text.size() && isSpace(_text[_pos])) ++_pos;
  }
  bool atEnd() const { return _pos >= _text.size(); }
  bool take(char16_t c) {
    if (atEnd() || _text[_pos] != QChar(c)) return false;
    ++_pos;
    return true;
  }
  bool peek(char16_t c) const { return !atEnd() && _text[_pos] == QChar(c); }

  // A string at the position, decoded into `out` (made at most as long as
  // the string is written, so it never grows).
  bool readString(QString& out) {
    if (!take(u'"')) return false;
    const qsizetype start = _pos;
    // Finds the closing quote first. A backslash steps over the character after it, so in "a\"b"
    // the inner quote does not end the string; a backslash at the very end of the text steps past
    // it and counts as unterminated.
    qsizetype end = start;
    while (end < _text.size() && _text[end] != u'"') end += _text[end] == u'\\' ? 2 : 1;
    if (end >= _text.size()) return false;
    out.reserve(end - start);
    while (_pos < end) {
      const QChar c = _text[_pos++];
      if (c.unicode() < 0x20) return false;
      if (c != u'\\') {
        out += c;
        continue;
      }
      if (_pos >= end) return false;
      const QChar e = _text[_pos++];
      switch (e.unicode()) {
        case u'"': out += u'"'; break;
        case u'\\': out += u'\\'; break;
        case u'/': out += u'/'; break;
        case u'b': out += u'\b'; break;
        case u'f': out += u'\f'; break;
        case u'n': out += u'\n'; break;
        case u'r': out += u'\r'; break;
        case u't': out += u'\t'; break;
        case u'u': {
          if (_pos + 4 > end) return false;
          char16_t unit = 0;
          for (int i = 0; i < 4; ++i) {
            const int digit = hexDigit(_text[_pos++]);
            if (digit < 0) return false;
            // Each digit shifts the earlier ones up by four bits: 00e9 goes 0, 0, 14, 14 * 16 + 9
            // = 233. A character beyond 16 bits comes as two such escapes, whose units are
            // appended one after the other.
            unit = char16_t(unit * 16 + digit);
          }
          out += QChar(unit);
          break;
        }
        default:
          return false;
      }
    }
    ++_pos;  // the closing quote
    return true;
  }

  // Any other value, passed over: its extent as written.
  bool skipValue(int depth) {
    // parse starts at depth 1, so a value at depth 64 passes and one at 65 is refused, which
    // bounds the recursion.
    if (depth > SecretJsonObject::kMaxDepth) return false;
    skipSpace();
    if (atEnd()) return false;
    const QChar c = _text[_pos];
    if (c == u'"') {
      QString ignored;
      // Decoded only to check its escapes; the copy may hold a secret, so it is wiped on failure
      // too.
      const bool ok = readString(ignored);
      wipeText(ignored);
      return ok;
    }
    if (c == u'{' || c == u'[') {
      const char16_t close = c == u'{' ? u'}' : u']';
      ++_pos;
      skipSpace();
      if (take(close)) return true;
      for (;;) {
        if (close == u'}') {
          skipSpace();
          QString key;
          if (!readString(key)) return false;
          skipSpace();
          if (!take(u':')) return false;
        }
        // After a comma another value has to follow: in [1,] the call meets the bracket, finds no
        // digit and fails.
        if (!skipValue(depth + 1)) return false;
        skipSpace();
        if (take(close)) return true;
        if (!take(u',')) return false;
      }
    }
    for (const char* literal : {"true", "false", "null"}) {
      const QLatin1String word(literal);
      if (_text.sliced(_pos).startsWith(word)) {
        _pos += word.size();
        return true;
      }
    }
    // A number: sign, digits, fraction, exponent.
    const qsizetype start = _pos;
    if (peek(u'-')) ++_pos;
    qsizetype digits = 0;
    while (!atEnd() && _text[_pos].isDigit() && _text[_pos].unicode() < 128) ++_pos, ++digits;
    if (digits == 0) return false;
    if (take(u'.')) {
      digits = 0;
      while (!atEnd() && _text[_pos].unicode() >= '0' && _text[_pos].unicode() <= '9') ++_pos, ++digits;
      if (digits == 0) return false;
    }
    if (peek(u'e') || peek(u'E')) {
      ++_pos;
      if (peek(u'+') || peek(u'-')) ++_pos;
      digits = 0;
      while (!atEnd() && _text[_pos].unicode() >= '0' && _text[_pos].unicode() <= '9') ++_pos, ++digits;
      if (digits == 0) return false;
    }
    return _pos > start;
  }

  qsizetype position() const { return _pos; }
  QStringView slice(qsizetype from, qsizetype to) const { return _text.sliced(from, to - from); }

 private:
  static int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
  }

  QStringView _text;
  qsizetype _pos = 0;
};

}  // namespace

SecretJsonObject& SecretJsonObject::operator=(SecretJsonObject&& other) noexcept {
  if (this != &other) {
    // Moving the vector in would free the old values with their characters still in them, so they
    // are overwritten first.
    wipe();
    _members = std::move(other._members);
  }
  return *this;
}

SecretJsonObject::~SecretJsonObject() { wipe(); }

void SecretJsonObject::wipe() {
  for (Member& m : _members) wipeText(m.value);
  _members.clear();
}

std::optional<SecretJsonObject> SecretJsonObject::parse(QStringView text) {
  Reader reader(text);
  SecretJsonObject object;
  reader.skipSpace();
  if (!reader.take(u'{')) return std::nullopt;
  reader.skipSpace();
  if (!reader.take(u'}')) {
    for (;;) {
      reader.skipSpace();
      Member member;
      if (!reader.readString(member.key)) return std::nullopt;
      reader.skipSpace();
      if (!reader.take(u':')) return std::nullopt;
      reader.skipSpace();
      if (reader.peek(u'"')) {
        member.isText = true;
        if (!reader.readString(member.value)) {
          wipeText(member.value);
          return std::nullopt;
        }
      } else {
        // Space is already skipped and skipValue stops right behind the value, so the slice is the
        // value alone, say 12.5 from {"a": 12.5 }.
        const qsizetype from = reader.position();
        if (!reader.skipValue(1)) return std::nullopt;
        member.value = reader.slice(from, reader.position()).toString();
      }
      // A repeated key drops the earlier member and goes last: {"a":1,"b":2,"a":3} gives b, then a
      // with 3.
      object.remove(member.key);
      object._members.push_back(std::move(member));
      reader.skipSpace();
      if (reader.take(u'}')) break;
      if (!reader.take(u',')) return std::nullopt;
    }
  }
  reader.skipSpace();
  if (!reader.atEnd()) return std::nullopt;
  return object;
}

const SecretJsonObject::Member* SecretJsonObject::find(QStringView key) const {
  for (const Member& m : _members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

void SecretJsonObject::setText(const QString& key, const QString& value) {
  for (Member& m : _members) {
    if (m.key == key) {
      wipeText(m.value);
      m.isText = true;
      m.value = value;
      return;
    }
  }
  _members.push_back(Member{key, true, value});
}

bool SecretJsonObject::remove(QStringView key) {
  for (auto it = _members.begin(); it != _members.end(); ++it) {
    if (it->key == key) {
      wipeText(it->value);
      _members.erase(it);
      return true;
    }
  }
  return false;
}

// Has to count exactly what appendQuoted writes, or toJson reserves too little and the text is
// regrown. For the letter a, a quote and a line feed that is 2 + 1 + 2 + 2 = 7.
qsizetype SecretJsonObject::quotedLength(QStringView text) {
  qsizetype n = 2;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u == '"' || u == '\\' || u == '\b' || u == '\f' || u == '\n' || u == '\r' || u == '\t') {
      n += 2;
    } else if (u < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

void SecretJsonObject::appendQuoted(QString& out, QStringView text) {
  static const char kHex[] = "0123456789abcdef";
  out += u'"';
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    switch (u) {
      case '"': out += QLatin1String("\\\""); break;
      case '\\': out += QLatin1String("\\\\"); break;
      case '\b': out += QLatin1String("\\b"); break;
      case '\f': out += QLatin1String("\\f"); break;
      case '\n': out += QLatin1String("\\n"); break;
      case '\r': out += QLatin1String("\\r"); break;
      case '\t': out += QLatin1String("\\t"); break;
      default:
        if (u < 0x20) {
          out += QLatin1String("\\u00");
          out += QLatin1Char(kHex[u >> 4]);
          out += QLatin1Char(kHex[u & 0xf]);
        } else {
          out += c;
        }
    }
  }
  out += u'"';
}

QString SecretJsonObject::toJson() const {
  qsizetype length = 2;
  for (const Member& m : _members) {
    // Key, colon, value and a comma for each member. The first member gets no comma, so the sum is
    // one too large unless the object is empty: {"a":1} counts 2 + 3 + 1 + 1 + 1 = 8 and takes 7.
    length += quotedLength(m.key) + 1 + (m.isText ? quotedLength(m.value) : m.value.size()) + 1;
  }
  QString out;
  out.reserve(length);
  out += u'{';
  bool first = true;
  for (const Member& m : _members) {
    if (!first) out += u',';
    first = false;
    appendQuoted(out, m.key);
    out += u':';
    if (m.isText) {
      appendQuoted(out, m.value);
    } else {
      out += m.value;
    }
  }
  out += u'}';
  return out;
}

}  // namespace zentrel
