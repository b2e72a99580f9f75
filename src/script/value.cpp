#include "script/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "base/json_writer.h"
#include "base/number.h"
#include "base/text.h"
#include "script/limits.h"

namespace vesk::script {
namespace {

// A text block of `size` bytes whose contents the caller writes.
detail::TextRep* NewTextBlock(size_t size, std::shared_ptr<const DiscordMentionGrant> mentions) {
  void* memory = ::operator new(sizeof(detail::TextRep) + size);
  auto* rep = new (memory) detail::TextRep();
  rep->size = size;
  rep->mentions = std::move(mentions);
  return rep;
}

detail::TextRep* NewText(std::string_view text,
                         std::shared_ptr<const DiscordMentionGrant> mentions) {
  detail::TextRep* rep = NewTextBlock(text.size(), std::move(mentions));
  if (!text.empty()) std::memcpy(rep->data(), text.data(), text.size());
  return rep;
}

bool NameLess(const ScriptObjectEntry& entry, std::string_view name) {
  return std::string_view(entry.first) < name;
}

uint32_t ContainerDepth(std::span<const ScriptValue> children) {
  int deepest = 0;
  for (const ScriptValue& child : children) deepest = std::max(deepest, child.Depth());
  return static_cast<uint32_t>(deepest) + 1;
}

uint32_t ContainerDepth(std::span<const ScriptObjectEntry> children) {
  int deepest = 0;
  for (const auto& child : children) deepest = std::max(deepest, child.second.Depth());
  return static_cast<uint32_t>(deepest) + 1;
}

// The text form of objects and arrays: compact JSON with the members in name order, as the
// JSON writer writes it, into a text that never passes `limit` bytes: each piece is written
// only when it fits, a long text in pieces, so that no more than the limit is ever written.
// Every byte is charged to the run going on on the thread as it is written (a piece at a
// time), so that writing texts reads the clock as any work does; a failed charge does not cut
// the text short (the budget keeps its failure, and the run ends at its next charge).
class TextFormWriter {
 public:
  explicit TextFormWriter(size_t limit) : limit_(limit) {}
  ~TextFormWriter() { Charge(); }
  TextFormWriter(const TextFormWriter&) = delete;
  TextFormWriter& operator=(const TextFormWriter&) = delete;

  // Writes `root`, walking its containers with an explicit stack. False as soon as a number is
  // not finite or the text would pass the limit: a value that shares its sub-objects (whose
  // JSON grows exponentially with its depth) costs at most the limit's bytes of work.
  bool Write(const ScriptValue& root);
  // Whether Write stopped at a number that is not finite (rather than at the limit).
  bool NonFinite() const { return non_finite_; }
  std::string Take() {
    Charge();
    return std::move(out_);
  }

 private:
  // Bytes written between two charges.
  static constexpr size_t kChargePiece = size_t{64} << 10;

  bool Put(std::string_view piece) {
    if (piece.size() > limit_ - out_.size()) return false;
    out_.append(piece);
    if (out_.size() - charged_ >= kChargePiece) Charge();
    return true;
  }
  bool PutQuoted(std::string_view text);
  bool PutScalar(const ScriptValue& v);
  void Charge() {
    (void)ChargeScriptWork(out_.size() - charged_);
    charged_ = out_.size();
  }

