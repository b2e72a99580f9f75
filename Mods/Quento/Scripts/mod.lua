-- The mod itself: the settings, the producer session, the outbox, the tracked players, the
-- hooks and the timer, joined together.
--
-- Every piece of state is touched on the game thread only: hooks run there, and the timer
-- (UE4SS's LoopAsync, on a thread of its own) does nothing but schedule each pass with
-- ExecuteInGameThread. No hook waits: a hook records what it saw, and whatever has to wait
-- (an enrichment, a respawn confirmation, a leave's grace period) is picked up by a later tick.

local mod = {}

mod.version = "1.0.0"
mod.tick_ms = 250

-- `env`: ue (LoopAsync, ExecuteInGameThread, RegisterHook, FindAllOf, StaticFindObject),
-- sys (time, clock, date, open, rename, remove, random), print, config (the table config.lua
-- returned, or nil), config_error (why it could not be read), script_dir (with its trailing
-- separator), and the modules json, clock, settings, envelope, outbox, players, game.
function mod.start(env)
  local ue, sys, m = env.ue, env.sys, env.modules

  local function log(text)
    env.print("[Quento] " .. text .. "\n")
  end
  local logged_once = {}
  local function log_once(text)
    if not logged_once[text] then
      logged_once[text] = true
      log(text)
    end
  end

  if env.config_error ~= nil then
    log("config: " .. env.config_error .. "; using the defaults")
  end
  local s = m.settings.read(env.config, log)
  local function debug(text)
    if s.debug_logging then
      log(text)
    end
  end

  local clock = m.clock.system(sys.time, sys.clock)
  local now_ms = clock.now_ms
  local ttl_ms = math.floor(s.dedupe_ttl_seconds * 1000)
  local death_window_ms = math.floor(s.death_dedupe_window_seconds * 1000)
  local poll_ms = math.floor(s.reconciliation_poll_interval_ms)
  local threshold = s.pending_file_threshold

  -- The outbox: output_root when set, else Runtime/Outbox in the mod's own folder, which is
  -- where the server looks when no other folder is configured.
  local root = s.output_root:gsub("(.)[/\\]+$", "%1")
  if root == "" then
    local mod_dir = env.script_dir:gsub("[/\\]+$", ""):match("^(.*)[/\\][^/\\]*$") or "."
    local sep = mod_dir:find("\\", 1, true) and "\\" or "/"
    root = mod_dir .. sep .. "Runtime" .. sep .. "Outbox"
  end
  local sep = root:find("\\", 1, true) and "\\" or "/"

  local session = m.envelope.new_session(m.clock.stamp(sys.date, now_ms()), sys.random)
  local outbox = m.outbox.new({
    root = root,
    sep = sep,
    open = sys.open,
    rename = sys.rename,
    remove = sys.remove,
    log = log,
  })
  local game = m.game.new(ue, m.envelope.player_uid)

  -- The events, each once its type is on.
  local function emit(e)
    if not s.enabled_events[e.type] then
      debug("not reporting " .. e.type .. ": it is off in enabled_events")
      return false
    end
    local now = now_ms()
    local envelope, sequence = m.envelope.build(session, e, m.clock.utc_text(sys.date, now),
      s.server_instance_id, sys.random)
    local ok, text = pcall(m.json.encode, envelope)
    if not ok then
      log_once("cannot encode a " .. e.type .. " event: " .. tostring(text))
      return false
    end
    outbox:submit(m.envelope.file_name(session, sequence, e.type), text)
    debug(string.format("%s #%d: %s", e.type, sequence, text))
    return true
  end

  -- One player's same event is reported once within its window.
  local last_reported = {}
  local function first_within(key, window_ms, now)
    local last = last_reported[key]
    if last ~= nil and now - last < window_ms then
      return false
    end
    last_reported[key] = now
    return true
  end
  local function prune_reported(now)
    local keep = math.max(ttl_ms, death_window_ms)
    for key, t in pairs(last_reported) do
      if now - t >= keep then
        last_reported[key] = nil
      end
    end
  end

  local function player_of(p)
    return { name = p.name, uid = p.uid, runtime_id = p.runtime_id }
  end

  local function emit_player(event_type, p, payload, via, confidence, window_ms, detail)
    if not s.enabled_events[event_type] then
      debug("not reporting " .. event_type .. ": it is off in enabled_events")
      return
    end
    local key = event_type .. "|" .. m.envelope.subject(p) .. "|" .. (detail or "")
    if not first_within(key, window_ms, now_ms()) then
      debug("not reporting " .. event_type .. " of " .. m.envelope.subject(p) .. " again so soon")
      return
    end
    emit({
      type = event_type,
      observed_via = via,
      confidence = confidence,
      player = player_of(p),
      payload = payload,
    })
  end

  local tracker = m.players.new({
    enrich_ms = math.floor(s.join_enrichment_delay_ms),
    grace_ms = math.floor(s.leave_grace_period_seconds * 1000),
    respawn_ms = math.floor(s.respawn_confirmation_seconds * 1000),
    refresh = function(rec)
      return game.read_state(rec.state)
    end,
    is_dead = function(rec)
      return game.is_dead(rec.state, rec.character)
    end,
    report = function(kind, rec, via)
      if kind == "join" then
        emit_player("player.join", rec, { joinedVia = via }, via,
          via == "possession_hook" and "high" or "medium", ttl_ms)
      elseif kind == "leave" then
        emit_player("player.leave", rec, { reason = "disconnect" }, "reconciliation", "medium",
          ttl_ms)
      elseif kind == "respawn" then
        emit_player("player.respawn", rec, { reason = "respawn" }, "possession_hook", "high",
          ttl_ms)
      end
    end,
  })

  -- The hooks.
  local function player_of_character(ctx)
    local st = game.state_of(game.param(ctx))
    if st == nil then
      return nil
    end
    return game.read_state(st)
  end

  local function on_character_ready(ctx)
    local info = player_of_character(ctx)
    if info == nil then
      debug("a character finished initialising without a player state")
      return
    end
    tracker:character_ready(info, game.param(ctx), now_ms())
  end

  local function on_death(ctx, dead_info)
    local info = player_of_character(ctx)
    if info == nil then
      debug("a character died without a player state")
      return
    end
    local rec = tracker:find(info)
    if rec ~= nil then
      tracker:update(rec, info, nil)
    end
    tracker:died(rec)
    emit_player("player.death", rec or info, { cause = game.death_cause(game.param(dead_info)) },
      "death_hook", "high", death_window_ms)
  end

  local function on_chat(ctx, message)
    local chat = game.chat(game.param(message))
    local rec = chat.uid ~= nil and tracker:find_uid(chat.uid) or nil
    local p = rec or { name = chat.sender, uid = chat.uid }
    emit_player("player.chat", p, { message = chat.message, category = chat.category },
      "chat_hook", "high", ttl_ms, chat.category .. "|" .. chat.message)
  end

  local function guarded(name, f)
    return function(...)
      local ok, err = pcall(f, ...)
      if not ok then
        log_once(name .. " hook failed: " .. tostring(err))
      end
    end
  end

  local hooks = {
    { path = game.possession_hook, class = game.character_path, on = s.enable_possession_hook,
      fn = guarded("possession", on_character_ready) },
    { path = game.death_hook, class = game.character_path, on = s.enable_death_hooks,
      fn = guarded("death", on_death) },
    { path = game.chat_hook, class = game.player_state_path, on = s.enable_chat_hook,
      fn = guarded("chat", on_chat) },
  }
  for _, h in ipairs(hooks) do
    h.state = h.on and "waiting" or "off"
  end

  -- Hooks are registered once their classes are loaded; one the running build lacks is
  -- reported once and only its events are missing.
  local function register_hooks()
    for _, h in ipairs(hooks) do
      if h.state == "waiting" then
        local result, err = game.register(h.path, h.class, h.fn)
        if result == "ok" then
          h.state = "registered"
          debug("hooked " .. h.path)
        elseif result == "missing" then
          h.state = "missing"
          log(string.format("%s is not in this build of the game (%s); its events are not reported",
            h.path, tostring(err)))
        end
      end
    end
  end

  -- Back-pressure: reported when the mod's files in "pending" reach the threshold, and again
  -- only after they fell below it.
  local armed = true
  local function check_backpressure()
    local count = outbox:pending_count(threshold)
    if count < threshold then
      armed = true
      return
    end
    if armed then
      armed = false
      log(string.format("%d event files wait in %s (threshold %d)", count, outbox.pending,
        threshold))
      emit({
        type = "transport.backpressure",
        observed_via = "outbox",
        confidence = "high",
        payload = { threshold = threshold, pendingCount = count },
      })
    end
  end

  local next_pass = now_ms() + math.floor(s.initial_baseline_delay_ms)
  local baseline_done = false

  local function tick()
    local now = now_ms()
    register_hooks()
    if s.enable_player_state_tracking and now >= next_pass then
      local via = baseline_done and "reconciliation" or "baseline"
      baseline_done = true
      next_pass = now + poll_ms
      local present = game.players()
      debug(string.format("pass (%s): %d players in the game", via, #present))
      tracker:pass(present, now, via)
    end
    tracker:due(now)
    outbox:flush()
    check_backpressure()
    prune_reported(now)
  end

  local function game_tick()
    local ok, err = pcall(tick)
    if not ok then
      log_once("tick failed: " .. tostring(err))
    end
  end

  log(string.format("Quento %s loaded: session %s, outbox %s", mod.version, session.id, root))
  emit({
    type = "mod.ready",
    observed_via = "load",
    confidence = "high",
    payload = { outboxPath = root, modVersion = mod.version },
  })

  ue.LoopAsync(mod.tick_ms, function()
    pcall(ue.ExecuteInGameThread, game_tick)
    return false
  end)

  return { session = session, outbox = outbox, settings = s, root = root }
end

return mod
