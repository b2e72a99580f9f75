-- How the mod reads the configuration the installer renders (and ones it did not), where it
-- writes, and how it copes with hooks the running build does not have yet or at all.
local t, stub = dofile(arg[2] .. "/setup.lua")

local id = "3F9A1C0D5E7B48A2B6C4D8E0F1A2B3C4"
local ann_uid = "28F2DED7000000000000000000000000"

local function first_event(w)
  return w:events()[1]
end

t.case("the installer's rendering: id and derived outbox, or the output_root it names", function()
  local w = stub.world({ config = stub.config_text({ id = id, root = "" }) })
  w:load()
  local e = first_event(w)
  t.eq(e.server, { instanceId = id }, "the id as rendered")
  t.eq(e.payload.outboxPath, w.mod_dir .. "/Runtime/Outbox", "derived from main.lua's folder")

  local tmp = os.tmpname()
  os.remove(tmp)
  local elsewhere = tmp .. "-outbox"
  stub.mkdir(elsewhere .. "/pending")
  local o = stub.world({ config = stub.config_text({ id = id, root = elsewhere .. "/" }),
    output_root = elsewhere })
  o:load()
  t.eq(stub.list(o.mod_dir .. "/Runtime"), {}, "nothing in the mod's own folder")
  e = first_event(o)
  t.eq(e.payload.outboxPath, elsewhere, "output_root, without its trailing separator")
  t.eq(#o:files(), 1, "written there")
  os.execute("rm -rf '" .. elsewhere .. "'")
end)

t.case("the shipped config.lua reads as the defaults with no instance id", function()
  local w = stub.world({ config = stub.read_file(stub.source_dir .. "/Scripts/config.lua") })
  local handle = w:load()
  local s = handle.settings
  t.eq({ s.server_instance_id, s.output_root, s.debug_logging, s.pending_file_threshold,
    s.reconciliation_poll_interval_ms, s.initial_baseline_delay_ms, s.join_enrichment_delay_ms,
    s.leave_grace_period_seconds, s.respawn_confirmation_seconds, s.dedupe_ttl_seconds,
    s.death_dedupe_window_seconds, s.enable_possession_hook, s.enable_player_state_tracking,
    s.enable_death_hooks, s.enable_chat_hook },
    { "", "", false, 250, 3000, 3000, 1500, 20, 4, 20, 5, true, true, true, true }, "settings")
  t.eq(w.logs[2], nil, "nothing to complain about")
  local e = first_event(w)
  t.eq(e.server, nil, "no server block without an instance id")
end)

t.case("missing keys take their defaults", function()
  local config = stub.config_text({ id = id, drop = {
    "output_root", "debug_logging", "pending_file_threshold", "reconciliation_poll_interval_ms",
    "initial_baseline_delay_ms", "join_enrichment_delay_ms", "leave_grace_period_seconds",
    "enable_possession_hook", "enable_player_state_tracking", '["player.join"]', '["mod.ready"]' } })
  local w = stub.world({ config = config })
  w:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  w:load()
  t.eq(#w.logs, 1, "no complaint: " .. table.concat(w.logs, " | "))
  t.eq(w:take_types(), { "mod.ready" }, "mod.ready on by default")
  w:run_for(4250)
  t.eq(w:take_types(), {}, "not before 4.5 s")
  w:advance(250)
  t.eq(w:take_types(), { "player.join" }, "baseline 3 s + enrichment 1.5 s")
end)

t.case("values of the wrong kind are logged and replaced by the defaults", function()
  local config = stub.config_text({ id = id, set = {
    pending_file_threshold = '"many"', enable_chat_hook = "1", reconciliation_poll_interval_ms = "0",
    ['["player.chat"]'] = '"yes"' } })
  local w = stub.world({ config = config })
  local s = w:load().settings
  t.eq({ s.pending_file_threshold, s.enable_chat_hook, s.reconciliation_poll_interval_ms },
    { 250, true, 3000 }, "defaults")
  t.eq(w:log_count('config: pending_file_threshold must be a number, not "many"; using 250'), 1,
    "threshold")
  t.eq(w:log_count("config: enable_chat_hook must be a boolean, not 1; using true"), 1, "switch")
  t.eq(w:log_count("config: reconciliation_poll_interval_ms must be at least 1, not 0"), 1, "poll")
  t.eq(w:log_count('config: enabled_events["player.chat"] must be true or false, not "yes"'), 1,
    "event")
  t.eq(s.enabled_events["player.chat"], true, "stays on")
end)

t.case("a hand-set true for a type the mod does not report is logged once and ignored", function()
  local config = stub.config_text({ id = id, set = { ['["world.save"]'] = "true",
    ['["boss.defeated"]'] = "true" } })
  local w = stub.world({ config = config })
  w:load()
  w:run_for(10000)
  t.eq(w:log_count('enabled_events["world.save"] = true is ignored'), 1, "world.save")
  t.eq(w:log_count('enabled_events["boss.defeated"] = true is ignored'), 1, "boss.defeated")
  t.eq(w:take_types(), { "mod.ready" }, "nothing else")
end)

t.case("a config.lua that cannot be used leaves the defaults", function()
  local cases = {
    { name = "missing", config = false, log = "config.lua" },
    { name = "syntax error", config = "local config = {\n", log = "config: " },
    { name = "not a table", config = "return 42\n", log = "config.lua did not return a table" },
    -- config.lua is data: it reaches nothing, not even os.
    { name = "code", config = "os.exit(3)\nreturn {}\n", log = "attempt to index a nil value" },
  }
  for _, c in ipairs(cases) do
    local w = stub.world({ config = c.config })
    local s = w:load().settings
    t.eq(s.pending_file_threshold, 250, c.name .. ": defaults")
    t.ok(w.logs[1]:find(c.log, 1, true) and w.logs[1]:find("using the defaults", 1, true),
      c.name .. ": logged: " .. w.logs[1])
    t.eq(#w:files(), 1, c.name .. ": mod.ready still written")
  end
end)

t.case("debug_logging adds log lines", function()
  local quiet = stub.world({ config = stub.config_text({ id = id }) })
  quiet:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  quiet:load()
  quiet:run_for(5000)
  local loud = stub.world({ config = stub.config_text({ id = id, set = { debug_logging = "true" } }) })
  loud:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  loud:load()
  loud:run_for(5000)
  t.eq(#quiet.logs, 1, "only the load line without it")
  t.ok(loud:log_count("pass (baseline): 1 players in the game") == 1, "the pass")
  t.ok(loud:log_count("player.join #2: {") == 1, "the event")
  t.ok(loud:log_count("hooked " .. stub.chat_hook) == 1, "the hook")
end)

t.case("hooks are registered once their class loads, retried each tick", function()
  local w = stub.world({ id = id })
  w.unloaded[stub.character_class] = true
  w:load()
  w:tick()
  w:tick()
  t.eq(w.hooks[stub.chat_hook] ~= nil, true, "the loaded class's hook")
  t.eq(w.hooks[stub.death_hook], nil, "not yet")
  t.eq(w.register_attempts[stub.death_hook], 2, "tried at each tick")
  w.unloaded[stub.character_class] = nil
  w:tick()
  w:tick()
  t.ok(w.hooks[stub.death_hook] ~= nil and w.hooks[stub.possession_hook] ~= nil, "registered")
  t.eq(w.register_attempts[stub.death_hook], 3, "and no more attempts")
  t.eq(#w.logs, 1, "nothing logged: " .. table.concat(w.logs, " | "))
end)

t.case("a hook missing from the running build is logged once and disables only its source",
  function()
    local w = stub.world({ id = id })
    w.missing[stub.death_hook] = true
    w:load()
    w:run_for(5000)
    t.eq(w.register_attempts[stub.death_hook], 1, "given up after the first try")
    t.eq(w:log_count(stub.death_hook .. " is not in this build of the game"), 1, "logged once")
    local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 1 })
    w:chat(ann, "Ann", "still here")
    w:run_for(5000)
    local types = w:take_types()
    t.eq(types, { "mod.ready", "player.chat", "player.join" }, "the other sources report")
  end)

t.case("a hook that fails on an odd object is logged once and the game goes on", function()
  local w = stub.world({ id = id })
  w:load()
  w:tick()
  local broken = setmetatable({}, { __index = function()
    error("object gone")
  end })
  w:fire(stub.chat_hook, {}, broken)
  w:fire(stub.chat_hook, {}, broken)
  w:fire(stub.possession_hook, broken)
  local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  w:chat(ann, "Ann", "fine")
  local types = w:take_types()
  t.eq(types[#types], "player.chat", "the next chat is reported")
  t.ok(#w.logs <= 3, "at most one line per hook: " .. table.concat(w.logs, " | "))
end)

t.run()
