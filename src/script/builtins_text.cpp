// The text built-ins. Every failure is a script error; arguments are converted in order and an
// argument that the rules never reach is never converted.
#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/text.h"
#include "script/builtins_pure.h"
#include "script/limits.h"
#include "script/mentions.h"
#include "script/operators.h"

namespace vesk::script {
namespace {

using Args = std::span<const ScriptValue>;

constexpr std::string_view kReplacementRune = "\xEF\xBF\xBD";  // U+FFFD

ScriptValue Text(std::string_view text) { return ScriptValue::FromString(text); }

// The text limit's failure under `label`, for a result known to be too long before its exact
// size is worked out.
Error OverTextLimit(std::string_view label) {
  return CheckTextSize(kMaxScriptTextBytes + 1, label).error();
}

// A text carrying the merged grant of `values`, none when that merge is empty.
std::shared_ptr<const DiscordMentionGrant> MergedGrant(Args values) {
  DiscordMentionGrant merged = CollectMentionGrants(values);
  if (merged.IsEmpty()) return nullptr;
  return std::make_shared<const DiscordMentionGrant>(std::move(merged));
}

size_t RuneLength(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 3;
  return 4;
}

// Arguments 1 and 2 (and 3) as texts under `label`, converted in order; the first failure ends
// it.
struct TextPair {
  std::string first, second;
};
struct TextTriple {
  std::string first, second, third;
};

Result<TextPair> TwoTextArgs(Args args, std::string_view label) {
  TextPair out;
  VESK_ASSIGN_OR_RETURN(out.first, ExpectScriptText(label, args[0]));
  VESK_ASSIGN_OR_RETURN(out.second, ExpectScriptText(label, args[1]));
  return out;
}

Result<TextTriple> ThreeTextArgs(Args args, std::string_view label) {
  VESK_ASSIGN_OR_RETURN(TextPair two, TwoTextArgs(args, label));
  TextTriple out{std::move(two.first), std::move(two.second), {}};
  VESK_ASSIGN_OR_RETURN(out.third, ExpectScriptText(label, args[2]));
  return out;
}

// ---- Characters.

// The byte offset of character `index` (the end when the text has fewer).
size_t RuneOffset(std::string_view text, uint64_t index) {
  size_t at = 0;
  for (uint64_t i = 0; i < index && at < text.size(); ++i) at += DecodeRune(text, at).width;
  return at;
}

// Bytes of `text` rebuilt from its characters: each invalid byte becomes U+FFFD.
size_t RebuiltSize(std::string_view text) {
  size_t size = 0;
  for (size_t at = 0; at < text.size();) {
    DecodedRune d = DecodeRune(text, at);
    size += d.width == 1 && d.rune == kRuneError ? kReplacementRune.size() : d.width;
    at += d.width;
  }
  return size;
}

void AppendRebuilt(std::string& out, std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    DecodedRune d = DecodeRune(text, at);
    if (d.width == 1 && d.rune == kRuneError) {
      out += kReplacementRune;
    } else {
      out.append(text.substr(at, d.width));
    }
    at += d.width;
  }
}

std::string Rebuilt(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendRebuilt(out, text);
  return out;
}

// `text` rebuilt as a script text, refused under `label` when that makes it longer than the
// text limit (each invalid byte takes three).
Result<ScriptValue> RebuiltText(std::string_view text, std::string_view label) {
  VESK_RETURN_IF_ERROR(CheckTextSize(RebuiltSize(text), label));
  return Text(Rebuilt(text));
}

// Characters [start, start + count) of `text`, rebuilt, under `label`.
Result<ScriptValue> RuneSlice(std::string_view text, uint64_t start, uint64_t count,
                              std::string_view label) {
  size_t from = RuneOffset(text, start);
  size_t to = from + RuneOffset(text.substr(from), count);
  return RebuiltText(text.substr(from, to - from), label);
}

// ---- Searching, in time linear in the text and the needle whatever they hold:
// std::string::find compares the needle at every offset, so "aa…a" searched for a long "aa…ab"
// costs their product; glibc's memmem searches long needles with the two-way algorithm. Every
// search charges the run going on (ChargeScriptWork) for the text it walked, whoever calls it.

constexpr size_t kNoMatch = std::string_view::npos;
// Needles up to this long are searched with find: at most this many comparisons per offset,
// and no more of the text looked at than up to the match (a checked build's memmem checks all
// of the text handed to it, on every call of a loop over many matches).
constexpr size_t kShortNeedle = 16;

// The offset of the first `needle` in `text` at or after `from`; an empty needle is found at
// `from` itself.
Result<size_t> FindText(std::string_view text, std::string_view needle, size_t from = 0) {
  if (from > text.size()) return kNoMatch;
  size_t at = kNoMatch;
  if (needle.size() <= kShortNeedle) {
    at = text.find(needle, from);
  } else if (needle.size() <= text.size() - from) {
    const void* found =
        ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    if (found != nullptr) at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
  }
  const size_t walked = (at == kNoMatch ? text.size() : at + needle.size()) - from;
  VESK_RETURN_IF_ERROR(ChargeScriptWork(walked + needle.size()));
  return at;
}

// The offset of the last `needle` in `text`; an empty needle is found at the end. The first
// match of the reversed needle in the reversed text is the last match, mirrored, found as
// linearly.
Result<size_t> FindLastText(std::string_view text, std::string_view needle) {
  if (needle.empty()) return text.size();
  if (needle.size() > text.size()) return kNoMatch;
  VESK_RETURN_IF_ERROR(ChargeScriptWork(text.size() + needle.size()));  // the reversed copies
  const std::string reversed_text(text.rbegin(), text.rend());
  const std::string reversed_needle(needle.rbegin(), needle.rend());
  VESK_ASSIGN_OR_RETURN(size_t at, FindText(reversed_text, reversed_needle));
  return at == kNoMatch ? kNoMatch : text.size() - at - needle.size();
}

// ---- Replacing (strings.Replace): an empty `from` matches at the start and after every
// character.

Result<size_t> CountMatches(std::string_view text, std::string_view from) {
  if (from.empty()) {
    VESK_RETURN_IF_ERROR(ChargeScriptWork(text.size()));
    return RuneCount(text) + 1;
  }
  size_t n = 0;
  VESK_ASSIGN_OR_RETURN(size_t at, FindText(text, from));
  while (at != kNoMatch) {
    ++n;
    VESK_ASSIGN_OR_RETURN(at, FindText(text, from, at + from.size()));
  }
  return n;
}

// The text with its first `limit` matches of `from` replaced by `to`; the caller has checked
// the size of the result.
Result<std::string> ReplaceMatches(std::string_view text, std::string_view from,
                                   std::string_view to, size_t limit, size_t result_size) {
  VESK_RETURN_IF_ERROR(ChargeScriptWork(result_size));
  std::string out;
  out.reserve(result_size);
  size_t start = 0;
  for (size_t i = 0; i < limit; ++i) {
    size_t at = start;
    if (from.empty()) {
      if (i > 0) at += DecodeRune(text, start).width;
    } else {
      VESK_ASSIGN_OR_RETURN(at, FindText(text, from, start));
    }
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// The size of `text` with `matches` matches of `from` replaced by `to`, refused under `label`
// beyond the text limit.
Result<size_t> ReplacedSize(std::string_view text, std::string_view from, std::string_view to,
                            size_t matches, std::string_view label) {
  // The matches never overlap, so the removed part never exceeds the text; the added part is
  // bounded by the limit before it is multiplied out.
  size_t kept = text.size() - matches * from.size();
  if (to.size() != 0 && matches > kMaxScriptTextBytes / to.size())
    return Fail(OverTextLimit(label));
  size_t size = kept + matches * to.size();
  VESK_RETURN_IF_ERROR(CheckTextSize(size, label));
  return size;
}

Result<ScriptValue> Replace(Args args, std::string_view label, bool all) {
  VESK_ASSIGN_OR_RETURN(TextTriple texts, ThreeTextArgs(args, label));
  const auto& [text, from, to] = texts;
  // One pass counts the matches, another builds the result.
  VESK_ASSIGN_OR_RETURN(size_t matches, CountMatches(text, from));
  if (!all) matches = std::min<size_t>(matches, 1);
  if (matches == 0) return Text(text);
  VESK_ASSIGN_OR_RETURN(size_t size, ReplacedSize(text, from, to, matches, label));
  VESK_ASSIGN_OR_RETURN(std::string replaced, ReplaceMatches(text, from, to, matches, size));
  return Text(replaced);
}

// ---- Case mapping: simple, one code point to one, as ICU maps it; invalid bytes become U+FFFD.

Result<ScriptValue> MapCase(const ScriptValue& value, std::string_view label, bool upper) {
  std::string text = value.String();
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  size_t size = text.size();
  if (!ascii) {
    size = 0;
    for (size_t at = 0; at < text.size();) {
      DecodedRune d = DecodeRune(text, at);
      auto r = static_cast<UChar32>(d.rune);
      size += RuneLength(static_cast<char32_t>(upper ? u_toupper(r) : u_tolower(r)));
      at += d.width;
    }
  }
  VESK_RETURN_IF_ERROR(CheckTextSize(size, label));
  return Text(upper ? ToUpper(text) : ToLower(text));
}

// ---- Padding.

Result<ScriptValue> Pad(Args args, bool left) {
  constexpr std::string_view kLabel = "pad";
  VESK_ASSIGN_OR_RETURN(std::string text, ExpectScriptText(kLabel, args[0]));
  VESK_ASSIGN_OR_RETURN(int64_t width, ExpectScriptInteger(kLabel, args[1]));
  std::string pad = " ";
  if (args.size() > 2) {
    VESK_ASSIGN_OR_RETURN(std::string given, ExpectScriptText(kLabel, args[2]));
    if (!given.empty()) pad = std::move(given);
  }
  const uint64_t n = RuneCount(text);
  if (width <= 0 || static_cast<uint64_t>(width) <= n) return RebuiltText(text, kLabel);

  // Every fill character takes at least one byte: a fill longer than the limit fails at once.
  const uint64_t fill = static_cast<uint64_t>(width) - n;
  if (fill > kMaxScriptTextBytes) return Fail(OverTextLimit(kLabel));
  const std::string pad_chars = Rebuilt(pad);
  const uint64_t pad_count = RuneCount(pad_chars);
  const size_t partial_bytes = RuneOffset(pad_chars, fill % pad_count);
  const size_t fill_bytes = (fill / pad_count) * pad_chars.size() + partial_bytes;
  const size_t text_bytes = RebuiltSize(text);
  VESK_RETURN_IF_ERROR(CheckTextSize(fill_bytes + text_bytes, kLabel));
  VESK_RETURN_IF_ERROR(ChargeScriptWork(fill_bytes + text_bytes));

  std::string out;
  out.reserve(fill_bytes + text_bytes);
  if (!left) AppendRebuilt(out, text);
  if (pad_chars.size() == 1) {
    out.append(fill, pad_chars[0]);
  } else {
    for (uint64_t i = 0; i < fill / pad_count; ++i) out += pad_chars;
  }
  out.append(pad_chars, 0, partial_bytes);
  if (left) AppendRebuilt(out, text);
  return Text(out);
}

// ---- Patterns.

// The compiled patterns of all runs, bounded in bytes (kPatternCacheBytes): storing one more
// puts out the least recently used first. An entry counts all the engine may come to hold for
// it (PatternEntryBytes), so the bound holds however much its searches have built.
class PatternCache {
 public:
  struct Entry {
    std::shared_ptr<const RE2> compiled;
    size_t bytes = 0;
  };

  std::shared_ptr<const RE2> Find(const std::string& pattern) {
    std::lock_guard lock(mu_);
    auto it = index_.find(pattern);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);  // now the most recently used
    return it->second->second.compiled;
  }
  void Store(const std::string& pattern, Entry entry) {
    Order out;  // freed after the lock is given back: an entry may hold a megabyte in pieces
    {
      std::lock_guard lock(mu_);
      if (auto it = index_.find(pattern); it != index_.end()) TakeOut(it->second, out);
      if (entry.bytes > kPatternCacheBytes) return;  // would put out every other
      while (bytes_ + entry.bytes > kPatternCacheBytes) TakeOut(std::prev(order_.end()), out);
      bytes_ += entry.bytes;
      order_.emplace_front(pattern, std::move(entry));
      index_.emplace(order_.front().first, order_.begin());
    }
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return order_.size();
  }
  size_t Bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  void Clear() {
    Order out;
    std::lock_guard lock(mu_);
    index_.clear();
    out.swap(order_);
    bytes_ = 0;
  }

 private:
  using Order = std::list<std::pair<std::string, Entry>>;

  // Moves the entry out of the cache into `out`.
  void TakeOut(Order::iterator it, Order& out) {
    bytes_ -= it->second.bytes;
    index_.erase(std::string_view(it->first));
    out.splice(out.end(), order_, it);
  }

  std::mutex mu_;
  // guarded by mu_: the entries, most recently used first, and by pattern (the keys view the
  // texts held in `order_`)
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> index_;
  size_t bytes_ = 0;
};

PatternCache& ScriptPatternCache() {
  static PatternCache* cache = new PatternCache();  // lives until the process ends
  return *cache;
}

// What compiling a pattern made, roughly: its text, its program and the engine's parsed form of
// it. Measured: about 8 bytes per instruction of a large program, about 1 KiB for a small one.
size_t CompiledPatternBytes(const std::string& pattern, const RE2& compiled) {
  return 1024 + 2 * pattern.size() + 16 * static_cast<size_t>(compiled.ProgramSize());
}

// All a cached pattern may come to hold: what compiling made, and what its searches build. The
// engine builds match caches (the states of its automata, and a reverse program with its own
// for searches anchored at the end) up to the pattern's memory budget, minus its program, and
// keeps them as long as the pattern lives: the measured 1.6 KiB of a small pattern grew to
// some 0.7 MB once it searched varied text.
size_t PatternEntryBytes(size_t compiled_bytes) {
  return compiled_bytes + static_cast<size_t>(kPatternMaxMem);
}

// The work (ChargeScriptWork) a search of `input_bytes` may cost. While the engine builds its
// match cache it may add a state for each byte it reads, microseconds each; where the cache is
// too small for the program it simulates the program instead, nanoseconds per byte and
// instruction. Charged before the search, so that the clock is read before a costly search
// starts rather than after many.
constexpr size_t kPatternSearchWorkPerByte = 4096;
size_t PatternSearchWork(const RE2& compiled, size_t input_bytes) {
  const auto program = static_cast<size_t>(compiled.ProgramSize());
  return input_bytes * (kPatternSearchWorkPerByte + 4 * program);
}

// The compiled pattern through the cache. Compiling happens outside the cache's lock, so two
// runs that miss on the same pattern may both compile it; the later store wins. What a run
// compiles counts against its memory budget, as any value it makes.
Result<std::shared_ptr<const RE2>> CompileScriptPattern(const std::string& pattern) {
  if (std::shared_ptr<const RE2> cached = ScriptPatternCache().Find(pattern)) return cached;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kPatternMaxMem);
  auto compiled = std::make_shared<const RE2>(pattern, options);
  if (!compiled->ok()) return Failf("matches pattern is invalid: {}", compiled->error());
  const size_t bytes = CompiledPatternBytes(pattern, *compiled);
  VESK_RETURN_IF_ERROR(ChargeScriptWork(bytes));
  ScriptPatternCache().Store(pattern, {compiled, PatternEntryBytes(bytes)});
  return compiled;
}

// ---- The evaluators.

Result<ScriptValue> EvalTrim(Args args) { return Text(TrimSpace(args[0].String())); }
Result<ScriptValue> EvalLower(Args args) { return MapCase(args[0], "lower", false); }
Result<ScriptValue> EvalUpper(Args args) { return MapCase(args[0], "upper", true); }

Result<ScriptValue> EvalStartsWith(Args args) {
  return ScriptValue::FromBool(HasPrefix(args[0].String(), args[1].String()));
}

Result<ScriptValue> EvalContains(Args args) {
  const std::string text = args[0].String();
  const std::string search = args[1].String();
  VESK_ASSIGN_OR_RETURN(size_t at, FindText(text, search));
  return ScriptValue::FromBool(at != kNoMatch);
}

Result<ScriptValue> EvalEmpty(Args args) { return ScriptValue::FromBool(args[0].IsEmpty()); }

// Placeholders {0}, {1}, ... filled in argument order, each on the text the previous one left.
Result<ScriptValue> EvalFormat(Args args) {
  std::string text = args[0].String();
  // Each placeholder is a search of the whole text and rebuilds it where it occurs: many
  // arguments are many texts' worth of work, charged by the searches and the rebuilding.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string placeholder = fmt::format("{{{}}}", i - 1);
    VESK_ASSIGN_OR_RETURN(size_t matches, CountMatches(text, placeholder));
    if (matches == 0) continue;
    std::string value = args[i].String();
    VESK_ASSIGN_OR_RETURN(size_t size, ReplacedSize(text, placeholder, value, matches, "format"));
    VESK_ASSIGN_OR_RETURN(text, ReplaceMatches(text, placeholder, value, matches, size));
  }
  return ScriptValue::FromString(text, MergedGrant(args));
}

