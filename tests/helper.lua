-- Shared test fixtures: the module's four tables, scratch databases, and a
-- child interpreter for code that may crash.
local M = {}

-- Under ROOK_GC_STRESS=1 the collector runs at its most aggressive, so
-- that a value the module forgets to keep reachable is freed at once: child
-- interpreters (small heaps) run a full cycle wherever Lua may collect;
-- this process, whose heap holds all of busted, runs one before every call
-- of a module function and every callback (set up below, once the module
-- is loaded).
M.stress = os.getenv("ROOK_GC_STRESS") == "1"
M.gc_stress = [[
if os.getenv("ROOK_GC_STRESS") == "1" then
  collectgarbage("setpause", 0)
  collectgarbage("setstepmul", 0)
  collectgarbage()
end
]]

-- The C searcher hands back the module's entry itself, which returns all four tables.
M.entry = assert(package.loaders[3]("rooksqlite3"))
M.sql, M.codes, M.types, M.actions = M.entry()
local sql = M.sql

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
-- Returns the error.
function M.bad_argument(n, text, f, ...)
  local err = type(f) == "string" and f or M.error_of(f, ...)
  local want = ("bad argument #%d to '?' (%s)"):format(n, text)
  if not err:find(want, 1, true) then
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

-- Lua source that loads the module into `sql, codes, types, actions`.
M.prelude = M.gc_stress .. [[local sql, codes, types, actions = package.loaders[3]("rooksqlite3")() ]]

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
