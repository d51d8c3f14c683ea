-- close, step, reset and finalize called from inside the callbacks that a
-- statement's own running triggers. Each is refused (close with 5, the
-- others with 21) and changes nothing: the statement then goes on as if
-- the callback had not asked.
local harness = require "misuse.harness"

local PROLOGUE = [[
-- Each kind prepares a statement whose running fires the callback, calls
-- probe(db, stmt) inside the callback's first run, and returns what the
-- probe answered followed by what the statement did afterwards.
KINDS = {}

function KINDS.scalar(probe)
  local db, stmt, got = open()
  sql.create_function(db, "f", 0, function(ctx) got = got or probe(db, stmt) sql.result(ctx, "fine") end)
  stmt = prep(db, "SELECT f()")
  local after = show(sql.step(stmt), sql.column(stmt, 0), sql.step(stmt), sql.finalize(stmt), sql.close(db))
  return got or "", after
end

function KINDS.step(probe)
  local db, stmt, got = open()
  sql.create_function(db, "agg", 1, nil, function(ctx) got = got or probe(db, stmt) end,
    function(ctx) sql.result(ctx, "fine") end)
  stmt = prep(db, "SELECT agg(1)")
  local after = show(sql.step(stmt), sql.column(stmt, 0), sql.step(stmt), sql.finalize(stmt), sql.close(db))
  return got or "", after
end

function KINDS.final(probe)
  local db, stmt, got = open()
  sql.create_function(db, "agg", 1, nil, function() end,
    function(ctx) got = got or probe(db, stmt) sql.result(ctx, "fine") end)
  stmt = prep(db, "SELECT agg(1)")
  local after = show(sql.step(stmt), sql.column(stmt, 0), sql.step(stmt), sql.finalize(stmt), sql.close(db))
  return got or "", after
end

function KINDS.collation(probe)
  local db, stmt, got = open()
  run(db, "CREATE TABLE t(x); INSERT INTO t VALUES ('b'), ('a')")
  sql.create_collation(db, "c", function(a, b)
    got = got or probe(db, stmt)
    return a < b and -1 or a > b and 1 or 0
  end)
  stmt = prep(db, "SELECT x FROM t ORDER BY x COLLATE c")
  local after = show(sql.step(stmt), sql.column(stmt, 0), sql.step(stmt), sql.column(stmt, 0), sql.step(stmt),
    sql.finalize(stmt), sql.close(db))
  return got or "", after
end

function KINDS.trace(probe)
  local db, stmt, got = open()
  sql.trace(db, function() got = got or probe(db, stmt) end)
  stmt = prep(db, "SELECT 'fine'")
  local after = show(sql.step(stmt), sql.column(stmt, 0), sql.step(stmt), sql.finalize(stmt), sql.close(db))
  return got or "", after
end

function KINDS.progress(probe)
  local db, stmt, got = open()
  sql.progress_handler(db, 1, function() got = got or probe(db, stmt) return false end)
  stmt = prep(db, "SELECT 'fine'")
  local after = show(sql.step(stmt), sql.column(stmt, 0), sql.step(stmt), sql.finalize(stmt), sql.close(db))
  return got or "", after
end

function KINDS.commit(probe)
  local db, stmt, got = open(file_db())
  run(db, "CREATE TABLE t(x)")
  sql.commit_hook(db, function() got = got or probe(db, stmt) return false end)
  stmt = prep(db, "INSERT INTO t VALUES ('fine')")
  local after = show(sql.step(stmt), sql.finalize(stmt), value_of(db, "SELECT x FROM t"), sql.close(db))
  return got or "", after
end

-- An INSERT with RETURNING commits when it is reset or finalized after
-- its first row: the commit hook then runs inside reset and finalize.
function KINDS.commit_in_reset(probe)
  local db, stmt, got = open(file_db())
  run(db, "CREATE TABLE t(x)")
  sql.commit_hook(db, function() got = got or probe(db, stmt) return false end)
  stmt = prep(db, "INSERT INTO t VALUES ('fine'), ('too') RETURNING x")
  local after = show(sql.step(stmt), sql.reset(stmt), sql.finalize(stmt), value_of(db, "SELECT x FROM t"),
    sql.close(db))
  return got or "", after
end

function KINDS.commit_in_finalize(probe)
  local db, stmt, got = open(file_db())
  run(db, "CREATE TABLE t(x)")
  sql.commit_hook(db, function() got = got or probe(db, stmt) return false end)
  stmt = prep(db, "INSERT INTO t VALUES ('fine'), ('too') RETURNING x")
  local after = show(sql.step(stmt), sql.finalize(stmt), value_of(db, "SELECT x FROM t"), sql.close(db))
  return got or "", after
end

-- The statement waits for a lock that another connection holds; the
-- handler gives up at once, and the statement works once the lock is free.
function KINDS.busy(probe)
  local name = file_db()
  local holder, db, stmt, got = open(name), open(name)
  run(holder, "CREATE TABLE t(x); INSERT INTO t VALUES ('fine')")
  stmt = prep(db, "SELECT x FROM t")
  run(holder, "BEGIN EXCLUSIVE")
  sql.busy_handler(db, function() got = got or probe(db, stmt) return false end)
  local rc = sql.step(stmt)
  run(holder, "COMMIT")
  local after = show(rc, sql.reset(stmt), sql.step(stmt), sql.column(stmt, 0), sql.finalize(stmt), sql.close(db))
  return got or "", after
end

-- Callbacks that run while SQL is compiled, and exec's row callback: no
-- statement handle of theirs exists, so only close can be tried.
function KINDS.authorizer(probe)
  local db, got = open()
  sql.set_authorizer(db, function() got = got or probe(db) return 0 end)
  local rc, stmt = sql.prepare(db, "SELECT 'fine'")
  local after = show(rc, sql.step(stmt), sql.column(stmt, 0), sql.finalize(stmt), sql.close(db))
  return got or "", after
end

function KINDS.collation_needed(probe)
  local db, got = open()
  sql.collation_needed(db, function(name)
    got = got or probe(db)
    sql.create_collation(db, name, function(a, b) return 0 end)
  end)
  local rc, stmt = sql.prepare(db, "SELECT 'fine' WHERE 'a' = 'b' COLLATE missing")
  local after = show(rc, sql.step(stmt), sql.column(stmt, 0), sql.finalize(stmt), sql.close(db))
  return got or "", after
end

function KINDS.exec_row(probe)
  local db, got = open()
  local rc = sql.exec(db, "SELECT 1 UNION ALL SELECT 2", function() got = got or probe(db) end)
  local after = show(rc, sql.close(db))
  return got or "", after
end

-- The four calls, as probes.
PROBES = {
  close = function(db) return try(sql.close, db) end,
  step = function(db, stmt) return try(sql.step, stmt) end,
  reset = function(db, stmt) return try(sql.reset, stmt) end,
  finalize = function(db, stmt) return try(sql.finalize, stmt) end,
}

function attempt(kind, call)
  local got, after = KINDS[kind](PROBES[call])
  return got .. " | " .. after
end
]]