Result<ScriptValue> EvalGet(Args args) { return GetStructuredValue(args[0], args[1]); }

Result<ScriptValue> EvalCount(Args args) {
  const ScriptValue& value = args[0];
  if (value.IsArray() || value.IsObject()) {
    return ScriptValue::FromNumber(static_cast<double>(value.Size()));
  }
  if (value.IsString()) return ScriptValue::FromNumber(static_cast<double>(value.Text().size()));
  return ScriptValue::FromNumber(static_cast<double>(value.String().size()));
}

Result<ScriptValue> EvalEndsWith(Args args) {
  VESK_ASSIGN_OR_RETURN(TextPair texts, TwoTextArgs(args, "ends_with"));
  const auto& [text, suffix] = texts;
  return ScriptValue::FromBool(HasSuffix(text, suffix));
}

Result<ScriptValue> EvalTrimStart(Args args) {
  VESK_ASSIGN_OR_RETURN(std::string text, ExpectScriptText("trim_start", args[0]));
  return Text(TrimLeftSpace(text));
}

Result<ScriptValue> EvalTrimEnd(Args args) {
  VESK_ASSIGN_OR_RETURN(std::string text, ExpectScriptText("trim_end", args[0]));
  return Text(TrimRightSpace(text));
}

Result<ScriptValue> EvalReplace(Args args) { return Replace(args, "replace", false); }
Result<ScriptValue> EvalReplaceAll(Args args) { return Replace(args, "replace_all", true); }

