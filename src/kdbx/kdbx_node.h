#pragma once

// The element-backed object model. Every model object is a KdbxNode standing on
// one XML element of its database's document (a KdbxDocument): it reads and
// writes that element's children through short-lived typed accessors (the
// sub-nodes), so elements and attributes this library does not know stay in
// the document and are written back untouched.
//
// Every change goes through KdbxNode::modify, the change protocol:
//  - the first modification of a clean node runs onBeforeModify (entries take
//    their history snapshot there), marks the node dirty and announces
//    ChangeEvent{isDirty: true} on changes();
//  - every modification, nested or not, failed or not, runs onAfterAnyModify;
//  - clean() (and toXml(), which serialises) announces ChangeEvent{isDirty: false}.
// Events are delivered later, on the thread that emitted them, in the order
// emitted, to the listeners subscribed at delivery time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <QByteArray>
#include <QString>

#include <pugixml.hpp>

#include "base/value_stream.h"

namespace kdbx {

// Whether an element name is `literal`. The names of the format are short:
// comparing inline is cheaper than calling strcmp, and stops at the first
// difference (at the end of a shorter name at the latest).
template <std::size_t N>
inline bool xmlNameIs(const char* name, const char (&literal)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (name[i] != literal[i]) return false;
  return true;
}

class KdbxReadWriteContext;

// The XML store of one database. It owns the pugixml document that holds the
// loaded file and every element of the database's model objects. Elements that
// are not (yet) part of the file's tree live under the holder, a top-level
// element of its own that is never written out; they are moved into place
// within the same document, and deep-copied when they come from another one.
class KdbxDocument {
 public:
  // The holder's element name.
  static constexpr const char* holderName = "_zentrel_detached";
  // The parse options for database XML: the defaults, and a text child that is
  // only white space is kept when it is the element's only child (a field value
  // of one blank is a value). The text that opens an element is kept as the
  // element's own value rather than as a node of its own (most elements of a
  // database hold just one text), which pugixml prints back the same way;
  // xmlInnerText and xmlSetText read and write both forms.
  static constexpr unsigned parseOptions =
      pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata;

  KdbxDocument();
  static std::shared_ptr<KdbxDocument> create() { return std::make_shared<KdbxDocument>(); }
  KdbxDocument(const KdbxDocument&) = delete;
  KdbxDocument& operator=(const KdbxDocument&) = delete;

  pugi::xml_document& document() { return _doc; }
  // The size of the text the document was loaded from (0 for a new one).
  qsizetype loadedTextSize() const { return _text.size(); }
  const pugi::xml_document& document() const { return _doc; }
  pugi::xml_node holder() const { return _holder; }

  // Parses UTF-8 text into the document, which must still be empty (StateError
  // otherwise: model objects hold handles into it). The text is parsed in
  // place: the document keeps the buffer, and its strings point into it.
  // Returns pugixml's result; on failure the document stays empty apart from
  // the holder.
  pugi::xml_parse_result load(QByteArray utf8Text, unsigned options = parseOptions);

  // A new element under the holder.
  pugi::xml_node createElement(const char* name);
  // A deep copy of an element of any document, under the holder.
  pugi::xml_node importCopy(pugi::xml_node element);
  // Makes `element` the last child of `parent` (a node of this document): moved
  // when it belongs to this document, deep-copied otherwise. Returns it.
  pugi::xml_node appendTo(pugi::xml_node parent, pugi::xml_node element);
  // Removes an element that sits directly under the holder; others are left.
  void release(pugi::xml_node element);

  bool contains(pugi::xml_node node) const { return node && node.root() == _doc; }
  bool isDetached(pugi::xml_node element) const { return element && element.parent() == _holder; }

  static bool isHolder(pugi::xml_node node);

  // How many changes the model's nodes have made to the document (a save
  // written in pieces checks that nothing changed in between).
  std::uint64_t changeCount() const { return _changeCount; }
  void noteChange() { ++_changeCount; }

 private:
  void ensureHolder();

