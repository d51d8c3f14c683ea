-- The companion's statement facts: texts, kinds, counters and the origin
-- of result columns.
local h = require "helper"
local sql, codes, ext = h.sql, h.codes, h.ext
local S = ext.stmtstatus

local db
before_each(function()
  db = h.open()
  assert.equal(0, sql.exec(db, "CREATE TABLE t(a INTEGER, b TEXT); CREATE VIEW v AS SELECT a AS va FROM t;"
    .. "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z')"))
end)
after_each(function()
  local stmt = ext.next_stmt(db)
  while stmt do
    sql.finalize(stmt)
    stmt = ext.next_stmt(db)
  end
  assert.equal(0, sql.close(db))
end)

local function prep(text)
  local rc, stmt = sql.prepare(db, text)
  assert.equal(0, rc, sql.errmsg(db))
  return stmt
end

describe("statement texts", function()
  it("give the compiled text and the text with its parameters written in", function()
    local stmt = prep("SELECT ?, ?, ?, ?, :n; SELECT 2")
    assert.equal("SELECT ?, ?, ?, ?, :n;", ext.sql(stmt))
    assert.equal("SELECT NULL, NULL, NULL, NULL, NULL;", ext.expanded_sql(stmt))
    sql.bind(stmt, 1, 42)
    sql.bind(stmt, 2, 2.5)
    sql.bind(stmt, 3, "it's")
    sql.bind_blob(stmt, 4, "\0\1")
    sql.bind(stmt, 5, "ab")
    assert.equal("SELECT 42, 2.5, 'it''s', x'0001', 'ab';", ext.expanded_sql(stmt))
    -- Beyond the length limit SQLite makes no text (the limit goes down
    -- only on a connection without statements).
    local _, small = sql.open(":memory:")
    ext.limit(small, ext.limits.LIMIT_LENGTH, 20)
    local _, wide = sql.prepare(small, "SELECT ?, ?")
    assert.equal(0, sql.bind(wide, 1, ("x"):rep(15)))
    assert.equal(0, sql.bind(wide, 2, ("y"):rep(15)))
    assert.is_nil(ext.expanded_sql(wide))
    assert.equal(0, sql.finalize(wide))
    assert.equal(0, sql.close(small))
  end)
end)

describe("statement kinds", function()
  it("tell readers from writers, and EXPLAIN", function()
    local cases = {
      { "SELECT * FROM t", true, 0 }, { "INSERT INTO t VALUES (4, 'w')", false, 0 },
      { "CREATE TABLE u(x)", false, 0 }, { "BEGIN", true, 0 }, { "PRAGMA user_version", true, 0 },
      { "PRAGMA user_version = 3", false, 0 }, { "EXPLAIN SELECT 1", true, 1 },
      { "EXPLAIN QUERY PLAN SELECT * FROM t", true, 2 },
    }
    for _, c in ipairs(cases) do
      local stmt = prep(c[1])
      assert.equal(c[2], ext.stmt_readonly(stmt), c[1])
      assert.equal(c[3], ext.stmt_isexplain(stmt), c[1])
      sql.finalize(stmt)
    end
  end)

  it("tell a statement in the middle of its rows", function()
    local stmt = prep("SELECT a FROM t")
    local seen = { ext.stmt_busy(stmt) }
    sql.step(stmt)
    seen[2] = ext.stmt_busy(stmt)
    while sql.step(stmt) == codes.ROW do end
    seen[3] = ext.stmt_busy(stmt)
    sql.reset(stmt)
    sql.step(stmt)
    sql.reset(stmt)
    seen[4] = ext.stmt_busy(stmt)
    assert.same({ false, true, false, false }, seen)
  end)

  -- The statement whose step is running is no statement to its own
  -- callbacks, as for the module's functions.
  it("answer for no statement to the statement's own callbacks", function()
    local stmt
    local inside = {}
    sql.create_function(db, "probe", 0, function(ctx)
      inside = { ext.sql(stmt), ext.stmt_busy(stmt), ext.stmt_status(stmt, S.STMTSTATUS_VM_STEP) }
      sql.result_null(ctx)
    end)
    stmt = prep("SELECT probe()")
    assert.equal(codes.ROW, sql.step(stmt))
    assert.same({ nil, false, 0 }, inside)
  end)
end)

describe("stmt_status", function()
  it("counts the statement's work and resets on request", function()
    local stmt = prep("SELECT b FROM t ORDER BY b DESC")
    while sql.step(stmt) == codes.ROW do end
    local cases = {
      { S.STMTSTATUS_FULLSCAN_STEP, 2 }, { S.STMTSTATUS_SORT, 1 }, { S.STMTSTATUS_RUN, 1 },
      { S.STMTSTATUS_AUTOINDEX, 0 }, { S.STMTSTATUS_REPREPARE, 0 },
    }
    for _, c in ipairs(cases) do assert.equal(c[2], ext.stmt_status(stmt, c[1]), c[1]) end
    local steps = ext.stmt_status(stmt, S.STMTSTATUS_VM_STEP, true)
    assert.is_true(steps > 0)
    assert.equal(0, ext.stmt_status(stmt, S.STMTSTATUS_VM_STEP))
    assert.is_true(ext.stmt_status(stmt, S.STMTSTATUS_MEMUSED) > 0)
  end)

  it("answers nil for a counter SQLite does not have", function()
    local stmt = prep("SELECT 1")
    for _, op in ipairs({ 0, 9, 98, 100, -1, 2 ^ 31 }) do assert.is_nil(ext.stmt_status(stmt, op), op) end
  end)
end)

describe("column origins", function()
  it("name the schema, table and column a result column is read from", function()
    assert.equal(0, sql.exec(db, "ATTACH ':memory:' AS other; CREATE TABLE other.o(c)"))
    local cases = {
      { "SELECT a, b AS renamed FROM t", { { "main", "t", "a" }, { "main", "t", "b" } } },
      { "SELECT a + 1, 'k', count(*) FROM t", { {}, {}, {} } },
      { "SELECT va FROM v", { { "main", "t", "a" } } },
      { "SELECT x.a, o.c FROM t AS x, other.o AS o", { { "main", "t", "a" }, { "other", "o", "c" } } },
      { "SELECT s FROM (SELECT b AS s FROM t)", { { "main", "t", "b" } } },
      { "SELECT rowid FROM t", { { "main", "t", "rowid" } } },
    }
    for _, c in ipairs(cases) do
      local stmt = prep(c[1])
      for i, want in ipairs(c[2]) do
        local got = { ext.column_database_name(stmt, i - 1), ext.column_table_name(stmt, i - 1),
          ext.column_origin_name(stmt, i - 1) }
        assert.same(want, got, c[1] .. " #" .. i)
      end
      for _, i in ipairs({ #c[2], -1 }) do
        assert.is_nil(ext.column_table_name(stmt, i), c[1] .. " out of range")
      end
      sql.finalize(stmt)
    end
  end)
end)