Result<ScriptValue> EvalSubstring(Args args) {
  constexpr std::string_view kLabel = "substring";
  VESK_ASSIGN_OR_RETURN(std::string text, ExpectScriptText(kLabel, args[0]));
  VESK_ASSIGN_OR_RETURN(int64_t start, ExpectScriptInteger(kLabel, args[1]));
  const uint64_t n = RuneCount(text);
  const uint64_t from = start < 0 ? 0 : static_cast<uint64_t>(start);
  if (from >= n) return Text("");  // the length is never looked at
  if (args.size() < 3) return RuneSlice(text, from, n - from, kLabel);
  VESK_ASSIGN_OR_RETURN(int64_t length, ExpectScriptInteger(kLabel, args[2]));
  if (length <= 0) return Text("");
  // Any length that reaches past the end is cut there; start + length is never formed.
  return RuneSlice(text, from, std::min(static_cast<uint64_t>(length), n - from), kLabel);
}

Result<ScriptValue> EvalLength(Args args) {
  VESK_ASSIGN_OR_RETURN(std::string text, ExpectScriptText("length", args[0]));
  return ScriptValue::FromNumber(static_cast<double>(RuneCount(text)));
}

Result<ScriptValue> EvalConcat(Args args) {
  std::vector<std::string> texts;
  texts.reserve(args.size());
  size_t size = 0;
  for (const ScriptValue& arg : args) {
    VESK_ASSIGN_OR_RETURN(std::string text, ExpectScriptText("concat", arg));
    size += text.size();
    VESK_RETURN_IF_ERROR(CheckTextSize(size, "concat"));
    texts.push_back(std::move(text));
  }
  std::vector<std::string_view> parts(texts.begin(), texts.end());
  return ScriptValue::FromStringParts(parts, MergedGrant(args));
}

