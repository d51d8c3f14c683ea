-- Statements of rooksqlite3.db: binding by position and by name, values of
-- every kind both ways, stepping, reading rows, iterating.
local f = require "db.fixture"
local db = f.db

describe("rooksqlite3.db statements", function()
  local conn
  before_each(function() conn = f.open() end)
  after_each(function() assert(conn:close()) end)

  it("binds Lua values and reads them back as their SQL types", function()
    local cases = {
      -- value bound, typeof() in SQL, value read back
      { nil, "null", nil },
      { true, "integer", 1 },
      { false, "integer", 0 },
      { 42, "integer", 42 },
      { -2 ^ 31, "integer", -2 ^ 31 },
      { 2 ^ 31 - 1, "integer", 2 ^ 31 - 1 },
      -- Outside the 32-bit range numbers go as REAL (exact to 2^53).
      { 2 ^ 31, "real", 2 ^ 31 },
      { 2 ^ 53, "real", 2 ^ 53 },
      { 0.5, "real", 0.5 },
      { "text", "text", "text" },
      { "12", "text", "12" },
      { "a\0b", "text", "a\0b" },
      { "", "text", "" },
      { db.blob("\0\255"), "blob", "\0\255" },
      { db.blob(""), "blob", "" },
    }
    for i, case in ipairs(cases) do
      local kind, back = conn:first_row("SELECT typeof(?1) AS kind, ?1 AS back", case[1]), nil
      back = kind.back
      assert.equal(case[2], kind.kind, "case " .. i)
      assert.equal(case[3], back, "case " .. i)
    end
    -- Integers read exactly to 2^53, wherever SQLite made them.
    assert.equal(2 ^ 53, conn:first_value("SELECT 9007199254740992"))
    assert.equal(4294967301, conn:first_value("SELECT CAST(? AS INTEGER)", 4294967301))
    assert.is_true(db.is_blob(db.blob("x")) and not db.is_blob("x"))
    assert.equal("blob(2 bytes)", tostring(db.blob("ab")))
  end)

  it("binds a table by name, with or without the prefix, and by position", function()
    local cases = {
      { "SELECT :a, @b, $c", { a = 1, b = 2, c = 3 }, { 1, 2, 3 } },
      { "SELECT :a, @b, $c", { [":a"] = 1, ["@b"] = 2, ["$c"] = 3 }, { 1, 2, 3 } },
      -- The name wins; a parameter whose name is missing binds t[i].
      { "SELECT :a, :b", { 7, 8, a = 1 }, { 1, 8 } },
      { "SELECT ?, ?", { 5, 6 }, { 5, 6 } },
      { "SELECT ?2, ?1", { 5, 6 }, { 6, 5 } },
      -- A repeated name is one parameter.
      { "SELECT :x + :x, :y", { x = 2 }, { 4 } },
      { "SELECT :a, ?", { a = db.blob("z"), "ignored" }, { "z" } },
    }
    for _, case in ipairs(cases) do
      local row = {}
      for r in conn:rows(case[1], case[2]) do row = r end
      assert.same(case[3], row, case[1])
    end
    -- A table with other fields (a record) binds what the SQL names.
    assert(conn:exec("CREATE TABLE people(name, age)"))
    assert(conn:run("INSERT INTO people VALUES (:name, :age)", { name = "ann", age = 30, extra = {} }))
    assert.same({ name = "ann", age = 30 }, conn:first_row("SELECT * FROM people"))
  end)

  it("binds every parameter on each use: fewer values leave NULL, not the last ones", function()
    local stmt = assert(conn:prepare("SELECT ?, ?"))
    assert(stmt:bind(1, 2))
    assert.equal(db.ROW, stmt:step())
    assert.same({ 1, 2 }, stmt:row())
    assert(stmt:bind(3))
    assert.equal(db.ROW, stmt:step())
    assert.same({ 3 }, stmt:row())
    -- The same through the cache.
    assert.same({ 1, 2 }, { conn:first_row("SELECT ?1 AS a, ?2 AS b", 1, 2).a, 2 })
    assert.same({ a = 9 }, conn:first_row("SELECT ?1 AS a, ?2 AS b", 9))
    assert(stmt:finalize())
  end)

  it("binds one parameter at a time, by index or name", function()
    local stmt = assert(conn:prepare("SELECT :a, :b"))
    assert.equal(2, stmt:parameter_count())
    assert(stmt:bind_one(":b", "bee"))
    assert(stmt:bind_one("a", 1))
    assert.equal(db.ROW, stmt:step())
    assert.same({ 1, "bee" }, { stmt:values() })
    -- bind_one rewinds a stepped statement first.
    assert(stmt:bind_one(1, nil))
    assert.equal(db.ROW, stmt:step())
    assert.same({ [2] = "bee" }, stmt:row())
    assert(stmt:finalize())
  end)

  it("steps, reads the current row in every form, and rewinds", function()
    assert(conn:exec("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x'), (2, NULL)"))
    local stmt = assert(conn:prepare("SELECT a, b AS bee FROM t ORDER BY a"))
    assert.same({ "a", "bee" }, stmt:columns())
    assert.equal(db.ROW, stmt:step())
    assert.same({ 1, "x" }, stmt:row())
    assert.same({ a = 1, bee = "x" }, stmt:named_row())
    assert.same({ 1, "x" }, { stmt:values() })
    assert.equal("x", stmt:value(2))
    assert.equal(db.ROW, stmt:step())
    assert.same({ 2 }, stmt:row())
    assert.equal(db.DONE, stmt:step())
    assert(stmt:reset())
    assert.equal(db.ROW, stmt:step())
    assert.equal(1, stmt:value(1))
    assert.equal("rooksqlite3.db statement (ready)", tostring(stmt))
    assert(stmt:finalize())
    assert.equal("rooksqlite3.db statement (finalized)", tostring(stmt))
  end)

  it("runs a statement again and again with new values", function()
    assert(conn:exec("CREATE TABLE t(k UNIQUE, v)"))
    local insert = assert(conn:prepare("INSERT INTO t VALUES (?, ?)"))
    for k = 1, 3 do assert.equal(true, insert:run(k, k * k)) end
    local ok, msg, code = insert:run(2, 0)
    assert.same({ nil, "UNIQUE constraint failed: t.k", db.codes.CONSTRAINT }, { ok, msg, code })
    assert.equal(true, insert:run(4, 16))
    -- Without values it runs with those bound last.
    assert(conn:exec("DELETE FROM t WHERE k = 4"))
    assert.equal(true, insert:run())
    assert.equal(30, conn:first_value("SELECT sum(v) FROM t"))
    assert(insert:finalize())
  end)

  it("iterates a statement from its start, each time", function()
    assert(conn:exec("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2), (3)"))
    local stmt = assert(conn:prepare("SELECT a FROM t WHERE a >= ? ORDER BY a"))
    assert(stmt:bind(2))
    for _ = 1, 2 do
      local got = {}
      for a in stmt:urows() do got[#got + 1] = a end
      assert.same({ 2, 3 }, got)
    end
    assert.equal(db.ROW, stmt:step())
    local got = {}
    for row in stmt:rows() do got[#got + 1] = row[1] end
    assert.same({ 2, 3 }, got)
    got = {}
    for row in stmt:nrows() do
      got[#got + 1] = row.a
      break
    end
    -- After a break, the next loop starts over.
    for row in stmt:nrows() do got[#got + 1] = row.a end
    assert.same({ 2, 2, 3 }, got)
    assert(stmt:bind(9))
    for _ in stmt:rows() do error("no row expected") end
    assert(stmt:finalize())
  end)

  it("unpacks rows of any width, and refuses a row that starts with NULL", function()
    for n = 1, 7 do
      local cols, want = {}, {}
      for i = 1, n do cols[i], want[i] = tostring(i), i end
      local got
      for a, b, c, d, e, f6, g in conn:urows("SELECT " .. table.concat(cols, ", ")) do
        got = { a, b, c, d, e, f6, g }
      end
      assert.same(want, got, "width " .. n)
      local err = f.error_of(function()
        local list = table.concat(cols, ", ")
        for _ in conn:urows("SELECT " .. list .. " UNION ALL SELECT " .. list:gsub("^1", "NULL")) do end
      end)
      assert.truthy(err:find("urows: a row's first column is NULL", 1, true), err)
    end
    -- Later NULLs are values like any other.
    for a, b in conn:urows("SELECT 1, NULL") do assert.same({ 1 }, { a, b }) end
  end)
end)
