// copy_file and copy_dir as scripts call them: their arguments, the per-run count, the preview
// note, the wrapper records and the result objects; the copy itself is the backend's.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "script/backend.h"
#include "script/files.h"
#include "script/parser.h"
#include "script/runtime.h"
#include "script/specs.h"

namespace vesk::eventing {

using script::AsFileError;
using script::FileCopyFailureResult;
using script::FileCopyInput;
using script::FileCopyPreviewResult;
using script::FileCopySuccessResult;
using script::FileError;
using script::InitScriptBuiltins;
using script::NewScriptExecLimits;
using script::ParseFileCopyInput;
using script::ParseScript;
using script::RunScriptStatements;
using script::ScriptBuiltinBackend;
using script::ScriptExecState;
using script::ScriptFileError;
using script::ScriptOutput;
using script::ScriptParse;
using script::ScriptValue;
using script::ScriptWrapperInvocation;

namespace {

using V = ScriptValue;

// Records what it was asked and answers a success.
class RecordingCopyBackend : public ScriptBuiltinBackend {
 public:
  ScriptValue CopyPath(const ContextPtr& ctx, std::string_view action, const FileCopyInput& input,
                       bool preview) override {
    // One line per call, such as "copy_file a -> b", with " preview" at the end when the flag is
    // set. Tests compare or count these lines, so an empty list means the backend was not reached.
    calls.push_back(std::string(action) + " " + input.source + " -> " + input.destination +
                    (preview ? " preview" : ""));
    contexts.push_back(ctx);
    if (preview) return FileCopyPreviewResult(action, input);
    // The target path, 5 bytes and one file are fixed answers; the success test finds them again
    // as targetPath, bytesWritten and fileCount.
    return FileCopySuccessResult(action, input, {"/root/" + input.destination, 5, 1});
  }
  std::vector<std::string> calls;
  std::vector<ContextPtr> contexts;
};

// What a run leaves behind, copied out because the execution state dies with RunCopies.
struct CopiesRun {
  // Empty when the script ran to its end. A refused or failed copy does not fill it, since that is
  // reported in the result object.
  std::string error;
  std::vector<std::string> outputs;
  std::vector<ScriptWrapperInvocation> wrappers;
  // The run's own counter, taken from its limits after the last statement.
  int64_t copies = 0;
  std::string result;  // the text form of local.r
};

// Builds a fresh state with fresh limits on each call, so the count of copies starts again for
// each run. A null backend is allowed and has a test of its own.
CopiesRun RunCopies(std::string_view script, std::shared_ptr<ScriptBuiltinBackend> backend,
                    bool preview = false) {
  InitScriptBuiltins();
  ScriptParse parse = ParseScript(script);
  // Non-fatal, since a helper that returns a value cannot use ASSERT; the run goes on with what
  // was parsed.
  EXPECT_TRUE(parse.diagnostics.empty()) << script;
  ScriptExecState state;
  state.backend = std::move(backend);
  state.preview = preview;
  state.limits = NewScriptExecLimits();
  CopiesRun out;
  Status st = RunScriptStatements(parse.statements, state);
  if (!st) out.error = st.error().message();
  for (const ScriptOutput& o : state.outputs) out.outputs.push_back(o.kind + ":" + o.message);
  out.wrappers = state.wrappers;
  out.copies = state.limits.copy_operations;
  // Stays empty when the script never set local.r. Objects are written as JSON with their keys in
  // alphabetical order, which the expected texts rely on.
  if (const ScriptValue* r = state.locals.Find("r")) out.result = r->String();
  return out;
}

// Calls the argument parser directly, without a script, in the order source, destination,
// compress, overwrite, destination name.
TEST(ScriptFilesTest, ParseArguments) {
  struct Case {
    std::vector<V> args;
    std::string want;  // "source|destination|compress|overwrite|name" or the refusal
  };
  const std::string kName = "copy_file: destination_name must be a single file or folder name";
  // Texts are trimmed and a number is taken in its text form, so 7 becomes "7". The two flags
  // accept a boolean or null, which means false; "true" and 1 are refused, not converted. A blank
  // destination name counts as none, and one with a slash, backslash or colon, or made of dots
  // alone as in "." and "..", is refused, so that it names a single entry.
  const Case cases[] = {
      {{V::FromString(" a "), V::FromString(" b ")}, "a|b|0|0|"},
      {{V::FromNumber(7), V::FromString("b"), V::Null(), V::FromBool(true), V::Null()}, "7|b|0|1|"},
      {{V::FromString("a"), V::FromString("b"), V::FromBool(true), V::FromBool(false),
        V::FromString("  out  ")},
       "a|b|1|0|out"},
      {{V::FromString("a"), V::FromString("b"), V::Null(), V::Null(), V::FromString("   ")},
       "a|b|0|0|"},
      {{V::FromString("a"), V::FromString("b"), V::Null(), V::Null(), V::FromString("backup.ZIP")},
       "a|b|0|0|backup.ZIP"},
      {{V::FromString("  "), V::FromString("b")}, "copy_file requires a source path"},
      {{V::FromString("a"), V::Null()}, "copy_file requires a destination folder"},
      {{V::FromString("a"), V::FromString("b"), V::FromString("true")},
       "copy_file: compress must be a boolean"},
      {{V::FromString("a"), V::FromString("b"), V::FromNumber(1)},
       "copy_file: compress must be a boolean"},
      {{V::FromString("a"), V::FromString("b"), V::FromBool(true), V::FromString("yes")},
       "copy_file: overwrite must be a boolean"},
      {{V::FromString("a"), V::FromString("b"), V::Null(), V::Null(), V::FromString("a/b")}, kName},
      {{V::FromString("a"), V::FromString("b"), V::Null(), V::Null(), V::FromString("..")}, kName},
      {{V::FromString("a"), V::FromString("b"), V::Null(), V::Null(), V::FromString(".")}, kName},
      {{V::FromString("a"), V::FromString("b"), V::Null(), V::Null(), V::FromString("C:x")}, kName},
      {{V::FromString("a"), V::FromString("b"), V::Null(), V::Null(), V::FromString("sub\\file")},
       kName},
  };
  for (const auto& c : cases) {
    auto got = ParseFileCopyInput("copy_file", c.args);
    std::string text;
    // Success and refusal are brought into one text form, so a single column of the table can hold
    // either.
    if (got) {
      text = got->source + "|" + got->destination + "|" + (got->compress ? "1" : "0") + "|" +
             (got->overwrite ? "1" : "0") + "|" + got->destination_name;
    } else {
      // A refusal has to carry the coded error type, because the result object takes its errorCode
      // from there. Fatal, as the pointer is read next.
      const ScriptFileError* coded = AsFileError(got.error());
      ASSERT_NE(coded, nullptr) << got.error().message();
      EXPECT_EQ(coded->code, "invalid_argument");
      EXPECT_EQ(coded->message, got.error().message());
      text = got.error().message();
    }
    EXPECT_EQ(text, c.want);
  }
}

// The coded error is found inside the wrap, so the result shows its own code and message and not
// the added word "copy". An error without a code keeps its whole message and gets the general
// code.
TEST(ScriptFilesTest, FailureObjectTakesTheCodeThroughWrapsElseFileCopyFailed) {
  Error coded =
      Wrap(FileError("file_path_denied", "the source path is outside the allowed folders"), "copy");
  EXPECT_EQ(FileCopyFailureResult("copy_dir", coded).String(),
            R"({"action":"copy_dir","errorCode":"file_path_denied",)"
            R"("errorMessage":"the source path is outside the allowed folders","ok":false})");
  EXPECT_EQ(
      FileCopyFailureResult("copy_file", Error("rename a b: no space left on device")).String(),
      R"({"action":"copy_file","errorCode":"file_copy_failed",)"
      R"("errorMessage":"rename a b: no space left on device","ok":false})");
}

// Arguments are checked before the copy is counted and before the backend is called. The refusal
// is a value the script can look at, so the run itself ends without an error.
TEST(ScriptFilesTest, RefusedArgumentsAreRecordedButNotCounted) {
  auto backend = std::make_shared<RecordingCopyBackend>();
  CopiesRun run = RunCopies("set local.r = copy_file(\" \", \"exports\")\n", backend);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.result, R"({"action":"copy_file","errorCode":"invalid_argument",)"
                        R"("errorMessage":"copy_file requires a source path","ok":false})");
  EXPECT_EQ(run.copies, 0);
  ASSERT_EQ(run.wrappers.size(), 1u);
  EXPECT_EQ(run.wrappers[0].name, "copy_file");
  EXPECT_EQ(run.wrappers[0].status, "failed");
  EXPECT_EQ(run.wrappers[0].error_code, "invalid_argument");
  EXPECT_TRUE(backend->calls.empty());
}

// The arguments are valid here, so the missing backend alone decides the answer. Unlike a refused
// argument it leaves no wrapper record.
TEST(ScriptFilesTest, WithoutABackendNothingIsRecorded) {
  CopiesRun run = RunCopies("set local.r = copy_dir(\"a\", \"b\")\n", nullptr);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.result,
            R"({"action":"copy_dir","errorCode":"backend_unavailable",)"
            R"("errorMessage":"The event wrapper backend is unavailable.","ok":false})");
  EXPECT_TRUE(run.wrappers.empty());
  EXPECT_EQ(run.copies, 0);
}