Result<ScriptValue> LeftOrRight(Args args, std::string_view label, bool left) {
  VESK_ASSIGN_OR_RETURN(std::string text, ExpectScriptText(label, args[0]));
  VESK_ASSIGN_OR_RETURN(int64_t count, ExpectScriptInteger(label, args[1]));
  if (count <= 0) return Text("");
  const uint64_t n = RuneCount(text);
  const uint64_t take = std::min(static_cast<uint64_t>(count), n);
  return RuneSlice(text, left ? 0 : n - take, take, label);
}

Result<ScriptValue> EvalLeft(Args args) { return LeftOrRight(args, "left", true); }
Result<ScriptValue> EvalRight(Args args) { return LeftOrRight(args, "right", false); }
Result<ScriptValue> EvalPadLeft(Args args) { return Pad(args, true); }
Result<ScriptValue> EvalPadRight(Args args) { return Pad(args, false); }

Result<ScriptValue> EvalIndexOf(Args args) {
  VESK_ASSIGN_OR_RETURN(TextPair texts, TwoTextArgs(args, "index_of"));
  const auto& [text, search] = texts;
  VESK_ASSIGN_OR_RETURN(size_t at, FindText(text, search));
  return ScriptValue::FromNumber(at == kNoMatch ? -1 : static_cast<double>(at));
}

