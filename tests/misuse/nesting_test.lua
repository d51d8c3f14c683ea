-- Callbacks that run SQL whose callbacks run SQL, without end. Each level
-- holds SQLite's and Lua's C frames; Lua 5.1 stops at its limit of C
-- calls, but LuaJIT has none and its C stack overflowed (a crash under
-- ASan through a collation). The module refuses to enter SQLite more than
-- 50 calls deep in one Lua state: the innermost call raises instead.
local harness = require "misuse.harness"

local TOO_DEEP = "quillet: calls into SQLite nested too deeply"

local PROLOGUE = [[
-- Counts the levels a recursion reached and keeps the first error that
-- stopped it.
LEVELS, STOPPED = 0, nil
function level(f, ...)
  LEVELS = LEVELS + 1
  local ok, err = pcall(f, ...)
  if not ok then STOPPED = STOPPED or err end
  return ok and err
end
function reached(...)
  local line = show(LEVELS, STOPPED, ...)
  LEVELS, STOPPED = 0, nil
  return line
end
]]

local cases, add = harness.cases()

add("an SQL function that runs itself through exec", [[
  local db = open()
  sql.create_function(db, "f", 0, function(ctx) level(sql.exec, db, "SELECT f()") sql.result(ctx, 1) end)
  return reached(sql.exec(db, "SELECT f()"))]], '50, "' .. TOO_DEEP .. '", 0')
add("an SQL function that runs itself through prepare and step", [[
  local db = open()
  sql.create_function(db, "f", 0, function(ctx)
    local stmt = level(function() return select(2, sql.prepare(db, "SELECT f()")) end)
    if stmt then track(stmt) sql.step(stmt) end
    sql.result(ctx, 1)
  end)
  local stmt = prep(db, "SELECT f()")
  return reached(sql.step(stmt))]], '50, "' .. TOO_DEEP .. '", 100')
add("a trace that runs a statement", [[
  local db = open()
  sql.trace(db, function() level(sql.exec, db, "SELECT 1") end)
  return reached(sql.exec(db, "SELECT 1"))]], '50, "' .. TOO_DEEP .. '", 0')
add("a chain of connections whose collations sort on the next one", [[
  local chain = {}
  for i = 1, 60 do
    chain[i] = open()
    run(chain[i], "CREATE TABLE t(x); INSERT INTO t VALUES ('b'), ('a')")
  end
  for i = 1, 60 do
    sql.create_collation(chain[i], "c", function(x, y)
      if chain[i + 1] then level(sql.exec, chain[i + 1], "SELECT x FROM t ORDER BY x COLLATE c") end
      return x < y and -1 or 1
    end)
  end
  return reached(sql.exec(chain[1], "SELECT x FROM t ORDER BY x COLLATE c"))]], '50, "' .. TOO_DEEP .. '", 0')
add("exec's row callback that runs exec again", [[
  local db = open()
  local function again() level(sql.exec, db, "SELECT 1", again) end
  return reached(sql.exec(db, "SELECT 1", again))]], '50, "' .. TOO_DEEP .. '", 0')
add("two connections whose functions call each other", [[
  local a, b = open(), open()
  sql.create_function(a, "f", 0, function(ctx) level(sql.exec, b, "SELECT g()") sql.result(ctx, 1) end)
  sql.create_function(b, "g", 0, function(ctx) level(sql.exec, a, "SELECT f()") sql.result(ctx, 1) end)
  return reached(sql.exec(a, "SELECT f()"))]], '50, "' .. TOO_DEEP .. '", 0')
-- (Lua 5.1 counts a resume as a C call too; a resume instead of a pcall
-- keeps its count below its own limit here.)
add("an SQL function that recurses in a new coroutine at each level", [[
  local db = open()
  sql.create_function(db, "f", 0, function(ctx)
    local ok, err = coroutine.resume(coroutine.create(function()
      LEVELS = LEVELS + 1
      return sql.exec(db, "SELECT f()")
    end))
    if not ok then STOPPED = STOPPED or err end
    sql.result(ctx, 1)
  end)
  return reached(sql.exec(db, "SELECT f()"))]], '50, "' .. TOO_DEEP .. '", 0')
-- The limit counts calls in progress, not calls made: once the recursion
-- unwound, the same depth is reached again.
add("a recursion run twice", [[
  local db = open()
  sql.create_function(db, "f", 0, function(ctx) level(sql.exec, db, "SELECT f()") sql.result(ctx, 1) end)
  local first = reached(sql.exec(db, "SELECT f()"))
  return first .. " " .. reached(sql.exec(db, "SELECT f()"))]],
  '50, "' .. TOO_DEEP .. '", 0 50, "' .. TOO_DEEP .. '", 0')

harness.describe("calls nested without end", cases, PROLOGUE)
