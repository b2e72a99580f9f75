-- A small test runner for the mod's Lua tests: named cases, deep equality, one line per case
-- and the closing "N passed, N failed" line; the exit status is 1 when any case failed.

local testing = { cases = {}, after_each = {} }

local function show(v, depth)
  depth = depth or 0
  if type(v) == "string" then
    return string.format("%q", v)
  end
  if type(v) ~= "table" or depth > 3 then
    return tostring(v)
  end
  local keys = {}
  for k in pairs(v) do
    keys[#keys + 1] = k
  end
  table.sort(keys, function(a, b)
    return tostring(a) < tostring(b)
  end)
  local parts = {}
  for _, k in ipairs(keys) do
    parts[#parts + 1] = tostring(k) .. "=" .. show(v[k], depth + 1)
  end
  return "{" .. table.concat(parts, ", ") .. "}"
end
testing.show = show

local function deep_equal(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then
    return a == b
  end
  for k, v in pairs(a) do
    if not deep_equal(v, b[k]) then
      return false
    end
  end
  for k in pairs(b) do
    if a[k] == nil then
      return false
    end
  end
  return true
end

function testing.case(name, fn)
  testing.cases[#testing.cases + 1] = { name = name, fn = fn }
end

function testing.eq(got, want, what)
  if not deep_equal(got, want) then
    error(string.format("%s:\n   got %s\n  want %s", what or "value", show(got), show(want)), 2)
  end
end

function testing.ok(v, what)
  if not v then
    error((what or "condition") .. " does not hold", 2)
  end
end

-- The first element of `list` for which `pred` holds, or nil.
function testing.find(list, pred)
  for _, v in ipairs(list) do
    if pred(v) then
      return v
    end
  end
  return nil
end

function testing.run()
  local passed, failed = 0, 0
  for _, c in ipairs(testing.cases) do
    local ok, err = xpcall(c.fn, debug.traceback)
    for _, f in ipairs(testing.after_each) do
      f()
    end
    if ok then
      passed = passed + 1
      print("PASS " .. c.name)
    else
      failed = failed + 1
      print("FAIL " .. c.name .. "\n" .. tostring(err))
    end
  end
  print(string.format("%d passed, %d failed", passed, failed))
  os.exit(failed == 0 and 0 or 1)
end

return testing
