/*
 * Takes a script's copy request from raw arguments to an object the script can inspect.
 * DispatchCopy serves both built-ins: it parses the arguments, finds the backend, charges the run,
 * adds a note in a preview and then calls CopyPath. Bad arguments come back as an ordinary result
 * with ok false, while a failed charge is returned as an error. FileError and AsFileError are two
 * ends of one channel: the code attached during parsing is read back when the failure object is
 * built.
 */
#include "script/files.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "script/backend.h"
#include "script/backend_builtins.h"
#include "script/preview.h"
#include "script/runtime.h"
#include "script/specs.h"
#include "script/value_shorthand.h"
#include "script/wrappers.h"

namespace vesk::script {
namespace {

// Arguments 3 and 4: absent or null is false, a boolean is itself, anything else (also the
// text "true") is refused.
Result<bool> OptionalFlag(std::span<const ScriptValue> args, size_t index, std::string_view name,
                          std::string_view flag) {
  // Trailing arguments may be left out, so the bound is tested before args[index] is read.
  if (index >= args.size()) return false;
  const ScriptValue& v = args[index];
  if (v.IsNull() || v.IsNone()) return false;
  if (v.IsBool()) return v.Bool();
  return Fail(FileError(kInvalidArgument, fmt::format("{}: {} must be a boolean", name, flag)));
}

// "C:" and "c:notes" match, "1:a" and "ab:" do not. The size test comes first so that s[1] exists.
bool StartsWithDriveLetter(std::string_view s) {
  if (s.size() < 2 || s[1] != ':') return false;
  const char c = s[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

Result<ScriptValue> DispatchCopy(ScriptExecState* state, std::string_view name,
                                 std::span<const ScriptValue> args) {
  auto input = ParseFileCopyInput(name, args);
  if (!input) {
    // The refusal is returned as a value, not through Fail, so the script goes on and can read
    // errorCode itself.
    ScriptValue failure = FileCopyFailureResult(name, input.error());
    RecordWrapperInvocation(state, name, args, failure);
    return failure;
  }
  RequiredBackend backend = RequireBackend(state, name);
  if (!backend.ok) return backend.failure;
  // Charging follows the parse and the backend check, so a call refused by either costs the run
  // nothing.
  VESK_RETURN_IF_ERROR(state->limits.ChargeCopyOperation());
  if (state->preview) {
    VESK_RETURN_IF_ERROR(AppendPreviewNote(*state, FileCopyPreviewNote(name, *input), 0));
  }
  ScriptValue result;
  {
    // The inner block ends the call context as soon as CopyPath returns, before the answer is
    // recorded and the clock is read.
    RunCallContext ctx(state);
    result = backend.backend->CopyPath(ctx.get(), name, *input, state->preview);
  }
  RecordWrapperInvocation(state, name, args, result);
  // Comes after the recording, so the copy's answer is already on record if this step returns an
  // error in its place.
  VESK_RETURN_IF_ERROR(ReadRunClock(state));
  return result;
}

}  // namespace

Error FileError(std::string_view code, std::string message) {
  // The text is copied into the error first; only then may message be moved into the payload,
  // which needs its own copy.
  Error err(message);
  return err.WithPayload(ScriptFileError{std::string(code), std::move(message)});
}

const ScriptFileError* AsFileError(const Error& err) { return err.As<ScriptFileError>(); }

Result<FileCopyInput> ParseFileCopyInput(std::string_view name, std::span<const ScriptValue> args) {
  FileCopyInput input;
  // The std::string is built in the same expression because the temporary text under TrimSpace is
  // gone once the statement ends. Checks run in argument order and the first refusal wins.
  input.source = std::string(TrimSpace(args.size() > 0 ? args[0].String() : std::string()));
  if (input.source.empty()) {
    return Fail(FileError(kInvalidArgument, fmt::format("{} requires a source path", name)));
  }
  input.destination = std::string(TrimSpace(args.size() > 1 ? args[1].String() : std::string()));
  if (input.destination.empty()) {
    return Fail(FileError(kInvalidArgument, fmt::format("{} requires a destination folder", name)));
  }
  VESK_ASSIGN_OR_RETURN(input.compress, OptionalFlag(args, 2, name, "compress"));
  VESK_ASSIGN_OR_RETURN(input.overwrite, OptionalFlag(args, 3, name, "overwrite"));
  if (args.size() > 4 && !args[4].IsNull() && !args[4].IsNone()) {
    // A name of blanks only trims to empty and counts as not given, so it skips validation.
    input.destination_name = std::string(TrimSpace(args[4].String()));
    if (!input.destination_name.empty()) {
      VESK_RETURN_IF_ERROR(ValidateDestinationName(name, input.destination_name));
    }
  }
  return input;
}

Status ValidateDestinationName(std::string_view name, std::string_view destination_name) {
  // The dot tests compare the whole name, so "a..b" passes while ".." is refused. The drive test
  // catches "C:report", which has no slash.
  if (destination_name.find_first_of("/\\") != std::string_view::npos || destination_name == "." ||
      destination_name == ".." || StartsWithDriveLetter(destination_name)) {
    return Fail(
        FileError(kInvalidArgument,
                  fmt::format("{}: destination_name must be a single file or folder name", name)));
  }
  return {};
}

ScriptValue FileCopyPreviewResult(std::string_view action, const FileCopyInput& input) {
  return ScriptValue::FromObject({
      {"ok", Bool(true)},
      {"action", Str(action)},
      {"source", Str(input.source)},
      {"destination", Str(input.destination)},
      {"compressed", Bool(input.compress)},
      {"overwrite", Bool(input.overwrite)},
      {"preview", Bool(true)},
  });
}

ScriptValue FileCopySuccessResult(std::string_view action, const FileCopyInput& input,
                                  const FileCopyOutcome& outcome) {
  return ScriptValue::FromObject({
      {"ok", Bool(true)},
      {"action", Str(action)},
      {"source", Str(input.source)},
      {"destination", Str(input.destination)},
      {"targetPath", Str(outcome.target_path)},
      {"bytesWritten", ScriptValue::FromNumber(static_cast<double>(outcome.bytes_written))},
      {"fileCount", ScriptValue::FromNumber(static_cast<double>(outcome.file_count))},
      {"compressed", Bool(input.compress)},
      {"preview", Bool(false)},
  });
}

ScriptValue FileCopyFailureResult(std::string_view action, const Error& err) {
  const ScriptFileError* coded = AsFileError(err);
  return ScriptValue::FromObject({
      {"ok", Bool(false)},
      {"action", Str(action)},
      {"errorCode", Str(coded ? std::string_view(coded->code) : "file_copy_failed")},
      {"errorMessage", Str(coded ? coded->message : err.message())},
  });
}

std::string FileCopyPreviewNote(std::string_view name, const FileCopyInput& input) {
  // For copy_file from a.txt into out the note reads: Preview: copy_file would copy "a.txt" into
  // "out".
  return fmt::format("Preview: {} would copy {} into {}.", name, GoQuote(input.source),
                     GoQuote(input.destination));
}

Result<ScriptValue> EvalCopyFile(ScriptExecState* state, std::span<const ScriptValue> args) {
  return DispatchCopy(state, "copy_file", args);
}

Result<ScriptValue> EvalCopyDir(ScriptExecState* state, std::span<const ScriptValue> args) {
  return DispatchCopy(state, "copy_dir", args);
}

// A backend with nothing behind it has no managed folders to copy between.
ScriptValue ScriptBuiltinBackend::CopyPath(const ContextPtr& /*ctx*/, std::string_view action,
                                           const FileCopyInput& input, bool preview) {
  // A preview succeeds here although the real copy would answer file_copy_unavailable.
  if (preview) return FileCopyPreviewResult(action, input);
  return FileCopyFailureResult(
      action, FileError("file_copy_unavailable", "Managed server paths are not available."));
}

}  // namespace vesk::script
