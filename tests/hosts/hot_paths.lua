-- Allocations on the module's hot paths, counted by the alloc host's Lua
-- allocator (allocations()). Each figure is the difference between a run of
-- 2K and a run of K calls, divided by the difference in calls, after a
-- warm-up run: one-time costs (the statement handle, the callback table
-- cached on the stack by a call's first callback, stack growth) cancel out.
-- The Lua callbacks themselves allocate nothing, and every string a
-- callback receives already exists, unless the figure is about creating it.
local sql = require("rooksqlite3")
local LUA54 = _VERSION == "Lua 5.4"
local OK, BUSY, ROW, DONE = 0, 5, 100, 101
local K = 2000

local file = "hot-paths.db"
os.remove(file)

local function open()
  local rc, db = sql.open(file)
  assert(rc == OK, "open")
  return db
end

local db = open()

local function exec(text)
  local rc = sql.exec(db, text)
  if rc ~= OK then error(text .. ": " .. sql.errmsg(db)) end
end

local function prepare(text)
  local rc, stmt = sql.prepare(db, text)
  if rc ~= OK then error(text .. ": " .. sql.errmsg(db)) end
  return stmt
end

-- Runs a statement to its end and rewinds it.
local function run(stmt)
  while sql.step(stmt) == ROW do end
  sql.reset(stmt)
end

-- Steps a statement with LIMIT ? to its end.
local function run_limited(stmt, k)
  sql.reset(stmt)
  sql.bind_int(stmt, 1, k)
  local steps = 0
  while sql.step(stmt) == ROW do steps = steps + 1 end
  return steps
end

-- Allocations per call of what work(k) does k of (it returns how many calls
-- it made).
local function measure(work)
  work(K)
  collectgarbage("collect")
  local before = allocations()
  local calls_k = work(K)
  local allocs_k = allocations() - before
  collectgarbage("collect")
  before = allocations()
  local calls_2k = work(2 * K)
  local allocs_2k = allocations() - before
  return (allocs_2k - allocs_k) / (calls_2k - calls_k)
end

exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;" ..
     " CREATE TABLE t(x INTEGER); CREATE TABLE scratch(i, r, s);" ..
     " CREATE TABLE pairs(a TEXT, b TEXT)")
do
  local insert = prepare("INSERT INTO t VALUES(?)")
  exec("BEGIN")
  for i = 1, 4 * K do
    sql.bind_int(insert, 1, i)
    run(insert)
  end
  exec("COMMIT")
  sql.finalize(insert)
  -- Texts that exist nowhere in Lua until a callback receives them.
  exec("INSERT INTO pairs SELECT 'left-' || x, 'right-' || x FROM t")
end
-- Strings that callbacks receive and that stay alive: column, table,
-- database and collation names.
local alive = {"a", "b", "t", "x", "main", "missing"}