Result<ScriptValue> EvalLastIndexOf(Args args) {
  VESK_ASSIGN_OR_RETURN(TextPair texts, TwoTextArgs(args, "last_index_of"));
  const auto& [text, search] = texts;
  VESK_ASSIGN_OR_RETURN(size_t at, FindLastText(text, search));
  return ScriptValue::FromNumber(at == kNoMatch ? -1 : static_cast<double>(at));
}

Result<ScriptValue> EvalContainsAny(Args args) {
  VESK_ASSIGN_OR_RETURN(std::string text, ExpectScriptText("contains_any", args[0]));
  for (const ScriptValue& arg : args.subspan(1)) {
    VESK_ASSIGN_OR_RETURN(std::string candidate, ExpectScriptText("contains_any", arg));
    VESK_ASSIGN_OR_RETURN(size_t at, FindText(text, candidate));
    if (at != kNoMatch) return ScriptValue::FromBool(true);
  }
  return ScriptValue::FromBool(false);
}

Result<ScriptValue> EvalEqualsIgnoreCase(Args args) {
  VESK_ASSIGN_OR_RETURN(TextPair texts, TwoTextArgs(args, "equals_ignore_case"));
  const auto& [a, b] = texts;
  return ScriptValue::FromBool(EqualFold(a, b));
}

