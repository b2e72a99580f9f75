// The one value type of the event-script language: a string, number, boolean, null, object or
// array (or the zero value, which has no kind), with an optional Discord mention grant that
// travels with strings.
//
// A value is 16 bytes and cheap to copy: numbers, booleans and texts of up to 14 bytes live in
// the value itself; longer texts, objects and arrays are immutable blocks shared between copies
// through an atomic reference count (runs on several threads share the literals of one compiled
// script). Changing a member builds new containers along the path (ObjectBuilder), in place
// only when nobody else holds the container, so a holder of an older value never sees a change.
// Blocks made while a run goes on on the thread are counted in that run's memory budget by the
// allocator (limits.h), and counted off when freed during it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "script/discord_mention_grant.h"

namespace vesk::script {

enum class ScriptValueKind : uint8_t { kNone, kString, kNumber, kBoolean, kNull, kObject, kArray };

// "string", "number", "boolean", "null", "object" or "array"; "" for the zero value.
std::string_view KindName(ScriptValueKind kind);

class ScriptValue;
// One member of an object: its name and value.
using ScriptObjectEntry = std::pair<std::string, ScriptValue>;

namespace detail {
struct RefHeader {
  std::atomic<uint32_t> refs{1};
};
struct TextRep;
struct ObjectRep;
struct ArrayRep;
}  // namespace detail

class ScriptValue {
 public:
  // The zero value: no kind; stands for an absent local or member.
  ScriptValue() noexcept = default;
  ScriptValue(const ScriptValue& other) noexcept {
    CopyBits(other);
    Retain();
  }
  ScriptValue(ScriptValue&& other) noexcept {
    CopyBits(other);
    other.ClearBits();
  }
  // The new value is in place before the old one is released, so assigning a part of a value
  // to the value itself (v = *v.Find("a")) is safe.
  ScriptValue& operator=(const ScriptValue& other) noexcept {
    ScriptValue copy(other);
    SwapBits(copy);
    return *this;
  }
  ScriptValue& operator=(ScriptValue&& other) noexcept {
    ScriptValue moved(std::move(other));
    SwapBits(moved);
    return *this;
  }
  ~ScriptValue() { Release(); }

  static ScriptValue FromString(std::string_view text);
  // A string carrying `mentions`; a missing or empty grant is not attached.
  static ScriptValue FromString(std::string_view text,
                                std::shared_ptr<const DiscordMentionGrant> mentions);
  // The parts joined, made in one allocation; a missing or empty grant is not attached.
  static ScriptValue FromStringParts(std::span<const std::string_view> parts,
                                     std::shared_ptr<const DiscordMentionGrant> mentions = nullptr);
  static ScriptValue FromNumber(double n);
  static ScriptValue FromBool(bool b);
  static ScriptValue Null();
  // Members in any order; of a repeated name the last one counts. Callers that build from
  // script data check the container limits (limits.h) first.
  static ScriptValue FromObject(std::vector<ScriptObjectEntry> entries);
  static ScriptValue FromArray(std::vector<ScriptValue> items);
  static ScriptValue EmptyObject();
  static ScriptValue EmptyArray();

  ScriptValueKind kind() const { return KindOf(rep_); }
  bool IsNone() const { return rep_ == Rep::kNone; }
  bool IsString() const { return rep_ == Rep::kSmallText || rep_ == Rep::kHeapText; }
  bool IsNumber() const { return rep_ == Rep::kNumber; }
  bool IsBool() const { return rep_ == Rep::kBool; }
  bool IsNull() const { return rep_ == Rep::kNull; }
  bool IsObject() const { return rep_ == Rep::kObject; }
  bool IsArray() const { return rep_ == Rep::kArray; }

  // Payloads; each is empty, 0 or false for the other kinds.
  std::string_view Text() const;
  double Number() const {
    double n = 0;
    if (rep_ == Rep::kNumber) std::memcpy(&n, raw_, sizeof n);
    return n;
  }
  bool Bool() const { return rep_ == Rep::kBool && raw_[0] != 0; }
  // The mention grant of a string, nullptr when none travels with it.
  const DiscordMentionGrant* Mentions() const;
  std::shared_ptr<const DiscordMentionGrant> SharedMentions() const;

