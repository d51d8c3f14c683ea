-- The statement cache of rooksqlite3.db: reuse, a bound with eviction and
-- finalization, nested use of one text, and recompilation
-- after schema changes. Compilations are counted through the authorizer,
-- which SQLite asks once per compiled SELECT.
local f = require "db.fixture"
local db, sql = f.db, f.sql

local function count_compilations(conn)
  local counter = { n = 0 }
  assert(conn:authorizer(function(action)
    if action == "SELECT" then counter.n = counter.n + 1 end
    return true
  end))
  return counter
end

describe("rooksqlite3.db statement cache", function()
  local conn
  before_each(function()
    conn = f.open()
    assert(conn:exec("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x'), (2, 'y')"))
  end)
  after_each(function() assert(conn:close()) end)

  it("compiles a text once and reuses it, rebound each time", function()
    local compiled = count_compilations(conn)
    for a = 1, 2 do
      assert.equal(a, conn:first_value("SELECT a FROM t WHERE a = ?", a))
      for v in conn:urows("SELECT a FROM t WHERE a = ?", a) do assert.equal(a, v) end
      assert.equal(true, conn:run("SELECT a FROM t WHERE a = ?", a))
    end
    assert.equal(1, compiled.n)
  end)

  it("keeps at most its bound of statements, and finalizes those it evicts", function()
    assert.equal(32, conn:cache_size(2))
    local compiled = count_compilations(conn)
    for round = 1, 2 do
      for i = 1, 5 do assert.equal(i, conn:first_value("SELECT " .. i)) end
    end
    -- Of five texts two stay compiled, so the second round compiles three
    -- of them again at least.
    assert.is_true(compiled.n >= 8 and compiled.n <= 10, compiled.n)
    -- A bound of 0 compiles every use and keeps nothing; the connection then
    -- closes underneath the layer: every evicted statement was finalized.
    assert.equal(2, conn:cache_size(0))
    local before = compiled.n
    assert(conn:first_value("SELECT 4"))
    assert(conn:first_value("SELECT 4"))
    assert.equal(before + 2, compiled.n)
    assert.equal(f.codes.OK, sql.close(conn.handle))
  end)

  it("gives a text in use a statement of its own", function()
    local got = {}
    for a in conn:urows("SELECT a FROM t ORDER BY a") do
      for b in conn:urows("SELECT a FROM t ORDER BY a") do got[#got + 1] = a * 10 + b end
    end
    assert.same({ 11, 12, 21, 22 }, got)
    -- The second statement was not kept.
    assert.equal(32, conn:cache_size(0))
    assert.equal(f.codes.OK, sql.close(conn.handle))
  end)

  it("compiles a cached statement again after a schema change", function()
    assert.same({ a = 1, b = "x" }, conn:first_row("SELECT * FROM t WHERE a = ?", 1))
    assert(conn:exec("ALTER TABLE t ADD COLUMN c DEFAULT 'new'"))
    assert.same({ a = 1, b = "x", c = "new" }, conn:first_row("SELECT * FROM t WHERE a = ?", 1))
    assert(conn:exec("CREATE INDEX ta ON t(a)"))
    local rows = {}
    for row in conn:rows("SELECT * FROM t WHERE a = ?", 2) do rows[#rows + 1] = row end
    assert.same({ { 2, "y", "new" } }, rows)
    assert(conn:exec("DROP TABLE t"))
    local ok, msg, code = conn:first_row("SELECT * FROM t WHERE a = ?", 1)
    assert.same({ nil, "no such table: t", db.codes.ERROR }, { ok, msg, code })
    assert.equal("no such table: t", f.loop_error(conn.rows, conn, "SELECT * FROM t WHERE a = ?", 2))
  end)

  it("compiles a statement object again, with the values it had bound", function()
    local stmt = assert(conn:prepare("SELECT * FROM t WHERE a = :a AND b = :b"))
    assert(stmt:bind { a = 2, b = "y" })
    local h = stmt.handle
    assert(conn:exec("ALTER TABLE t ADD COLUMN c DEFAULT 'new'"))
    assert.equal(db.ROW, stmt:step())
    assert.same({ 2, "y", "new" }, stmt:row())
    assert.are_not.equal(h, stmt.handle)
    assert.is_false(f.has_statement(h))
    -- Values bound one by one are bound again too.
    assert(stmt:bind_one("b", "x"))
    assert(stmt:bind_one("a", 1))
    assert(conn:exec("CREATE INDEX tb ON t(b)"))
    assert.equal(db.ROW, stmt:step())
    assert.same({ 1, "x", "new" }, stmt:row())
    assert(stmt:finalize())
  end)

  it("compiles again only once when the schema keeps changing", function()
    local name = f.h.tmpname("schema")
    local a, b = f.open(name), f.open(name)
    assert(a:exec("CREATE TABLE s(x)"))
    assert.same({}, { a:first_value("SELECT * FROM s") })
    -- Each time the statement starts, the other connection changes the
    -- schema before SQLite checks it.
    local starts = 0
    assert(a:trace(function()
      starts = starts + 1
      assert(b:exec("ALTER TABLE s ADD COLUMN c" .. starts))
    end))
    local ok, msg, code = a:first_value("SELECT * FROM s")
    assert.same({ nil, "database schema has changed", db.codes.SCHEMA }, { ok, msg, code })
    assert.equal(2, starts)
    assert(a:trace(nil))
    assert.same({}, { a:first_value("SELECT * FROM s") })
    assert(a:close())
    assert(b:close())
  end)
end)
