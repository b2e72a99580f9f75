-- The mod's settings: the table config.lua returns (the installer generates it), checked key by
-- key. A missing key, or one of the wrong kind, takes its default, so a hand-edited or older
-- config.lua still loads; each problem is logged once at load.

local settings = {}

-- The keys and their defaults, in the order of the generated file.
local keys = {
  { "server_instance_id", "" },
  { "output_root", "" },
  { "debug_logging", false },
  { "pending_file_threshold", 250, 1 },
  { "reconciliation_poll_interval_ms", 3000, 1 },
  { "initial_baseline_delay_ms", 3000, 0 },
  { "join_enrichment_delay_ms", 1500, 0 },
  { "leave_grace_period_seconds", 20, 0 },
  { "respawn_confirmation_seconds", 4, 0 },
  { "dedupe_ttl_seconds", 20, 0 },
  { "death_dedupe_window_seconds", 5, 0 },
  { "enable_possession_hook", true },
  { "enable_player_state_tracking", true },
  { "enable_death_hooks", true },
  { "enable_chat_hook", true },
}

-- The event types this mod reports; each is on unless enabled_events sets it false.
settings.reported_events = {
  "mod.ready",
  "transport.backpressure",
  "player.join",
  "player.leave",
  "player.death",
  "player.respawn",
  "player.chat",
}

local function trim(s)
  return (s:gsub("^%s+", ""):gsub("%s+$", ""))
end

local function describe(v)
  if type(v) == "string" then
    return string.format("%q", v)
  end
  return tostring(v)
end

-- The settings read from `raw` (the table config.lua returned, or nil), with `log(text)` told
-- of every key that could not be used.
function settings.read(raw, log)
  if type(raw) ~= "table" then
    raw = {}
  end
  local s = {}
  for _, entry in ipairs(keys) do
    local name, default, minimum = entry[1], entry[2], entry[3]
    local v = raw[name]
    if v == nil then
      v = default
    elseif type(v) ~= type(default) then
      log(string.format("config: %s must be a %s, not %s; using %s", name, type(default),
        describe(v), describe(default)))
      v = default
    elseif minimum ~= nil and (v ~= v or v < minimum) then
      log(string.format("config: %s must be at least %d, not %s; using %s", name, minimum,
        describe(v), describe(default)))
      v = default
    end
    if type(v) == "string" then
      v = trim(v)
    end
    s[name] = v
  end

  local enabled = {}
  for _, t in ipairs(settings.reported_events) do
    enabled[t] = true
  end
  local given = raw.enabled_events
  if given ~= nil and type(given) ~= "table" then
    log("config: enabled_events must be a table; every reported event stays on")
    given = {}
  end
  local ignored = {}
  for name, v in pairs(given or {}) do
    if enabled[name] ~= nil then
      if type(v) == "boolean" then
        enabled[name] = v
      else
        log(string.format('config: enabled_events["%s"] must be true or false, not %s; it stays on',
          tostring(name), describe(v)))
      end
    elseif v == true then
      ignored[#ignored + 1] = tostring(name)
    end
  end
  -- The other event types of the generated file (server, world, guild, base, pal, boss, travel
  -- events) are not reported: the server's event system knows no such types and would drop them.
  table.sort(ignored)
  for _, name in ipairs(ignored) do
    log(string.format('config: enabled_events["%s"] = true is ignored: this mod does not report %s',
      name, name))
  end
  s.enabled_events = enabled
  return s
end

return settings