  const size_t limit_;
  std::string out_;
  size_t charged_ = 0;  // bytes of out_ charged so far
  bool non_finite_ = false;
};

bool TextFormWriter::PutQuoted(std::string_view text) {
  if (!Put("\"")) return false;
  while (!text.empty()) {
    const size_t most = std::min(limit_, out_.size() + kChargePiece);
    text.remove_prefix(JSONWriter::AppendEscapedWithin(out_, text, most));
    Charge();
    if (!text.empty() && most == limit_) return false;
  }
  return Put("\"");
}

bool TextFormWriter::PutScalar(const ScriptValue& v) {
  switch (v.kind()) {
    case ScriptValueKind::kString:
      return PutQuoted(v.Text());
    case ScriptValueKind::kNumber:
      if (!std::isfinite(v.Number())) {
        non_finite_ = true;
        return false;
      }
      return Put(FormatFloatJSON(v.Number()));
    case ScriptValueKind::kBoolean:
      return Put(v.Bool() ? "true" : "false");
    default:
      return Put("null");
  }
}

bool TextFormWriter::Write(const ScriptValue& root) {
  struct Frame {
    const ScriptValue* container;
    size_t next;
  };
  std::vector<Frame> stack;
  auto open = [&](const ScriptValue& v) {
    if (v.IsObject() || v.IsArray()) {
      stack.push_back({&v, 0});
      return Put(v.IsObject() ? "{" : "[");
    }
    return PutScalar(v);
  };
  if (!open(root)) return false;
  while (!stack.empty()) {
    const ScriptValue& container = *stack.back().container;
    const size_t index = stack.back().next++;
    if (index == container.Size()) {
      stack.pop_back();
      if (!Put(container.IsObject() ? "}" : "]")) return false;
      continue;
    }
    if (index > 0 && !Put(",")) return false;
    if (container.IsObject()) {
      const ScriptObjectEntry& entry = container.Entries()[index];
      if (!PutQuoted(entry.first) || !Put(":") || !open(entry.second)) return false;
    } else if (!open(container.Items()[index])) {
      return false;
    }
  }
  return true;
}

std::string NumberText(double n) {
  // Integral values (the common case) skip the shortest-digits search; below 1e15 their
  // fixed form is exactly their integer digits. Negative zero keeps its sign through
  // FormatFloat.
  if (std::fabs(n) < 1e15 && n == std::trunc(n) && !(n == 0 && std::signbit(n))) {
    return fmt::format_int(static_cast<int64_t>(n)).str();
  }
  return FormatFloat(n);
}

}  // namespace

std::string_view KindName(ScriptValueKind kind) {
  switch (kind) {
    case ScriptValueKind::kString:
      return "string";
    case ScriptValueKind::kNumber:
      return "number";
    case ScriptValueKind::kBoolean:
      return "boolean";
    case ScriptValueKind::kNull:
      return "null";
    case ScriptValueKind::kObject:
      return "object";
    case ScriptValueKind::kArray:
      return "array";
    case ScriptValueKind::kNone:
      break;
  }
  return "";
}

void ScriptValue::DestroyBlock(Rep rep, detail::RefHeader* block) noexcept {
  // Blocks whose last reference goes while another block is being freed on this thread wait
  // in `pending` instead of being freed recursively.
  using Pending = std::vector<std::pair<Rep, detail::RefHeader*>>;
  thread_local Pending* pending = nullptr;
  if (pending != nullptr) {
    pending->emplace_back(rep, block);
    return;
  }
  auto free_one = [](Rep r, detail::RefHeader* b) {
    switch (r) {
      case Rep::kHeapText: {
        auto* text = static_cast<detail::TextRep*>(b);
        text->~TextRep();
        ::operator delete(text);
        break;
      }
      case Rep::kObject: {
        auto* object = static_cast<detail::ObjectRep*>(b);
        delete object;
        break;
      }
      case Rep::kArray: {
        auto* array = static_cast<detail::ArrayRep*>(b);
        delete array;
        break;
      }
      default:
        break;
    }
  };
  Pending list;
  pending = &list;
  free_one(rep, block);
  while (!list.empty()) {
    auto [r, b] = list.back();
    list.pop_back();
    free_one(r, b);
  }
  pending = nullptr;
}

ScriptValue ScriptValue::FromString(std::string_view text) { return FromString(text, nullptr); }

ScriptValue ScriptValue::FromString(std::string_view text,
                                    std::shared_ptr<const DiscordMentionGrant> mentions) {
  if (mentions != nullptr && mentions->IsEmpty()) mentions = nullptr;
  if (mentions == nullptr && text.size() <= kInline) {
    ScriptValue v;
    v.rep_ = Rep::kSmallText;
    v.small_len_ = static_cast<uint8_t>(text.size());
    if (!text.empty()) std::memcpy(v.raw_, text.data(), text.size());
    return v;
  }
  return FromHeap(Rep::kHeapText, NewText(text, std::move(mentions)));
}

ScriptValue ScriptValue::FromStringParts(std::span<const std::string_view> parts,
                                         std::shared_ptr<const DiscordMentionGrant> mentions) {
  if (mentions != nullptr && mentions->IsEmpty()) mentions = nullptr;
  size_t total = 0;
  for (std::string_view part : parts) total += part.size();
  char* out;
  ScriptValue v;
  if (mentions == nullptr && total <= kInline) {
    v.rep_ = Rep::kSmallText;
    v.small_len_ = static_cast<uint8_t>(total);
    out = reinterpret_cast<char*>(v.raw_);
  } else {
    detail::TextRep* rep = NewTextBlock(total, std::move(mentions));
    v = FromHeap(Rep::kHeapText, rep);
    out = rep->data();
  }
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  }
  return v;
}

ScriptValue ScriptValue::FromNumber(double n) {
  ScriptValue v;
  v.rep_ = Rep::kNumber;
  std::memcpy(v.raw_, &n, sizeof n);
  return v;
}

ScriptValue ScriptValue::FromBool(bool b) {
  ScriptValue v;
  v.rep_ = Rep::kBool;
  v.raw_[0] = b ? 1 : 0;
  return v;
}

ScriptValue ScriptValue::Null() {
  ScriptValue v;
  v.rep_ = Rep::kNull;
  return v;
}

