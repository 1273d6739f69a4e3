#pragma once
// JSON text written straight into one string, value by value, with no document tree: for answers
// of thousands of rows. The bytes are those of Json::dump() with the answers' settings (compact,
// UTF-8 kept, invalid UTF-8 replaced by U+FFFD, doubles shortest with ".0" on whole values), so
// a writer-made answer and a tree-made one are the same text.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::json {

// Most bytes a number takes (put_number), and a string of n bytes (put_string: an escape of six
// bytes for each, or the replacement character's three, and the quotes) or the null in its place.
inline constexpr std::size_t kNumberRoom = 32;
constexpr std::size_t string_room(std::size_t bytes) { return 6 * bytes + 4; }
// The same texts as append_string and append_number, written at `p`; answer the end.
char* put_string(char* p, std::string_view text);
char* put_number(char* p, double value);
// What std::to_chars writes, ids and counts below 10^8 without its digit count.
char* put_integer(char* p, std::int64_t value);
// What put_number writes for the nearest double to units / 10^scale (scale 0 to 3), without the
// double for the sizes money and quantities have.
char* put_scaled(char* p, std::int64_t units, int scale);

// The keys of one object shape, each made once as a whole piece: the first opens the object
// (`{"id":`), the others follow a value (`,"name":`). Writing a member is then one append, which
// matters in answers of thousands of objects of the same shape.
class Members {
 public:
  // A piece up to this long is copied as a block of this size (each is followed by padding).
  static constexpr std::size_t kBlock = 16;

  Members(std::initializer_list<std::string_view> names);
  [[nodiscard]] std::string_view piece(std::size_t index) const {
    return {text_.data() + slots_[index].at, slots_[index].size};
  }
  [[nodiscard]] std::size_t size() const { return slots_.size(); }
  // The pieces' bytes together.
  [[nodiscard]] std::size_t bytes() const;

 private:
  struct Slot {
    std::size_t at, size;
  };
  std::string text_;
  std::vector<Slot> slots_;
};

class Writer;

// Most bytes an integer takes (put_integer).
inline constexpr std::size_t kIntegerRoom = 20;

// Room at the end of an answer, written through a pointer: a row of many small pieces goes in
// with no capacity check and no call per piece. Made by Writer::room for at most `most` bytes,
// the sum of what each piece may take: its size for keys and raw text, kIntegerRoom,
// kNumberRoom for numbers, string_room for texts, 4 for null. Members::kBlock bytes lie beyond
// them for block copies. What was written ends the answer when the room goes, and nothing else
// may write to it meanwhile. Each piece checks its most against what is left before it writes:
// a row that outgrows its room throws std::logic_error (in every build) and never writes past it.
class Room {
 public:
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  ~Room();

  [[gnu::always_inline]] Room& member(const Members& members, std::size_t index) {
    const std::string_view piece = members.piece(index);
    if (piece.size() > Members::kBlock) return raw(piece);
    fits(piece.size());
    std::memcpy(p_, piece.data(), Members::kBlock);  // a fixed size: no call
    p_ += piece.size();
    return *this;
  }
  [[gnu::always_inline]] Room& raw(std::string_view text) {
    fits(text.size());
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
    return *this;
  }
  [[gnu::always_inline]] Room& integer(std::int64_t value) {
    fits(kIntegerRoom);
    p_ = put_integer(p_, value);
    return *this;
  }
  [[gnu::always_inline]] Room& number(double value) {
    fits(kNumberRoom);
    p_ = put_number(p_, value);
    return *this;
  }
  [[gnu::always_inline]] Room& scaled(std::int64_t units, int scale) {
    fits(kNumberRoom);
    p_ = put_scaled(p_, units, scale);
    return *this;
  }
  [[gnu::always_inline]] Room& string(std::string_view text) {
    fits(string_room(text.size()));
    p_ = put_string(p_, text);
    return *this;
  }
  Room& null() { return raw("null"); }
  Room& string_or_null(std::optional<std::string_view> text) { return text ? string(*text) : null(); }

 private:
  friend class Writer;
  Room(Writer& writer, char* at, char* end) : writer_(writer), p_(at), end_(end) {}
  [[gnu::always_inline]] void fits(std::size_t most) const {
    if (most > static_cast<std::size_t>(end_ - p_)) [[unlikely]] overflow(most);
  }
  [[noreturn, gnu::cold, gnu::noinline]] void overflow(std::size_t most) const;
  Writer& writer_;
  char* p_;
  char* end_;  // of the room asked for; the block copies' slack lies past it
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // While rooms are written the string runs past them; it holds just the text again after flush,
  // any other write, or the writer's end.
  ~Writer() { flush(); }
  void flush() {
    if (rooms_) out_.resize(end_);
    rooms_ = false;
  }

  Writer& begin_object();
  Writer& end_object() {
    text() += '}';
    after_value_ = true;
    return *this;
  }
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member of the open object.
  Writer& key(std::string_view name);
  // Member `index` of `members`, in their order: index 0 begins the object (in place of
  // begin_object and key), each later one follows the previous member's value.
  Writer& member(const Members& members, std::size_t index) {
    if (index == 0) separate();
    text() += members.piece(index);
    after_value_ = false;
    return *this;
  }

  Writer& string(std::string_view text);
  Writer& integer(std::int64_t value) {
    separate();
    char buf[24];
    text().append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    after_value_ = true;
    return *this;
  }
  Writer& number(double value);  // not finite: null
  Writer& boolean(bool value);
  Writer& null() {
    separate();
    text() += "null";
    after_value_ = true;
    return *this;
  }
  Writer& string_or_null(std::optional<std::string_view> text);
  // Text that is already one JSON value.
  Writer& raw(std::string_view json_value);
  // Room for the next value, written through the room (one object of a long list).
  Room room(std::size_t most) {
    const bool comma = after_value_;
    after_value_ = true;
    const std::size_t at = rooms_ ? end_ : out_.size();
    // The string grows a step at a time past the rooms, so that a row does not zero its room,
    // and a step never takes more than the string holds already.
    const std::size_t need = at + 1 + most + Members::kBlock;
    if (out_.size() < need) out_.resize(std::max(need, std::min(out_.capacity(), at + kRoomStep)));
    char* p = out_.data() + at;
    if (comma) *p++ = ',';
    rooms_ = true;
    return Room(*this, p, p + most);
  }

 private:
  friend class Room;
  static constexpr std::size_t kRoomStep = 16 * 1024;
  std::string& text() {
    flush();
    return out_;
  }
  // The hot members are written here so that a row's many small appends inline.
  void separate() {
    if (after_value_) text() += ',';
  }
  std::string& out_;
  bool after_value_ = false;
  // Whether rooms were written last, and where the last one ended.
  bool rooms_ = false;
  std::size_t end_ = 0;
};

// `text` as a JSON string, quotes included, appended to `out`.
void append_string(std::string& out, std::string_view text);
// `value` as Json::dump() writes a double.
void append_number(std::string& out, double value);

}  // namespace zentill::json
