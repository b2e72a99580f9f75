/*
 * Parses references such as `$user.name` or `local.item.id` into a VariablePath, and reads, builds
 * and edits nested script values along member paths. References starting with `$` are first tried
 * as chat arguments, then as dotted token names; the rest are split by their prefix, bare names
 * being parameters. BuildRuntimeTokens, AssignValuePath and SetValuePath all write through
 * ReplaceAlongPath, which checks neither the entry limit nor the nesting limit, so limits have to
 * be tested before it is called.
 */
#include "script/paths.h"

#include <fmt/format.h>

#include "base/number.h"
#include "base/text.h"
#include "script/limits.h"

namespace vesk::script {
namespace {

bool IsPathDigit(char c) { return c >= '0' && c <= '9'; }

// True for empty text, so callers test the length first.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsPathDigit(c)) return false;
  }
  return true;
}

// The shared shape of "$N-" and "$N+": "$", a digit 1-9, digits, then `sign`.
std::optional<int64_t> ParseSignedChatToken(std::string_view text, char sign) {
  std::string_view t = TrimSpace(text);
  // Three characters at least means one digit at least, so `digits.front()` below has something to
  // read; "$-" stops here.
  if (t.size() < 3 || t.front() != '$' || t.back() != sign) return std::nullopt;
  std::string_view digits = t.substr(1, t.size() - 2);
  // "$0-" and "$03-" are refused here, whereas ParseIndexedChatToken has no test for a leading
  // zero.
  if (digits.front() == '0' || !AllDigits(digits)) return std::nullopt;
  // Digits that ParseInt refuses make the text no chat token, not an error.
  Result<int64_t> n = ParseInt(digits);
  if (!n) return std::nullopt;
  return *n;
}

// Replaces the value at the end of `members` inside `current` by `value`, making each object
// on the way writable (in place where `current` holds the only reference, else a copy) and
// anything that is not an object an empty object. Iterative, so that the path length costs no
// stack.
ScriptValue ReplaceAlongPath(std::span<const std::string> members, ScriptValue current,
                             ScriptValue value) {
  if (members.empty()) return value;
  std::vector<ObjectBuilder> chain;
  chain.reserve(members.size());
  // Going down, `chain[i]` ends up holding the object that contains `members[i]`. For a.b,
  // chain[0] is the root and chain[1] the old a; the old b is left in `current` and dropped when
  // `value` replaces it.
  for (const std::string& name : members) {
    chain.emplace_back(std::move(current));
    current = chain.back().Take(name);
  }
  current = std::move(value);
  // Rebuilds from the innermost object outwards, since a parent can only take a finished child.
  // The index is unsigned, so it is tested before it is decremented: two members give 1, then 0.
  for (size_t i = members.size(); i-- > 0;) {
    chain[i].Set(members[i], std::move(current));
    current = chain[i].Build();
  }
  return current;
}

// False when setting `members` inside `current` would add a member to a full object.
bool EntriesFit(const ScriptValue* current, std::span<const std::string> members) {
  for (const std::string& name : members) {
    // From here on the path runs through new objects, which start empty and so cannot be full.
    if (current == nullptr || !current->IsObject()) return true;
    const ScriptValue* child = current->Find(name);
    // Only a new name counts against the limit; replacing a member of a full object is allowed.
    if (child == nullptr && current->Size() >= kMaxContainerEntries) return false;
    current = child;
  }
  return true;
}

}  // namespace

std::string_view VariableRefKindName(VariableRefKind kind) {
  switch (kind) {
    case VariableRefKind::kToken:
      return "token";
    case VariableRefKind::kLocal:
      return "local";
    case VariableRefKind::kGlobal:
      return "global";
    case VariableRefKind::kParam:
      return "param";
  }
  return "";
}

// A token's name already carries its "$" and a parameter has no prefix, so only the other two
// kinds add one: kLocal, "user" and {"id"} give "local.user.id".
std::string VariablePath::FullName() const {
  std::string out;
  if (kind == VariableRefKind::kLocal) out = "local.";
  if (kind == VariableRefKind::kGlobal) out = "global.";
  out += name;
  for (const std::string& member : path) {
    out += '.';
    out += member;
  }
  return out;
}