ScriptValue ScriptValue::EmptyObject() { return FromHeap(Rep::kObject, nullptr); }

ScriptValue ScriptValue::EmptyArray() { return FromHeap(Rep::kArray, nullptr); }

ScriptValue ScriptValue::FromObject(std::vector<ScriptObjectEntry> entries) {
  if (entries.empty()) return EmptyObject();
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const ScriptObjectEntry& a, const ScriptObjectEntry& b) { return a.first < b.first; });
  // Of equal names keep the last one written.
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    if (out != i) entries[out] = std::move(entries[i]);
    ++out;
  }
  entries.resize(out);
  auto* rep = new detail::ObjectRep();
  rep->depth = ContainerDepth(entries);
  rep->entries = std::move(entries);
  return FromHeap(Rep::kObject, rep);
}

ScriptValue ScriptValue::FromArray(std::vector<ScriptValue> items) {
  if (items.empty()) return EmptyArray();
  auto* rep = new detail::ArrayRep();
  rep->depth = ContainerDepth(items);
  rep->items = std::move(items);
  return FromHeap(Rep::kArray, rep);
}

const DiscordMentionGrant* ScriptValue::Mentions() const {
  if (rep_ != Rep::kHeapText) return nullptr;
  return static_cast<const detail::TextRep*>(Heap())->mentions.get();
}

std::shared_ptr<const DiscordMentionGrant> ScriptValue::SharedMentions() const {
  if (rep_ != Rep::kHeapText) return nullptr;
  return static_cast<const detail::TextRep*>(Heap())->mentions;
}

const ScriptValue* ScriptValue::Find(std::string_view name) const {
  auto entries = Entries();
  auto it = std::lower_bound(entries.begin(), entries.end(), name, NameLess);
  if (it == entries.end() || it->first != name) return nullptr;
  return &it->second;
}

std::string ScriptValue::String() const {
  switch (rep_) {
    case Rep::kNone:
    case Rep::kNull:
      return {};
    case Rep::kBool:
      return Bool() ? "true" : "false";
    case Rep::kNumber:
      return NumberText(Number());
    case Rep::kSmallText:
      return std::string(Text());
    case Rep::kHeapText:
      // A copy as long as the text: charged as any work, and made whole whatever the charge
      // says (its failure ends the run at the next charge).
      (void)ChargeScriptWork(Text().size());
      return std::string(Text());
    case Rep::kObject:
    case Rep::kArray: {
      // A run whose budget has failed makes no more of them: it ends at its next charge.
      if (!ChargeScriptWork(0)) return {};
      TextFormWriter writer(kMaxScriptTextBytes);
      if (!writer.Write(*this)) return {};
      return writer.Take();
    }
  }
  return {};
}

bool ScriptValue::Truthy() const {
  switch (kind()) {
    case ScriptValueKind::kBoolean:
      return Bool();
    case ScriptValueKind::kNumber:
      return Number() != 0;  // NaN is truthy, negative zero is not
    case ScriptValueKind::kString:
      return !TrimSpace(Text()).empty();
    case ScriptValueKind::kObject:
    case ScriptValueKind::kArray:
      return Size() > 0;
    case ScriptValueKind::kNull:
    case ScriptValueKind::kNone:
      break;
  }
  return false;
}

bool ScriptValue::IsEmpty() const {
  switch (kind()) {
    case ScriptValueKind::kNull:
      return true;
    case ScriptValueKind::kString:
      return TrimSpace(Text()).empty();
    case ScriptValueKind::kObject:
    case ScriptValueKind::kArray:
      return Size() == 0;
    default:
      return false;
  }
}

ObjectBuilder::ObjectBuilder(ScriptValue value) {
  if (value.IsObject() && value.Heap() != nullptr) {
    auto* rep = static_cast<detail::ObjectRep*>(value.Heap());
    if (rep->refs.load(std::memory_order_acquire) == 1) {
      rep_ = rep;  // the only holder: take its reference over and edit in place
      value.ClearBits();
      return;
    }
    rep_ = new detail::ObjectRep();
    rep_->entries = rep->entries;
    rep_->depth = rep->depth;
    return;
  }
  rep_ = new detail::ObjectRep();
}

ObjectBuilder::ObjectBuilder(ObjectBuilder&& other) noexcept
    : rep_(std::exchange(other.rep_, nullptr)), depth_stale_(other.depth_stale_) {}

ObjectBuilder::~ObjectBuilder() {
  if (rep_ != nullptr) (void)ScriptValue::FromHeap(ScriptValue::Rep::kObject, rep_);
}

size_t ObjectBuilder::Size() const { return rep_->entries.size(); }

const ScriptValue* ObjectBuilder::Find(std::string_view name) const {
  auto& entries = rep_->entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), name, NameLess);
  if (it == entries.end() || it->first != name) return nullptr;
  return &it->second;
}

