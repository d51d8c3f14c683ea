-- Faults that plain Lua code reached through callbacks that run while SQLite
-- compiles, searches a b-tree or holds a shared cache, each case ending with
-- the database checked. Every case runs in a child interpreter, so a crash
-- or a hang fails only its case.
local harness = require "misuse.harness"

local PROLOGUE = [[
-- "ok" or SQLite's report, and the row count of t.
function checked(db)
  return show(value_of(db, "PRAGMA integrity_check"), value_of(db, "SELECT count(*) FROM t"))
end

-- A unique name for a shared in-memory cache.
local caches = 0
function shared_name()
  caches = caches + 1
  return ("file:cache%d_%d?mode=memory&cache=shared"):format(caches, math.random(1e9))
end
]]

local cases = {}
local function add(group, name, code, expect)
  cases[group] = cases[group] or {}
  table.insert(cases[group], { name = name, code = code, expect = expect })
end

-- SQLite keeps the record of an SQL function or collation that is deleted
-- or swapped while a statement being compiled holds it: a crash in the
-- compiler or at step. The change is refused with 5 (BUSY) there.
local COMPILE = "changing a function or collation while SQLite compiles"
add(COMPILE, "the authorizer deletes the aggregate being compiled", [[
  local db, got = open()
  sql.create_function(db, "agg", 1, nil, function() end, function(ctx) sql.result(ctx, 7) end)
  run(db, "CREATE TABLE t(x)")
  sql.set_authorizer(db, function(action, a, b)
    if action == 31 and b == "agg" then got = got or try(sql.create_function, db, "agg", 1, nil, nil, nil) end
    return 0
  end)
  local stmt, rc = prep(db, "SELECT agg(x) FROM t")
  sql.set_authorizer(db, nil)
  return got .. " | " .. show(rc, sql.step(stmt), sql.column(stmt, 0)) .. " | " .. checked(db)]],
  'ok: 5 | 0, 100, 7 | "ok", 0')
