-- The outbox: file names in emission order over two sessions, the wait while "pending" is
-- missing (and the bound of that wait), back-pressure at its threshold and re-armed, strings
-- the game hands over that no JSON reader would take as they are.
local t, stub = dofile(arg[2] .. "/setup.lua")

local ann_uid = "28F2DED7000000000000000000000000"
local id = "3f9a1c0d5e7b48a2b6c4d8e0f1a2b3c4"

local function started(o, set)
  o = o or {}
  o.config = stub.config_text({ id = id, set = set })
  local w = stub.world(o)
  w:load()
  w:tick()
  return w
end

t.case("file names sort in emission order across two sessions", function()
  local w = started()
  local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  for i = 1, 11 do
    w:chat(ann, "Ann", "line " .. i)
  end
  local first_session = w.handle.session.id
  -- The mod is loaded again (a restart of the game server, or UE4SS reloading its mods).
  w:advance(1000)
  w:load()
  w:tick()
  for i = 1, 3 do
    w:chat(ann, "Ann", "again " .. i)
  end
  local events = w:events()
  t.eq(#events, 1 + 11 + 1 + 3, "all written")
  local order = {}
  for _, e in ipairs(events) do
    order[#order + 1] = string.format("%s#%d", e.producerSessionId == first_session and "A" or "B",
      e.sequence)
  end
  t.eq(order, { "A#1", "A#2", "A#3", "A#4", "A#5", "A#6", "A#7", "A#8", "A#9", "A#10", "A#11",
    "A#12", "B#1", "B#2", "B#3", "B#4" }, "name order is emission order")
  t.ok(events[13].producerSessionId ~= first_session, "a new producer session per load")
  t.eq(events[13].eventType, "mod.ready", "each session starts with mod.ready")
  t.eq(events[12].payload.message, "line 11", "the tenth and later sequences still sort")
end)

t.case("while pending is missing events wait in memory, then are written in order", function()
  local w = started({ pending = false })
  local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  w:chat(ann, "Ann", "first")
  w:chat(ann, "Ann", "second")
  w:run_for(2000)
  t.eq(stub.list(w.root), {}, "the mod creates no folder")
  t.eq(w:log_count("events wait in memory until it can"), 1, "one log line for the outage")
  stub.mkdir(w.pending) -- the server's first pass creates it
  w:chat(ann, "Ann", "third")
  local events = w:events()
  t.eq(#events, 4, "written at the next event")
  local seen = {}
  for i, e in ipairs(events) do
    seen[i] = e.eventType .. (e.payload.message and (":" .. e.payload.message) or "")
    t.eq(e.sequence, i, "sequence of " .. seen[i])
  end
  t.eq(seen, { "mod.ready", "player.chat:first", "player.chat:second", "player.chat:third" },
    "mod.ready first, then in order")
  t.eq(w:log_count("is writable again; wrote 4 waiting events, dropped 0"), 1, "recovery logged")
end)

t.case("at most 1000 events wait; the oldest are dropped and counted", function()
  local w = started({ pending = false })
  local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  for i = 1, 1005 do
    w:chat(ann, "Ann", "line " .. i)
  end
  stub.mkdir(w.pending)
  w:tick()
  t.eq(w:log_count("1000 events wait for " .. w.pending .. ": dropping the oldest from now on"), 1,
    "the first drop logged")
  t.eq(w:log_count("is writable again; wrote 1000 waiting events, dropped 6"), 1,
    "the count logged when the wait ends")
  local events = w:events()
  t.eq(#events, 1001, "the newest 1000 written, then the back-pressure they make")
  t.eq(events[1].sequence, 7, "the oldest kept")
  t.eq(events[1000].payload.message, "line 1005", "the newest")
  t.eq(events[1001].eventType, "transport.backpressure", "the threshold is passed")
  t.eq(events[1001].payload.pendingCount, 1000, "by all of them")
end)

t.case("transport.backpressure when the mod's files in pending reach the threshold", function()
  local w = started({}, { pending_file_threshold = "3" })
  local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  -- Files left by another producer or session are not this mod's.
  stub.write_file(w.pending .. "/0-foreign.json", "{}")
  w:chat(ann, "Ann", "one") -- with mod.ready: 2 files
  w:tick()
  t.eq(#w:files(), 3, "below the threshold: nothing more")
  w:chat(ann, "Ann", "two")
  w:tick()
  local events = w:events()
  t.eq(events[#events].eventType, "transport.backpressure", "reported at the threshold")
  t.eq(events[#events].payload, { threshold = 3, pendingCount = 3 }, "payload")
  t.eq(events[#events].observedVia, "outbox", "observedVia")
  w:chat(ann, "Ann", "three")
  w:run_for(1000)
  t.eq(#w:files(), 6, "still above: not again")
  -- The server takes the oldest two: 3 of the mod's remain, still at the threshold.
  local files = w:files()
  os.remove(w.pending .. "/" .. files[2])
  os.remove(w.pending .. "/" .. files[3])
  w:tick()
  t.eq(#w:files(), 4, "not re-armed at the threshold")
  os.remove(w.pending .. "/" .. w:files()[2])
  w:tick() -- 2 left: re-armed
  w:chat(ann, "Ann", "four")
  w:tick()
  events = w:events()
  t.eq(events[#events].eventType, "transport.backpressure", "reported again after falling below")
  t.eq(events[#events].payload.pendingCount, 3, "its count")
end)

t.case("a file the server leaves behind (still pending) keeps counting", function()
  local w = started({}, { pending_file_threshold = "3" })
  local ann = w:add_player({ name = "Ann", uid = ann_uid, id = 1 })
  w:chat(ann, "Ann", "one")
  w:chat(ann, "Ann", "two")
  -- The server takes the two chats but cannot take mod.ready (it retries it).
  local files = w:files()
  os.remove(w.pending .. "/" .. files[2])
  os.remove(w.pending .. "/" .. files[3])
  w:chat(ann, "Ann", "three")
  w:chat(ann, "Ann", "four")
  w:tick()
  t.eq(w:events()[#w:files()].eventType, "transport.backpressure", "three of its files")
end)

t.case("hostile strings become valid JSON with the same text", function()
  local w = started()
  local invalid = "bad\255\254utf8\192\175"
  local ann = w:add_player({ name = 'Ann "the" \\ \1\n', uid = ann_uid, id = 1 })
  w:run_for(4500)
  w:chat(ann, 'x', "ctl\0\1\31\127 quote\" back\\ \226\128\168 \240\159\152\128 " .. invalid)
  local raw = {}
  for _, name in ipairs(w:files()) do
    raw[#raw + 1] = stub.read_file(w.pending .. "/" .. name)
  end
  local chat = stub.decode(raw[#raw])
  t.eq(chat.payload.message, "ctl\0\1\31\127 quote\" back\\ \226\128\168 \240\159\152\128 " ..
    "bad\239\191\189\239\191\189utf8\239\191\189\239\191\189", "message read back")
  t.eq(chat.player.name, 'Ann "the" \\ \1\n', "name read back")
  t.ok(utf8.len(raw[#raw]), "the file is valid UTF-8")
  t.ok(raw[#raw]:find("\\u0000\\u0001\\u001F\\u007F", 1, true), "controls as \\u00XX")
  t.ok(not raw[#raw]:find("[%z\1-\31]"), "no raw control byte in the file")
end)

t.run()
