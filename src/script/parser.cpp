#include "script/parser.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "script/expr.h"
#include "script/limits.h"

namespace vesk::script {
namespace {

// Statement keywords are matched exactly; each space in them is one space character.
constexpr std::string_view kIfPrefix = "if ";
constexpr std::string_view kElseIfPrefix = "else if ";
constexpr std::string_view kThenSuffix = " then";
constexpr std::string_view kForEach = "for each";

bool IsIfHeader(std::string_view text) {
  return HasPrefix(text, kIfPrefix) && HasSuffix(text, kThenSuffix);
}

bool IsElseIfLine(std::string_view text) {
  return HasPrefix(text, kElseIfPrefix) && HasSuffix(text, kThenSuffix);
}

bool IsForEachHeader(std::string_view text) {
  return text == kForEach || HasPrefix(text, "for each ");
}

// "function name(...)": the header of a reusable function, which is saved on its own.
bool IsFunctionHeader(std::string_view text) {
  return HasPrefix(text, "function ") && text.find('(') != std::string_view::npos;
}

bool EndsBlock(std::string_view text) {
  return text == "else" || text == "end" || IsElseIfLine(text);
}

// The prefix removed, then the suffix, then white space: a header "if then" (prefix and suffix
// overlapping) keeps the condition "then".
std::string_view StripKeywords(std::string_view text, std::string_view prefix,
                               std::string_view suffix) {
  if (HasPrefix(text, prefix)) text.remove_prefix(prefix.size());
  if (HasSuffix(text, suffix)) text.remove_suffix(suffix.size());
  return TrimSpace(text);
}

std::string_view ElseIfCondition(std::string_view text) {
  return StripKeywords(text, kElseIfPrefix, kThenSuffix);
}

struct KeywordCut {
  std::string_view before;
  std::string_view after;
  bool found = false;
};

// Splits at the first occurrence of the keyword with one space on each side.
KeywordCut CutKeyword(std::string_view text, std::string_view keyword) {
  std::string separator = fmt::format(" {} ", keyword);
  size_t at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}, false};
  return {text.substr(0, at), text.substr(at + separator.size()), true};
}

Result<VariablePath> ParseAssignmentTarget(std::string_view text) {
  std::string_view target = TrimSpace(text);
  if (!HasPrefix(target, "local.") && !HasPrefix(target, "global.")) {
    return Failf("assignment targets must use global. or local.");
  }
  return ParseVariablePath(target);
}

Result<ScriptStatementPtr> ParseReturnStatement(int line, std::string_view text) {
  std::string_view rest = TrimSpace(text.substr(std::string_view("return").size()));
  if (rest.empty()) return std::make_unique<ScriptReturnStatement>(line, nullptr);
  VESK_ASSIGN_OR_RETURN(ScriptExprPtr expr, ParseExpression(rest));
  return std::make_unique<ScriptReturnStatement>(line, std::move(expr));
}

Result<ScriptStatementPtr> ParseSetStatement(int line, std::string_view text) {
  std::string_view rest = TrimSpace(text.substr(std::string_view("set ").size()));
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return Failf("set statement requires '='");
  VESK_ASSIGN_OR_RETURN(VariablePath target, ParseAssignmentTarget(TrimSpace(rest.substr(0, eq))));
  VESK_ASSIGN_OR_RETURN(ScriptExprPtr expr, ParseExpression(TrimSpace(rest.substr(eq + 1))));
  return std::make_unique<ScriptSetStatement>(line, std::move(target), std::move(expr));
}

Result<ScriptStatementPtr> ParseUnsetStatement(int line, std::string_view text) {
  std::string_view rest = TrimSpace(text.substr(std::string_view("unset ").size()));
  VESK_ASSIGN_OR_RETURN(VariablePath target, ParseAssignmentTarget(rest));
  return std::make_unique<ScriptUnsetStatement>(line, std::move(target));
}

// log(...) and debug(...): the text between the opening "(" and the final ")".
Result<ScriptStatementPtr> ParseActionStatement(int line, std::string_view text, ActionKind kind) {
  size_t open = text.find('(');
  std::string_view inner = TrimSpace(text.substr(open + 1, text.size() - open - 2));
  VESK_ASSIGN_OR_RETURN(ScriptExprPtr expr, ParseExpression(inner));
  return std::make_unique<ScriptActionStatement>(line, kind, std::move(expr));
}

// A line that must be one call (a named function or @@).
Result<ScriptStatementPtr> ParseExpressionStatement(int line, std::string_view text) {
  VESK_ASSIGN_OR_RETURN(ScriptExprPtr expr, ParseExpression(text));
  if (expr->kind != ExprKind::kCall) return Failf("unsupported statement");
  return std::make_unique<ScriptActionStatement>(line, ActionKind::kCall, std::move(expr));
}