  // The parsed text (the document's strings point into it); declared before
  // the document so that it outlives it.
  QByteArray _text;
  pugi::xml_document _doc;
  pugi::xml_node _holder;
  std::uint64_t _changeCount = 0;
};

class KdbxNode;

// One announcement of a node's dirty state.
struct ChangeEvent {
  KdbxNode* object = nullptr;
  bool isDirty = false;

  template <typename T>
  T* objectAs() const { return dynamic_cast<T*>(object); }
  // "ChangeEvent{object: <object>, isDirty: true}"
  QString toString() const;
};

// Whether a database is being read on this thread (its objects are not yet
// known outside the read).
bool isReadingOnThisThread();
// Runs `fn` later on the calling thread's event loop (from a thread other than
// the application's: on the application's). Calls posted from one thread run
// in the order posted; an exception escaping `fn` goes to the unhandled-error
// sink.
void postDeferred(std::function<void()> fn);
// Runs, on the calling thread, every call postDeferred has queued there so far
// (and those they queue in turn). A save does this first, so that changes
// whose notifications are still queued count as saved.
void flushDeferred();
// StateError "Cannot add new events after calling close".
[[noreturn]] void throwClosedStream();

// A broadcast stream whose events reach listeners asynchronously: publish()
// returns at once, the event is delivered (through postDeferred) to the
// listeners subscribed at that moment. close() ends the stream: listeners get
// their done callback after the events queued before it, and a later publish()
// fails with StateError. Events still queued when the stream is destroyed are
// dropped. The delivery state is made on first use: most nodes of a loaded
// database are never listened to nor changed, and cost one pointer here.
template <typename T>
class DeferredEventStream {
 public:
  DeferredEventStream() = default;
  DeferredEventStream(const DeferredEventStream&) = delete;
  DeferredEventStream& operator=(const DeferredEventStream&) = delete;

  [[nodiscard]] zentrel::Subscription listen(std::function<void(const T&)> onValue,
                                             std::function<void()> onDone = {}) {
    Shared& s = shared();
    auto valueSub = std::make_shared<zentrel::Subscription>(s.stream.listen(std::move(onValue)));
    unsigned long id = 0;
    if (onDone) {
      id = ++s.nextId;
      s.onDone.emplace(id, std::move(onDone));
      if (_closed) postDone();
    }
    std::weak_ptr<Shared> weak = _s;
    return zentrel::Subscription([valueSub, weak, id]() {
      valueSub->cancel();
      if (auto s = weak.lock(); s && id) s->onDone.erase(id);
    });
  }
  void publish(T value) {
    if (_closed) throwClosedStream();
    // A stream of an object being read that nothing listened to: nothing can
    // listen before its events would arrive (the read hands its objects out
    // after them). A read mends millions of objects on a hostile file.
    if (!_s && isReadingOnThisThread()) return;
    shared();
    std::weak_ptr<Shared> weak = _s;
    postDeferred([weak, value = std::move(value)]() {
      if (auto s = weak.lock()) s->stream.add(value);
    });
  }
  void close() {
    if (_closed) return;
    _closed = true;
    // Without a listener there is no done callback to deliver.
    if (_s) postDone();
  }
  bool isClosed() const { return _closed; }
  std::size_t listenerCount() const { return _s ? _s->stream.listenerCount() : 0; }

 private:
  struct Shared {
    zentrel::EventStream<T> stream;
    std::map<unsigned long, std::function<void()>> onDone;
    unsigned long nextId = 0;
  };
  Shared& shared() {
    if (!_s) _s = std::make_shared<Shared>();
    return *_s;
  }
  void postDone() {
    std::weak_ptr<Shared> weak = _s;
    postDeferred([weak]() {
      auto s = weak.lock();
      if (!s) return;
      auto done = std::move(s->onDone);
      s->onDone.clear();
      for (auto& entry : done) entry.second();
    });
  }