  // Members of an object in ascending byte order of their names.
  std::span<const ScriptObjectEntry> Entries() const;
  // The member of an object named `name`, nullptr when absent or not an object.
  const ScriptValue* Find(std::string_view name) const;
  // Items of an array.
  std::span<const ScriptValue> Items() const;
  // Members of an object or items of an array; 0 for other kinds.
  size_t Size() const;
  // Container levels: 0 for scalars, 1 for a container of scalars, and so on.
  int Depth() const;

  // The text form: strings as they are, numbers in the shortest fixed notation ("NaN",
  // "+Inf", "-Inf"), "true"/"false", "" for null and the zero value, compact JSON with sorted
  // keys for objects and arrays ("" when that JSON holds a non-finite number or would be longer
  // than kMaxScriptTextBytes, which it stops writing before it passes). Inside a run, every byte
  // it copies or writes is charged to the run as it goes (ChargeScriptWork); a text once begun
  // is made whole whatever the charge says, and a failed charge ends the run at its next charge.
  // Once the run's budget has failed, objects and arrays give "" at once.
  std::string String() const;
  bool Truthy() const;
  bool IsEmpty() const;

 private:
  friend class ObjectBuilder;

  // How the payload is held. Texts of up to kInline bytes without a grant live in raw_.
  enum class Rep : uint8_t { kNone, kNull, kBool, kNumber, kSmallText, kHeapText, kObject, kArray };
  static constexpr size_t kInline = 14;

  static ScriptValueKind KindOf(Rep rep) {
    constexpr ScriptValueKind kKinds[] = {ScriptValueKind::kNone,    ScriptValueKind::kNull,
                                          ScriptValueKind::kBoolean, ScriptValueKind::kNumber,
                                          ScriptValueKind::kString,  ScriptValueKind::kString,
                                          ScriptValueKind::kObject,  ScriptValueKind::kArray};
    return kKinds[static_cast<uint8_t>(rep)];
  }
  static ScriptValue FromHeap(Rep rep, detail::RefHeader* block) {
    ScriptValue v;
    v.rep_ = rep;
    std::memcpy(v.raw_, &block, sizeof block);
    return v;
  }

  detail::RefHeader* Heap() const {
    detail::RefHeader* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  bool HasHeap() const { return rep_ >= Rep::kHeapText && Heap() != nullptr; }
  void Retain() const {
    if (HasHeap()) Heap()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() noexcept {
    if (HasHeap() && Heap()->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      DestroyBlock(rep_, Heap());
    }
  }
  // Frees a block whose last reference went; the members of a container are released without
  // recursion, so freeing a deep value cannot exhaust the stack.
  static void DestroyBlock(Rep rep, detail::RefHeader* block) noexcept;
  // All 16 bytes in one copy: separate stores of the parts would stall the next 16-byte load
  // of the value (no store forwarding across several stores).
  void CopyBits(const ScriptValue& other) {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(ScriptValue));
  }
  void SwapBits(ScriptValue& other) {
    ScriptValue tmp;
    tmp.CopyBits(other);
    other.CopyBits(*this);
    CopyBits(tmp);
    tmp.ClearBits();
  }
  void ClearBits() { std::memset(static_cast<void*>(this), 0, sizeof(ScriptValue)); }

  alignas(8) unsigned char raw_[kInline] = {};
  uint8_t small_len_ = 0;
  Rep rep_ = Rep::kNone;
};
static_assert(sizeof(ScriptValue) == 16);

namespace detail {
// A text longer than the inline room, or one with a grant; its bytes follow the header.
struct TextRep : RefHeader {
  size_t size = 0;
  std::shared_ptr<const DiscordMentionGrant> mentions;
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  char* data() { return reinterpret_cast<char*>(this + 1); }
};
struct ObjectRep : RefHeader {
  std::vector<ScriptObjectEntry> entries;  // sorted by name bytes, names unique
  uint32_t depth = 1;
};
struct ArrayRep : RefHeader {
  std::vector<ScriptValue> items;
  uint32_t depth = 1;
};
}  // namespace detail

inline std::string_view ScriptValue::Text() const {
  if (rep_ == Rep::kSmallText) return {reinterpret_cast<const char*>(raw_), small_len_};
  if (rep_ == Rep::kHeapText) {
    const auto* t = static_cast<const detail::TextRep*>(Heap());
    return {t->data(), t->size};
  }
  return {};
}

inline std::span<const ScriptObjectEntry> ScriptValue::Entries() const {
  if (rep_ != Rep::kObject || Heap() == nullptr) return {};
  return static_cast<const detail::ObjectRep*>(Heap())->entries;
}

inline std::span<const ScriptValue> ScriptValue::Items() const {
  if (rep_ != Rep::kArray || Heap() == nullptr) return {};
  return static_cast<const detail::ArrayRep*>(Heap())->items;
}

inline size_t ScriptValue::Size() const {
  if (rep_ == Rep::kObject) return Entries().size();
  if (rep_ == Rep::kArray) return Items().size();
  return 0;
}

inline int ScriptValue::Depth() const {
  if (rep_ == Rep::kObject) {
    return Heap() ? static_cast<int>(static_cast<const detail::ObjectRep*>(Heap())->depth) : 1;
  }
  if (rep_ == Rep::kArray) {
    return Heap() ? static_cast<int>(static_cast<const detail::ArrayRep*>(Heap())->depth) : 1;
  }
  return 0;
}

// Write access to the members of one object, copy-on-write. Made from a value that holds the
// only reference to its members it edits them in place; otherwise it edits a copy, so other
// holders of the value never see a change. Anything but an object starts an empty object.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(ScriptValue value = {});
  ObjectBuilder(ObjectBuilder&& other) noexcept;
  ObjectBuilder& operator=(ObjectBuilder&& other) = delete;
  ObjectBuilder(const ObjectBuilder&) = delete;
  ObjectBuilder& operator=(const ObjectBuilder&) = delete;
  ~ObjectBuilder();