// ASCII letters, digits and underscores, not starting with a digit: "_x1" passes, "1x" and "a-b"
// do not.
bool IsValidPathSegment(std::string_view segment) {
  if (segment.empty() || IsPathDigit(segment.front())) return false;
  for (char c : segment) {
    bool ok = IsPathDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// `whole` serves only the error message, which quotes the full reference and not the segment that
// failed.
Result<std::vector<std::string>> ValidatePathSegments(std::string_view whole,
                                                      std::span<const std::string_view> segments) {
  std::vector<std::string> out;
  out.reserve(segments.size());
  for (std::string_view segment : segments) {
    if (!IsValidPathSegment(segment)) return Failf("invalid member path in {}", GoQuote(whole));
    out.emplace_back(segment);
  }
  return out;
}

std::optional<int64_t> ParseIndexedChatToken(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.size() < 2 || t.front() != '$' || !AllDigits(t.substr(1))) return std::nullopt;
  Result<int64_t> n = ParseInt(t.substr(1));
  if (!n) return std::nullopt;
  return *n;
}

std::optional<int64_t> ParsePrefixChatToken(std::string_view text) {
  return ParseSignedChatToken(text, '-');
}

std::optional<int64_t> ParseSuffixChatToken(std::string_view text) {
  return ParseSignedChatToken(text, '+');
}

bool IsChatArgumentToken(std::string_view text) {
  // The optionals are tested for presence, not value, so "$0" counts as a chat argument.
  return ParseIndexedChatToken(text) || ParsePrefixChatToken(text) || ParseSuffixChatToken(text);
}

Status CheckAssignableTarget(const VariablePath& target) {
  if (target.kind == VariableRefKind::kGlobal && !target.path.empty()) {
    return Fail(Error("global values cannot use nested property paths"));
  }
  return {};
}

Result<VariablePath> ParseVariablePath(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return Failf("variable reference is empty");
  VariablePath out;
  if (t.front() == '$') {
    out.kind = VariableRefKind::kToken;
    // At most one form can match, because the last character is a digit, "-" or "+". This has to
    // precede the name check below, which refuses a root starting with a digit. "$2-" keeps its
    // whole text as the name, with chat_n 2.
    const std::pair<ChatTokenForm, std::optional<int64_t>> chat[] = {
        {ChatTokenForm::kIndexed, ParseIndexedChatToken(t)},
        {ChatTokenForm::kPrefix, ParsePrefixChatToken(t)},
        {ChatTokenForm::kSuffix, ParseSuffixChatToken(t)},
    };
    for (const auto& [form, n] : chat) {
      if (!n) continue;
      out.name = std::string(t);
      out.chat_form = form;
      out.chat_n = *n;
      return out;
    }
    std::vector<std::string_view> pieces = Split(t, ".");
    // "$user.name" gives the name "$user" and the path {"name"}; a lone "$" leaves an empty root,
    // which is refused.
    std::string_view root = pieces.front().substr(1);
    if (!IsValidPathSegment(root)) return Failf("invalid token name {}", GoQuote(t));
    VESK_ASSIGN_OR_RETURN(out.path, ValidatePathSegments(t, std::span(pieces).subspan(1)));
    out.name = fmt::format("${}", root);
    return out;
  }
  for (VariableRefKind kind : {VariableRefKind::kLocal, VariableRefKind::kGlobal}) {
    // The dot is part of the prefix, so a bare "local" is not matched here and falls through to
    // the parameter case.
    std::string prefix = fmt::format("{}.", VariableRefKindName(kind));
    if (!HasPrefix(t, prefix)) continue;
    std::vector<std::string_view> pieces = Split(t.substr(prefix.size()), ".");
    if (!IsValidPathSegment(pieces.front())) {
      return Failf("{} target name is required", VariableRefKindName(kind));
    }
    VESK_ASSIGN_OR_RETURN(out.path, ValidatePathSegments(t, std::span(pieces).subspan(1)));
    out.kind = kind;
    out.name = std::string(pieces.front());
    return out;
  }
  std::vector<std::string_view> pieces = Split(t, ".");
  if (!IsValidPathSegment(pieces.front())) {
    return Failf("variable reference {} is not supported; use $token, local., or global.", t);
  }
  VESK_ASSIGN_OR_RETURN(out.path, ValidatePathSegments(t, std::span(pieces).subspan(1)));
  out.kind = VariableRefKind::kParam;
  out.name = std::string(pieces.front());
  return out;
}

Result<std::vector<std::string>> ChatTokenParts(const FlatTokenMap& tokens) {
  std::vector<std::string> words;
  // What one word kept costs: its copy, and the walk to it (a look-up, or the bytes split).
  auto keep = [&words](std::string_view word, size_t walked) -> Status {
    if (ScriptMemoryBudget* budget = internal::active_script_memory) {
      budget->Keep(ScriptKeeping::kChatWord, sizeof(std::string) + word.size());
    }
    // Charged before the copy, so a failed charge adds no word and ends the whole call with that
    // failure.
    VESK_RETURN_IF_ERROR(ChargeScriptWork(walked));
    words.emplace_back(word);
    return {};
  };
  if (tokens.empty()) return words;
  // Numbering stops at the first gap: with $1, $2 and $4 present, only two words are returned.
  for (int64_t n = 1;; ++n) {
    auto it = tokens.find(fmt::format("${}", n));
    if (it == tokens.end()) break;
    const std::string_view word = TrimSpace(it->second);
    VESK_RETURN_IF_ERROR(keep(word, it->first.size() + it->second.size()));
  }
  // A $1 whose text is blank still adds an empty word, and that is enough to keep $chat_content
  // from being used.
  if (!words.empty()) return words;
  auto content = tokens.find("$chat_content");
  if (content == tokens.end()) return words;
  const std::string_view text = TrimSpace(content->second);
  size_t pos = 0;
  for (size_t from = pos;; from = pos) {
    const std::string_view word = NextField(text, pos);
    if (word.empty()) break;
    // `from` is the position before NextField moved `pos`, so the difference is what this step
    // walked, not just the word's length.
    VESK_RETURN_IF_ERROR(keep(word, pos - from));
  }
  return words;
}

RuntimeTokenMap BuildRuntimeTokens(const FlatTokenMap& tokens) {
  RuntimeTokenMap out;
  for (const auto& [raw_key, text] : tokens) {
    std::string_view key = TrimSpace(raw_key);
    if (!HasPrefix(key, "$")) continue;
    size_t dot = key.find('.');
    if (dot == std::string_view::npos) {
      // try_emplace keeps an existing entry, so a "$user" that comes after "$user.name" does not
      // overwrite the object. In the opposite order the text is replaced by an object below, so
      // the nested form wins either way.
      out.try_emplace(std::string(key), ScriptValue::FromString(text));
      continue;
    }
    std::vector<std::string> members;
    for (std::string_view piece : Split(key.substr(dot + 1), ".")) members.emplace_back(piece);
    // Leaves are strings, so the path's objects are the whole nesting it adds.
    if (members.size() > static_cast<size_t>(kMaxValueDepth)) continue;
    std::string_view root = key.substr(0, dot);
    auto it = out.find(root);
    ScriptValue current;
    if (it != out.end() && it->second.IsObject()) {
      // Tested before the move, so a key skipped for lack of room leaves the token built so far
      // intact.
      if (!EntriesFit(&it->second, members)) continue;
      current = std::move(it->second);  // the only holder: extended in place
    }
    ScriptValue updated =
        ReplaceAlongPath(members, std::move(current), ScriptValue::FromString(text));
    if (it != out.end()) {
      it->second = std::move(updated);
    } else {
      out.emplace(std::string(root), std::move(updated));
    }
  }
  return out;
}

// Cannot fail: a parent that is not an object is replaced by one, where SetValuePath reports an
// error. Entry and nesting limits are left to the caller.
ScriptValue AssignValuePath(std::span<const std::string> members, ScriptValue current,
                            ScriptValue value) {
  return ReplaceAlongPath(members, std::move(current), std::move(value));
}

Status SetValuePath(std::span<const std::string> members, ScriptValue& current, ScriptValue value) {
  // Every check comes before the first change, so a refused update leaves `current` whole.
  const ScriptValue* parent = &current;
  // Checks the parent of each name, not the value at the end: for a.b the root and a must be
  // objects or absent, while the old b may be of any kind.
  for (const std::string& name : members) {
    if (parent == nullptr || parent->IsNone() || parent->IsNull()) break;  // created below
    if (!parent->IsObject()) {
      return Failf("cannot assign nested property {} because the parent value is not an object",
                   GoQuote(name));
    }
    const ScriptValue* child = parent->Find(name);
    if (child == nullptr && parent->Size() >= kMaxContainerEntries) {
      return Fail(ContainerEntriesError());
    }
    parent = child;
  }
  // Each member wraps the value in one more object, so two members around a value of depth 3 need
  // a depth of 5.
  if (members.size() + static_cast<size_t>(value.Depth()) > static_cast<size_t>(kMaxValueDepth)) {
    return Fail(ValueNestingError());
  }
  current = ReplaceAlongPath(members, std::move(current), std::move(value));
  return {};
}

ScriptValue DeleteValuePath(std::span<const std::string> members, ScriptValue current) {
  if (members.empty()) return current;
  // A read-only walk first: a missing path returns the value unchanged, before any builder could
  // copy an object or create an empty one. `at` points into `current` and is not used once the
  // moves begin.
  const ScriptValue* at = &current;
  for (const std::string& name : members) {
    if (!at->IsObject()) return current;
    at = at->Find(name);
    if (at == nullptr) return current;
  }
  // The path exists, so it is at most as long as the value is deep.
  std::vector<ObjectBuilder> chain;
  chain.reserve(members.size());
  // Stops one short of the end: for a.b.c the chain holds the root and a, and `current` is b, from
  // which c is erased.
  for (size_t i = 0; i + 1 < members.size(); ++i) {
    chain.emplace_back(std::move(current));
    current = chain.back().Take(members[i]);
  }
  ObjectBuilder last(std::move(current));
  last.Erase(members.back());
  current = last.Build();
  // Puts the shortened object back into its parents; one left empty by the erase stays as an empty
  // object.
  for (size_t i = chain.size(); i-- > 0;) {
    chain[i].Set(members[i], std::move(current));
    current = chain[i].Build();
  }
  return current;
}

}  // namespace vesk::script
