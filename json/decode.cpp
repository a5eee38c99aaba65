/*
 * Parses JSON text straight into the strings and lists that a Schema points to, without building a
 * document tree. The parser calls RecordHandler for each event; the handler keeps a stack of open
 * objects and arrays and asks take_slot where each new value belongs. A value of the wrong type is
 * noted and parsing continues, while a syntax error or too much nesting stops it. Values are
 * stored as they arrive, so a failed decode can leave some targets already changed.
 */
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "json/sanitize.h"

namespace ostrel::json {

namespace {

using Kind = Schema::Member::Kind;

std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::String: return "string";
    case Kind::StringList: return "array of strings";
    case Kind::Object: return "object";
  }
  return "value";
}

// Syntax errors name the position and the kind of mistake but never quote the
// input: the document may hold a secret, and the error text may be logged.
std::string syntax_message(std::size_t position, const nlohmann::json::exception& ex) {
  std::string what = ex.what();
  // The library numbers its parse errors from 101. Others, such as 406 for the overflowing number
  // 1e999, quote the input in their message, so a fixed text replaces it.
  if (ex.id < 100 || ex.id >= 200) return "json: value out of range near byte " + std::to_string(position);
  if (auto start = what.find("] "); start != std::string::npos) what.erase(0, start + 2);
  // The library quotes the last token after this marker, so everything from there on is dropped.
  if (auto cut = what.find("; last read"); cut != std::string::npos) what.resize(cut);
  return "json: " + what;
}

// Receives the parser's events and routes each value to the member the
// record description names for it.
class RecordHandler {
 public:
  explicit RecordHandler(const Schema& root) : root_(root) {}

  // The handlers return false only from parse_error, which sets syntax_error_, and from push at
  // the depth limit. A failed parse without a syntax error therefore means the nesting was too
  // deep.
  Error result(bool parsed) const {
    if (!syntax_error_.empty()) return Error(syntax_error_);
    if (!parsed) return Error("json: nesting depth exceeds " + std::to_string(kMaxDepth));
    if (!type_error_.empty()) return Error(type_error_);
    return Error();
  }

  // Null is not a type error: it empties a list member, adds an empty string inside a list, and
  // leaves string and object members as they were.
  bool null() {
    const Slot slot = take_slot();
    if (slot.place == Place::Member && slot.member->kind == Kind::StringList) slot.member->list->clear();
    if (slot.place == Place::Element) frames_.back().list->emplace_back();
    return true;
  }
  bool boolean(bool) { return scalar("bool"); }
  bool number_integer(std::int64_t) { return scalar("number"); }
  bool number_unsigned(std::uint64_t) { return scalar("number"); }
  bool number_float(double, const std::string&) { return scalar("number"); }
  bool binary(nlohmann::json::binary_t&) { return scalar("binary"); }

  bool string(std::string& value) {
    const Slot slot = take_slot();
    if (slot.place == Place::Member && slot.member->kind == Kind::String) {
      *slot.member->text = std::move(value);
    } else if (slot.place == Place::Element) {
      frames_.back().list->push_back(std::move(value));
    } else {
      mismatch(slot, "string");
    }
    return true;
  }

  bool start_object(std::size_t) {
    const Slot slot = take_slot();
    if (slot.place == Place::Top) return push({Frame::Record, &root_, nullptr, nullptr, ""});
    if (slot.place == Place::Member && slot.member->kind == Kind::Object) {
      return push({Frame::Record, slot.member->nested.get(), nullptr, nullptr, slot.path});
    }
    mismatch(slot, "object");
    // The unwanted value still gets a frame, so that its end event has one to pop and its contents
    // are ignored.
    return push({Frame::Skip});
  }

  bool start_array(std::size_t) {
    const Slot slot = take_slot();
    if (slot.place == Place::Member && slot.member->kind == Kind::StringList) {
      // A repeated key replaces the earlier list instead of adding to it.
      slot.member->list->clear();
      return push({Frame::List, nullptr, nullptr, slot.member->list, slot.path});
    }
    mismatch(slot, "array");
    return push({Frame::Skip});
  }

