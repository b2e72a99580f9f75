// The side-effect-free built-ins of the script language: the text functions (trim ... count,
// ends_with ... pluralize), and the logic, conversion, math and time functions (exists ...
// elapsed_seconds). Each is an evaluator bound into its row of the built-in table.
//
// Texts are walked as code points, each byte that is not valid UTF-8 one character (U+FFFD
// where a result is rebuilt from characters). Functions that build a text check its size
// against the script text limit before building it.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "script/specs.h"

namespace vesk::script {

struct ScriptExecState;

// The text built-ins: trim, lower, upper, starts_with, contains, empty, format, get, count and
// ends_with ... pluralize.
std::span<const ScriptBuiltinBinding> TextBuiltinBindings();
// exists, coalesce, to_string, to_number, to_bool, the math functions, chance,
// duration_seconds and elapsed_seconds.
std::span<const ScriptBuiltinBinding> MathBuiltinBindings();

// `matches` patterns longer than this many characters are refused, and inputs longer than
// kMaxMatchesInput.
inline constexpr size_t kMaxMatchesPattern = 512;
inline constexpr size_t kMaxMatchesInput = 8192;
// The process-wide cache of compiled `matches` patterns holds at most this many bytes of them,
// each counted at all it may come to hold (what compiling made and its memory budget for
// match caches); storing one more puts out the least recently used first. About 30 patterns.
inline constexpr size_t kPatternCacheBytes = size_t{32} << 20;
// The memory the engine may use for one pattern (its program and its match caches): a pattern
// whose program needs more does not compile ("pattern too large - compile failed"). It also
// bounds how long one search may take where the engine simulates the program (about half a
// second for the largest program over the longest input).
inline constexpr int64_t kPatternMaxMem = int64_t{1} << 20;

// Whether `pattern` finds a match anywhere in `input` (RE2 syntax, unanchored), compiling the
// pattern through the cache. "matches pattern is invalid: <the engine's reason>" when it does
// not compile; such a pattern is not stored. A pattern compiled during a run counts against
// its memory budget (and the run fails at once when that passes its limit); the compile and
// the search are charged as work of the run (ChargeScriptWork) before the search.
Result<bool> MatchScriptPattern(const std::string& pattern, std::string_view input);
// The number of patterns in the cache, the bytes they count, and emptying it, for tests.
size_t ScriptPatternCacheSizeForTesting();
size_t ScriptPatternCacheBytesForTesting();
void ClearScriptPatternCacheForTesting();

// The next random number r, 0 <= r < 1, for `chance`: from the process-wide generator, or in
// a preview from the run's own generator with the fixed seed, made at the first draw.
double ScriptRandomFloat(ScriptExecState* state);

// The run's event time: its "$occurred_at_utc" token (the value form first, then the flat
// text), RFC 3339. "elapsed_seconds current event time is unavailable" without one,
// "elapsed_seconds current event time is invalid" when it does not parse.
Result<WideInstant> ScriptEventTime(const ScriptExecState* state);

}  // namespace vesk::script
