#include "script/capabilities.h"

#include <map>
#include <utility>

#include "base/text.h"
#include "script/functions.h"
#include "script/server_state.h"
#include "script/specs.h"

namespace vesk::script {
namespace {

struct CapabilityRow {
  std::string_view key;
  std::string_view permission;
  // The built-in reads what the API shows only to holders of `permission`; a preview, which
  // does nothing else, is checked for these.
  bool read = false;
};

constexpr CapabilityRow kServerCommand = {"server.command", "console.command"};
constexpr CapabilityRow kServerStart = {"server.start", "server.start"};
constexpr CapabilityRow kServerStop = {"server.stop", "server.stop"};
constexpr CapabilityRow kServerRestart = {"server.restart", "server.restart"};
constexpr CapabilityRow kServerStatus = {"server.status", "server.view", true};
constexpr CapabilityRow kGameBroadcast = {"game.broadcast", "chat.send"};
constexpr CapabilityRow kFilesCopy = {"files.copy", "files.copy"};
constexpr CapabilityRow kPlayersRead = {"players.read", "players.view", true};
// The roster rows carry the players' platform ids.
constexpr CapabilityRow kPlayersPlatformIds = {"players.platform_ids", "players.view_sensitive",
                                               true};
constexpr CapabilityRow kDiscordSend = {"discord.send", "discord.send"};
constexpr CapabilityRow kDiscordView = {"discord.view", "discord.view", true};
// The managed settings and the backup catalogue, read only through server-state tokens.
constexpr CapabilityRow kConfigRead = {"config.read", "config.view", true};
constexpr CapabilityRow kBackupsRead = {"backups.read", "backups.view", true};

// Built-ins by lower-cased name, a name once per need; gs_countdown is handled on its own.
constexpr std::pair<std::string_view, CapabilityRow> kCapabilityTable[] = {
    {"rcon", kServerCommand},
    {"@@", kServerCommand},
    {"gs_start", kServerStart},
    {"gs_stop", kServerStop},
    {"gs_restart", kServerRestart},
    {"gs_status", kServerStatus},
    {"gs_broadcast", kGameBroadcast},
    {"gs_countdown_cancel", kGameBroadcast},
    {"sendglobalmessage", kGameBroadcast},
    {"sendprivatesystemmessage", kGameBroadcast},
    {"copy_file", kFilesCopy},
    {"copy_dir", kFilesCopy},
    {"player", kPlayersRead},
    {"player", kPlayersPlatformIds},
    {"player_exists", kPlayersRead},
    {"player_online", kPlayersRead},
    {"player_banned", kPlayersRead},
    {"getliveplayerroster", kPlayersRead},
    {"getliveplayerroster", kPlayersPlatformIds},
    {"resolveplayeridentity", kPlayersRead},
    {"resolveplayeridentity", kPlayersPlatformIds},
    {"discord_send", kDiscordSend},
    {"discord_embed", kDiscordSend},
    {"discord_embed_send", kDiscordSend},
    {"discord_status", kDiscordSend},
    {"discord_reply", kDiscordSend},
    {"discord_edit", kDiscordSend},
    {"discord_delete", kDiscordSend},
    {"discord_react", kDiscordSend},
    {"discord_pin", kDiscordSend},
    {"discord_unpin", kDiscordSend},
    {"discord_thread_start", kDiscordSend},
    {"discord_user_has_role", kDiscordView},
    {"discord_user_in_guild", kDiscordView},
    {"discord_channel_exists", kDiscordView},
    {"discord_role_exists", kDiscordView},
};

// Server-state tokens, a token once per need: each needs what the built-in or the API view
// showing the same data needs. The seven time tokens read only the clock and need nothing.
using enum GlobalStateToken;
constexpr std::pair<GlobalStateToken, CapabilityRow> kTokenTable[] = {
    {kUptime, kServerStatus},          {kUptimeSeconds, kServerStatus},
    {kServerStartedAt, kServerStatus}, {kServerStoppedAt, kServerStatus},
    {kGsStatus, kServerStatus},        {kGameServerName, kConfigRead},
    {kPlayersMax, kConfigRead},        {kConfig, kConfigRead},
    {kPlayersOnline, kPlayersRead},    {kPlayers, kPlayersRead},
    {kPlayers, kPlayersPlatformIds},   {kBackup, kBackupsRead},
};

// Collects the needs of statements and of the functions they reach. Function bodies wait in
// a work list rather than being walked where they are called, so a long chain of functions
// costs no stack; the result is sorted, so the order of the walk does not show.
class CapabilityWalk {
 public:
  explicit CapabilityWalk(const ScriptFunctionLibrary* library) : library_(library) {}

  // Marks a function name as walked already.
  void Enter(std::string_view name) { entered_.emplace(ToLower(TrimSpace(name))); }