Result<ScriptValue> EvalMatches(Args args) {
  VESK_ASSIGN_OR_RETURN(TextPair texts, TwoTextArgs(args, "matches"));
  const auto& [input, pattern] = texts;
  if (RuneCount(input) > kMaxMatchesInput) {
    return Failf("matches input cannot exceed {} characters", kMaxMatchesInput);
  }
  if (RuneCount(pattern) > kMaxMatchesPattern) {
    return Failf("matches pattern cannot exceed {} characters", kMaxMatchesPattern);
  }
  VESK_ASSIGN_OR_RETURN(bool found, MatchScriptPattern(pattern, input));
  return ScriptValue::FromBool(found);
}

Result<ScriptValue> EvalPluralize(Args args) {
  VESK_ASSIGN_OR_RETURN(double count, ExpectScriptNumber("pluralize", args[0]));
  VESK_ASSIGN_OR_RETURN(std::string singular, ExpectScriptText("pluralize", args[1]));
  if (count == 1) return Text(singular);
  if (args.size() > 2) {
    VESK_ASSIGN_OR_RETURN(std::string plural, ExpectScriptText("pluralize", args[2]));
    return Text(plural);
  }
  VESK_RETURN_IF_ERROR(CheckTextSize(singular.size() + 1, "pluralize"));
  return Text(singular + "s");
}

constexpr ScriptBuiltinBinding kTextBindings[] = {
    {"trim", EvalTrim},
    {"lower", EvalLower},
    {"upper", EvalUpper},
    {"starts_with", EvalStartsWith},
    {"contains", EvalContains},
    {"empty", EvalEmpty},
    {"format", EvalFormat},
    {"get", EvalGet},
    {"count", EvalCount},
    {"ends_with", EvalEndsWith},
    {"trim_start", EvalTrimStart},
    {"trim_end", EvalTrimEnd},
    {"replace", EvalReplace},
    {"replace_all", EvalReplaceAll},
    {"substring", EvalSubstring},
    {"length", EvalLength},
    {"concat", EvalConcat},
    {"left", EvalLeft},
    {"right", EvalRight},
    {"pad_left", EvalPadLeft},
    {"pad_right", EvalPadRight},
    {"index_of", EvalIndexOf},
    {"last_index_of", EvalLastIndexOf},
    {"contains_any", EvalContainsAny},
    {"equals_ignore_case", EvalEqualsIgnoreCase},
    {"matches", EvalMatches},
    {"pluralize", EvalPluralize},
};

}  // namespace

std::span<const ScriptBuiltinBinding> TextBuiltinBindings() { return kTextBindings; }

Result<bool> MatchScriptPattern(const std::string& pattern, std::string_view input) {
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<const RE2> compiled, CompileScriptPattern(pattern));
  VESK_RETURN_IF_ERROR(ChargeScriptWork(PatternSearchWork(*compiled, input.size())));
  // Each invalid byte reads as U+FFFD, one character, as the rest of the language counts it.
  if (!ValidUTF8(input)) return RE2::PartialMatch(ToValidUTF8(input), *compiled);
  return RE2::PartialMatch(input, *compiled);
}

size_t ScriptPatternCacheSizeForTesting() { return ScriptPatternCache().Size(); }
size_t ScriptPatternCacheBytesForTesting() { return ScriptPatternCache().Bytes(); }
void ClearScriptPatternCacheForTesting() { ScriptPatternCache().Clear(); }

}  // namespace vesk::script