void ObjectBuilder::NoteRemoved(const ScriptValue& old) {
  int depth = old.Depth();
  if (depth > 0 && static_cast<uint32_t>(depth) + 1 >= rep_->depth) depth_stale_ = true;
}

ScriptValue ObjectBuilder::Take(std::string_view name) {
  auto& entries = rep_->entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), name, NameLess);
  if (it == entries.end() || it->first != name) return {};
  ScriptValue taken = std::exchange(it->second, ScriptValue());
  NoteRemoved(taken);
  return taken;
}

void ObjectBuilder::Set(std::string_view name, ScriptValue value) {
  auto new_depth = static_cast<uint32_t>(value.Depth()) + 1;
  auto& entries = rep_->entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), name, NameLess);
  if (it != entries.end() && it->first == name) {
    NoteRemoved(it->second);
    it->second = std::move(value);
  } else {
    entries.emplace(it, std::string(name), std::move(value));
  }
  if (new_depth >= rep_->depth) {
    rep_->depth = new_depth;  // no member is deeper than the one just set
    depth_stale_ = false;
  }
}

bool ObjectBuilder::Erase(std::string_view name) {
  auto& entries = rep_->entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), name, NameLess);
  if (it == entries.end() || it->first != name) return false;
  NoteRemoved(it->second);
  entries.erase(it);
  return true;
}

ScriptValue ObjectBuilder::Build() {
  if (depth_stale_) {
    rep_->depth = ContainerDepth(rep_->entries);
    depth_stale_ = false;
  }
  return ScriptValue::FromHeap(ScriptValue::Rep::kObject, std::exchange(rep_, nullptr));
}

std::string DisplayText(std::string_view text, bool shortened) {
  if (!shortened && text.size() <= kDisplayTextBytes) return std::string(text);
  std::string shown(CutAtRuneBoundary(text, kDisplayTextBytes));
  shown += "\u2026";
  return shown;
}

std::string DisplayForm(const ScriptValue& value) {
  if (value.IsString()) return DisplayText(value.Text());
  if (!value.IsObject() && !value.IsArray()) return DisplayText(value.String());
  // Room past the display for the longest piece the writer puts whole (a number, a literal, an
  // escape), so that a form cut at the limit always holds more than a display shows.
  constexpr size_t kRoom = 64;
  TextFormWriter writer(kDisplayTextBytes + kRoom);
  const bool whole = writer.Write(value);
  if (!whole && writer.NonFinite()) return {};
  return DisplayText(writer.Take(), !whole);
}

Result<bool> Equals(const ScriptValue& left, const ScriptValue& right) {
  if (left.IsBool() || right.IsBool()) {
    // The truth of a text trims all of it when it is white space.
    size_t walked = 0;
    for (const ScriptValue* side : {&left, &right}) {
      if (side->IsString()) walked += side->Text().size();
    }
    VESK_RETURN_IF_ERROR(ChargeScriptWork(walked));
    return left.Truthy() == right.Truthy();
  }
  if (left.IsNumber() && right.IsNumber()) {
    // Distinct doubles have distinct shortest texts; every NaN reads "NaN".
    double a = left.Number();
    double b = right.Number();
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
  }
  // Texts of different lengths differ without a look at their bytes; the text forms of other
  // kinds are charged as they are written. The charge is made either way, so that a run whose
  // budget failed while a text form was written ends here.
  auto same = [](std::string_view a, std::string_view b) -> Result<bool> {
    VESK_RETURN_IF_ERROR(ChargeScriptWork(a.size() == b.size() ? a.size() : 0));
    return a == b;
  };
  if (left.IsString() && right.IsString()) return same(left.Text(), right.Text());
  const std::string left_text = left.String();
  const std::string right_text = right.String();
  return same(left_text, right_text);
}

ScriptValue GetStructuredValue(const ScriptValue& container, const ScriptValue& key) {
  if (!container.IsArray() && !container.IsObject()) return ScriptValue::Null();
  std::string key_text = key.String();
  std::string_view name = TrimSpace(key_text);
  if (container.IsArray()) {
    Result<int64_t> index = ParseInt(name);
    if (!index || *index < 0 || static_cast<uint64_t>(*index) >= container.Size()) {
      return ScriptValue::Null();
    }
    return container.Items()[static_cast<size_t>(*index)];
  }
  const ScriptValue* member = container.Find(name);
  return member != nullptr ? *member : ScriptValue::Null();
}

bool SupportsGlobalPersistence(const ScriptValue& value) {
  return value.IsString() || value.IsNumber() || value.IsBool() || value.IsNull();
}

ScriptValue GlobalFormOf(const ScriptValue& value) {
  if (value.IsNumber() || value.IsBool()) return value;
  return ScriptValue::FromString(value.String());
}

}  // namespace vesk::script
