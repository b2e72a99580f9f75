-- JSON encoder for the event files (RFC 8259). The server reads them with a strict reader, so
-- every file must be valid UTF-8 JSON whatever the game hands us: a player name or a chat line
-- with control characters or broken UTF-8 still makes a readable event.
--
-- Strings: '"' and '\' escaped, control characters as \u00XX, invalid UTF-8 bytes each replaced
-- by U+FFFD. Numbers: integers as integers, other finite numbers in the shortest form that reads
-- back as the same number, NaN and infinities as null. Tables: an array when its keys are exactly
-- 1..n (n > 0) or it was made with json.array, else an object with its keys sorted, so a file's
-- bytes do not depend on table order.

local json = {}

local array_mark = {}
local max_depth = 64
local replacement = "\239\191\189" -- U+FFFD

-- Marks `t` (or a new table) to be written as an array, even when empty.
function json.array(t)
  return setmetatable(t or {}, array_mark)
end

-- The string with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
-- utf8.len rejects overlong forms, surrogates and code points above U+10FFFF.
local function valid_utf8(s)
  local len, bad = utf8.len(s)
  if len then
    return s
  end
  local parts = {}
  local i = 1
  while true do
    parts[#parts + 1] = s:sub(i, bad - 1)
    parts[#parts + 1] = replacement
    i = bad + 1
    if i > #s then
      break
    end
    len, bad = utf8.len(s, i)
    if len then
      parts[#parts + 1] = s:sub(i)
      break
    end
  end
  return table.concat(parts)
end

local escapes = { ['"'] = '\\"', ["\\"] = "\\\\" }

local function escape_char(c)
  return escapes[c] or string.format("\\u%04X", c:byte())
end

local function encode_string(s)
  return '"' .. valid_utf8(s):gsub('[%z\1-\31\127"\\]', escape_char) .. '"'
end

local function encode_number(n)
  if math.type(n) == "integer" then
    return string.format("%d", n)
  end
  if n ~= n or n == math.huge or n == -math.huge then
    return "null"
  end
  if n == math.floor(n) and math.abs(n) < 1e21 then
    -- A whole number reads better without an exponent ("250", not "2.5e+02").
    return string.format("%.0f", n)
  end
  local text
  for digits = 1, 17 do
    text = string.format("%." .. digits .. "g", n)
    if tonumber(text) == n then
      break
    end
  end
  -- A process locale with a decimal comma must not reach the file.
  return (text:gsub(",", "."))
end

local function is_array(t)
  if getmetatable(t) == array_mark then
    return true
  end
  local n = #t
  if n == 0 then
    return false
  end
  local count = 0
  for _ in pairs(t) do
    count = count + 1
  end
  return count == n
end

local encode_value

local function encode_table(t, depth, out)
  if depth > max_depth then
    error("json: nested too deeply (a table that holds itself?)", 0)
  end
  if is_array(t) then
    out[#out + 1] = "["
    for i = 1, #t do
      if i > 1 then
        out[#out + 1] = ","
      end
      encode_value(t[i], depth + 1, out)
    end
    out[#out + 1] = "]"
    return
  end
  local keys = {}
  for k in pairs(t) do
    local kind = type(k)
    if kind ~= "string" and kind ~= "number" then
      error("json: an object key must be a string or a number, not a " .. kind, 0)
    end
    keys[#keys + 1] = kind == "string" and k or encode_number(k)
  end
  table.sort(keys)
  out[#out + 1] = "{"
  for i, key in ipairs(keys) do
    if i > 1 then
      out[#out + 1] = ","
    end
    local value = t[key]
    if value == nil then
      value = t[tonumber(key)]
    end
    out[#out + 1] = encode_string(key)
    out[#out + 1] = ":"
    encode_value(value, depth + 1, out)
  end
  out[#out + 1] = "}"
end

encode_value = function(v, depth, out)
  local kind = type(v)
  if kind == "nil" then
    out[#out + 1] = "null"
  elseif kind == "boolean" then
    out[#out + 1] = v and "true" or "false"
  elseif kind == "number" then
    out[#out + 1] = encode_number(v)
  elseif kind == "string" then
    out[#out + 1] = encode_string(v)
  elseif kind == "table" then
    encode_table(v, depth, out)
  else
    error("json: cannot encode a " .. kind, 0)
  end
end

-- The JSON text of `v`; raises an error for what JSON cannot hold (functions, cycles).
function json.encode(v)
  local out = {}
  encode_value(v, 0, out)
  return table.concat(out)
end

json.encode_string = encode_string

return json