TEST(ScriptFilesTest, TheNinthCopyOfARunIsAScriptError) {
  auto backend = std::make_shared<RecordingCopyBackend>();
  std::string script;
  for (int i = 0; i < 9; ++i) script += "set local.r = copy_file(\"a\", \"b\")\n";
  CopiesRun run = RunCopies(script, backend);
  EXPECT_EQ(run.error, "line 9: script exceeded the 8 file copy limit for a single run");
  EXPECT_EQ(backend->calls.size(), 8u);
  EXPECT_EQ(run.wrappers.size(), 8u);
}

TEST(ScriptFilesTest, APreviewNotesTheCopyAndCountsIt) {
  auto backend = std::make_shared<RecordingCopyBackend>();
  // The capitals show that the name is matched in any letter case, while the note, the backend
  // call and the result all say copy_dir.
  std::string script = "set local.r = COPY_DIR(\"Pal/\\\"Saved\\\"\", \"arch\", true)\n";
  for (int i = 0; i < 8; ++i) script += "set local.x = copy_file(\"a\", \"b\")\n";
  CopiesRun run = RunCopies(script, backend, /*preview=*/true);
  EXPECT_EQ(run.error, "line 9: script exceeded the 8 file copy limit for a single run");
  ASSERT_FALSE(run.outputs.empty());
  // Quotes inside the path are escaped in the note, whereas the backend receives the path as it
  // is.
  EXPECT_EQ(run.outputs[0], R"(log:Preview: copy_dir would copy "Pal/\"Saved\"" into "arch".)");
  EXPECT_EQ(backend->calls[0], "copy_dir Pal/\"Saved\" -> arch preview");
  EXPECT_EQ(run.result, R"({"action":"copy_dir","compressed":true,"destination":"arch","ok":true,)"
                        R"("overwrite":false,"preview":true,"source":"Pal/\"Saved\""})");
}