  size_t Size() const;
  const ScriptValue* Find(std::string_view name) const;
  // Moves the member out, leaving the zero value under its name until Set or Erase; the zero
  // value when absent. With the member held only here, the caller may edit it in place too.
  ScriptValue Take(std::string_view name);
  void Set(std::string_view name, ScriptValue value);
  // False when there was no such member.
  bool Erase(std::string_view name);
  // The finished object; the builder is empty afterwards.
  ScriptValue Build();

 private:
  void NoteRemoved(const ScriptValue& old);

  detail::ObjectRep* rep_;    // one reference owned by the builder
  bool depth_stale_ = false;  // rep_->depth may be above the real depth after a removal
};

// The longest text a display of a value keeps whole (the locals and globals a preview shows,
// the texts an effectful call's record keeps), so that what is shown or kept of a run's values
// outside its budget stays small however large they grow.
inline constexpr size_t kDisplayTextBytes = 1024;
// `text` as a display keeps it: whole up to kDisplayTextBytes; a longer one, or one already cut
// short elsewhere (`shortened`), as its first bytes in whole characters followed by "…".
std::string DisplayText(std::string_view text, bool shortened = false);
// The text form of `value` as a display keeps it (DisplayText): a text where it lies; the text
// form of another kind written only as far as the display shows (about kDisplayTextBytes),
// never whole and then cut, so that a display of a value with a large text form costs about a
// display's bytes of work. An object or array whose form holds a non-finite number within
// those bytes shows "", as its text form does.
std::string DisplayForm(const ScriptValue& value);

// Loose equality (== and !=): truthiness when either side is a boolean, else the text forms.
// Inside a run, what it walks and writes is charged to the run (ChargeScriptWork), and the
// charge's failure is its own.
Result<bool> Equals(const ScriptValue& left, const ScriptValue& right);

// An array item by the key's trimmed text read as a decimal integer, or an object member by
// the key's trimmed text; null otherwise.
ScriptValue GetStructuredValue(const ScriptValue& container, const ScriptValue& key);

// Only strings, numbers, booleans and null can be kept as global variables.
bool SupportsGlobalPersistence(const ScriptValue& value);
// What a global keeps of a value: numbers and booleans as they are, anything else as its text
// (so null reads back as "", and a string without its mention grant).
ScriptValue GlobalFormOf(const ScriptValue& value);

}  // namespace vesk::script
