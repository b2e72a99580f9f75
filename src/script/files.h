// The file-copy built-ins copy_file and copy_dir as the script language sees them: their
// arguments, the coded error of every refusal and failure, the result objects, and the
// binding that counts the copy against the run and hands it to the backend (CopyPath). The
// copy itself (roots, links, staging, ZIP) is the backend's: src/files/file_copy.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "script/value.h"

namespace vesk::script {

struct ScriptExecState;

// One parsed request.
struct FileCopyInput {
  std::string source;       // trimmed, not empty
  std::string destination;  // the destination folder, trimmed, not empty
  bool compress = false;
  bool overwrite = false;
  std::string destination_name;  // empty when not given
};

// A finished copy; also the running counters while it goes on.
struct FileCopyOutcome {
  std::string target_path;
  int64_t bytes_written = 0;  // the sizes of the source files copied
  int64_t file_count = 0;
};

// The coded error of the copy: the payload of an Error whose text is the message. The script
// sees both in "errorCode" and "errorMessage".
struct ScriptFileError {
  std::string code;
  std::string message;
};

// An error with text `message` carrying ScriptFileError{code, message}.
Error FileError(std::string_view code, std::string message);
// The ScriptFileError an error carries (also through Wrap and Rewrite), nullptr when none.
const ScriptFileError* AsFileError(const Error& err);

// The arguments of `name` ("copy_file" or "copy_dir"; the table guarantees two to five):
// source and destination folder as their text forms, trimmed, neither empty; compress and
// overwrite booleans or null (false); the destination name, when given and not null, its text
// form trimmed (empty: not given) and checked by ValidateDestinationName. Every refusal is an
// "invalid_argument" FileError: "<name> requires a source path", "<name> requires a destination
// folder", "<name>: compress must be a boolean", "<name>: overwrite must be a boolean".
Result<FileCopyInput> ParseFileCopyInput(std::string_view name, std::span<const ScriptValue> args);
// Refuses a name holding "/" or "\", "." and "..", and one that begins with a drive letter and
// a colon: "<name>: destination_name must be a single file or folder name".
Status ValidateDestinationName(std::string_view name, std::string_view destination_name);

// {ok: true, action, source, destination, compressed, overwrite, preview: true}.
ScriptValue FileCopyPreviewResult(std::string_view action, const FileCopyInput& input);
// {ok: true, action, source, destination, targetPath, bytesWritten, fileCount, compressed,
// preview: false}.
ScriptValue FileCopySuccessResult(std::string_view action, const FileCopyInput& input,
                                  const FileCopyOutcome& outcome);
// {ok: false, action, errorCode, errorMessage}: the error's ScriptFileError, else
// "file_copy_failed" with the error's text.
ScriptValue FileCopyFailureResult(std::string_view action, const Error& err);

// "Preview: <name> would copy <source quoted> into <destination quoted>."
std::string FileCopyPreviewNote(std::string_view name, const FileCopyInput& input);

// The evaluators of the rows copy_file and copy_dir. Refused arguments answer the failure
// object (recorded, not counted); without a backend the backend failure (not recorded);
// otherwise the copy is counted against the run (the ninth of a run, previews included, is a
// script error), a preview notes what it would copy, and the backend's CopyPath answers, its
// answer recorded. Nothing else is a script error.
Result<ScriptValue> EvalCopyFile(ScriptExecState* state, std::span<const ScriptValue> args);
Result<ScriptValue> EvalCopyDir(ScriptExecState* state, std::span<const ScriptValue> args);

}  // namespace vesk::script