TEST(ScriptFilesTest, ACopyAnswersTheBackendsObjectAndRecordsIt) {
  auto backend = std::make_shared<RecordingCopyBackend>();
  CopiesRun run =
      RunCopies("set local.r = copy_file(\"logs/a.log\", \"exports\", false, true)\n", backend);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.result, R"({"action":"copy_file","bytesWritten":5,"compressed":false,)"
                        R"("destination":"exports","fileCount":1,"ok":true,"preview":false,)"
                        R"("source":"logs/a.log","targetPath":"/root/exports"})");
  ASSERT_EQ(run.wrappers.size(), 1u);
  EXPECT_EQ(run.wrappers[0].status, "succeeded");
  ASSERT_EQ(backend->contexts.size(), 1u);
  // RunCopies sets no context on the state, so this also pins that the backend is handed a
  // non-null one in that case.
  EXPECT_NE(backend->contexts[0], nullptr);
}

// A backend that does not override CopyPath refuses a real copy, yet still answers a preview,
// because that answer is made from the input alone.
TEST(ScriptFilesTest, TheBaseBackendHasNoFoldersToCopy) {
  ScriptBuiltinBackend base;
  FileCopyInput input{"a", "b", false, false, ""};
  EXPECT_EQ(base.CopyPath(Context::Background(), "copy_file", input, false).String(),
            R"({"action":"copy_file","errorCode":"file_copy_unavailable",)"
            R"("errorMessage":"Managed server paths are not available.","ok":false})");
  EXPECT_EQ(base.CopyPath(Context::Background(), "copy_file", input, true).String(),
            R"({"action":"copy_file","compressed":false,"destination":"b","ok":true,)"
            R"("overwrite":false,"preview":true,"source":"a"})");
}

}  // namespace
}  // namespace vesk::eventing
