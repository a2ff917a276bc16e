#pragma once

// A JSON object whose members are secrets (passwords, tokens), read and
// written without leaving copies of them behind.
//
// A general JSON library builds its strings in buffers that grow and that it
// frees without overwriting them, so a secret read or written through it
// stays in freed memory. This reads and writes one flat object straight
// between texts of their final size: the member values that are texts are
// decoded into texts of their own, which the object overwrites when it goes;
// any other member value (a number, an object, ...) is kept as it was
// written and written back unchanged.
//
//   SecretJsonObject entry = SecretJsonObject::parse(text);   // none: not an object
//   entry->setText("WebDavProvider", credentials);
//   QString out = entry->toJson();                            // the caller wipes it

#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringView>

namespace zentrel {

class SecretJsonObject {
 public:
  // Deeper nesting inside a member value is no object of ours.
  static constexpr int kMaxDepth = 64;

  struct Member {
    QString key;
    // A text value (decoded), or else the value as written (raw JSON).
    bool isText = false;
    QString value;
  };

  SecretJsonObject() = default;
  SecretJsonObject(SecretJsonObject&&) noexcept = default;
  SecretJsonObject& operator=(SecretJsonObject&& other) noexcept;
  SecretJsonObject(const SecretJsonObject&) = delete;
  SecretJsonObject& operator=(const SecretJsonObject&) = delete;
  ~SecretJsonObject();

  // The object the text holds; none when it is no well-formed JSON object
  // (or nests deeper than kMaxDepth). Of a key given twice the last one
  // counts.
  static std::optional<SecretJsonObject> parse(QStringView text);

  const std::vector<Member>& members() const { return _members; }
  bool isEmpty() const { return _members.empty(); }
  const Member* find(QStringView key) const;
  // Sets the member to a text (a new member goes last).
  void setText(const QString& key, const QString& value);
  // Removes the member (its value overwritten); false when there is none.
  bool remove(QStringView key);

  // The compact JSON form, in member order; the text is made at its final
  // size (the caller wipes it when done).
  QString toJson() const;

  // The JSON string form of a text, appended at once ("\"…\"", with the
  // escapes JSON needs), and its length.
  static qsizetype quotedLength(QStringView text);
  static void appendQuoted(QString& out, QStringView text);

 private:
  void wipe();
  std::vector<Member> _members;
};

}  // namespace zentrel
