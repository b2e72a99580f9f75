/*
 * Implements the Discord built-ins and lists them in one table of bindings. Sends, embeds, status
 * changes and actions go through ThroughBackend, which hands a lambda the backend and the context;
 * the look-ups ask for the backend themselves, because they answer a boolean and turn failures
 * into script errors. The mention builders need no run state: they return markup that carries a
 * grant, and a later send gathers the grants of its arguments and gives them to the backend beside
 * the text.
 */
#include "script/discord.h"

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "script/backend.h"
#include "script/backend_builtins.h"
#include "script/mentions.h"
#include "script/runtime.h"
#include "script/wrappers.h"

namespace vesk::script {
namespace {

using Args = std::span<const ScriptValue>;

// The grants of the arguments after the first; the channel's own grant counts for nothing.
DiscordMentionGrant GrantAfterChannel(Args args) {
  // With one argument or none there is nothing to gather, and subspan(1) of an empty span would be
  // undefined.
  if (args.size() < 2) return {};
  return CollectMentionGrants(args.subspan(1));
}

// Reads two arguments without looking at args.size(), so both must be present when this is called.
Result<ScriptValue> EvalDiscordSend(ScriptExecState* state, Args args) {
  return ThroughBackend(state, "discord_send", args,
                        [&](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
                          return backend.DiscordSend(ctx, args[0].String(), args[1].String(),
                                                     GrantAfterChannel(args), state->preview);
                        });
}

// The option keys of discord_embed's arguments 4 to 8, in argument order.
constexpr std::string_view kEmbedOptionKeys[] = {"color", "url", "footer", "imageUrl",
                                                 "thumbnailUrl"};

Result<ScriptValue> EvalDiscordEmbed(ScriptExecState* state, Args args) {
  // An option that is null or blank is left out; the others go on as the values themselves.
  std::vector<ScriptObjectEntry> options;
  // Argument i gets key i - 3: index 3 is color, index 7 is thumbnailUrl. An argument past the
  // last key is no option, though GrantAfterChannel still sees it.
  for (size_t i = 3; i < args.size() && i - 3 < std::size(kEmbedOptionKeys); ++i) {
    if (args[i].IsNull() || TrimSpace(args[i].String()).empty()) continue;
    options.emplace_back(std::string(kEmbedOptionKeys[i - 3]), args[i]);
  }
  return ThroughBackend(
      state, "discord_embed", args, [&](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
        // The options are moved out here, so the lambda can hand them over only once.
        return backend.DiscordEmbed(ctx, args[0].String(), args[1].String(), args[2].String(),
                                    ScriptValue::FromObject(std::move(options)),
                                    GrantAfterChannel(args), state->preview);
      });
}

// Gathers no grants, as the first argument is not a channel and the call has no parameter for
// them.
Result<ScriptValue> EvalDiscordStatus(ScriptExecState* state, Args args) {
  return ThroughBackend(
      state, "discord_status", args, [&](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
        return backend.DiscordStatus(ctx, args[0].String(), args[1].String(), state->preview);
      });
}

// "<@id>" or "<@&id>" with the grant of that one id, or the script error for an id that is not
// 17 to 20 ASCII digits.
Result<ScriptValue> DiscordMention(std::string_view kind, const ScriptValue& value) {
  // Keeps the text alive: id is only a view into it.
  const std::string text = value.String();
  const std::string_view id = TrimSpace(text);
  // Checked before anything is built, so only digits get between the brackets.
  if (!IsDiscordSnowflake(id))
    return Failf("discord_mention_{} requires a numeric Discord ID", kind);
  auto grant = std::make_shared<DiscordMentionGrant>();
  // Any kind but "role" counts as a user. For " 567890123456789012 " as a role the text is
  // <@&567890123456789012>, and the grant holds the same trimmed ID.
  const bool role = kind == "role";
  (role ? grant->role_ids : grant->user_ids).emplace_back(id);
  return ScriptValue::FromString(std::string(role ? "<@&" : "<@") + std::string(id) + ">",
                                 std::move(grant));
}

Result<ScriptValue> EvalDiscordMentionUser(Args args) { return DiscordMention("user", args[0]); }
Result<ScriptValue> EvalDiscordMentionRole(Args args) { return DiscordMention("role", args[0]); }

// Both markups set the same flag, because Discord's allowed mentions have one switch for @everyone
// and @here.
ScriptValue EveryoneMention(std::string_view text) {
  auto grant = std::make_shared<DiscordMentionGrant>();
  grant->everyone = true;
  return ScriptValue::FromString(text, std::move(grant));
}

Result<ScriptValue> EvalDiscordMentionEveryone(Args) { return EveryoneMention("@everyone"); }
Result<ScriptValue> EvalDiscordMentionHere(Args) { return EveryoneMention("@here"); }

// A built-in name as a template argument, so that one evaluator form serves several rows.
template <size_t N>
struct BuiltinName {
  constexpr BuiltinName(const char (&s)[N]) {  // NOLINT: implicit by design
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  // N counts the closing null, which the view leaves out: "discord_pin" has N = 12 and a view of
  // 11.
  constexpr std::string_view view() const { return {text, N - 1}; }
  // Must be public: a class type can only be a template argument when its members are.
  char text[N] = {};
};

// The bound function gets no name from its caller, so the name is fixed at compile time. It must
// equal the .name of its row, as this is the name the backend receives.
template <BuiltinName Name>
Result<ScriptValue> ActionEvaluator(ScriptExecState* state, Args args) {
  return EvalDiscordAction(state, Name.view(), args);
}

template <BuiltinName Name>
Result<ScriptValue> LookupEvaluator(ScriptExecState* state, Args args) {
  return EvalDiscordLookup(state, Name.view(), args);
}

constexpr ScriptBuiltinBinding kDiscordBindings[] = {
    {.name = "discord_send", .eval_with_scope = EvalDiscordSend},
    {.name = "discord_embed", .eval_with_scope = EvalDiscordEmbed},
    {.name = "discord_status", .eval_with_scope = EvalDiscordStatus},
    {.name = "discord_embed_send", .eval_with_scope = ActionEvaluator<"discord_embed_send">},
    {.name = "discord_reply", .eval_with_scope = ActionEvaluator<"discord_reply">},
    {.name = "discord_edit", .eval_with_scope = ActionEvaluator<"discord_edit">},
    {.name = "discord_delete", .eval_with_scope = ActionEvaluator<"discord_delete">},
    {.name = "discord_react", .eval_with_scope = ActionEvaluator<"discord_react">},
    {.name = "discord_pin", .eval_with_scope = ActionEvaluator<"discord_pin">},
    {.name = "discord_unpin", .eval_with_scope = ActionEvaluator<"discord_unpin">},
    {.name = "discord_thread_start", .eval_with_scope = ActionEvaluator<"discord_thread_start">},
    {.name = "discord_mention_user", .eval = EvalDiscordMentionUser},
    {.name = "discord_mention_role", .eval = EvalDiscordMentionRole},
    {.name = "discord_mention_everyone", .eval = EvalDiscordMentionEveryone},
    {.name = "discord_mention_here", .eval = EvalDiscordMentionHere},
    {.name = "discord_user_has_role", .eval_with_scope = LookupEvaluator<"discord_user_has_role">},
    {.name = "discord_user_in_guild", .eval_with_scope = LookupEvaluator<"discord_user_in_guild">},
    {.name = "discord_channel_exists",
     .eval_with_scope = LookupEvaluator<"discord_channel_exists">},
    {.name = "discord_role_exists", .eval_with_scope = LookupEvaluator<"discord_role_exists">},
};

}  // namespace

std::span<const ScriptBuiltinBinding> DiscordBuiltinBindings() { return kDiscordBindings; }

Result<ScriptValue> EvalDiscordAction(ScriptExecState* state, std::string_view name, Args args) {
  return ThroughBackend(
      state, name, args, [&](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
        return backend.DiscordAction(ctx, name, args, GrantAfterChannel(args), state->preview);
      });
}

Result<ScriptValue> EvalDiscordLookup(ScriptExecState* state, std::string_view name, Args args) {
  RequiredBackend required = RequireBackend(state, name);
  if (!required.ok) {
    return Failf("{}: {}", name, WrapperResultString("errorMessage", required.failure));
  }
  std::vector<std::string> texts;
  texts.reserve(args.size());
  for (const ScriptValue& arg : args) texts.emplace_back(TrimSpace(arg.String()));
  // Declared outside the block, so that the answer outlives the call's context.
  ScriptValue result;
  {
    RunCallContext ctx(state);
    result = required.backend->DiscordLookup(ctx.get(), name, texts, state->preview);
  }
  // An error here returns before the answer is looked at, even a good one.
  VESK_RETURN_IF_ERROR(ReadRunClock(state));
  const ScriptValue* ok = WrapperResultField("ok", result);
  // A missing "ok" is no failure; only one that is present and falsy is.
  if (ok != nullptr && !ok->Truthy()) {
    return Failf("{}: {}", name, WrapperResultString("errorMessage", result));
  }
  // {ok: true, result: true} gives true, while {ok: true} without a result gives false.
  const ScriptValue* answer = WrapperResultField("result", result);
  return ScriptValue::FromBool(answer != nullptr && answer->Truthy());
}

}  // namespace vesk::script