add(COMPILE, "the authorizer swaps the scalar being compiled for an aggregate", [[
  local db, got = open()
  run(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
  sql.create_function(db, "f", 1, function(ctx) sql.result(ctx, sql.aggregate_count and "scalar") end)
  sql.set_authorizer(db, function(action, a, b)
    if action == 31 and b == "f" then
      got = got or try(sql.create_function, db, "f", 1, nil,
        function(ctx) sql.aggregate_count(ctx) end, function(ctx) sql.result(ctx, "aggregate") end)
    end
    return 0
  end)
  local stmt, rc = prep(db, "SELECT f(x) FROM t")
  sql.set_authorizer(db, nil)
  return got .. " | " .. show(rc, sql.step(stmt), sql.column(stmt, 0)) .. " | " .. checked(db)]],
  'ok: 5 | 0, 100, "scalar" | "ok", 1')
add(COMPILE, "the authorizer deletes a collation the statement uses", [[
  local db, got = open()
  run(db, "CREATE TABLE t(x); INSERT INTO t VALUES ('b'), ('a')")
  sql.create_collation(db, "c", function(a, b) return a < b and -1 or a > b and 1 or 0 end)
  sql.set_authorizer(db, function(action)
    if action == 20 then got = got or try(sql.create_collation, db, "c", nil) end
    return 0
  end)
  local stmt, rc = prep(db, "SELECT x FROM t ORDER BY x COLLATE c")
  sql.set_authorizer(db, nil)
  return got .. " | " .. show(rc, sql.step(stmt), sql.column(stmt, 0)) .. " | " .. checked(db)]],
  'ok: 5 | 0, 100, "a" | "ok", 2')
add(COMPILE, "the collation-needed callback deletes a function and a collation the statement uses", [[
  local db, got = open()
  run(db, "CREATE TABLE t(x); INSERT INTO t VALUES ('b'), ('a')")
  sql.create_function(db, "f", 1, function(ctx, n, args) sql.result(ctx, sql.value(args, 0)) end)
  sql.create_collation(db, "c", function(a, b) return a < b and -1 or a > b and 1 or 0 end)
  sql.collation_needed(db, function(name)
    got = got or try(sql.create_function, db, "f", 1) .. ", " .. try(sql.create_collation, db, "c")
      .. ", " .. try(sql.create_collation, db, name, function(a, b) return 0 end)
  end)
  local stmt, rc = prep(db, "SELECT f(x) FROM t ORDER BY x COLLATE c, x COLLATE missing")
  return got .. " | " .. show(rc, sql.step(stmt), sql.column(stmt, 0)) .. " | " .. checked(db)]],
  'ok: 5, ok: 5, ok: 0 | 0, 100, "a" | "ok", 2')
add(COMPILE, "the collation-needed callback registers the collation asked for, in any case", [[
  local db, got = open()
  run(db, "CREATE TABLE t(x); INSERT INTO t VALUES ('b'), ('a')")
  sql.collation_needed(db, function(name)
    got = got or try(sql.create_collation, db, name:upper(), function(a, b) return a > b and -1 or a < b and 1 or 0 end)
  end)
  local stmt, rc = prep(db, "SELECT x FROM t ORDER BY x COLLATE backwards")
  return got .. " | " .. show(rc, sql.step(stmt), sql.column(stmt, 0)) .. " | " .. checked(db)]],
  'ok: 0 | 0, 100, "b" | "ok", 2')
add(COMPILE, "a function changed outside compilation still takes effect", [[
  local db = open()
  run(db, "CREATE TABLE t(x)")
  sql.create_function(db, "f", 0, function(ctx) sql.result(ctx, 1) end)
  local before = value_of(db, "SELECT f()")
  local rc = sql.create_function(db, "f", 0, function(ctx) sql.result(ctx, 2) end)
  return show(before, rc, value_of(db, "SELECT f()"))]], '1, 0, 2')

-- SQLite compares from inside its b-tree search; an INSERT run on the same
-- connection at that moment left the index without the new row or the file
-- corrupt. A collation seals its connection: statements answer 21.
local BTREE = "a collation that writes to its own connection"
add(BTREE, "an INSERT from a collation during an indexed INSERT", [[
  local db, got = open(file_db())
  local armed = false
  sql.create_collation(db, "c", function(a, b)
    if armed then armed = false got = try(sql.exec, db, "INSERT INTO t VALUES ('side')") end
    return a < b and -1 or a > b and 1 or 0
  end)
  run(db, "CREATE TABLE t(x); CREATE INDEX ti ON t(x COLLATE c)")
  run(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
    .. "INSERT INTO t SELECT printf('%05d', i) FROM n")
  armed = true
  local rc = sql.exec(db, "INSERT INTO t VALUES ('01500x')")
  local indexed = value_of(db, "SELECT count(*) FROM t INDEXED BY ti WHERE x > '' COLLATE c")
  return got .. " | " .. show(rc, indexed) .. " | " .. checked(db)]], 'ok: 21 | 0, 3001 | "ok", 3001')
add(BTREE, "a prepare and a step from a collation during an indexed SELECT", [[
  local db, got = open(file_db())
  run(db, "CREATE TABLE t(x)")
  local other = prep(db, "INSERT INTO t VALUES ('side')")
  local armed = false
  sql.create_collation(db, "c", function(a, b)
    if armed then
      armed = false
      local rc = sql.prepare(db, "SELECT 1")
      got = show(rc, sql.step(other))
    end
    return a < b and -1 or a > b and 1 or 0
  end)
  run(db, "CREATE INDEX ti ON t(x COLLATE c); INSERT INTO t VALUES ('a'), ('b'), ('c')")
  armed = true
  local found = value_of(db, "SELECT count(*) FROM t WHERE x = 'b' COLLATE c")
  return got .. " | " .. show(found) .. " | " .. checked(db)]], '21, 21 | 1 | "ok", 3')

-- A callback of one connection that runs SQLite on another connection of
-- the same shared cache waited forever for the cache's mutex. Such calls
-- answer 6 (LOCKED) instead.
local SHARED = "a shared cache entered from a callback of a sibling"
add(SHARED, "prepare, exec, step, reset, finalize and close from an SQL function", [[
  local name = shared_name()
  local a, b = open(name), open(name)
  run(a, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
  local stmt = prep(b, "SELECT x FROM t")
  local got
  sql.create_function(a, "f", 0, function(ctx)
    local rc, s = sql.prepare(b, "SELECT count(*) FROM t")
    track(s)
    got = show(rc, sql.exec(b, "SELECT 1"), sql.step(stmt), sql.reset(stmt), sql.finalize(stmt), sql.close(b))
    sql.result(ctx, 1)
  end)
  local rc = sql.exec(a, "SELECT f()")
  return got .. " | " .. show(rc, value_of(b, "SELECT count(*) FROM t"), sql.step(stmt)) .. " | " .. checked(a)]],
  '6, 6, 6, 6, 6, 6 | 0, 1, 100 | "ok", 1')
add(SHARED, "prepare from the authorizer, the collation and the trace", [[
  local name = shared_name()
  local a, b = open(name), open(name)
  run(a, "CREATE TABLE t(x); INSERT INTO t VALUES ('b'), ('a')")
  local got = {}
  local function probe(kind)
    if got[kind] then return end
    local rc, s = sql.prepare(b, "SELECT 1")
    track(s)
    got[kind] = kind .. " " .. rc
  end
  sql.set_authorizer(a, function() probe("authorizer") return 0 end)
  sql.create_collation(a, "c", function(x, y) probe("collation") return x < y and -1 or 1 end)
  sql.trace(a, function() probe("trace") end)
  local rc = sql.exec(a, "SELECT x FROM t ORDER BY x COLLATE c")
  return show(rc, got.authorizer, got.collation, got.trace) .. " | " .. checked(a)]],
  '0, "authorizer 6", "collation 6", "trace 6" | "ok", 2')
add(SHARED, "a cache asked for through escapes in the URI", [[
  local name = ("file:esc%d?mode=memory&c%%61che=s%%68ared"):format(math.random(1e9))
  local a, b = open(name), open(name)
  run(a, "CREATE TABLE t(x)")
  local got
  sql.create_function(a, "f", 0, function(ctx) got = sql.prepare(b, "SELECT count(*) FROM t") sql.result(ctx, 1) end)
  local rc = sql.exec(a, "SELECT f()")
  return show(rc, got, value_of(b, "SELECT count(*) FROM t"))]], '0, 6, 0')
-- SQLite ends a URI parameter's name or value at an escaped zero byte and
-- skips the rest of it: each of these asks for a shared cache.
for _, query in ipairs { "cache%00=shared", "cache=shared%00x", "cache%00junk=shared" } do
  local code = [[
    local name = "file:zero" .. math.random(1e9) .. "?mode=memory&QUERY"
    local a, b = open(name), open(name)
    run(a, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
    local got
    sql.create_function(a, "f", 0, function(ctx)
      local rc, s = sql.prepare(b, "SELECT count(*) FROM t")
      track(s)
      got = rc
      sql.result(ctx, 1)
    end)
    return show(sql.exec(a, "SELECT f() FROM t"), got, value_of(b, "SELECT count(*) FROM t")) .. " | " .. checked(a)]]
  add(SHARED, "a cache asked for with " .. query, (code:gsub("QUERY", (query:gsub("%%", "%%%%")))),
    '0, 6, 1 | "ok", 1')
end
-- A connection that attached a shared cache holds its mutex while it
-- steps, like one opened on the cache.
add(SHARED, "a cache attached after a connection opened on it", [[
  local name = shared_name()
  local direct, private = open(name), open()
  run(direct, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
  local attached = sql.exec(private, ("ATTACH '%s' AS s"):format(name))
  local got
  sql.create_function(private, "f", 0, function(ctx)
    local rc, s = sql.prepare(direct, "SELECT count(*) FROM t")
    track(s)
    got = show(rc, sql.exec(direct, "SELECT 1"), sql.close(direct))
    sql.result(ctx, 1)
  end)
  local rc = sql.exec(private, "SELECT f() FROM s.t")
  return show(attached, rc) .. " | " .. got .. " | " .. checked(direct)]], '0, 0 | 6, 6, 6 | "ok", 1')
add(SHARED, "a cache attached before a connection opened on it, through step", [[
  local name = shared_name()
  local private = open()
  local stmt = prep(private, ("ATTACH '%s' AS s"):format(name))
  local attached = sql.step(stmt)
  run(private, "CREATE TABLE s.t(x); INSERT INTO s.t VALUES (1)")
  local direct = open(name)
  local got
  sql.create_function(direct, "f", 0, function(ctx)
    local rc, s = sql.prepare(private, "SELECT count(*) FROM s.t")
    track(s)
    got = rc
    sql.result(ctx, 1)
  end)
  local rc = sql.exec(direct, "SELECT f() FROM t")
  return show(attached, rc, got) .. " | " .. checked(direct)]], '101, 0, 6 | "ok", 1')
add(SHARED, "a cache attached in place of a detached database, in one exec", [[
  local name = shared_name()
  local direct, private = open(name), open()
  run(direct, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
  run(private, "ATTACH ':memory:' AS s")
  local _ = value_of(private, "SELECT 1")
  local swapped = sql.exec(private, ("DETACH s; ATTACH '%s' AS s"):format(name))
  local got
  sql.create_function(private, "f", 0, function(ctx)
    local rc, s = sql.prepare(direct, "SELECT count(*) FROM t")
    track(s)
    got = rc
    sql.result(ctx, 1)
  end)
  return show(swapped, sql.exec(private, "SELECT f() FROM s.t"), got) .. " | " .. checked(direct)]],
  '0, 0, 6 | "ok", 1')
-- Joining a cache whose mutex a call further up holds waits for it too.
add(SHARED, "open of the cache from a callback of a connection that holds it", [[
  local name = shared_name()
  local a = open(name)
  run(a, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
  local got
  sql.create_function(a, "f", 0, function(ctx)
    got = show(sql.open(name))
    sql.result(ctx, 1)
  end)
  return show(sql.exec(a, "SELECT f() FROM t")) .. " | " .. got .. " | " .. checked(a)]], '0 | 6, nil | "ok", 1')
add(SHARED, "ATTACH of the cache from a callback of a connection that holds it", [[
  local name = shared_name()
  local a, private = open(name), open()
  run(a, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
  local attach = ("ATTACH '%s' AS s"):format(name)
  local stmt = prep(private, attach)
  local got
  sql.create_function(a, "f", 0, function(ctx)
    got = show(sql.exec(private, attach), sql.step(stmt), sql.exec(private, "VACUUM INTO ':memory:'"))
    sql.result(ctx, 1)
  end)
  local rc = sql.exec(a, "SELECT f() FROM t")
  return show(rc) .. " | " .. got .. " | " .. show(sql.step(stmt), sql.exec(private, "DETACH s")) .. " | " .. checked(a)]],
  '0 | 6, 6, 6 | 101, 0 | "ok", 1')
add(SHARED, "another connection that shares nothing stays usable from the callback", [[
  local a, b = open(shared_name()), open()
  run(a, "CREATE TABLE t(x)")
  local got
  sql.create_function(a, "f", 0, function(ctx) got = sql.exec(b, "CREATE TABLE u(y)") sql.result(ctx, 1) end)
  return show(sql.exec(a, "SELECT f()"), got)]], '0, 0')

-- SQLite keeps only an error from an aggregate's step call; a text or blob
-- result set there was copied and never freed (1 MB per row, 300 MB in all).
-- Such a result has no effect; result_error still fails the statement.
local STEP = "results set in an aggregate's step call"
add(STEP, "a megabyte of text set in every step leaks nothing", [[
  local function rss()
    local f = io.open("/proc/self/status")
    local kb = f and f:read("*a"):match("VmRSS:%s*(%d+)")
    if f then f:close() end
    return tonumber(kb) or 0
  end
  local db = open()
  run(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)")
  local big = ("x"):rep(2 ^ 20)
  sql.create_function(db, "agg", 1, nil, function(ctx)
    sql.result_text(ctx, big) sql.result_blob(ctx, big) sql.result(ctx, big) sql.result_number(ctx, 1.5)
  end, function(ctx) sql.result(ctx, 42) end)
  local before, answer = rss(), nil
  for _ = 1, 100 do answer = value_of(db, "SELECT agg(x) FROM t") end
  local grown = rss() - before
  local limit = os.getenv("ROOK_SANITIZE") == "valgrind" and math.huge or 64 * 1024
  return show(answer, grown < limit or grown)]], '42, true')
add(STEP, "result_error in a step call fails the statement", [[
  local db = open()
  run(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
  sql.create_function(db, "agg", 1, nil, function(ctx) sql.result_error(ctx, "no step") end,
    function(ctx) sql.result(ctx, 42) end)
  return show(sql.exec(db, "SELECT agg(x) FROM t"), sql.errmsg(db))]], '1, "no step"')

-- Each level of a chain of collation-needed callbacks that prepare an
-- expression as deep as SQLite allows holds SQLite's deepest recursion; the
-- count limit let the chain overflow the 8 MB stack. The module refuses the
-- level that would leave SQLite too little C stack.
local DEEP = "calls into SQLite that would overflow the C stack"
add(DEEP, "a chain of deep prepares from collation-needed callbacks", [[
  local text = "SELECT (1 = 'a' COLLATE unknown)" .. (" + 1"):rep(990)
  local chain, stopped = {}, nil
  for i = 1, 60 do chain[i] = open() end
  for i = 1, 59 do
    sql.collation_needed(chain[i], function()
      local ok, rc, stmt = pcall(sql.prepare, chain[i + 1], text)
      if ok then track(stmt) else stopped = stopped or rc end
    end)
  end
  local stmt, rc = prep(chain[1], text)
  return show(rc, stopped)]], '1, "quillet: calls into SQLite nested too deeply"')
-- The host threads' script on the main thread: LIKE patterns as long as
-- SQLite's default limit at the bottom of that chain, deep BETWEEN chains
-- and the manual's sandbox against a chain of common table expressions.
-- (Not under valgrind or collector stress, which take minutes over its
-- large texts and say nothing about the stack.)
add(DEEP, "long LIKE patterns, BETWEEN chains and the sandbox on the main thread", [[
  if os.getenv("ROOK_SANITIZE") == "valgrind" or os.getenv("ROOK_GC_STRESS") == "1" then return "ok" end
  local ok, err = pcall(dofile, os.getenv("ROOK_TEST_DIR") .. "/hosts/stack_faults.lua")
  return ok and "ok" or tostring(err)]], "ok")

for _, group in ipairs { COMPILE, BTREE, SHARED, STEP, DEEP } do
  harness.describe(group, cases[group], PROLOGUE)
end
