-- The companion's hooks: update, rollback and WAL. What each receives and
-- when it runs, what its answer does, and what it may do with its own
-- connection.
local h = require "helper"
local sql, codes, ext = h.sql, h.codes, h.ext
local A = ext.actions

local function exec_ok(db, text)
  assert(sql.exec(db, text) == 0, sql.errmsg(db))
end

describe("update_hook", function()
  it("sees every row change of rowid tables, with its operation, schema, table and rowid", function()
    local db = h.open()
    exec_ok(db, "ATTACH ':memory:' AS aux; CREATE TABLE t(a); CREATE TABLE aux.u(b);"
      .. "CREATE TABLE w(k PRIMARY KEY) WITHOUT ROWID")
    local seen = {}
    assert.equal(0, ext.update_hook(db, function(op, database, tbl, rowid)
      seen[#seen + 1] = table.concat({ op, database, tbl, tostring(rowid) }, " ")
    end))
    exec_ok(db, "INSERT INTO t VALUES (1), (2); UPDATE t SET a = 3 WHERE rowid = 2; DELETE FROM t WHERE a = 1;"
      .. "INSERT INTO aux.u(rowid, b) VALUES (9007199254740993, 1); INSERT INTO w VALUES (1)")
    local big = h.integers and "9007199254740993" or tostring(9007199254740993)
    assert.same({
      A.INSERT .. " main t 1", A.INSERT .. " main t 2", A.UPDATE .. " main t 2", A.DELETE .. " main t 1",
      A.INSERT .. " aux u " .. big,
    }, seen)
    -- Removed, it sees nothing more.
    ext.update_hook(db)
    exec_ok(db, "INSERT INTO t VALUES (4)")
    assert.equal(5, #seen)
    assert.equal(0, sql.close(db))
  end)

  it("may not use its connection, and a raising hook changes nothing", function()
    local db = h.open()
    exec_ok(db, "CREATE TABLE t(a)")
    local inside
    ext.update_hook(db, function()
      local rc, stmt = sql.prepare(db, "SELECT 1")
      inside = { rc, sql.exec(db, "SELECT 1"), sql.close(db), stmt and sql.finalize(stmt) }
      error("ignored")
    end)
    exec_ok(db, "INSERT INTO t VALUES (1)")
    assert.same({ codes.MISUSE, codes.MISUSE, codes.BUSY, 0 }, inside)
    assert.same({ { 1 } }, h.rows(db, "SELECT count(*) FROM t"))
    assert.equal(0, sql.close(db))
  end)
end)

describe("rollback_hook", function()
  it("runs for every rollback but the one of close", function()
    local db = h.open()
    exec_ok(db, "CREATE TABLE t(a UNIQUE); INSERT INTO t VALUES (1)")
    local calls = 0
    ext.rollback_hook(db, function() calls = calls + 1 end)
    local cases = {
      { "BEGIN; INSERT INTO t VALUES (2); ROLLBACK", 0, 1 },
      { "INSERT INTO t VALUES (3)", 0, 0 },
      { "INSERT INTO t VALUES (1)", codes.CONSTRAINT, 1 }, -- its own transaction goes
      { "BEGIN; INSERT INTO t VALUES (1)", codes.CONSTRAINT, 0 }, -- only the statement is undone
      { "ROLLBACK", 0, 1 },
      { "BEGIN; INSERT OR ROLLBACK INTO t VALUES (1)", codes.CONSTRAINT, 1 },
    }
    for _, c in ipairs(cases) do
      local before = calls
      assert.equal(c[2], sql.exec(db, c[1]), c[1])
      assert.equal(c[3], calls - before, c[1])
    end
    -- A commit hook's refusal rolls back.
    sql.commit_hook(db, function() return true end)
    assert.equal(codes.CONSTRAINT, sql.exec(db, "INSERT INTO t VALUES (4)"))
    sql.commit_hook(db, nil)
    assert.equal(5, calls)
    exec_ok(db, "BEGIN; INSERT INTO t VALUES (5)")
    assert.equal(0, sql.close(db))
    assert.equal(5, calls)
  end)

  it("may not use its connection", function()
    local db = h.open()
    local inside
    ext.rollback_hook(db, function() inside = { sql.exec(db, "SELECT 1"), ext.db_cacheflush(db) } end)
    exec_ok(db, "BEGIN; CREATE TABLE t(a); ROLLBACK")
    assert.same({ codes.MISUSE, codes.MISUSE }, inside)
    assert.equal(0, sql.close(db))
  end)
end)

describe("wal_hook", function()
  local function wal_db()
    local db = h.open(h.tmpname("wal"))
    assert.same({ { "wal" } }, h.rows(db, "PRAGMA journal_mode = WAL"))
    exec_ok(db, "CREATE TABLE t(a)")
    return db
  end

  it("runs after each commit with the pages in the log", function()
    local db = wal_db()
    local seen = {}
    ext.wal_hook(db, function(database, pages) seen[#seen + 1] = { database, pages } end)
    exec_ok(db, "INSERT INTO t VALUES (1)")
    exec_ok(db, "BEGIN; INSERT INTO t VALUES (2); INSERT INTO t VALUES (3); COMMIT")
    assert.equal(2, #seen)
    assert.equal("main", seen[1][1])
    assert.is_true(seen[1][2] > 0 and seen[2][2] > seen[1][2])
    assert.equal(0, sql.close(db))
  end)

  it("answers the committing statement's code, and the commit stands", function()
    local db = wal_db()
    local cases = {
      { function() return nil end, 0 }, { function() return codes.BUSY end, codes.BUSY },
      { function() error("boom") end, codes.ERROR }, { function() return true end, codes.ERROR },
    }
    for i, c in ipairs(cases) do
      ext.wal_hook(db, c[1])
      assert.equal(c[2], sql.exec(db, "INSERT INTO t VALUES (" .. i .. ")"), i)
    end
    ext.wal_hook(db, nil)
    assert.same({ { #cases } }, h.rows(db, "SELECT count(*) FROM t"))
    assert.equal(0, sql.close(db))
  end)

  it("may checkpoint its own connection, as SQLite's own hook does", function()
    local db = wal_db()
    local checkpoints = {}
    ext.wal_hook(db, function(database, pages)
      checkpoints[#checkpoints + 1] = sql.exec(db, "PRAGMA " .. database .. ".wal_checkpoint(TRUNCATE)")
    end)
    exec_ok(db, "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)")
    assert.same({ 0, 0 }, checkpoints)
    local wal = io.open(sql.errmsg(db) and (ext.db_filename(db) .. "-wal"), "rb")
    assert.equal(0, wal:seek("end"))
    wal:close()
    assert.same({ { "ok" } }, h.rows(db, "PRAGMA integrity_check"))
    assert.equal(0, sql.close(db))
  end)
end)

describe("the companion's hook installers", function()
  it("check their arguments as the module's do", function()
    local db = h.open()
    for _, install in ipairs({ ext.update_hook, ext.rollback_hook, ext.wal_hook }) do
      h.bad_argument(2, "nil, none or function expected, got number", install, db, 5)
      h.bad_argument(1, "userdata expected, got string", install, "db", print)
      assert.equal(0, install(db, print))
      assert.equal(0, install(db, nil))
    end
    assert.equal(0, sql.close(db))
    h.bad_argument(1, "connection is closed", ext.update_hook, db, print)
  end)
end)
