/*
 * Builds the operator's picture of the game server by taking what the store holds and correcting
 * it with live facts. RuntimeSnapshotOf is the base: it settles whether the server counts as
 * active, which in turn decides the kind of pending change and the readiness advice.
 * ServerSnapshot gathers the single views into one answer, and PublishOperatorState sends three of
 * them as separate messages. Store failures end the views that return a Result, while an
 * unreachable game server mostly just changes what a view says.
 */
#include "control/server_views.h"

#include "base/text.h"
#include "control/game_clients.h"
#include "control/keep_alive_state.h"
#include "control/runtime_tracking.h"
#include "db/managed_server_settings.h"
#include "db/pending_changes.h"
#include "db/server_snapshot.h"
#include "db/store.h"
#include "quento/service.h"

namespace vesk::control {
namespace {

// Both are compared with what the store's readiness reports, so they must stay equal to the
// strings used there.
constexpr std::string_view kStartServerAction = "start_server";
constexpr std::string_view kNeedsRestartOrStart = "needs_restart_or_start";

db::ReadinessNextAction RestartToApplyChanges() {
  return {"restart_to_apply_changes", "Restart the managed server",
          "Managed runtime changes are saved and will take effect after the Palworld server "
          "restarts.",
          "Restart server"};
}

// The quento outbox consumer's status for the snapshot; a server without a consumer sends no
// "quento" key.
std::string QuentoStatusJSON(Runtime& rt) {
  const std::shared_ptr<quento::Service>& consumer = rt.services().quento;
  // The empty string is the signal on which WriteServerSnapshotAnswer leaves the key out.
  if (!consumer) return "";
  return quento::EncodeStatusSnapshot(consumer->Status());
}

// Publishes {"<key>":<value>,"type":type}.
template <class T, class Writer>
void PublishWith(Runtime& rt, std::string_view key, const T& value, Writer write,
                 std::string_view type) {
  // The byte order holds because the keys passed in, "readiness", "capabilities" and
  // "pendingChanges", all sort before "type". A key that sorts after it, such as "view", would
  // need the two writes swapped.
  JSONWriter w;
  // A map-built message: keys in byte order, the payload key before "type".
  w.BeginObject().Key(key);
  write(w, value);
  w.Field("type", type).EndObject();
  // The type serves twice, as the event's name and as the member inside the message, so the two
  // cannot differ.
  Publish(rt.services(), std::string(type), w.Take());
}

}  // namespace

bool IsActiveRuntimeStatus(std::string_view status) {
  return status == "running" || status == "external" || status == "starting" ||
         status == "stopping" || status == "restarting";
}

db::RuntimeSnapshot RuntimeSnapshotOf(Runtime& rt, const ContextPtr& c,
                                      const runtime::Snapshot& snapshot) {
  db::RuntimeSnapshot view;
  // Only the two flags of the pending changes are needed here, so they are read on their own
  // rather than through the whole server snapshot (which refreshes the record on disk).
  db::PendingChangeSummary pending;
  // When the load fails, the summary stays as default-built and the view is still made.
  if (auto summary = db::GetPendingChangeSummary(rt.store())) pending = std::move(*summary);
  // The keep-alive setting and the intentional-stop mark share one row.
  if (auto row = db::LoadManagedServerSettingsRow(rt.store())) {
    view.keep_alive_enabled = row->keep_alive;
    view.intentional_stop_active = row->intentional_stop.active;
    view.intentional_stop_by = row->intentional_stop.by;
    view.intentional_stop_at = row->intentional_stop.at;
  }
  KeepAliveStateSnapshot keep_alive = rt.keep_alive_state().Current();
  view.auto_restart_state = std::move(keep_alive.state);
  view.auto_restart_attempt_count = keep_alive.attempt_count;
  view.last_auto_restart_at = keep_alive.last_attempt_at;
  view.next_auto_restart_at = keep_alive.next_attempt_at;
  view.auto_restart_summary = std::move(keep_alive.summary);

  view.status = snapshot.status;
  // Activity is taken from the supervisor's status first and raised again if a probe finds an
  // outside server. It has to be final before the pending flags below are worked out.
  bool active = IsActiveRuntimeStatus(view.status);
  // An active supervisor status is never probed.
  if (!active && ExternalRuntimeDetected(rt, c)) {
    view.status = "external";
    active = true;
  }
  // Which of the two flags the store set does not matter, only whether the server is active now.
  // With requires_start alone set and the status "running", the view reports
  // pending_restart_required; with the status "stopped" it reports pending_start_only_changes.
  // Both are never true together.
  const bool pending_any = pending.requires_restart || pending.requires_start;
  view.pending_restart_required = active && pending_any;
  view.pending_start_only_changes = !active && pending_any;
  // The process fields come from the supervisor's snapshot even when the status was changed to
  // "external", so they do not describe the outside process.
  if (snapshot.pid) view.pid = *snapshot.pid;
  view.started_at = snapshot.started_at;
  view.last_exit_at = snapshot.last_exit_at;
  if (snapshot.last_exit_code) view.last_exit_code = *snapshot.last_exit_code;
  view.last_exit_summary = snapshot.last_exit_summary;
  return view;
}

Result<db::ReadinessSnapshot> ServerReadiness(Runtime& rt) {
  VESK_ASSIGN_OR_RETURN(db::ReadinessSnapshot readiness, db::ServerReadiness(rt.store()));
  // The supervisor's state as it stands, without reconciling first.
  db::RuntimeSnapshot view = RuntimeSnapshotOf(rt, Context::Background(), rt.SupervisorSnapshot());
  // Both the action and the overall state must match. Other advice from the store stands even
  // while the server is active.
  if (IsActiveRuntimeStatus(view.status) && readiness.next_action.kind == kStartServerAction &&
      readiness.overall == kNeedsRestartOrStart) {
    readiness.next_action = RestartToApplyChanges();
  }
  return readiness;
}

Result<db::CapabilitySnapshot> ServerCapabilities(Runtime& rt) {
  VESK_ASSIGN_OR_RETURN(db::CapabilitySnapshot capabilities, db::ServerCapabilities(rt.store()));
  // Any other status is the store's own finding and is returned without contacting the server.
  if (capabilities.rcon.status != "available") return capabilities;
  auto client = RCONClient(rt.store());
  if (!client) {
    // An RCON problem becomes the entry's content rather than an error of this function, which
    // fails only when the store's capabilities cannot be loaded.
    capabilities.rcon =
        MapRCONCapabilityError(client.error(), "RCON configuration still needs repair.");
    return capabilities;
  }
  // The check runs on the caller's thread and can hold it for up to rcon_check_timeout. No
  // caller's context is taken, so only that timeout ends it early.
  auto [check, cancel] = Context::WithTimeout(
      Context::Background(), rt.options().runtime.rcon_check_timeout, rt.shared_clock());
  Status checked = client->Check(check);
  cancel();
  if (!checked) {
    capabilities.rcon =
        MapRCONCapabilityError(checked.error(), "RCON is configured but not reachable right now.");
  } else {
    capabilities.rcon = {"available", "RCON is connected and ready.", ""};
  }
  return capabilities;
}

Result<palworld::ServerStatusResponse> ServerStatus(Runtime& rt, const ContextPtr& c) {
  // A client that cannot be built and a request that fails both come back as errors, and
  // ServerSnapshot treats them alike.
  VESK_ASSIGN_OR_RETURN(palworld::RESTClient client, RestClient(rt.store()));
  palworld::ServerStatusResponse status;
  VESK_RETURN_IF_ERROR(client.ServerStatus(c ? c : Context::Background(), &status));
  return status;
}

Result<ServerSnapshotAnswer> ServerSnapshot(Runtime& rt) {
  ServerSnapshotAnswer answer;
  db::ServerSnapshotResponse& snapshot = answer.snapshot;
  // Has to come first: it assigns the whole snapshot and would wipe out any live view already laid
  // over it.
  VESK_ASSIGN_OR_RETURN(snapshot, db::ServerSnapshot(rt.store()));
  VESK_ASSIGN_OR_RETURN(snapshot.capabilities, ServerCapabilities(rt));
  snapshot.runtime = rt.View();
  // The game being down only leaves the dashboard as the store gave it.
  if (auto status = ServerStatus(rt, Context::Background())) {
    // The dashboard is replaced as a whole, not merged field by field. A frame time the game did
    // not report becomes 0.
    const palworld::DashboardStatus& d = status->dashboard;
    snapshot.dashboard = db::DashboardSnapshot{d.uptime_seconds, d.players_online, d.max_players,
                                               d.fps, d.frame_time_ms.value_or(0)};
  }
  // ServerReadiness builds a runtime view of its own, so the advice and snapshot.runtime are read
  // at slightly different moments and may differ if the server changes state in between.
  VESK_ASSIGN_OR_RETURN(snapshot.readiness, ServerReadiness(rt));
  answer.quento = QuentoStatusJSON(rt);
  return answer;
}

void WriteServerSnapshotAnswer(JSONWriter& w, const ServerSnapshotAnswer& answer) {
  w.BeginObject();
  db::WriteServerSnapshotMembers(w, answer.snapshot);
  // The text is already encoded JSON, so it goes in as it is; writing it as a string would quote
  // it.
  if (!answer.quento.empty()) w.Key("quento").Raw(answer.quento);
  w.EndObject();
}

void PublishOperatorState(Runtime& rt) {
  // Each message is computed and sent in turn on the caller's thread; a view that fails skips
  // only its own message.
  if (auto readiness = ServerReadiness(rt)) {
    PublishWith(rt, "readiness", *readiness, db::WriteReadinessSnapshot,
                "server.readiness_changed");
  }
  // This view may wait for the live RCON check, which delays the pending-changes message after it
  // but not the readiness message already sent.
  if (auto capabilities = ServerCapabilities(rt)) {
    PublishWith(rt, "capabilities", *capabilities, db::WriteCapabilitySnapshot,
                "server.capabilities_changed");
  }
  if (auto pending = db::GetPendingChangeSummary(rt.store())) {
    PublishWith(rt, "pendingChanges", *pending, db::WritePendingChangeSummary,
                "server.pending_changes_changed");
  }
}

std::string RuntimeStatusForScripts(Runtime& rt, const ContextPtr& c) {
  if (!rt.services().supervisor) return "unknown";
  db::RuntimeSnapshot view = rt.View(c);
  // Trimming serves the blank test only; a status with other content is returned unchanged.
  if (TrimSpace(view.status).empty()) return "unknown";
  return view.status;
}

}  // namespace vesk::control
