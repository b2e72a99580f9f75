// Variable paths ($token.member, $2 / $2- / $2+, local.name.member, global.name, bare
// parameter names), the run's token values built from an event's flat "$" tokens, and the
// copy-on-write member updates of object values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "script/tokens.h"
#include "script/value.h"

namespace vesk::script {

enum class VariableRefKind : uint8_t { kToken, kLocal, kGlobal, kParam };

// "token", "local", "global" or "param".
std::string_view VariableRefKindName(VariableRefKind kind);

// The three chat argument token forms: $N (the N-th word), $N- (the first N words) and $N+
// (the words from the N-th on).
enum class ChatTokenForm : uint8_t { kNone, kIndexed, kPrefix, kSuffix };

struct VariablePath {
  VariableRefKind kind = VariableRefKind::kParam;
  // "$player" for tokens (the whole "$2-" for chat argument tokens), the name after "local."
  // or "global.", or the bare name as written.
  std::string name;
  // Member names after the root, in order.
  std::vector<std::string> path;
  // Set for chat argument tokens when parsing, so that a run need not match the text again.
  ChatTokenForm chat_form = ChatTokenForm::kNone;
  int64_t chat_n = 0;

  // "local.a.b", "global.a", "$player.name", "$2-", "count".
  std::string FullName() const;
};

// A target of set or unset: a global is one stored value and has no members, so a member path
// below it is refused ("global values cannot use nested property paths"). The check and the run
// both refuse it with these words.
Status CheckAssignableTarget(const VariablePath& target);

// Parses a reference. Errors: "variable reference is empty", "invalid token name %q", "%s
// target name is required", "variable reference %s is not supported; use $token, local., or
// global.", "invalid member path in %q".
Result<VariablePath> ParseVariablePath(std::string_view text);
// Non-empty, ASCII letters, digits and underscores, not starting with a digit.
bool IsValidPathSegment(std::string_view segment);
// The member names, or "invalid member path in %q" naming `whole`.
Result<std::vector<std::string>> ValidatePathSegments(std::string_view whole,
                                                      std::span<const std::string_view> segments);

bool IsChatArgumentToken(std::string_view text);
// N of "$N" (leading zeros allowed, "$0" too), "$N-" and "$N+" (N at least 1), on the trimmed
// text; nothing when the text has another form or N does not fit an int64.
std::optional<int64_t> ParseIndexedChatToken(std::string_view text);
std::optional<int64_t> ParsePrefixChatToken(std::string_view text);
std::optional<int64_t> ParseSuffixChatToken(std::string_view text);

// An event's "$" tokens (FlatTokenMap, tokens.h) as values by root name, dotted names
// folded into objects.
using RuntimeTokenMap = std::map<std::string, ScriptValue, std::less<>>;

// The chat words behind $N, $N- and $N+: "$1", "$2", ... in turn while they follow one
// another (each trimmed), else the trimmed "$chat_content" split at runs of white space. Inside
// a run each word is charged as it is made (its bytes as work, its copy to the run's memory),
// so that a text of millions of words ends the run at its limits; the failure is the budget's.
Result<std::vector<std::string>> ChatTokenParts(const FlatTokenMap& tokens);

// Every key that begins with "$" after trimming, split at "."; a plain key is a string value
// unless its root already holds one, a dotted key sets its member path (objects replace plain
// strings). Each object is built once and extended in place. A key whose path would pass the
// value nesting limit, or add a member to a full object, is skipped.
RuntimeTokenMap BuildRuntimeTokens(const FlatTokenMap& tokens);

// `current` with the member path set to `value`, replacing anything that is not an object on
// the way by an object. Never fails; callers keep the path within the value nesting limit.
ScriptValue AssignValuePath(std::span<const std::string> members, ScriptValue current,
                            ScriptValue value);
// Sets the member path inside `current` to `value`, creating objects where the path is absent
// or null. Refuses to descend through anything else ("cannot assign nested property %q because
// the parent value is not an object", naming the member to be set), a result that would pass
// the value nesting limit or a new member in a full object; `current` is unchanged then.
Status SetValuePath(std::span<const std::string> members, ScriptValue& current, ScriptValue value);
// `current` without the member at the end of the path; unchanged when the path does not lead
// to an existing member.
ScriptValue DeleteValuePath(std::span<const std::string> members, ScriptValue current);

}  // namespace vesk::script
