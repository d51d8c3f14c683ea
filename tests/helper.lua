-- Shared test fixtures: the module's four tables, scratch databases, and a
-- child interpreter for code that may crash.
local M = {}

-- What the tests need of each Lua version, as Lua source that children run
-- too (see M.prelude): the C searcher, unpack and loadstring by their 5.1
-- names, load_in(source, name, env) for a chunk with its own globals,
-- finalizers, and the collector's settings.
--
-- bare_userdata() is a full userdata without a metatable that is none of
-- the module's handles: newproxy's, or from 5.2 on, which has no newproxy,
-- the state the module keeps in the registry (load the module first).
-- finalizer(f) makes a value whose collection runs f (a userdata from
-- newproxy under 5.1 and LuaJIT, whose tables have no __gc; a table from
-- 5.2 on, which has no newproxy). gc_default() sets the collector's
-- default pace; gc_eager() makes it run a whole cycle wherever it may run
-- (each version words that differently: 5.1 takes a step multiplier of 0
-- as no limit, 5.2 and 5.3 raise small multipliers to 40, 5.4 sizes steps
-- by its own parameter). A finalizer that must leave the collector as eager
-- ends with gc_owe(): under 5.2 the checks a finalizer makes put the next
-- step off by a few kilobytes of allocation, which gc_owe() then makes.
-- gc_stress() is the pace of collector stress: the
-- eager one, or under 5.4 its generational mode with a minor collection
-- after every 1% of growth.
M.compat = [[
searchers = package.searchers or package.loaders
unpack = unpack or table.unpack
loadstring = loadstring or load
LUA54 = _VERSION == "Lua 5.4"
function load_in(source, name, env)
  if setfenv then
    local chunk, err = loadstring(source, name)
    if chunk then setfenv(chunk, env) end
    return chunk, err
  end
  return load(source, name, "t", env)
end
function bare_userdata()
  if newproxy then return newproxy() end
  for _, v in pairs(debug.getregistry()) do
    if type(v) == "userdata" and getmetatable(v) == nil then return v end
  end
end
function finalizer(f)
  if newproxy then
    local p = newproxy(true)
    getmetatable(p).__gc = f
    return p
  end
  return setmetatable({}, { __gc = f })
end
function gc_default()
  if LUA54 then
    collectgarbage("incremental", 200, 100, 13)
  else
    collectgarbage("setpause", 200)
    collectgarbage("setstepmul", 200)
  end
end
function gc_eager()
  if LUA54 then
    collectgarbage("incremental", 0, 0, 63)
  else
    collectgarbage("setstepmul", (jit or _VERSION == "Lua 5.1") and 0 or 1000000)
  end
  collectgarbage("setpause", 0)
end
function gc_owe()
  if _VERSION == "Lua 5.2" then local _ = ("x"):rep(8192) end
end
function gc_stress()
  if LUA54 then collectgarbage("generational", 1, 100) else gc_eager() end
end
]]
assert((loadstring or load)(M.compat, "=compat"))()

-- The global environment of the function `level` levels up from the
-- caller (busted gives each test file its own): getfenv under 5.1, the
-- _ENV upvalue of the first function up the stack that has one from 5.2 on.
function M.environment(level)
  if getfenv then
    local env = getfenv(level + 1)
    return env
  end
  for l = level + 1, math.huge do
    local info = debug.getinfo(l, "f")
    if not info then break end
    for i = 1, math.huge do
      local name, value = debug.getupvalue(info.func, i)
      if not name then break end
      if name == "_ENV" then return value end
    end
  end
  return _G
end

-- Under ROOK_GC_STRESS=1 the collector runs at its most aggressive, so
-- that a value the module forgets to keep reachable is freed at once: child
-- interpreters (small heaps) run at gc_stress()'s pace; this process, whose
-- heap holds all of busted, runs a full cycle before every call of a module
-- function and every callback (set up below, once the module is loaded),
-- and under 5.4 minor collections in between.
M.stress = os.getenv("ROOK_GC_STRESS") == "1"

-- Whether Lua numbers have an integer subtype (5.3 and 5.4), which the
-- module reads and binds exactly.
M.integers = math.type ~= nil

-- The names Lua's argument errors give a light userdata and an io file:
-- from 5.3 on "light userdata" and the metatable's __name.
M.named_types = _VERSION >= "Lua 5.3"
M.light_name = M.named_types and "light userdata" or "userdata"
M.file_name = M.named_types and "FILE*" or "userdata"

-- A full userdata without a metatable that is none of the module's
-- handles (bare_userdata, from the compat source above).
M.bare_userdata = bare_userdata
M.gc_stress = [[
if os.getenv("ROOK_GC_STRESS") == "1" then
  gc_stress()
  collectgarbage()
end
]]

-- The C searcher hands back the module's entry itself, which returns all four tables.
M.entry = assert(searchers[3]("rooksqlite3"))
M.sql, M.codes, M.types, M.actions = M.entry()
local sql = M.sql
-- The companion module, which finds the module loaded above.
M.ext = require "rooksqlite3.ext"

local module_functions = {}

-- Another copy of the function table (the one rooksqlite3.db loads), whose
-- calls start with a full cycle too under collector stress.
function M.watch(functions)
  for _, f in pairs(functions) do
    if type(f) == "function" then module_functions[f] = true end
  end
end