local figures = {}
local function figure(name, value, expected)
  figures[#figures + 1] = {name, value, expected}
end

-- step, plain and with parameters bound before each step.
local select_x = prepare("SELECT x FROM t LIMIT ?")
figure("step (SELECT row)", measure(function(k) return run_limited(select_x, k) end), 0)

local begin_stmt, commit_stmt = prepare("BEGIN"), prepare("COMMIT")
local insert = prepare("INSERT INTO scratch VALUES(?, ?, ?)")
figure("bind x3 + step + reset (INSERT)", measure(function(k)
  run(begin_stmt)
  for i = 1, k do
    sql.bind_int(insert, 1, i)
    sql.bind_double(insert, 2, i + 0.5)
    sql.bind_text(insert, 3, "constant")
    sql.step(insert)
    sql.reset(insert)
  end
  run(commit_stmt)
  return k
end), 0)

-- SQL functions.
local scalar_calls = 0
sql.create_function(db, "plus_one", 1, function(ctx, argc, args)
  scalar_calls = scalar_calls + 1
  sql.result_number(ctx, sql.value_number(args, 0) + 1)
end)
local select_scalar = prepare("SELECT plus_one(x) FROM t LIMIT ?")
figure("scalar SQL function call", measure(function(k)
  scalar_calls = 0
  run_limited(select_scalar, k)
  return scalar_calls
end), 0)

local step_calls, total = 0, 0
sql.create_function(db, "lua_total", 1, nil, function(ctx, argc, args)
  step_calls = step_calls + 1
  sql.aggregate_context(ctx)
  total = total + sql.value_number(args, 0)
end, function(ctx)
  sql.result_number(ctx, total)
end)
local select_total = prepare("SELECT lua_total(x) FROM (SELECT x FROM t LIMIT ?)")
figure("aggregate step call", measure(function(k)
  step_calls = 0
  run_limited(select_total, k)
  return step_calls
end), 0)

-- A collation comparison receives two texts that are new each time.
local comparisons = 0
sql.create_collation(db, "lua_binary", function(a, b)
  comparisons = comparisons + 1
  return a < b and -1 or (a > b and 1 or 0)
end)
local select_compare = prepare("SELECT a < b COLLATE lua_binary FROM pairs LIMIT ?")
figure("collation comparison (2 new strings)", measure(function(k)
  comparisons = 0
  run_limited(select_compare, k)
  return comparisons
end), 2)

-- An exec row: two tables with array parts (two allocations each) and two
-- new value strings; the column names stay alive.
local exec_rows = 0
local function on_row(values, names)
  exec_rows = exec_rows + 1
  return 0
end
local exec_texts = {[K] = "SELECT a, b FROM pairs LIMIT " .. K, [2 * K] = "SELECT a, b FROM pairs LIMIT " .. 2 * K}
figure("exec row (2 tables, 2 new strings)", measure(function(k)
  exec_rows = 0
  sql.exec(db, exec_texts[k], on_row)
  return exec_rows
end), 6)

-- Hooks.
local progress_calls = 0
sql.progress_handler(db, 10, function()
  progress_calls = progress_calls + 1
  return 0
end)
figure("progress handler call", measure(function(k)
  progress_calls = 0
  run_limited(select_x, k)
  return progress_calls
end), 0)
sql.progress_handler(db, 0, nil)

local commits = 0
sql.commit_hook(db, function()
  commits = commits + 1
  return 0
end)
figure("commit hook call", measure(function(k)
  commits = 0
  for i = 1, k do
    run(begin_stmt)
    sql.bind_int(insert, 1, i)
    run(insert)
    run(commit_stmt)
  end
  return commits
end), 0)
sql.commit_hook(db, nil)

local other = open()
assert(sql.exec(other, "BEGIN IMMEDIATE") == OK)
local waits, limit = 0, 0
sql.busy_handler(db, function(count)
  waits = waits + 1
  return count < limit
end)
local blocked = prepare("INSERT INTO scratch VALUES(0, 0, 0)")
figure("busy handler call", measure(function(k)
  waits, limit = 0, k - 1
  assert(sql.step(blocked) == BUSY)
  sql.reset(blocked)
  return waits
end), 0)
assert(sql.exec(other, "ROLLBACK") == OK and sql.close(other) == OK)
sql.busy_timeout(db, 0)

-- The authorizer runs once per column reference while a statement compiles.
local auth_calls = 0
sql.set_authorizer(db, function(action, a, b, database, trigger)
  auth_calls = auth_calls + 1
  return OK
end)
local AUTH_K = 500
local wide = {}
for _, n in ipairs({AUTH_K, 2 * AUTH_K}) do
  local columns = {}
  for i = 1, n do columns[i] = "x" end
  wide[n] = "SELECT " .. table.concat(columns, ", ") .. " FROM t"
end
do
  local saved = K
  K = AUTH_K
  figure("authorizer call", measure(function(k)
    auth_calls = 0
    local rc, stmt = sql.prepare(db, wide[k])
    assert(rc == OK)
    sql.finalize(stmt)
    return auth_calls
  end), 0)
  K = saved
end
sql.set_authorizer(db, nil)

-- collation_needed: allocations per failing prepare with the callback, less
-- those without it (the statement handle).
local needed = 0
local function failing_prepares(k)
  for _ = 1, k do
    local rc, stmt = sql.prepare(db, "SELECT 'a' < 'b' COLLATE missing")
    assert(rc ~= OK)
    sql.finalize(stmt)
  end
  return k
end
sql.collation_needed(db, function(name) needed = needed + 1 end)
local with_callback = measure(failing_prepares)
assert(needed > 0)
sql.collation_needed(db, nil)
figure("collation-needed call", with_callback - measure(failing_prepares), 0)

-- trace passes the statement's text: nothing to make when that string is
-- alive, one new string when the text is new (bound values expanded).
local traced = 0
sql.trace(db, function(text) traced = traced + 1 end)
local select_one = prepare("SELECT 1")
figure("trace call, text alive", measure(function(k)
  traced = 0
  for _ = 1, k do run(select_one) end
  return traced
end), 0)
local select_value = prepare("SELECT ?")
figure("trace call, new text (1 new string)", measure(function(k)
  traced = 0
  for i = 1, k do
    sql.bind_int(select_value, 1, 1000000 + i)
    run(select_value)
  end
  return traced
end), 1)
sql.trace(db, nil)

for _, stmt in ipairs({select_x, begin_stmt, commit_stmt, insert, select_scalar, select_total,
                       select_compare, blocked, select_one, select_value}) do
  sql.finalize(stmt)
end
assert(sql.close(db) == OK)
os.remove(file)

-- Report, and check each figure against what the call must create. The
-- string figures may exceed their count by the string table's occasional
-- growth, and fall short of it when a new text happens to equal a live
-- string (Lua interns strings), each far less than once per hundred calls.
-- Under Lua 5.4 every figure may stray by as little: its collector shrinks
-- the stack and the list of call records as it goes, and the calls that
-- grow them again are counted with whatever runs then.
local failed = {}
print(string.format("%-40s %12s %9s", "allocations per call", "measured", "expected"))
for _, f in ipairs(figures) do
  print(string.format("%-40s %12.4f %9d", f[1], f[2], f[3]))
  local ok = f[3] == 0 and f[2] == 0 or (f[3] > 0 or LUA54) and math.abs(f[2] - f[3]) < 0.01
  if not ok then failed[#failed + 1] = f[1] end
end
if #failed > 0 then error("allocations beyond what the call must create: " .. table.concat(failed, ", ")) end
print(#alive .. " names kept alive; all figures as expected")
