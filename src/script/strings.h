// String literals of the script language: the backslash escapes, the {{reference}}
// placeholders, and rendering an interpolated string against a run's variables.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "script/ast.h"
#include "script/function_ref.h"

namespace vesk::script {

// Decodes the bytes between a literal's quotes: \" \\ \n \r \t; an escaped "{{" or "}}" becomes
// the marker U+0001 or U+0002 (turned back into braces by the segment split), and a literal byte
// U+0001, U+0002 or U+0003 is kept behind the marker U+0003 (turned back into itself there), so
// that no byte of the text can pass for a marker. Any other escape, a trailing backslash or
// invalid UTF-8 fails with "script string literal could not be parsed".
Result<std::string> ParseStringLiteral(std::string_view raw);

// A decoded literal as an expression: a string literal, or an interpolated string when it holds
// a placeholder.
Result<ScriptExprPtr> ParseStringExpression(std::string_view decoded);

// The literal text and placeholders of a decoded literal, literal text merged and never empty
// (an empty literal is one empty literal segment).
Result<std::vector<ScriptTemplateSegment>> ParseInterpolatedSegments(std::string_view decoded);

// The placeholder's trimmed text as a variable path; nothing when it is not one.
std::optional<ScriptInterpolationReference> ParseInterpolatedReference(std::string_view text);

// Looks a reference up in the run (the interpreter's variable resolution); its failure fails
// the rendering.
using ReferenceResolver = FunctionRef<Result<ScriptValue>(const VariablePath&)>;

// The segments joined, each placeholder as the text form of its value (a missing value reads
// as null, the empty text). The result carries no mention grant. Fails when it would be longer
// than kMaxScriptTextBytes ("string interpolation exceeded the 1048576 byte text limit"), and
// inside a run with the failure of the run's budget, which is charged for every part joined.
Result<std::string> RenderInterpolatedString(std::span<const ScriptTemplateSegment> segments,
                                             ReferenceResolver resolve);

}  // namespace vesk::script
