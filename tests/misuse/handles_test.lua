-- Every function given every wrong kind of handle: a statement where a
-- connection belongs and back, light userdata, userdata of another library
-- or of the module's own machinery, numbers, strings and nil. Each is a
-- clear argument error naming the expected kind.
local harness = require "misuse.harness"
local h = require "helper"
local typeerror, argerror = harness.typeerror, harness.argerror

local api = require "api"
local ext_api = require "ext_api"

-- Each function of the API that takes a handle of `kind`, with its
-- arguments as Lua source: H stands for the handle (at `position`), every
-- other argument is a valid one of its kind. Entries name the function as
-- the child calls it: sql.<name> for the module's, ext.<name> for the
-- companion's.
local SAMPLE = { int = "0", num = "1", text = "'x'", sql = "'SELECT 1'", name = "'f'", fn = "print",
  value = "1", table = "{}", ctx = "ctx", args = "args", schema = "'main'", flag = "true", file = "'x.db'", db = "open()",
  stmt = "nil" }
local function taking(kind, list, prefix)
  local out = {}
  for _, f in ipairs((list or api).taking(kind)) do
    local parts, position = {}, nil
    for p, k in ipairs(f.args) do
      if k == kind and not position then position, parts[p] = p, "H" else parts[p] = SAMPLE[k] end
    end
    out[#out + 1] = { (prefix or "sql.") .. f.name, table.concat(parts, ", "), position = position > 1 and position or nil }
  end
  return out
end
local CONNECTION, STATEMENT, CONTEXT, ARRAY = taking("db"), taking("stmt"), taking("ctx"), taking("args")
-- The companion's own kinds.
local BACKUP, BLOB = taking("backup", ext_api, "ext."), taking("blob", ext_api, "ext.")
-- The companion's functions whose first argument is a handle (next_stmt's
-- optional statement comes second).
for _, kind in ipairs({ { CONNECTION, "db" }, { STATEMENT, "stmt" } }) do
  for _, entry in ipairs(taking(kind[2], ext_api, "ext.")) do
    if not entry.position then kind[1][#kind[1] + 1] = entry end
  end
end

-- Wrong values: Lua source that makes one, its type name as argument
-- errors give it, and whether it is a userdata of some kind.
local WRONG = {
  statement = { "prep(open(), 'SELECT 1')", "userdata", true },
  connection = { "open()", "userdata", true },
  ["light userdata"] = { "light()", h.light_name, true },
  ["io.stdout"] = { "io.stdout", h.file_name, true },
  ["a proxy userdata"] = { "bare_userdata()", "userdata", true },
  ["an anchor of the module"] = { "anchor()", "userdata", true },
  backup = { "backup()", "userdata", true },
  blob = { "blob()", "userdata", true },
  number = { "1", "number" },
  ["numeric string"] = { "'1'", "string" },
  ["nil"] = { "nil", "nil" },
  table = { "{}", "table" },
}
local ORDER = { "statement", "connection", "light userdata", "io.stdout", "a proxy userdata",
  "an anchor of the module", "backup", "blob", "number", "numeric string", "nil", "table" }

local PROLOGUE = [[
-- A userdata the module made for its own use: the anchor of an SQL function.
function anchor()
  local db = open()
  sql.create_function(db, "f", 0, print)
  for k, v in pairs(debug.getregistry()) do
    if type(k) == "userdata" and type(v) == "table" and type(rawget(v, "f")) == "userdata" then return v.f end
  end
end

-- A backup and a blob of the companion, left open for the case's clean-up
-- to finish and close before it closes their connections.
local opens = {}
function backup()
  local _, b = ext.backup_init(open(), nil, open())
  opens[#opens + 1] = function() ext.backup_finish(b) end
  return b
end
function blob()
  local db = open()
  run(db, "CREATE TABLE b(x); INSERT INTO b VALUES ('x')")
  local _, b = ext.blob_open(db, nil, "b", "x", 1)
  opens[#opens + 1] = function() ext.blob_close(b) end
  return b
end
function release()
  for i = #opens, 1, -1 do opens[i]() end
  opens = {}
end

-- Runs `probe` as the body of a one-argument SQL function and returns what it returned.
function inside_call(probe)
  local db, got = open()
  sql.create_function(db, "probe", 1, function(ctx, n, args) got = probe(ctx, args) sql.result_null(ctx) end)
  run(db, "SELECT probe(1)")
  return got
end
]]

local function call(entry, value)
  return (entry[2]:gsub("H", value, 1))
end

local cases, add = harness.cases()

for _, kind in ipairs {
  { CONNECTION, "connection" }, { STATEMENT, "statement" }, { BACKUP, "backup" }, { BLOB, "blob" },
} do
  for _, entry in ipairs(kind[1]) do
    for _, wrong in ipairs(ORDER) do
      if wrong ~= kind[2] then
        local make, got, userdata = unpack(WRONG[wrong])
        add(entry[1] .. " given " .. wrong,
          "local outcome = try(" .. entry[1] .. ", " .. call(entry, make) .. ") release() return outcome",
          typeerror(1, userdata and kind[2] or "userdata", got))
      end
    end
    add(entry[1] .. " given no arguments", "return try(" .. entry[1] .. ")", typeerror(1, "userdata", "no value"))
  end
end

-- Outside any SQL function call no context or argument array is valid;
-- inside one, neither is the other, nor any other userdata.
for _, kind in ipairs {
  { CONTEXT, "not the context of a running SQL function call", "args" },
  { ARRAY, "not the argument array of a running SQL function call", "ctx" },
} do
  local list, text, swapped = kind[1], kind[2], kind[3]
  for _, entry in ipairs(list) do
    local position = entry.position or 1
    for _, wrong in ipairs(ORDER) do
      local make, got, userdata = unpack(WRONG[wrong])
      local expect = userdata and argerror(position, text) or typeerror(position, "userdata", got)
      add(entry[1] .. " given " .. wrong .. " inside a call",
        "local H = " .. make .. " local outcome = inside_call(function(ctx, args) return try(" .. entry[1] .. ", " ..
        call(entry, "H") .. ") end) release() return outcome", expect)
      if position == 1 and entry[1] ~= "sql.result_value" then
        add(entry[1] .. " given " .. wrong .. " outside any call",
          "local outcome = try(" .. entry[1] .. ", " .. call(entry, make) .. ") release() return outcome", expect)
      end
    end
    add(entry[1] .. " given the call's " .. (swapped == "args" and "argument array" or "context"),
      "return inside_call(function(ctx, args) return try(" .. entry[1] .. ", " .. call(entry, swapped) .. ") end)",
      argerror(position, text))
  end
end

-- Functions that take no handle refuse handles where they expect text.
add("open given a connection", "return try(sql.open, open())", typeerror(1, "string", "userdata"))
add("complete given a statement", "return try(sql.complete, prep(open(), 'SELECT 1'))",
  typeerror(1, "string", "userdata"))
add("libversion given handles", "return try(sql.libversion, open(), light(), io.stdout)",
  'ok: "' .. h.sql.libversion() .. '"')

add("next_stmt given a connection for its statement", "local db = open() return try(ext.next_stmt, db, db)",
  typeerror(2, "statement", "userdata"))
add("next_stmt given a statement of another connection", "return try(ext.next_stmt, open(), prep(open(), 'SELECT 1'))",
  argerror(2, "statement of another connection"))
add("open_v2 given a connection", "return try(ext.open_v2, open())", typeerror(1, "string", "userdata"))

harness.describe("wrong kinds of handle", cases, PROLOGUE)
