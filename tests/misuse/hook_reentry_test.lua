-- Statements run on a connection from inside its own hooks. SQLite forbids
-- that inside the callbacks it runs while it compiles SQL, commits or
-- waits for a lock (the authorizer, collation-needed, commit, progress and
-- busy callbacks: "must not do anything that will modify the database
-- connection"), and a collation runs inside a b-tree search that a
-- statement on the same connection would disturb (an index left without a
-- row): prepare, step, reset, finalize and exec on that connection answer
-- 21 there and do nothing. Inside the trace, as in SQL functions, they run.
local harness = require "misuse.harness"

local PROLOGUE = [[
-- Each hook runs probe(db, other) on its first run, `other` being a
-- statement of the same connection that is not running, and returns what
-- the probe answered and what the triggering call did.
HOOKS = {}

local function once(probe)
  local got, inside
  return function(...)
    if not inside then inside = true got = probe(...) end
  end, function() return got or "not run" end
end

function HOOKS.authorizer(probe)
  local db = open()
  run(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
  local other = prep(db, "SELECT 2")
  local call, got = once(probe)
  sql.set_authorizer(db, function() call(db, other) return 0 end)
  local rc, stmt = sql.prepare(db, "SELECT x FROM t")
  track(stmt)
  return got(), show(rc, sql.step(stmt), sql.column(stmt, 0))
end

function HOOKS.collation_needed(probe)
  local db = open()
  local other = prep(db, "SELECT 2")
  local call, got = once(probe)
  sql.collation_needed(db, function(name)
    call(db, other)
    sql.create_collation(db, name, function() return 0 end)
  end)
  local rc, stmt = sql.prepare(db, "SELECT 'fine' WHERE 'a' = 'b' COLLATE missing")
  track(stmt)
  return got(), show(rc, sql.step(stmt), sql.column(stmt, 0))
end

function HOOKS.commit(probe)
  local db = open(file_db())
  run(db, "CREATE TABLE t(x)")
  local other = prep(db, "SELECT 2")
  local call, got = once(probe)
  sql.commit_hook(db, function() call(db, other) return false end)
  local rc = sql.exec(db, "INSERT INTO t VALUES (1)")
  sql.commit_hook(db)
  return got(), show(rc, value_of(db, "SELECT count(*) FROM t"))
end

function HOOKS.progress(probe)
  local db = open()
  local other = prep(db, "SELECT 2")
  local call, got = once(probe)
  sql.progress_handler(db, 1, function() call(db, other) return false end)
  local stmt = prep(db, "SELECT 'fine'")
  local rc = sql.step(stmt)
  return got(), show(rc, sql.column(stmt, 0))
end

function HOOKS.busy(probe)
  local name = file_db()
  local holder, db = open(name), open(name)
  run(holder, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
  local other, stmt = prep(db, "SELECT 2"), prep(db, "SELECT x FROM t")
  run(holder, "BEGIN EXCLUSIVE")
  local call, got = once(probe)
  sql.busy_handler(db, function() call(db, other) return false end)
  local rc = sql.step(stmt)
  run(holder, "COMMIT")
  return got(), show(rc)
end

function HOOKS.trace(probe)
  local db = open()
  local other = prep(db, "SELECT 2")
  local call, got = once(probe)
  sql.trace(db, function() call(db, other) end)
  local stmt = prep(db, "SELECT 'fine'")
  local rc = sql.step(stmt)
  return got(), show(rc, sql.column(stmt, 0))
end

function HOOKS.collation(probe)
  local db = open()
  run(db, "CREATE TABLE t(x); INSERT INTO t VALUES ('b'), ('a')")
  local other = prep(db, "SELECT 2")
  local call, got = once(probe)
  sql.create_collation(db, "c", function(a, b)
    call(db, other)
    return a < b and -1 or a > b and 1 or 0
  end)
  local stmt = prep(db, "SELECT x FROM t ORDER BY x COLLATE c")
  local rc = sql.step(stmt)
  return got(), show(rc, sql.column(stmt, 0))
end

PROBES = {
  prepare = function(db)
    local ok, rc, stmt, tail = pcall(sql.prepare, db, "SELECT 3")
    track(stmt)
    return ok and "ok: " .. show(rc, stmt, tail) or "error: " .. rc
  end,
  step = function(db, other) return try(sql.step, other) end,
  reset = function(db, other) return try(sql.reset, other) end,
  finalize = function(db, other) return try(sql.finalize, other) end,
  exec = function(db) return try(sql.exec, db, "SELECT 3") end,
}

function attempt(hook, call)
  local got, after = HOOKS[hook](PROBES[call])
  return got .. " | " .. after
end
]]

-- What the triggering call does afterwards, whatever the hook was refused.
local AFTER = {
  authorizer = "0, 100, 1", collation_needed = '0, 100, "fine"', commit = "0, 1", progress = '100, "fine"',
  busy = "5", trace = '100, "fine"', collation = '100, "a"',
}
local REFUSED = {
  prepare = "ok: 21, userdata, nil", step = "ok: 21", reset = "ok: 21", finalize = "ok: 21", exec = "ok: 21",
}
local ALLOWED = {
  prepare = "ok: 0, userdata, nil", step = "ok: 100", reset = "ok: 0", finalize = "ok: 0", exec = "ok: 0",
}
local HOOK_ORDER = { "authorizer", "collation_needed", "commit", "progress", "busy", "trace", "collation" }
local FORBIDDEN = {
  authorizer = true, collation_needed = true, commit = true, progress = true, busy = true, collation = true,
}

local cases = {}
for _, hook in ipairs(HOOK_ORDER) do
  for _, call in ipairs { "prepare", "step", "reset", "finalize", "exec" } do
    cases[#cases + 1] = {
      name = call .. " on the same connection inside the " .. hook .. " callback",
      code = string.format("return attempt(%q, %q)", hook, call),
      expect = (FORBIDDEN[hook] and REFUSED or ALLOWED)[call] .. " | " .. AFTER[hook],
    }
  end
end

harness.describe("statements on a connection from inside its hooks", cases, PROLOGUE)

-- Callbacks that remove or replace their own registration and then collect
-- garbage, which frees whatever anchor the module no longer holds. SQLite
-- refuses to change a function or collation while a statement uses it;
-- busy_timeout drops the busy handler's anchor while SQLite is inside it.
local SELF = {
  { "the trace removes itself", [[
    local db, got = open()
    sql.trace(db, function() got = got or try(sql.trace, db, nil) collectgarbage() end)
    local stmt = prep(db, "SELECT 'fine'")
    local after = show(sql.step(stmt), sql.column(stmt, 0))
    return got, after]], 'ok: 0 | 100, "fine"' },
  { "the commit hook removes itself", [[
    local db, got = open(file_db())
    run(db, "CREATE TABLE t(x)")
    sql.commit_hook(db, function() got = got or try(sql.commit_hook, db, nil) collectgarbage() return false end)
    local rc = sql.exec(db, "INSERT INTO t VALUES (1)")
    local after = show(rc, value_of(db, "SELECT count(*) FROM t"))
    return got, after]], "ok: 0 | 0, 1" },
  { "the progress handler removes itself", [[
    local db, got = open()
    sql.progress_handler(db, 1, function() got = got or try(sql.progress_handler, db, 0) collectgarbage() end)
    local stmt = prep(db, "SELECT 'fine'")
    local after = show(sql.step(stmt), sql.column(stmt, 0))
    return got, after]], 'ok: 0 | 100, "fine"' },
  { "the busy handler replaces itself with a time-out", [[
    local name = file_db()
    local holder, db, got = open(name), open(name)
    run(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE")
    local stmt = prep(db, "SELECT 1")
    sql.busy_handler(db, function() got = got or try(sql.busy_timeout, db, 10) collectgarbage() return true end)
    local rc = sql.exec(db, "SELECT * FROM t")
    run(holder, "COMMIT")
    local after = show(rc, sql.exec(db, "SELECT * FROM t"))
    return got, after]], "ok: 0 | 5, 0" },
  { "the authorizer removes itself", [[
    local db, got = open()
    sql.set_authorizer(db, function() got = got or try(sql.set_authorizer, db, nil) collectgarbage() return 0 end)
    local rc, stmt = sql.prepare(db, "SELECT 'fine'")
    track(stmt)
    local after = show(rc, sql.step(stmt), sql.column(stmt, 0))
    return got, after]], 'ok: 0 | 0, 100, "fine"' },
  { "the collation-needed callback removes itself", [[
    local db, got = open()
    sql.collation_needed(db, function(name)
      got = got or try(sql.collation_needed, db, nil)
      collectgarbage()
      sql.create_collation(db, name, function() return 0 end)
    end)
    local rc, stmt = sql.prepare(db, "SELECT 'fine' WHERE 'a' = 'b' COLLATE missing")
    track(stmt)
    local after = show(rc, sql.step(stmt), sql.column(stmt, 0))
    return got, after]], 'ok: 0 | 0, 100, "fine"' },
  { "a collation removes itself", [[
    local db, got = open()
    run(db, "CREATE TABLE t(x); INSERT INTO t VALUES ('b'), ('a')")
    sql.create_collation(db, "c", function(a, b)
      got = got or try(sql.create_collation, db, "c", nil) .. " " .. sql.errmsg(db)
      collectgarbage()
      return a < b and -1 or a > b and 1 or 0
    end)
    local stmt = prep(db, "SELECT x FROM t ORDER BY x COLLATE c")
    local after = show(sql.step(stmt), sql.column(stmt, 0))
    return got, after]],
    'ok: 5 not an error | 100, "a"' },
  { "an SQL function removes itself", [[
    local db, got = open()
    sql.create_function(db, "f", 0, function(ctx)
      got = got or try(sql.create_function, db, "f", 0) .. " " .. sql.errmsg(db)
      collectgarbage()
      sql.result(ctx, "fine")
    end)
    local stmt = prep(db, "SELECT f()")
    local after = show(sql.step(stmt), sql.column(stmt, 0))
    return got, after]],
    'ok: 5 unable to delete/modify user-function due to active statements | 100, "fine"' },
}
local self_cases = {}
for _, case in ipairs(SELF) do
  self_cases[#self_cases + 1] = {
    name = case[1],
    code = "local got, after = (function() " .. case[2] .. " end)() return (got or 'not run') .. ' | ' .. after",
    expect = case[3],
  }
end

harness.describe("callbacks that remove or replace themselves", self_cases, PROLOGUE)
