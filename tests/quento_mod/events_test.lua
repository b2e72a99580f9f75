-- Each event the mod reports, from its trigger, with its payload and player block; the windows
-- (enrichment, leave grace, de-duplication, death, respawn) at their edges; the switches.
local t, stub = dofile(arg[2] .. "/setup.lua")

local ann_uid = "28F2DED7000000000000000000000000"
local bob_uid = "9A0B1C2D3E4F50617283940516273849"
local id = "3f9a1c0d5e7b48a2b6c4d8e0f1a2b3c4"

local function types(events)
  local out = {}
  for _, e in ipairs(events) do
    out[#out + 1] = e.eventType
  end
  return out
end

-- A world whose config sets `set` (Lua values as text), loaded, with its mod.ready consumed.
local function loaded(set, o)
  o = o or {}
  local w = stub.world({ config = stub.config_text({ id = id, set = set }) })
  for _, p in ipairs(o.players or {}) do
    w:add_player(p)
  end
  w:load()
  w:take_types()
  return w
end

t.case("mod.ready is the first file of a session, written while main.lua loads", function()
  local w = stub.world({ id = id })
  local handle = w:load()
  local files = w:files()
  t.eq(#files, 1, "files after load")
  t.ok(files[1]:match("^20260620T173000000Z%-%x%x%x%x%x%x%x%x%-00000000000000000001%-mod%.ready%.json$"),
    files[1])
  t.eq(files[1], handle.session.id:sub(4) .. "-00000000000000000001-mod.ready.json", "name")
  local e = w:events()[1]
  t.eq(e.schemaVersion, 1, "schemaVersion")
  t.ok(e.eventId:match("^%x%x%x%x%x%x%x%x%-%x%x%x%x%-4%x%x%x%-[89ab]%x%x%x%-%x%x%x%x%x%x%x%x%x%x%x%x$"),
    "a UUID v4: " .. e.eventId)
  t.eq(e.sequence, 1, "sequence")
  t.eq(e.producerSessionId, handle.session.id, "session")
  t.ok(e.producerSessionId:match("^ps%-20260620T173000000Z%-%x+$"), e.producerSessionId)
  t.eq(e.eventType, "mod.ready", "type")
  t.eq(e.eventTimeUtc, "2026-06-20T17:30:00.000Z", "time")
  t.eq(e.source, "palworld.ue4ss.lua", "source")
  t.eq(e.server, { instanceId = id }, "server block")
  t.eq(e.player, nil, "no player block")
  t.eq(e.payload, { outboxPath = w.root, modVersion = "1.0.0" }, "payload")
  t.eq(e.dedupeKey, "mod.ready:" .. e.producerSessionId .. ":1", "dedupe key")
  -- Written under another name first: nothing else is left in the folder.
  t.eq(stub.list(w.pending), files, "no temporary file is left")
  t.eq(#w.loops, 1, "one timer")
  t.eq(w.loops[1].ms, 250, "its period")
end)

t.case("player.join of the players found by the first pass, after the enrichment delay", function()
  local w = stub.world({ id = id })
  local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 12 })
  w:load()
  w:take_types()
  w:advance(2999)
  t.eq(w:files(), {}, "no pass before initial_baseline_delay_ms")
  w:advance(1) -- the baseline pass at 3000 sees Ann
  w:advance(1499)
  t.eq(w:files(), {}, "not before join_enrichment_delay_ms")
  ann.player_name = "Ann the Brave" -- the name read again when the join is due
  w:advance(1)
  local e = w:events(true)
  t.eq(types(e), { "player.join" }, "events")
  t.eq(e[1].player, { name = "Ann the Brave", playerUid = ann_uid, runtimeId = "12",
    identityConfidence = "stable" }, "player block")
  t.eq(e[1].payload, { joinedVia = "baseline" }, "payload")
  t.eq(e[1].observedVia, "baseline", "observedVia")
  t.eq(e[1].eventTimeUtc, "2026-06-20T17:30:04.500Z", "time")
  t.eq(e[1].sequence, 2, "sequence")
  w:run_for(10000)
  t.eq(w:files(), {}, "reported once")
end)

t.case("player.join of a new player state, its id filled in before the join is due", function()
  local w = loaded({})
  w:advance(3000) -- baseline pass: nobody
  local bob = w:add_player({ name = "", id = 7 }) -- no player id yet
  w:advance(3000) -- a reconciliation pass sees Bob
  bob.PlayerUId = stub.guid(bob_uid)
  bob.player_name = "Bob"
  w:run_for(1500)
  local e = w:events(true)
  t.eq(types(e), { "player.join" }, "events")
  t.eq(e[1].payload.joinedVia, "reconciliation", "joinedVia")
  t.eq(e[1].player, { name = "Bob", playerUid = bob_uid, runtimeId = "7",
    identityConfidence = "stable" }, "player")
  -- The id's high bit set: the engine's signed parts still give 32 upper-case digits.
  t.ok(e[1].player.playerUid:match("^[0-9A-F]+$") and #e[1].player.playerUid == 32, "32 digits")
end)

t.case("a player whose id never came is reported without it, not as stable", function()
  local w = loaded({})
  w:add_player({ name = "Nobody", id = 9 })
  w:run_for(4500)
  local e = w:events(true)
  t.eq(e[1].player, { name = "Nobody", runtimeId = "9", identityConfidence = "provisional" },
    "player")
end)

t.case("player.join from the possession hook of an untracked player", function()
  local w = loaded({})
  w:tick() -- hooks registered
  local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 3 })
  w:fire(stub.possession_hook, w:character(ann))
  w:advance(1499)
  t.eq(w:files(), {}, "not before the enrichment delay")
  w:advance(1)
  local e = w:events(true)
  t.eq(types(e), { "player.join" }, "events")
  t.eq(e[1].payload, { joinedVia = "possession_hook" }, "payload")
  t.eq(e[1].observationConfidence, "high", "confidence")
  w:run_for(10000)
  t.eq(w:files(), {}, "the passes that see Ann report nothing more")
end)