if M.stress then
  -- The module functions, and the trampoline through which the module runs
  -- every Lua callback (the one C function the registry holds under a
  -- light-userdata key), so that a callback starts with a full cycle too.
  M.watch(sql)
  M.watch(M.ext)
  if LUA54 then collectgarbage("generational", 1, 100) end
  for k, v in pairs(debug.getregistry()) do
    if type(k) == "userdata" and type(v) == "function" then module_functions[v] = true end
  end
  debug.sethook(function()
    local info = debug.getinfo(2, "f")
    if info and module_functions[info.func] then collectgarbage() end
  end, "c")
end

local counter = 0
-- A database file name in the scratch directory the test runs in.
function M.tmpname(stem)
  counter = counter + 1
  return string.format("%s-%d.db", stem or "test", counter)
end

function M.open(name)
  local rc, db = sql.open(name or ":memory:")
  assert(rc == 0, "open failed: " .. tostring(rc))
  return db
end

-- Runs SQL that must succeed, through prepare/step so it works without exec.
function M.run(db, text)
  local rest = text
  while rest do
    local rc, stmt, tail = sql.prepare(db, rest)
    assert(rc == 0, "prepare: " .. sql.errmsg(db))
    local step
    repeat step = sql.step(stmt) until step ~= 100
    assert(step == 101 or step == 21, "step: " .. sql.errmsg(db))
    assert(sql.finalize(stmt) == 0)
    rest = tail and tail:match("%S") and tail or nil
  end
end

-- All rows of a query as arrays of Lua values.
function M.rows(db, text, ...)
  local rc, stmt = sql.prepare(db, text)
  assert(rc == 0, "prepare: " .. sql.errmsg(db))
  for i = 1, select("#", ...) do sql.bind(stmt, i, (select(i, ...))) end
  local out = {}
  while sql.step(stmt) == 100 do out[#out + 1] = sql.irow(stmt) end
  sql.finalize(stmt)
  return out
end

-- The error message of a call that must fail.
function M.error_of(f, ...)
  local ok, err = pcall(f, ...)
  assert(not ok, "call did not raise")
  return err
end

-- Asserts Lua's bad-argument error for argument `n` with `text` in its
-- parentheses ("string expected, got nil", "connection is closed"), raised
-- by f(...), or given as the error string `err` (then `...` is a label).
-- The function's name in it is Lua's to choose, shown as '?' (5.2 and later
-- look for the function among the globals or the loaded modules). Returns
-- the error.
function M.bad_argument(n, text, f, ...)
  local err = type(f) == "string" and f or M.error_of(f, ...)
  local want = ("bad argument #%d to '?' (%s)"):format(n, text)
  if not err:gsub("bad argument (#%d+) to '[^']*'", "bad argument %1 to '?'"):find(want, 1, true) then
    local label = type(f) == "string" and (...) or nil
    error(("%sexpected the error %q, got %q"):format(label and label .. ": " or "", want, err), 2)
  end
  return err
end

-- A function that counts its calls and runs `body` (if any) with its
-- arguments, in the style of luv's expect(fn, n): `expect(body, n)` returns
-- the function and a check that it ran exactly n times.
function M.expect(body, n)
  local calls = 0
  local function f(...)
    calls = calls + 1
    if body then return body(...) end
  end
  return f, function()
    if calls ~= n then error(("expected %d calls, got %d"):format(n, calls), 2) end
  end
end

-- A light userdata, which pure Lua cannot make: the group key of an
-- aggregate call that has long ended.
do
  local rc, db = sql.open(":memory:")
  sql.create_function(db, "keep_key", 0, nil,
    function(ctx) M.light = sql.aggregate_context(ctx) end,
    function(ctx) sql.result_null(ctx) end)
  local _, stmt = sql.prepare(db, "SELECT keep_key() FROM (SELECT 1)")
  sql.step(stmt)
  sql.finalize(stmt)
  sql.close(db)
  assert(rc == 0 and type(M.light) == "userdata")
end

-- The registry's light-userdata keys, as a set.
function M.registry_keys()
  local keys = {}
  for k in pairs(debug.getregistry()) do
    if type(k) == "userdata" then keys[k] = true end
  end
  return keys
end

-- Keys of `after` that `before` lacks, counted.
function M.new_keys(before, after)
  local n = 0
  for k in pairs(after) do if not before[k] then n = n + 1 end end
  return n
end

-- Lua source that loads the module into `sql, codes, types, actions`, and
-- the companion into `ext`.
M.prelude = M.compat .. M.gc_stress ..
  [[local sql, codes, types, actions = searchers[3]("rooksqlite3")() local ext = require "rooksqlite3.ext" ]]

-- Runs Lua source in a child interpreter of the same kind, with the same
-- module. Returns the exit status (true on success), and the output.
function M.child(source)
  local file = M.tmpname("child") .. ".lua"
  local f = assert(io.open(file, "w"))
  f:write(M.prelude, "\n", source)
  f:close()
  local interp = os.getenv("ROOK_INTERPRETER") or "lua5.1"
  local pipe = assert(io.popen(interp .. " " .. file .. " 2>&1; echo \"exit:$?\""))
  local out = pipe:read("*a")
  pipe:close()
  os.remove(file)
  local status = tonumber(out:match("exit:(%d+)%s*$"))
  return status == 0, out:gsub("exit:%d+%s*$", ""), status
end

return M