// A line that is neither a block header nor a block end.
Result<ScriptStatementPtr> ParseSimpleStatement(const ScriptLine& line) {
  std::string_view text = line.text;
  if (text == "return" || HasPrefix(text, "return "))
    return ParseReturnStatement(line.number, text);
  if (HasPrefix(text, "set ")) return ParseSetStatement(line.number, text);
  if (HasPrefix(text, "unset ")) return ParseUnsetStatement(line.number, text);
  if (HasPrefix(text, "log(") && HasSuffix(text, ")")) {
    return ParseActionStatement(line.number, text, ActionKind::kLog);
  }
  if (HasPrefix(text, "debug(") && HasSuffix(text, ")")) {
    return ParseActionStatement(line.number, text, ActionKind::kDebug);
  }
  return ParseExpressionStatement(line.number, text);
}

class StatementParser {
 public:
  explicit StatementParser(std::span<const ScriptLine> lines) : lines_(lines) {}

  // Appends the statements of the block at `start` to `out` and returns the index of the first
  // line not consumed. `depth` counts the if / for each blocks around this one.
  size_t ParseBlock(size_t start, int depth, ScriptStatementList& out) {
    size_t i = start;
    while (i < lines_.size()) {
      std::string_view text = lines_[i].text;
      if (EndsBlock(text)) return i;
      if (IsIfHeader(text) || IsForEachHeader(text)) {
        auto [statement, next] =
            IsIfHeader(text) ? ParseIf(i, depth + 1) : ParseForEach(i, depth + 1);
        // Abandoned: the enclosing blocks end too and report their own missing ends.
        if (statement == nullptr && next >= lines_.size()) return next;
        // A header that failed on its own line: its body's lines are read where they stand,
        // so that whatever they meet is reported on its own line (the failed block's "end"
        // closes the enclosing block, or stands alone at the top level).
        if (statement != nullptr) out.push_back(std::move(statement));
        i = next;
        continue;
      }
      if (IsFunctionHeader(text)) {
        // Its body is still read, so what it holds is reported on its own lines, and its "end"
        // is taken with it rather than closing the block around it.
        Report(lines_[i].number,
               "a function cannot be written in a script: save it as a reusable function of its "
               "own and call it by name");
        ScriptStatementList ignored;
        const size_t end = ParseBlock(i + 1, depth + 1, ignored);
        if (!IsEndAt(end)) return end;
        i = end + 1;
        continue;
      }
      Result<ScriptStatementPtr> statement = ParseSimpleStatement(lines_[i]);
      if (statement) {
        out.push_back(std::move(*statement));
      } else {
        Report(lines_[i].number, statement.error().message());
      }
      ++i;
    }
    return i;
  }

  void Report(int line, std::string message) {
    AddDiagnostic(diagnostics_, {std::string(), line, 0, std::move(message), std::string()});
  }

  std::vector<EventScriptDiagnostic> TakeDiagnostics() { return std::move(diagnostics_); }

 private:
  using Parsed = std::pair<ScriptStatementPtr, size_t>;

  // The rest of the script is abandoned: every enclosing block reports its own missing end.
  Parsed Abandon() { return {nullptr, lines_.size()}; }

  bool IsEndAt(size_t index) const { return index < lines_.size() && lines_[index].text == "end"; }

  // A header nested too deep ends the parse like a missing end, before any deeper recursion.
  bool TooDeep(const ScriptLine& header, int depth) {
    if (depth <= kMaxBlockDepth) return false;
    Report(header.number, fmt::format("blocks are nested deeper than {} levels", kMaxBlockDepth));
    faulted_ = true;
    return true;
  }

  // Abandoned at a fault reported on its own line: the blocks around it lost their "end" to
  // the abandon, not to the script, so they report nothing more.
  Parsed AbandonAfterFault() {
    faulted_ = true;
    return Abandon();
  }

  // "<kind> block is missing end" on the header's line, unless a fault abandoned the rest.
  void ReportMissingEnd(const ScriptLine& header, std::string_view kind) {
    if (!faulted_) Report(header.number, fmt::format("{} block is missing end", kind));
  }

