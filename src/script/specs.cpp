/*
 * Turns a fixed table of built-ins into rows that can be called, and finds them by name at run
 * time. The catalogue copies each table row, adds its documentation and attaches the evaluator
 * whose binding has the same name. The index takes those rows under trimmed, lower-cased keys and
 * is published once through an atomic pointer, so initialisation has to come before the first
 * lookup. A caller then looks a row up, checks the argument count, and invokes it, which forwards
 * to the bound evaluator. Evaluators that act through the backend get it, or a ready failure
 * object, from RequireBackend.
 */
#include "script/specs.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "script/backend_builtins.h"
#include "script/builtins_pure.h"
#include "script/discord.h"
#include "script/docs.h"
#include "script/files.h"
#include "script/players.h"
#include "script/runtime.h"
#include "script/wait.h"

namespace vesk::script {
namespace {

// One row of the table as written; evaluators are bound by the code of each built-in.
struct BuiltinRow {
  // Joins the row to its evaluator: BindEvaluator compares it byte for byte, so its letter case
  // has to be the same in the binding lists.
  std::string_view name;
  std::string_view signature;
  // Both bounds are inclusive. AcceptsArgCount goes by these numbers and not by the signature
  // text: discord_embed shows three arguments in its signature but takes 3 to 8.
  int min_args;
  int max_args;  // -1: no upper bound
  std::string_view category;
  // Also decides the action and returns_object flags of the finished row. It does not pick the
  // evaluator; the binding found by name does that.
  ScriptBuiltinKind kind;
};

using K = ScriptBuiltinKind;

// In the order the API publishes them.
constexpr BuiltinRow kBuiltinRows[] = {
    {"trim", "trim(value)", 1, 1, "string", K::kPure},
    {"lower", "lower(value)", 1, 1, "string", K::kPure},
    {"upper", "upper(value)", 1, 1, "string", K::kPure},
    {"starts_with", "starts_with(value, prefix)", 2, 2, "string", K::kPure},
    {"contains", "contains(value, substring)", 2, 2, "string", K::kPure},
    {"empty", "empty(value)", 1, 1, "logic", K::kPure},
    {"format", "format(template, ...args)", 1, -1, "string", K::kPure},
    {"get", "get(value, key)", 2, 2, "wrapper", K::kPure},
    {"count", "count(value)", 1, 1, "wrapper", K::kPure},
    {"ends_with", "ends_with(value, suffix)", 2, 2, "string", K::kPure},
    {"trim_start", "trim_start(value)", 1, 1, "string", K::kPure},
    {"trim_end", "trim_end(value)", 1, 1, "string", K::kPure},
    {"replace", "replace(value, from, to)", 3, 3, "string", K::kPure},
    {"replace_all", "replace_all(value, from, to)", 3, 3, "string", K::kPure},
    {"substring", "substring(value, start, length?)", 2, 3, "string", K::kPure},
    {"length", "length(value)", 1, 1, "string", K::kPure},
    {"concat", "concat(a, b, ...)", 1, -1, "string", K::kPure},
    {"left", "left(value, count)", 2, 2, "string", K::kPure},
    {"right", "right(value, count)", 2, 2, "string", K::kPure},
    {"pad_left", "pad_left(value, length, pad?)", 2, 3, "string", K::kPure},
    {"pad_right", "pad_right(value, length, pad?)", 2, 3, "string", K::kPure},
    {"index_of", "index_of(value, search)", 2, 2, "string", K::kPure},
    {"last_index_of", "last_index_of(value, search)", 2, 2, "string", K::kPure},
    {"contains_any", "contains_any(value, search1, search2, ...)", 2, -1, "string", K::kPure},
    {"equals_ignore_case", "equals_ignore_case(a, b)", 2, 2, "string", K::kPure},
    {"matches", "matches(value, pattern)", 2, 2, "string", K::kPure},
    {"pluralize", "pluralize(count, singular, plural?)", 2, 3, "string", K::kPure},
    {"exists", "exists(value)", 1, 1, "logic", K::kPure},
    {"coalesce", "coalesce(a, b, ...)", 1, -1, "logic", K::kPure},
    {"to_string", "to_string(value)", 1, 1, "conversion", K::kPure},
    {"to_number", "to_number(value)", 1, 1, "conversion", K::kPure},
    {"to_bool", "to_bool(value)", 1, 1, "conversion", K::kPure},
    {"abs", "abs(value)", 1, 1, "math", K::kPure},
    {"min", "min(a, b, ...)", 2, -1, "math", K::kPure},
    {"max", "max(a, b, ...)", 2, -1, "math", K::kPure},
    {"round", "round(value)", 1, 1, "math", K::kPure},
    {"floor", "floor(value)", 1, 1, "math", K::kPure},
    {"ceil", "ceil(value)", 1, 1, "math", K::kPure},
    {"clamp", "clamp(value, min, max)", 3, 3, "math", K::kPure},
    {"chance", "chance(percent)", 1, 1, "math", K::kRun},
    {"is_between", "is_between(value, min, max)", 3, 3, "math", K::kPure},
    {"duration_seconds", "duration_seconds(value)", 1, 1, "time", K::kPure},
    {"elapsed_seconds", "elapsed_seconds(datetime)", 1, 1, "time", K::kRun},
    {"wait", "wait(milliseconds)", 1, 1, "logic", K::kRun},
    {"resolvePlayerIdentity", "resolvePlayerIdentity(target)", 1, 1, "wrapper", K::kAction},
    {"getLivePlayerRoster", "getLivePlayerRoster()", 0, 0, "wrapper", K::kAction},
    {"sendGlobalMessage", "sendGlobalMessage(message)", 1, 1, "wrapper", K::kAction},
    {"sendPrivateSystemMessage", "sendPrivateSystemMessage(target, message)", 2, 2, "wrapper",
     K::kAction},
    {"discord_send", "discord_send(channel, message)", 2, 2, "discord", K::kAction},
    {"discord_embed", "discord_embed(channel, title, description)", 3, 8, "discord", K::kAction},
    {"discord_status", "discord_status(kind, text)", 2, 2, "discord", K::kAction},
    {"copy_file",
     "copy_file(source_file, destination_folder, compress?, overwrite?, destination_name?)", 2, 5,
     "filesystem", K::kAction},
    {"copy_dir",
     "copy_dir(source_folder, destination_folder, compress?, overwrite?, destination_name?)", 2, 5,
     "filesystem", K::kAction},
    {"player", "player(name_or_id)", 1, 1, "player", K::kRun},
    {"player_exists", "player_exists(player_ref)", 1, 1, "player", K::kRun},
    {"player_online", "player_online(player_ref)", 1, 1, "player", K::kRun},
    {"player_banned", "player_banned(player_ref)", 1, 1, "player", K::kRun},
    {"discord_embed_send", "discord_embed_send(channel_key_or_id, embed_object)", 2, 2, "discord",
     K::kAction},
    {"discord_reply",
     "discord_reply(channel_key_or_id, message_id, message, mention_replied_user?)", 3, 4,
     "discord", K::kAction},
    {"discord_edit", "discord_edit(channel_key_or_id, message_id, message)", 3, 3, "discord",
     K::kAction},
    {"discord_delete", "discord_delete(channel_key_or_id, message_id)", 2, 2, "discord",
     K::kAction},
    {"discord_react", "discord_react(channel_key_or_id, message_id, emoji)", 3, 3, "discord",
     K::kAction},
    {"discord_pin", "discord_pin(channel_key_or_id, message_id)", 2, 2, "discord", K::kAction},
    {"discord_unpin", "discord_unpin(channel_key_or_id, message_id)", 2, 2, "discord", K::kAction},
    {"discord_thread_start",
     "discord_thread_start(channel_key_or_id, message_id, name, archive_minutes?)", 3, 4, "discord",
     K::kAction},
    {"discord_mention_user", "discord_mention_user(user_id)", 1, 1, "discord", K::kPure},
    {"discord_mention_role", "discord_mention_role(role_id)", 1, 1, "discord", K::kPure},
    {"discord_mention_everyone", "discord_mention_everyone()", 0, 0, "discord", K::kPure},
    {"discord_mention_here", "discord_mention_here()", 0, 0, "discord", K::kPure},
    {"discord_user_has_role", "discord_user_has_role(user_id, role_id)", 2, 2, "discord", K::kRun},
    {"discord_user_in_guild", "discord_user_in_guild(user_id)", 1, 1, "discord", K::kRun},
    {"discord_channel_exists", "discord_channel_exists(channel_key_or_id)", 1, 1, "discord",
     K::kRun},
    {"discord_role_exists", "discord_role_exists(role_id)", 1, 1, "discord", K::kRun},
    {"gs_start", "gs_start()", 0, 0, "server", K::kAction},
    {"gs_stop", "gs_stop(reason?)", 0, 1, "server", K::kAction},
    {"gs_restart", "gs_restart(reason?)", 0, 1, "server", K::kAction},
    {"gs_status", "gs_status()", 0, 0, "server", K::kRun},
    {"gs_broadcast", "gs_broadcast(message, broadcast_type?, channel_key?)", 1, 3, "server",
     K::kAction},
    {"gs_countdown",
     "gs_countdown(seconds, action, reason?, interval?, broadcast_type?, channel_key?)", 2, 6,
     "server", K::kAction},
    {"gs_countdown_cancel", "gs_countdown_cancel(message?, broadcast_type?, channel_key?)", 0, 3,
     "server", K::kAction},
    {"rcon", "rcon(command, timeout?)", 1, 2, "server", K::kAction},
    {"@@", "@@(command, timeout?)", 1, 2, "server", K::kAction},
};
// Adding or removing a row stops the build until this number is changed too, a reminder that the
// count is also stated in the header's comments.
static_assert(std::size(kBuiltinRows) == 82);

// Null until InitScriptBuiltins() stores the finished index, which is how a lookup made too early
// is detected.
std::atomic<const EventScriptFunctionSpecIndex*> g_index{nullptr};

// The result points either at a literal or into `buffer`, so the caller's buffer has to outlive it
// and stay unchanged while it is used. Zero takes the plural form: "0 arguments".
std::string_view ArgumentCount(int n, std::string& buffer) {
  if (n == 1) return "1 argument";
  buffer = fmt::format("{} arguments", n);
  return buffer;
}

}  // namespace

// Picks the wording from the bounds, and the order of the tests matters: an open upper bound is -1
// and has to be handled before it could be printed as a number. With 2 and -1, contains_any gives
// "contains_any expects at least 2 arguments"; with 1 and 3, gs_broadcast falls through to
// "gs_broadcast expects 1 to 3 arguments".
Error EventScriptFunctionSpec::ArityError() const {
  std::string_view name = TrimSpace(def.name);
  std::string buffer;
  if (max_args < 0) {
    return Errorf("{} expects at least {}", name, ArgumentCount(min_args, buffer));
  }
  // Equal bounds include 0 and 0, so gs_start gives "gs_start expects 0 arguments".
  if (min_args == max_args) return Errorf("{} expects {}", name, ArgumentCount(min_args, buffer));
  // Kept apart so that this one range reads "0 or 1" and not "0 to 1".
  if (min_args == 0 && max_args == 1) return Errorf("{} expects 0 or 1 arguments", name);
  return Errorf("{} expects {} to {} arguments", name, min_args, max_args);
}

Result<ScriptValue> EventScriptFunctionSpec::Invoke(ScriptExecState* state,
                                                    std::span<const ScriptValue> args) const {
  // A pure evaluator takes precedence and never sees the state, so such a row can be invoked with
  // a null state.
  if (eval) return eval(args);
  // The state is passed on unchecked and may be null; the evaluator has to cope with that, for
  // example through RequireBackend.
  if (eval_with_scope) return eval_with_scope(state, args);
  // Reached when no binding matched the row. Calling an empty std::function would throw, so the
  // gap is reported as an ordinary script error.
  return Failf("function {} has no evaluator", TrimSpace(def.name));
}

namespace {

// The copy built-ins are bound from a list kept here, in the same form as the lists the other
// groups return, so that BindEvaluator can treat them alike.
constexpr ScriptBuiltinBinding kFileBindings[] = {
    {.name = "copy_file", .eval_with_scope = EvalCopyFile},
    {.name = "copy_dir", .eval_with_scope = EvalCopyDir},
};

// Searches the groups in order and takes the first binding with the row's name; a second binding
// of that name in a later group would be ignored. Without a match both evaluators stay empty, and
// the row still enters the catalogue but fails when invoked.
void BindEvaluator(EventScriptFunctionSpec& spec) {
  // A braced list in a range-for needs elements of one type, which is why the file array is
  // wrapped in a span explicitly.
  for (std::span<const ScriptBuiltinBinding> group :
       {TextBuiltinBindings(), MathBuiltinBindings(), PlayerBuiltinBindings(),
        std::span<const ScriptBuiltinBinding>(kFileBindings), BackendBuiltinBindings(),
        WaitBuiltinBindings(), DiscordBuiltinBindings()}) {
    for (const ScriptBuiltinBinding& binding : group) {
      if (binding.name != spec.def.name) continue;
      if (binding.eval != nullptr) spec.eval = binding.eval;
      if (binding.eval_with_scope != nullptr) spec.eval_with_scope = binding.eval_with_scope;
      return;
    }
  }
}

}  // namespace

// Table order is kept because the rows are appended as they are read, and
// BuiltinFunctionDefinitions() relies on that for its own order.
std::vector<EventScriptFunctionSpec> EventScriptFunctionCatalog() {
  std::vector<EventScriptFunctionSpec> rows;
  rows.reserve(std::size(kBuiltinRows));
  for (const BuiltinRow& row : kBuiltinRows) {
    EventScriptFunctionSpec spec;
    spec.def.name = std::string(row.name);
    spec.def.signature = std::string(row.signature);
    spec.def.category = std::string(row.category);
    // Comes after name, signature and category are filled in, so the documentation step receives a
    // definition that already identifies its row.
    DocumentBuiltin(spec.def);
    spec.min_args = row.min_args;
    spec.max_args = row.max_args;
    spec.kind = row.kind;
    // Both flags follow from the kind: discord_send is kAction and gets true for both, while wait
    // is kRun and gets false for both.
    spec.action = row.kind == ScriptBuiltinKind::kAction;
    spec.returns_object = spec.action;
    // Needs def.name to be set, since that is what it searches by, and has to run before the row
    // is moved into the vector.
    BindEvaluator(spec);
    rows.push_back(std::move(spec));
  }
  return rows;
}

// Goes through the full catalogue, evaluators included, and keeps just the definitions. Moving
// them out is fine because the catalogue is a temporary that ends with the loop.
std::vector<EventFunctionDefinition> BuiltinFunctionDefinitions() {
  std::vector<EventFunctionDefinition> defs;
  defs.reserve(std::size(kBuiltinRows));
  for (EventScriptFunctionSpec& spec : EventScriptFunctionCatalog()) {
    defs.push_back(std::move(spec.def));
  }
  return defs;
}

void WriteJSON(JSONWriter& w, const EventFunctionDefinition& def) {
  w.BeginObject()
      .Field("name", def.name)
      .Field("signature", def.signature)
      .Field("description", def.description);
  // Presence is what counts for the two optional fields: an example that is set but empty is still
  // written. The category is a plain string, so there emptiness stands for absence.
  if (def.example) w.Field("example", *def.example);
  if (!def.category.empty()) w.Field("category", def.category);
  if (def.detail) w.Field("detail", *def.detail);
  w.EndObject();
}

EventScriptFunctionSpecIndex BuildEventScriptFunctionSpecIndex() {
  EventScriptFunctionSpecIndex index;
  for (EventScriptFunctionSpec& spec : EventScriptFunctionCatalog()) {
    // Has to normalise exactly as LookupEventScriptFunctionSpec() does, or rows become
    // unreachable. "resolvePlayerIdentity" is stored under "resolveplayeridentity", while def.name
    // keeps its capitals for messages and listings.
    std::string key = ToLower(TrimSpace(spec.def.name));
    index.insert_or_assign(std::move(key), std::move(spec));
  }
  return index;
}

void InitScriptBuiltins() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until the index is stored, so the
  // built-ins are usable once this function returns, whichever thread built them.
  std::call_once(once, [] {
    // Lives until the process ends: runs on any thread may still be looking rows up.
    g_index.store(new EventScriptFunctionSpecIndex(BuildEventScriptFunctionSpecIndex()),
                  std::memory_order_release);
  });
}