t.case("player.leave after the grace period, at its edge", function()
  local w = loaded({ reconciliation_poll_interval_ms = "500" })
  local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  w:run_for(4500) -- baseline at 3000, join at 4500
  t.eq(w:take_types(), { "player.join" }, "join")
  -- Passes run every 500 ms from 3000: the last that sees Ann is at 5000.
  w:advance(500)
  w:remove_player(ann)
  w:run_for(19500)
  t.eq(w:files(), {}, "absent 19.5 s: no leave yet")
  w:advance(500)
  local e = w:events(true)
  t.eq(types(e), { "player.leave" }, "leave at 20 s")
  t.eq(e[1].payload, { reason = "disconnect" }, "payload")
  t.eq(e[1].player.playerUid, ann_uid, "player")
  w:run_for(30000)
  t.eq(w:files(), {}, "left once")
end)

t.case("a reconnect within the grace period is neither a leave nor a join", function()
  local w = loaded({})
  local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  w:run_for(4500)
  t.eq(w:take_types(), { "player.join" }, "join")
  w:remove_player(ann)
  w:run_for(9000)
  w:add_player({ name = "Ann", uid = ann_uid, id = 2 })
  w:run_for(60000)
  t.eq(w:files(), {}, "nothing")
end)

t.case("a player gone before the join was due leaves without a word", function()
  local w = loaded({})
  w:advance(3000)
  local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  w:advance(3000)
  w:remove_player(ann)
  w:run_for(60000)
  t.eq(w:files(), {}, "no join, no leave")
end)

t.case("one player's same event is reported once within dedupe_ttl_seconds", function()
  -- A short grace period lets Ann leave and come back inside the windows. Passes run every
  -- 250 ms from 3 s; times below are from the load.
  local w = loaded({ leave_grace_period_seconds = "1", reconciliation_poll_interval_ms = "250" })
  local first = w:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  w:run_for(4500)
  t.eq(w:take_types(), { "player.join" }, "join at 4.5 s")
  w:remove_player(first)
  w:run_for(1250)
  t.eq(w:take_types(), { "player.leave" }, "leave at 5.5 s")
  local second = w:add_player({ name = "Ann", uid = ann_uid, id = 2 })
  w:run_for(1750) -- seen at 6 s, due at 7.5 s
  t.eq(w:take_types(), {}, "a second join 3 s after the first is dropped")
  w:remove_player(second)
  w:run_for(1250) -- gone at 8.5 s
  t.eq(w:take_types(), {}, "and so is a second leave 3 s after the first")
  w:run_for(22750 - 8750)
  w:add_player({ name = "Ann", uid = ann_uid, id = 3 }) -- seen at 23 s, due at 24.5 s
  w:run_for(1500)
  t.eq(w:take_types(), {}, "not due yet")
  w:advance(250)
  t.eq(w:take_types(), { "player.join" }, "a join exactly 20 s after the first is reported")
end)

t.case("player.death with the DeadType's name, once per death_dedupe_window_seconds", function()
  local w = loaded({})
  local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 4 })
  w:run_for(4500)
  w:take_types()
  w:die(ann, 1)
  w:die(ann, 1) -- the same death seen twice
  local e = w:events(true)
  t.eq(types(e), { "player.death" }, "one death")
  t.eq(e[1].payload, { cause = "FallDamage" }, "payload")
  t.eq(e[1].player.playerUid, ann_uid, "player")
  t.eq(e[1].observedVia, "death_hook", "observedVia")
  w.ms = w.ms + 4999
  w:die(ann, 2)
  t.eq(w:take_types(), {}, "4.999 s later: still the same death")
  w.ms = w.ms + 1
  w:die(ann, 2)
  e = w:events(true)
  t.eq(types(e), { "player.death" }, "5 s later: a new death")
  t.eq(e[1].payload.cause, "Attack", "its cause")
  w.enums[stub.dead_type_enum] = nil
  w.ms = w.ms + 5000
  w:die(ann, 7)
  t.eq(w:events(true)[1].payload.cause, "7", "without the enum's names, the number")
