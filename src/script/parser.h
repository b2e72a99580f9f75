// Script lines and statements: a script is split into numbered, trimmed lines (blank lines and
// "#" lines dropped), each line holds one statement recognised by its exact prefix, and the
// blocks of if / else if / else and for each close with "end". Problems become diagnostics and
// parsing goes on wherever the grammar allows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "script/ast.h"
#include "script/diagnostic.h"

namespace vesk::script {

struct ScriptLine {
  int number = 0;         // 1-based position in the script, blank and comment lines counted
  std::string_view text;  // trimmed; a view into the script text
};

// Splits at LF (CR LF counts as LF, a lone CR does not), trims Unicode white space and drops
// empty lines and lines starting with "#".
std::vector<ScriptLine> SplitScriptLines(std::string_view script);

struct ScriptBlockParse {
  ScriptStatementList statements;
  size_t next = 0;  // the first line not consumed; lines.size() when all were
  std::vector<EventScriptDiagnostic> diagnostics;
};

// Parses statements from `start` up to a line that ends the block ("else", "end", an else-if
// line), the end of the lines, or a failed nested construct.
ScriptBlockParse ParseScriptBlock(std::span<const ScriptLine> lines, size_t start);

struct ScriptParse {
  ScriptStatementList statements;
  std::vector<EventScriptDiagnostic> diagnostics;  // in the order found; severity left empty
};

// The whole script: its statements (also when there are diagnostics) and every diagnostic.
ScriptParse ParseScript(std::string_view script);

// Every script that is checked, saved or run passes the parser, which refuses one longer than
// the text limit of any script text (kMaxScriptTextBytes) before it splits a line: "script
// exceeded the 1048576 byte text limit", with no line. Nothing when the script fits.
std::optional<EventScriptDiagnostic> ScriptTextTooLong(std::string_view script);

}  // namespace vesk::script