-- What each kind's statement does afterwards, unchanged by the refusal.
local AFTER = {
  scalar = '100, "fine", 101, 0, 0',
  step = '100, "fine", 101, 0, 0',
  final = '100, "fine", 101, 0, 0',
  collation = '100, "a", 100, "b", 101, 0, 0',
  trace = '100, "fine", 101, 0, 0',
  progress = '100, "fine", 101, 0, 0',
  commit = '101, 0, "fine", 0',
  commit_in_reset = '100, 0, 0, "fine", 0',
  commit_in_finalize = '100, 0, "fine", 0',
  busy = '5, 5, 100, "fine", 0, 0',
  authorizer = '0, 100, "fine", 0, 0',
  collation_needed = '0, 100, "fine", 0, 0',
  exec_row = '0, 0',
}
local NAMES = {
  scalar = "an SQL function", step = "an aggregate's step", final = "an aggregate's final call",
  collation = "a collation", trace = "the trace", progress = "the progress handler",
  commit = "the commit hook", busy = "the busy handler",
  commit_in_reset = "the commit hook that reset runs", commit_in_finalize = "the commit hook that finalize runs", authorizer = "the authorizer",
  collation_needed = "the collation-needed callback", exec_row = "exec's row callback",
}
local ORDER = { "scalar", "step", "final", "collation", "trace", "progress", "commit", "commit_in_reset",
  "commit_in_finalize", "busy", "authorizer", "collation_needed", "exec_row" }
local WITH_STATEMENT = { scalar = true, step = true, final = true, collation = true, trace = true,
  progress = true, commit = true, commit_in_reset = true, commit_in_finalize = true, busy = true }

local cases = {}
for _, kind in ipairs(ORDER) do
  for _, call in ipairs { "close", "step", "reset", "finalize" } do
    if call == "close" or WITH_STATEMENT[kind] then
      cases[#cases + 1] = {
        name = call .. " from inside " .. NAMES[kind],
        code = string.format("return attempt(%q, %q)", kind, call),
        expect = (call == "close" and "ok: 5" or "ok: 21") .. " | " .. AFTER[kind],
      }
    end
  end
end

harness.describe("calls on a running statement from its own callbacks", cases, PROLOGUE)