end)

t.case("player.respawn once the new character is alive after respawn_confirmation_seconds",
  function()
    local w = loaded({})
    local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 4 })
    w:run_for(4500)
    w:take_types()
    w:die(ann)
    t.eq(w:take_types(), { "player.death" }, "death")
    w:fire(stub.possession_hook, w:character(ann)) -- the new character, still dead
    w:run_for(4000)
    t.eq(w:take_types(), {}, "still dead at the confirmation: no respawn")
    w:fire(stub.possession_hook, w:character(ann))
    ann.dead = false
    w:run_for(3750)
    t.eq(w:take_types(), {}, "3.75 s: not yet")
    w:advance(250)
    local e = w:events(true)
    t.eq(types(e), { "player.respawn" }, "4 s: respawn")
    t.eq(e[1].payload, { reason = "respawn" }, "payload")
    t.eq(e[1].player.playerUid, ann_uid, "player")
    w:fire(stub.possession_hook, w:character(ann))
    w:run_for(10000)
    t.eq(w:take_types(), {}, "an alive player's new character is no respawn")
  end)

t.case("player.chat with its message and category, repeats within the window dropped", function()
  local w = loaded({})
  local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 4 })
  w:run_for(4500)
  w:take_types()
  ann.player_name = "Ann (renamed)"
  w:chat(ann, "sender text", "!give Ann 5", 1)
  w:chat(ann, "sender text", "!give Ann 5", 1) -- the same line, delivered to another player
  local e = w:events(true)
  t.eq(types(e), { "player.chat" }, "one chat")
  t.eq(e[1].payload, { message = "!give Ann 5", category = "Global" }, "payload")
  t.eq(e[1].player, { name = "Ann", playerUid = ann_uid, runtimeId = "4",
    identityConfidence = "stable" }, "the tracked player's name and runtime id")
  w.ms = w.ms + 19999
  w:chat(ann, "x", "!give Ann 5", 1)
  t.eq(w:take_types(), {}, "the same line 19.999 s later")
  w.ms = w.ms + 1
  w:chat(ann, "x", "!give Ann 5", 1)
  t.eq(w:take_types(), { "player.chat" }, "the same line 20 s later")
  local categories = {}
  for value, name in pairs({ [0] = "None", [2] = "Guild", [3] = "Say", [9] = "9" }) do
    w:chat(ann, "x", "hello", value)
    categories[name] = w:events(true)[1].payload.category
  end
  t.eq(categories, { None = "None", Guild = "Guild", Say = "Say", ["9"] = "9" }, "categories")
  -- A sender the mod does not track: the name the message carries.
  w:chat(bob_uid, "Bob", "hi", 1)
  e = w:events(true)
  t.eq(e[1].player, { name = "Bob", playerUid = bob_uid, identityConfidence = "stable" }, "Bob")
end)

t.case("the switches turn their sources off", function()
  local cases = {
    { key = "enable_possession_hook", hook = stub.possession_hook },
    { key = "enable_death_hooks", hook = stub.death_hook },
    { key = "enable_chat_hook", hook = stub.chat_hook },
  }
  for _, c in ipairs(cases) do
    local w = loaded({ [c.key] = "false" })
    w:run_for(5000)
    t.eq(w.hooks[c.hook], nil, c.key .. " leaves its hook unregistered")
    t.eq(#w.registrations, 2, c.key .. ": the two other hooks")
  end
  local w = loaded({ enable_player_state_tracking = "false" })
  w:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  w:run_for(30000)
  t.eq(w:files(), {}, "no pass: a player in the game is never seen")
  t.eq(w.find_calls, 0, "FindAllOf calls")
end)

t.case("an event type set false in enabled_events is not written; the rest goes on", function()
  local w = stub.world({ config = stub.config_text({ id = id,
    set = { ['["player.join"]'] = "false", ['["mod.ready"]'] = "false" } }) })
  local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  w:load()
  w:run_for(4500)
  t.eq(w:files(), {}, "neither mod.ready nor the join")
  w:remove_player(ann)
  w:run_for(21000)
  local e = w:events(true)
  t.eq(types(e), { "player.leave" }, "the leave of the join not written")
  t.eq(e[1].sequence, 1, "events not written take no sequence")
end)

t.run()