// The returned pointer stays valid for the rest of the process, because the index is neither
// changed nor freed after it is published. An empty name matches no row and gives nullptr.
const EventScriptFunctionSpec* LookupEventScriptFunctionSpec(std::string_view name) {
  // Pairs with the release store in InitScriptBuiltins(): a thread that sees the pointer also sees
  // the completely built map behind it.
  const EventScriptFunctionSpecIndex* index = g_index.load(std::memory_order_acquire);
  // Ends the process because returning nullptr would make a start-up mistake look like a script
  // calling an unknown function.
  if (index == nullptr) {
    std::fputs("script built-ins used before InitScriptBuiltins()\n", stderr);
    std::abort();
  }
  std::string_view key = TrimSpace(name);
  // Built-in names are short ASCII words: lower-case those on the stack; anything else takes
  // the Unicode mapping.
  char buffer[32];
  // This length test also guards the writes below, since the loop does not run for a key longer
  // than the buffer. The longest table names, such as discord_mention_everyone, have 24 bytes and
  // fit.
  bool ascii = key.size() <= sizeof buffer;
  for (size_t i = 0; ascii && i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    // A byte of 0x80 or above ends the loop and leaves the buffer partly filled; the lookup then
    // ignores it and lower-cases the whole key again.
    ascii = c < 0x80;
    buffer[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  // The index's transparent hash and equality let the stack text be searched as a view, without
  // building a std::string for it.
  auto it = ascii ? index->find(std::string_view(buffer, key.size())) : index->find(ToLower(key));
  return it == index->end() ? nullptr : &it->second;
}

// Callers test `ok` and return `failure` as their own result when it is false, so a missing
// backend reaches the script as a result object and not as an error. A null state, as outside a
// run, is treated like a run without a backend.
RequiredBackend RequireBackend(const ScriptExecState* state, std::string_view name) {
  RequiredBackend out;
  if (state != nullptr && state->backend != nullptr) {
    // Borrowed from the state, which keeps its own hold on the backend; use the pointer only while
    // the state still has it.
    out.backend = state->backend.get();
    out.ok = true;
    out.failure = ScriptValue::Null();
    return out;
  }
  // Here `ok` and `backend` keep their defaults of false and null. `name` becomes the action in
  // the object, so pass the built-in's own name, such as "gs_start".
  out.failure =
      ScriptFailureResult(name, "backend_unavailable", "The event wrapper backend is unavailable.");
  return out;
}

}  // namespace vesk::script