  bool key(std::string& key) {
    Frame& frame = frames_.back();
    if (frame.kind == Frame::Record) {
      frame.pending = frame.schema->find(key);
      if (frame.pending) {
        // The path uses the schema's spelling, such as a.b for b inside a, so error texts do not
        // repeat keys from the input.
        frame.pending_path = frame.path.empty() ? frame.pending->key : frame.path + "." + frame.pending->key;
      }
    }
    return true;
  }

  bool end_object() { return pop(); }
  bool end_array() { return pop(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    syntax_error_ = syntax_message(position, ex);
    return false;
  }

 private:
  struct Frame {
    enum Kind { Record, List, Skip } kind = Skip;
    const Schema* schema = nullptr;
    const Schema::Member* pending = nullptr;  // Record: the member the next value goes to
    std::vector<std::string>* list = nullptr;
    std::string path = {};
    std::string pending_path = {};
  };

  // Where the value that starts now belongs.
  enum class Place { Top, Member, Element, Ignored };
  struct Slot {
    Place place = Place::Ignored;
    const Schema::Member* member = nullptr;
    std::string path = {};
  };

  // Call once for each value, before push, while the top frame is still the one that encloses the
  // value. It uses up the pending member and returns a copy of the place, which stays valid when
  // frames_ grows.
  Slot take_slot() {
    if (frames_.empty()) return {Place::Top};
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::Record: {
        if (!frame.pending) return {Place::Ignored};
        Slot slot{Place::Member, frame.pending, std::move(frame.pending_path)};
        frame.pending = nullptr;
        return slot;
      }
      case Frame::List: return {Place::Element, nullptr, frame.path};
      case Frame::Skip: return {Place::Ignored};
    }
    return {Place::Ignored};
  }

  bool scalar(const char* json_type) {
    mismatch(take_slot(), json_type);
    return true;
  }

  // Records the first value whose type does not fit its place; parsing goes
  // on so that a later syntax error is still the one reported.
  void mismatch(const Slot& slot, const char* json_type) {
    if (!type_error_.empty() || slot.place == Place::Ignored) return;
    const std::string prefix = std::string("json: cannot unmarshal ") + json_type + " into ";
    switch (slot.place) {
      case Place::Top: type_error_ = prefix + "a value of type object"; break;
      case Place::Member:
        type_error_ = prefix + "field " + slot.path + " of type " + kind_name(slot.member->kind);
        break;
      case Place::Element: type_error_ = prefix + "an element of field " + slot.path + " of type string"; break;
      case Place::Ignored: break;
    }
  }

  bool push(Frame frame) {
    // Skipped values count toward the limit too. Returning false makes the parser stop, and result
    // then reports the depth.
    if (frames_.size() >= static_cast<std::size_t>(kMaxDepth)) return false;
    frames_.push_back(std::move(frame));
    return true;
  }

  bool pop() {
    frames_.pop_back();
    return true;
  }

  const Schema& root_;
  std::vector<Frame> frames_;
  std::string type_error_;
  std::string syntax_error_;
};

}  // namespace

Error decode(std::string_view text, const Schema& schema) {
  // The parser would skip a byte-order mark silently; the format forbids one.
  if (text.starts_with("\xEF\xBB\xBF")) return Error("json: invalid character at byte 0: byte-order mark");
  // Positions in syntax errors count bytes of this cleaned text, since it is what the parser
  // reads.
  const std::string clean = sanitize(text);
  RecordHandler handler(schema);
  try {
    const bool parsed = nlohmann::json::sax_parse(clean.begin(), clean.end(), &handler);
    return handler.result(parsed);
  } catch (const std::exception& ex) {
    // Syntax errors arrive through parse_error; this is for exceptions thrown on the way, such as
    // a failed allocation.
    return Error(std::string("json: ") + ex.what());
  }
}

}  // namespace ostrel::json
