-- json.lua's encoder and clock.lua's readings and text forms.
local t, stub = dofile(arg[2] .. "/setup.lua")

local scripts = stub.source_dir .. "/Scripts/"
local json = dofile(scripts .. "json.lua")
local clock = dofile(scripts .. "clock.lua")

t.case("strings: RFC 8259 escapes, controls as \\u00XX, invalid UTF-8 as U+FFFD", function()
  local cases = {
    { "plain", "plain" },
    { 'q"b\\s/', [[q\"b\\s/]] },
    { "\0\1\8\9\10\13\27\31\127", [[\u0000\u0001\u0008\u0009\u000A\u000D\u001B\u001F\u007F]] },
    { "é€😀 \226\128\168", "é€😀 \226\128\168" }, -- valid UTF-8, U+2028 included, as it is
    { "a\255b", "a\239\191\189b" }, -- a byte that starts nothing
    { "\192\175", "\239\191\189\239\191\189" }, -- an overlong '/'
    { "\237\160\128", "\239\191\189\239\191\189\239\191\189" }, -- a surrogate
    { "\244\144\128\128", "\239\191\189\239\191\189\239\191\189\239\191\189" }, -- above U+10FFFF
    { "end\226\130", "end\239\191\189\239\191\189" }, -- cut short
  }
  for _, c in ipairs(cases) do
    t.eq(json.encode(c[1]), '"' .. c[2] .. '"', t.show(c[1]))
  end
end)

t.case("numbers: integers as integers, others round-trip, non-finite as null", function()
  local cases = {
    { 0, "0" }, { -5, "-5" }, { 9007199254740993, "9007199254740993" },
    { math.maxinteger, "9223372036854775807" }, { 250.0, "250" }, { 0.1, "0.1" },
    { 1 / 3, "0.3333333333333333" }, { 1e300, "1e+300" }, { -2.5e-7, "-2.5e-07" },
    { 0 / 0, "null" }, { math.huge, "null" }, { -math.huge, "null" },
  }
  for _, c in ipairs(cases) do
    t.eq(json.encode(c[1]), c[2], tostring(c[1]))
    if c[2] ~= "null" then
      t.eq(tonumber(c[2]), c[1], "reads back: " .. c[2])
    end
  end
end)

t.case("tables: arrays, objects with sorted keys, nesting, what cannot be encoded", function()
  t.eq(json.encode({ 1, "two", true, false }), '[1,"two",true,false]', "array")
  t.eq(json.encode({}), "{}", "an empty table is an object")
  t.eq(json.encode(json.array()), "[]", "unless marked as an array")
  t.eq(json.encode({ b = 1, a = { c = json.array({ "x" }) }, [3] = "n" }),
    '{"3":"n","a":{"c":["x"]},"b":1}', "object")
  t.eq(json.encode({ 1, nil, 3 }), '{"1":1,"3":3}', "a hole makes an object")
  t.eq(json.encode(nil), "null", "nil")
  local ok, err = pcall(json.encode, { f = print })
  t.eq({ ok, err }, { false, "json: cannot encode a function" }, "function")
  local cyclic = {}
  cyclic.self = cyclic
  ok, err = pcall(json.encode, cyclic)
  t.ok(not ok and err:find("nested too deeply", 1, true), "cycle: " .. tostring(err))
end)

t.case("the clock: milliseconds from os.time and os.clock, never backwards", function()
  local s, c = 1781976600, 5.0
  local clk = clock.system(function()
    return s
  end, function()
    return c
  end)
  t.eq(clk.now_ms(), 1781976600000, "anchored")
  c = 5.250
  t.eq(clk.now_ms(), 1781976600250, "os.clock's part")
  c, s = 7.0, 1781976602
  t.eq(clk.now_ms(), 1781976602000, "two seconds on")
  s = 1781976700 -- the wall clock was set forward
  t.eq(clk.now_ms(), 1781976700000, "anchored again")
  s = 1781976650 -- and back
  t.eq(clk.now_ms(), 1781976700000, "never below the reading before")
  c = -1 -- clock() gave up (it overflows after weeks)
  s = 1781976800
  t.eq(clk.now_ms(), 1781976800000, "whole seconds without it")
end)

t.case("the clock's text forms", function()
  t.eq(clock.utc_text(os.date, 1781976600250), "2026-06-20T17:30:00.250Z", "event time")
  t.eq(clock.utc_text(os.date, 1781976601005), "2026-06-20T17:30:01.005Z", "padded")
  t.eq(clock.stamp(os.date, 1781976600250), "20260620T173000250Z", "stamp")
  t.ok(clock.stamp(os.date, 1781976600999) < clock.stamp(os.date, 1781976601000),
    "stamps sort as their instants")
end)

t.run()