  Parsed ParseIf(size_t index, int depth) {
    const ScriptLine& header = lines_[index];
    if (TooDeep(header, depth)) return Abandon();
    Result<ScriptExprPtr> condition =
        ParseExpression(StripKeywords(header.text, kIfPrefix, kThenSuffix));
    if (!condition) {
      Report(header.number, condition.error().message());
      return {nullptr, index + 1};
    }
    auto statement = std::make_unique<ScriptIfStatement>(header.number);
    statement->condition = std::move(*condition);
    size_t at = ParseBlock(index + 1, depth, statement->then_branch);
    while (at < lines_.size()) {
      const ScriptLine& line = lines_[at];
      if (IsElseIfLine(line.text)) {
        Result<ScriptExprPtr> branch_condition = ParseExpression(ElseIfCondition(line.text));
        if (!branch_condition) {
          Report(line.number, branch_condition.error().message());
          return AbandonAfterFault();
        }
        ScriptIfBranch branch;
        branch.line = line.number;
        branch.condition = std::move(*branch_condition);
        at = ParseBlock(at + 1, depth, branch.body);
        statement->else_ifs.push_back(std::move(branch));
        continue;
      }
      if (line.text == "else") {
        statement->has_else = true;
        size_t end = ParseBlock(at + 1, depth, statement->else_branch);
        if (IsEndAt(end)) return {std::move(statement), end + 1};
        if (end < lines_.size()) {
          // An else if or a second else after the else: said on its own line, the one at fault.
          Report(lines_[end].number, IsElseIfLine(lines_[end].text)
                                         ? "else if cannot follow else: put it before the else"
                                         : "an if has at most one else");
          return AbandonAfterFault();
        }
        ReportMissingEnd(header, "else");
        return Abandon();
      }
      if (line.text == "end") return {std::move(statement), at + 1};
      break;
    }
    ReportMissingEnd(header, "if");
    return Abandon();
  }

  Parsed ParseForEach(size_t index, int depth) {
    const ScriptLine& header = lines_[index];
    if (TooDeep(header, depth)) return Abandon();
    std::string_view rest = TrimSpace(header.text.substr(kForEach.size()));
    KeywordCut cut = CutKeyword(rest, "in");
    if (!cut.found) {
      Report(header.number, "for each requires the form 'for each local.item in <collection>'");
      return {nullptr, index + 1};
    }
    Result<VariablePath> target = ParseVariablePath(TrimSpace(cut.before));
    if (!target || target->kind != VariableRefKind::kLocal || !target->path.empty()) {
      Report(header.number, "for each requires a simple local. loop variable");
      return {nullptr, index + 1};
    }
    Result<ScriptExprPtr> collection = ParseExpression(TrimSpace(cut.after));
    if (!collection) {
      Report(header.number, collection.error().message());
      return {nullptr, index + 1};
    }
    auto statement = std::make_unique<ScriptForEachStatement>(header.number, std::move(*target),
                                                              std::move(*collection));
    size_t end = ParseBlock(index + 1, depth, statement->body);
    if (IsEndAt(end)) return {std::move(statement), end + 1};
    ReportMissingEnd(header, "for each");
    return Abandon();
  }

  std::span<const ScriptLine> lines_;
  std::vector<EventScriptDiagnostic> diagnostics_;
  bool faulted_ = false;  // a fault abandoned the rest of the script
};

}  // namespace

std::vector<ScriptLine> SplitScriptLines(std::string_view script) {
  // A CR that belongs to a CR LF pair ends its piece, so trimming removes it; a lone CR inside
  // a line stays.
  std::vector<ScriptLine> lines;
  int number = 0;
  size_t start = 0;
  for (;;) {
    size_t end = script.find('\n', start);
    std::string_view piece = TrimSpace(
        script.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    ++number;
    if (!piece.empty() && piece.front() != '#') lines.push_back({number, piece});
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

ScriptBlockParse ParseScriptBlock(std::span<const ScriptLine> lines, size_t start) {
  StatementParser parser(lines);
  ScriptBlockParse out;
  out.next = parser.ParseBlock(start, 0, out.statements);
  out.diagnostics = parser.TakeDiagnostics();
  return out;
}

std::optional<EventScriptDiagnostic> ScriptTextTooLong(std::string_view script) {
  Status fits = CheckTextSize(script.size(), "script");
  if (fits) return std::nullopt;
  return EventScriptDiagnostic{std::string(), 0, 0, fits.error().message(), std::string()};
}

ScriptParse ParseScript(std::string_view script) {
  ScriptParse out;
  if (TrimSpace(script).empty()) return out;
  if (std::optional<EventScriptDiagnostic> too_long = ScriptTextTooLong(script)) {
    out.diagnostics.push_back(std::move(*too_long));
    return out;
  }
  std::vector<ScriptLine> lines = SplitScriptLines(script);
  StatementParser parser(lines);
  size_t next = parser.ParseBlock(0, 0, out.statements);
  if (next < lines.size()) parser.Report(lines[next].number, "unexpected control statement");
  out.diagnostics = parser.TakeDiagnostics();
  return out;
}

}  // namespace vesk::script
