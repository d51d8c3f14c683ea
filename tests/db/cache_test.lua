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

describe("rooksqlite3.db statement cache under schema changes and errors", function()
  local conn
  before_each(function()
    conn = f.open()
    assert(conn:exec("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x')"))
  end)
  after_each(function() assert(conn:close()) end)

  it("reads every column after a schema change, with every kind of iterator", function()
    local kinds = {
      { "urows", function(text) local row for a, b, c, d in conn:urows(text) do row = { a, b, c, d } end return row end },
      { "rows", function(text) local row for r in conn:rows(text) do row = r end return row end },
      { "nrows", function(text) local row for r in conn:nrows(text) do row = { r.a, r.b, r.c, r.d } end return row end },
      { "first_row", function(text) local r = conn:first_row(text) return { r.a, r.b, r.c, r.d } end },
      { "stmt:urows", function(text, stmt)
          local row for a, b, c, d in stmt:urows() do row = { a, b, c, d } end return row end },
      { "stmt:rows", function(text, stmt) local row for r in stmt:rows() do row = r end return row end },
    }
    for _, kind in ipairs(kinds) do
      assert(conn:exec("DROP TABLE t; CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x')"))
      local text = "SELECT * FROM t -- " .. kind[1]
      local stmt = assert(conn:prepare(text))
      assert.same({ 1, "x" }, kind[2](text, stmt), kind[1])
      assert(conn:exec("ALTER TABLE t ADD COLUMN c DEFAULT 'new'"))
      assert.same({ 1, "x", "new" }, kind[2](text, stmt), kind[1] .. ", added column")
      assert(conn:exec("DROP TABLE t; CREATE TABLE t(a, b, c, d); INSERT INTO t VALUES (5, 6, 7, 8)"))
      assert.same({ 5, 6, 7, 8 }, kind[2](text, stmt), kind[1] .. ", table made again")
      assert(stmt:finalize())
    end
  end)

  it("gives a cached statement back when a step raises", function()
    -- Compilations of one text, counted through the authorizer.
    local text, compiled = "SELECT a FROM t WHERE a = 1", 0
    assert(conn:authorizer(function(action, a)
      if action == "READ" and a == "t" then compiled = compiled + 1 end
      return true
    end))
    assert(conn:run(text))
    -- Calls nested in an SQL function of the function table's, until the
    -- module refuses to go deeper; there, the cached text's step raises too.
    local raw, h, raised = f.sql, conn.handle, nil
    assert.equal(0, raw.create_function(h, "nest", 1, function(ctx, _, args)
      local n = raw.value(args, 0)
      local ok, rc, stmt = pcall(raw.prepare, h, "SELECT nest(" .. n + 1 .. ")")
      if ok and rc == 0 then
        raw.step(stmt)
        raw.finalize(stmt)
      elseif raised == nil then
        local ran, err = pcall(conn.run, conn, text)
        raised = not ran and err
      end
      raw.result(ctx, n)
    end))
    assert.equal(0, conn:first_value("SELECT nest(0)"))
    assert.truthy(raised and raised:find("nested too deeply", 1, true), raised)
    local before = compiled
    for _ = 1, 3 do assert(conn:run(text)) end
    assert.equal(before, compiled)
  end)
end)