  std::shared_ptr<Shared> _s;
  bool _closed = false;
};

// A node that knows the read/write context of its database (every node that
// holds timestamps: the timestamp codec needs the file's major version).
class KdbxNodeContext {
 public:
  virtual ~KdbxNodeContext() = default;
  // The context; StateError when it no longer exists.
  virtual std::shared_ptr<KdbxReadWriteContext> ctx() const = 0;
};

class KdbxNode {
 public:
  // Tag of the creating constructor.
  struct Create {};

  // A plain node on a new element `name` under the document's holder; it
  // starts dirty.
  static std::shared_ptr<KdbxNode> create(std::shared_ptr<KdbxDocument> document, const char* name);
  // A plain node on an existing element; it starts clean.
  static std::shared_ptr<KdbxNode> read(std::shared_ptr<KdbxDocument> document,
                                        pugi::xml_node element);

  virtual ~KdbxNode();
  KdbxNode(const KdbxNode&) = delete;
  KdbxNode& operator=(const KdbxNode&) = delete;

  // The element this node stands for.
  pugi::xml_node node() const { return _node; }
  const std::shared_ptr<KdbxDocument>& document() const { return _document; }
  bool isDirty() const { return _isDirty; }
  bool isInModify() const { return _inModify; }

  // The change events of this node.
  DeferredEventStream<ChangeEvent>& changes() { return _changes; }

  // Runs `change` under the change protocol (see the top of this file) and
  // returns its result; a failure propagates after the protocol has run.
  template <typename F>
  std::invoke_result_t<F&> modify(F&& change);

  // Marks the node clean, announcing it when it was dirty.
  void clean();
  // Marks the node changed again when the save that cleaned it did not reach
  // the file. No modification: no history snapshot, no new times. Announced
  // when it was clean.
  void markUnsaved();
  // Cleans the node and appends a deep copy of its element as the last child of
  // `parent` (any document); returns the copy. Later changes of the node do not
  // reach the copy.
  virtual pugi::xml_node toXml(pugi::xml_node parent);

  // "KdbxNode{<element name>}"; subclasses give their own.
  virtual QString toString() const;

 protected:
  // Creating: a new element `name` under the holder; the node starts dirty.
  KdbxNode(std::shared_ptr<KdbxDocument> document, Create, const char* name);
  // Reading: the node stands on `element` (of `document`) and starts clean. An
  // element directly under the holder (a copy made for this node, such as a
  // history snapshot or an element imported from another database) goes with
  // the node: it is removed from the document when the node is destroyed.
  KdbxNode(std::shared_ptr<KdbxDocument> document, pugi::xml_node element);

  // Runs at the start of the first modification of a clean node.
  virtual void onBeforeModify() {}
  // Runs after every modification, also a failed one.
  virtual void onAfterAnyModify() {}

 private:
  // True when this call starts the first modification of a clean node.
  bool enterModify();
  void leaveModify(bool first);

  std::shared_ptr<KdbxDocument> _document;
  pugi::xml_node _node;
  bool _isDirty = false;
  bool _inModify = false;
  // The element sits under the holder and goes with this node.
  bool _ownsElement = false;
  DeferredEventStream<ChangeEvent> _changes;
};

// Changeable: the change protocol that every KdbxNode follows.
using Changeable = KdbxNode;

template <typename F>
std::invoke_result_t<F&> KdbxNode::modify(F&& change) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "modify returns values, not references");
  const bool first = enterModify();
  if constexpr (std::is_void_v<R>) {
    try {
      change();
    } catch (...) {
      leaveModify(first);
      throw;
    }
    leaveModify(first);
  } else {
    std::optional<R> result;
    try {
      result.emplace(change());
    } catch (...) {
      leaveModify(first);
      throw;
    }
    leaveModify(first);
    return std::move(*result);
  }
}

// An accessor of one named child element of a node. Accessors are light values:
// model properties return a new one on every call, and they keep no state.
class KdbxSubNode {
 public:
  KdbxSubNode(KdbxNode& node, std::string name) : _node(&node), _name(std::move(name)) {}