  void Walk(const ScriptStatementList& statements) {
    WalkOne(statements);
    while (!pending_.empty()) {
      const CompiledFunction* function = pending_.back();
      pending_.pop_back();
      WalkOne(function->body);
    }
  }

  std::vector<ScriptCapability> Take() {
    std::vector<ScriptCapability> out;
    out.reserve(needs_.size());
    for (auto& [key, permission] : needs_) out.push_back({key, permission});
    return out;
  }

 private:
  void Record(CapabilityRow row) { needs_.emplace(row.key, row.permission); }

  void WalkOne(const ScriptStatementList& statements) {
    VisitScriptCallsAndReferences(
        statements,
        [this](std::string_view name, std::span<const ScriptExprPtr> args) { OnCall(name, args); },
        [this](const VariablePath& ref) { OnReference(ref); });
  }

  // A server-state token, with or without members, also where an event's own token of the
  // same name would be read in its place: the analysis does not know the event's tokens.
  void OnReference(const VariablePath& ref) {
    if (ref.kind != VariableRefKind::kToken) return;
    const std::string name = ToLower(TrimSpace(ref.name));
    for (const auto& [token, row] : kTokenTable) {
      if (GlobalStateTokenName(token) == name) Record(row);
    }
  }

  void OnCall(std::string_view name, std::span<const ScriptExprPtr> args) {
    std::string key = ToLower(TrimSpace(name));
    if (key == "gs_countdown") {
      Record(kGameBroadcast);
      std::string_view action = CountdownAction(args);
      if (action != "restart") Record(kServerStop);
      if (action != "stop") Record(kServerRestart);
      return;
    }
    bool builtin_found = false;
    for (const auto& [builtin, row] : kCapabilityTable) {
      if (builtin == key) {
        Record(row);
        builtin_found = true;
      }
    }
    if (builtin_found) return;
    if (library_ == nullptr || LookupEventScriptFunctionSpec(key) != nullptr) return;
    const CompiledFunction* function = library_->Lookup(key);
    if (function != nullptr && entered_.emplace(std::move(key)).second) {
      pending_.push_back(function);
    }
  }

  // "stop" or "restart" when the second argument is a plain string literal reading so
  // (trimmed, any letter case); "" otherwise.
  static std::string_view CountdownAction(std::span<const ScriptExprPtr> args) {
    if (args.size() < 2 || args[1]->kind != ExprKind::kLiteral) return "";
    const ScriptValue& value = args[1]->As<ScriptLiteral>().value;
    if (!value.IsString()) return "";
    std::string text = ToLower(TrimSpace(value.Text()));
    if (text == "stop") return "stop";
    if (text == "restart") return "restart";
    return "";
  }

  const ScriptFunctionLibrary* library_;
  NameSet entered_;
  std::vector<const CompiledFunction*> pending_;
  std::map<std::string, std::string, std::less<>> needs_;
};

}  // namespace

bool IsReadCapability(std::string_view key) {
  for (const auto& [builtin, row] : kCapabilityTable) {
    if (row.key == key) return row.read;
  }
  for (const auto& [token, row] : kTokenTable) {
    if (row.key == key) return row.read;
  }
  return false;
}

bool StatementsUseWait(const ScriptStatementList& statements) {
  bool found = false;
  VisitScriptCalls(statements, [&found](std::string_view name, std::span<const ScriptExprPtr>) {
    if (!found && AsciiEqualFold(TrimSpace(name), "wait")) found = true;
  });
  return found;
}

std::vector<ScriptCapability> ScheduledScriptCapabilities(const ScriptStatementList& statements,
                                                          const ScriptFunctionLibrary* library) {
  CapabilityWalk walk(library);
  walk.Walk(statements);
  return walk.Take();
}

ScriptCapabilityAnalysis AnalyzeFunctionScriptCapabilities(std::string_view name,
                                                           std::string_view script,
                                                           const ScriptFunctionLibrary* library) {
  FunctionScriptValidation checked = ValidateFunctionScript(name, script, library);
  ScriptCapabilityAnalysis out;
  if (checked.function != nullptr) {
    CapabilityWalk walk(library);
    walk.Enter(checked.function->name);
    walk.Walk(checked.function->body);
    out.capabilities = walk.Take();
  }
  out.validation = std::move(checked.validation);
  return out;
}

Status RequireGrantedCapabilities(std::span<const ScriptCapability> capabilities,
                                  const PermissionGrants& granted) {
  for (const ScriptCapability& capability : capabilities) {
    const std::string_view permission = TrimSpace(capability.required_permission);
    if (permission.empty() || (granted && granted(permission))) continue;
    return Fail(kScriptCapabilityForbidden);
  }
  return {};
}

}  // namespace vesk::script
