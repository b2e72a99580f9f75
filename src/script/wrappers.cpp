#include "script/wrappers.h"

#include <fmt/format.h>

#include <cmath>

#include "base/number.h"
#include "base/text.h"
#include "script/runtime.h"

namespace vesk::script {
namespace {

constexpr size_t kBroadcastMessageBytes = 100;

// The text form of `value`: a text where it lies, another kind's made into `form`.
std::string_view TextFormOf(const ScriptValue& value, std::string& form) {
  if (value.IsString()) return value.Text();
  form = value.String();
  return form;
}

// The text form of argument `i`; "" when the call had fewer arguments.
std::string_view ArgForm(std::span<const ScriptValue> args, size_t i, std::string& form) {
  return i < args.size() ? TextFormOf(args[i], form) : std::string_view();
}

// The text form of argument `i` as a record keeps it (DisplayText), trimmed or not. A text is
// read where it lies, and another kind's form written only as far as a display shows
// (DisplayForm; it has no white space to trim), so a record never holds a copy of a large
// argument, only its display.
std::string ArgText(std::span<const ScriptValue> args, size_t i, bool trimmed) {
  if (i >= args.size()) return {};
  if (!args[i].IsString()) return DisplayForm(args[i]);
  return DisplayText(trimmed ? TrimSpace(args[i].Text()) : args[i].Text());
}

std::string Arg(std::span<const ScriptValue> args, size_t i) { return ArgText(args, i, false); }
std::string TrimmedArg(std::span<const ScriptValue> args, size_t i) {
  return ArgText(args, i, true);
}

// The countdown seconds as the script wrote them: a decimal number without decimal places
// ("%.0f", so 90.6 reads 91), any other text unchanged.
std::string CountdownSeconds(std::string_view text) {
  Result<double> n = ParseFloat(text);
  if (!n) return std::string(text);
  if (std::isnan(*n)) return "NaN";
  if (std::isinf(*n)) return *n > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.0f}", *n);
}

void FillRequest(std::string_view name, std::span<const ScriptValue> args,
                 ScriptWrapperInvocation& out) {
  if (name == "gs_start") {
    out.message = "gs_start";
  } else if (name == "gs_stop" || name == "gs_restart") {
    if (!args.empty()) out.message = fmt::format("reason={}", GoQuote(Arg(args, 0)));
  } else if (name == "gs_broadcast") {
    if (args.empty()) return;
    std::string message = TrimmedArg(args, 0);
    if (message.size() > kBroadcastMessageBytes) {
      // Never through the middle of a character.
      message = std::string(CutAtRuneBoundary(message, kBroadcastMessageBytes)) + "...";
    }
    std::string type = args.size() > 1 ? TrimmedArg(args, 1) : std::string("say");
    std::string channel = TrimmedArg(args, 2);
    out.message = channel.empty()
                      ? fmt::format("type={} message={}", GoQuote(type), GoQuote(message))
                      : fmt::format("type={} channel={} message={}", GoQuote(type),
                                    GoQuote(channel), GoQuote(message));
  } else if (name == "gs_countdown") {
    std::string form;
    std::string seconds = args.empty()
                              ? std::string()
                              : DisplayText(CountdownSeconds(TrimSpace(ArgForm(args, 0, form))));
    std::string action = TrimmedArg(args, 1);
    std::string reason = TrimmedArg(args, 2);
    out.message = reason.empty() ? fmt::format("seconds={} action={}", seconds, GoQuote(action))
                                 : fmt::format("seconds={} action={} reason={}", seconds,
                                               GoQuote(action), GoQuote(reason));
  } else if (name == "gs_countdown_cancel") {
    std::string message = TrimmedArg(args, 0);
    out.message =
        message.empty() ? "gs_countdown_cancel" : fmt::format("message={}", GoQuote(message));
  } else if (name == "discord_send") {
    out.requested_target = TrimmedArg(args, 0);
    out.message = TrimmedArg(args, 1);
  } else if (name == "discord_embed") {
    out.requested_target = TrimmedArg(args, 0);
    out.message =
        fmt::format("title={} description={}", GoQuote(Arg(args, 1)), GoQuote(Arg(args, 2)));
  } else if (name == "discord_status") {
    out.message = fmt::format("kind={} text={}", GoQuote(Arg(args, 0)), GoQuote(Arg(args, 1)));
  } else if (name == "sendGlobalMessage") {
    out.message = TrimmedArg(args, 0);
  } else if (name == "sendPrivateSystemMessage") {
    out.requested_target = TrimmedArg(args, 0);
    out.message = TrimmedArg(args, 1);
  } else if (name == "resolvePlayerIdentity") {
    out.requested_target = TrimmedArg(args, 0);
  }
}

}  // namespace

const ScriptValue* WrapperResultField(std::string_view name, const ScriptValue& result) {
  if (!result.IsObject() || result.Size() == 0) return nullptr;
  return result.Find(TrimSpace(name));
}

std::string WrapperResultString(std::string_view name, const ScriptValue& result) {
  const ScriptValue* field = WrapperResultField(name, result);
  if (field == nullptr) return {};
  std::string form;
  return std::string(TrimSpace(TextFormOf(*field, form)));
}

std::string WrapperResultStatus(const ScriptValue& result) {
  const ScriptValue* ok = WrapperResultField("ok", result);
  return ok != nullptr && ok->Truthy() ? "succeeded" : "failed";
}

ScriptWrapperInvocation BuildWrapperInvocation(std::string_view name,
                                               std::span<const ScriptValue> args,
                                               const ScriptValue& result) {
  ScriptWrapperInvocation out;
  out.name = std::string(TrimSpace(name));
  out.status = WrapperResultStatus(result);
  // A record lives outside the run's budget: each text keeps what a display shows of it.
  out.error_code = DisplayText(WrapperResultString("errorCode", result));
  out.error_message = DisplayText(WrapperResultString("errorMessage", result));
  out.player_id = DisplayText(WrapperResultString("canonicalPlayerId", result));
  if (out.player_id.empty()) {
    out.player_id = DisplayText(WrapperResultString("playerId", result));
  }
  FillRequest(out.name, args, out);
  return out;
}

void RecordWrapperInvocation(ScriptExecState* state, std::string_view name,
                             std::span<const ScriptValue> args, const ScriptValue& result) {
  if (state == nullptr) return;
  ScriptWrapperInvocation record = BuildWrapperInvocation(name, args, result);
  size_t bytes = sizeof(ScriptWrapperInvocation);
  for (const std::string* text :
       {&record.name, &record.status, &record.error_code, &record.error_message,
        &record.requested_target, &record.player_id, &record.message}) {
    bytes += text->size();
  }
  // Kept until the run ends (and read after it), so held to the run's memory when made.
  state->limits.memory.Keep(ScriptKeeping::kActionRecord, bytes);
  state->wrappers.push_back(std::move(record));
}

}  // namespace vesk::script