  KdbxNode& owner() const { return *_node; }
  const std::string& name() const { return _name; }
  QString qname() const { return QString::fromStdString(_name); }

  // The only child element of that name; null when there is none or several.
  pugi::xml_node element() const;
  // Removes every child element of that name, inside modify of the owner (the
  // modification runs even when there is none).
  void remove();

 protected:
  // Removes the child elements of that name without modify.
  void removeElements();
  [[noreturn]] void throwMoreThanOneElement() const;

 private:
  KdbxNode* _node;
  std::string _name;
};

// A sub-node whose value is the text of the child element, turned into T by
// decode and back by encode. Instantiated (in kdbx_xml.cpp) for the value types
// of kdbx_xml.h.
template <typename T>
class KdbxSubTextNode : public KdbxSubNode {
 public:
  using Value = T;

  KdbxSubTextNode(KdbxNode& node, std::string name) : KdbxSubNode(node, std::move(name)) {}
  virtual ~KdbxSubTextNode() = default;

  // The decoded value, or none when the owner has no (single) child of that
  // name.
  std::optional<T> get() const;
  // Writes the value inside modify of the owner and returns true; returns false
  // without doing anything when the current value equals it and `force` is
  // false. None removes the element (a value node that stands for none by a
  // text writes that text instead). A current text that cannot be decoded
  // counts as different, so a bad value can be overwritten. More than one
  // child of the name: StateError.
  bool set(const std::optional<T>& value, bool force = false);
  // Called after every applied set.
  void setOnModifyListener(std::function<void()> listener) { _onModify = std::move(listener); }

  // "<TypeName>{<raw text>}", "null" for an absent child.
  QString toString() const;

 protected:
  virtual const char* typeName() const = 0;
  virtual std::optional<T> decode(const QString& text) const = 0;
  // None: write no text (an empty element).
  virtual std::optional<QString> encode(const T& value) const = 0;
  // The text that stands for none; none (the default): none removes the element.
  virtual std::optional<QString> noneText() const { return std::nullopt; }

 private:
  void write(const std::optional<QString>& text);

  std::function<void()> _onModify;
};

// The inner text of an element: the concatenated text of all its descendant
// text and character-data nodes (and of the text elements hold as their own
// value), in document order.
QString xmlInnerText(pugi::xml_node element);
// Replaces all children of the element (and a text it holds as its own value)
// by one text child (none when `text` is empty).
void xmlSetText(pugi::xml_node element, const QString& text);
// The element's text when it is held in one piece (as the element's own value
// or as its only child, a text node), else null. The empty text of an element
// without children is "".
const char* xmlSingleText(pugi::xml_node element);

template <typename T>
std::optional<T> KdbxSubTextNode<T>::get() const {
  const auto el = element();
  if (!el) return std::nullopt;
  return decode(xmlInnerText(el));
}

template <typename T>
bool KdbxSubTextNode<T>::set(const std::optional<T>& value, bool force) {
  if (!force) {
    std::optional<T> current;
    bool decoded = true;
    try {
      current = get();
    } catch (const std::exception&) {
      decoded = false;
    }
    if (decoded && current == value) return false;
  }
  owner().modify([&]() {
    if (value) {
      write(encode(*value));
    } else if (const auto none = noneText()) {
      write(*none);
    } else {
      removeElements();
    }
  });
  if (_onModify) _onModify();
  return true;
}

template <typename T>
void KdbxSubTextNode<T>::write(const std::optional<QString>& text) {
  pugi::xml_node el = element();
  if (!el) {
    if (owner().node().child(name().c_str())) throwMoreThanOneElement();
    el = owner().node().append_child(name().c_str());
  }
  xmlSetText(el, text.value_or(QString()));
}

template <typename T>
QString KdbxSubTextNode<T>::toString() const {
  const auto el = element();
  return QString::fromUtf8(typeName()) + QLatin1Char('{') +
         (el ? xmlInnerText(el) : QStringLiteral("null")) + QLatin1Char('}');
}

}  // namespace kdbx
