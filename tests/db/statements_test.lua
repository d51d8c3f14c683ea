-- Statements of rooksqlite3.db: binding by position and by name, values of
-- every kind both ways, stepping, reading rows, iterating.
local f = require "db.fixture"
local h = require "helper"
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
      { -2147483648, "integer", -2147483648 },
      { 2147483647, "integer", 2147483647 },
      -- Outside the 32-bit range numbers go as REAL (exact to 2^53) under
      -- Lua 5.1 and 5.2; from 5.3 on floats (2^31 is one) go as REAL
      -- whatever their value, and integers as INTEGER exactly.
      { 2 ^ 31, "real", 2 ^ 31 },
      { 2 ^ 53, "real", 2 ^ 53 },
      { 0.5, "real", 0.5 },
      { 9007199254740993, h.integers and "integer" or "real", 9007199254740993 },
      { 2.0, h.integers and "real" or "integer", 2.0 },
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
    -- Integers read exactly to 2^53, wherever SQLite made them (from Lua
    -- 5.3 on exactly, as integers).
    assert.equal(2 ^ 53, conn:first_value("SELECT 9007199254740992"))
    assert.equal(9007199254740993, conn:first_value("SELECT 9007199254740993"))
    if h.integers then
      assert.equal("integer", math.type(conn:first_value("SELECT 9223372036854775807")))
      assert.equal("float", math.type(conn:first_value("SELECT 1.0")))
    end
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
      { "SELECT :x + :x, :y", { x = 2, y = db.null }, { 4 } },
      { "SELECT :a, ?", { a = db.blob("z"), "ignored", "second" }, { "z", "second" } },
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

describe("rooksqlite3.db binding promises", function()
  local conn
  before_each(function() conn = f.open() end)
  after_each(function() assert(conn:close()) end)

  it("refuses a table that leaves a parameter without a value, or holds more than it has", function()
    assert(conn:exec("CREATE TABLE todo(id, due)"))
    assert(conn:run("INSERT INTO todo VALUES (1, 'soon')"))
    local cases = {
      -- SQL, table, what the error says
      { "UPDATE todo SET due = :due WHERE id = :id", { id = 1, dua = "2027" }, "no value for parameter :due" },
      { "SELECT :a", { ["@a"] = 1 }, "no value for parameter :a" },
      { "SELECT ?, ?", { "a" }, "no value for parameter 2" },
      { "SELECT ?", { "a", "b" }, "2 values for a statement of 1 parameter" },
      { "SELECT :a, ?", { a = 1 }, "no value for parameter 2" },
    }
    for _, case in ipairs(cases) do
      for _, call in ipairs {
        function() local _ = conn:run(case[1], case[2]) end,
        function() local _ = conn:first_value(case[1], case[2]) end,
        function() for _ in conn:rows(case[1], case[2]) do end end,
        function() local _ = assert(conn:prepare(case[1])):bind(case[2]) end,
      } do
        for _ = 1, 2 do
          local err = f.error_of(call)
          assert.truthy(err:find(case[3], 1, true), err)
          assert.truthy(err:find("statements_test.lua:%d+:"), err)
        end
      end
    end
    assert.equal("soon", conn:first_value("SELECT due FROM todo"))
    -- db.null binds NULL by name or position, in a table or as a value.
    assert(conn:run("UPDATE todo SET due = :due WHERE id = :id", { id = 1, due = db.null }))
    assert.is_nil(conn:first_value("SELECT due FROM todo WHERE due IS NOT NULL"))
    assert.same({ n = 2, nil, 2 }, { n = 2, conn:first_row("SELECT ?1 AS a, ?2 AS b", { db.null, 2 }).a, 2 })
    assert.equal("null", conn:first_value("SELECT typeof(?)", db.null))
    assert.equal("null", conn:first_value("SELECT typeof(?)", { db.null }))
  end)

  it("counts the values given, whether the text is cached or not", function()
    for _, case in ipairs {
      { "SELECT ?", { n = 2, 1, nil }, "2 values for a statement of 1 parameter" },
      { "SELECT ?, ?, ?, ?", { n = 6, 1, 2, 3, 4, nil, 6 }, "6 values for a statement of 4 parameters" },
      { "SELECT 1", { n = 1, nil }, "1 value for a statement of 0 parameters" },
    } do
      local values = case[2]
      for _ = 1, 3 do
        local err = f.error_of(conn.run, conn, case[1], unpack(values, 1, values.n))
        assert.truthy(err:find(case[3], 1, true), err)
      end
    end
  end)

  it("names the method and the parameter of a value that cannot be bound", function()
    local stmt = assert(conn:prepare("SELECT ?, :b"))
    for _, bad in ipairs { print, coroutine.create(function() end), io.stdout } do
      local what = type(bad)
      local cases = {
        { function() conn:run("SELECT ?, ?", 1, bad) end, "run: parameter 2: cannot bind a " .. what },
        { function() conn:first_value("SELECT ?, :b", { 1, b = bad }) end, "first_value: parameter :b: cannot bind a " .. what },
        { function() for _ in conn:nrows("SELECT ?", bad) do end end, "nrows: parameter 1: cannot bind a " .. what },
        { function() stmt:bind(1, bad) end, "bind: parameter 2: cannot bind a " .. what },
        { function() stmt:bind_one("b", bad) end, "bind_one: parameter :b: cannot bind a " .. what },
        { function() stmt:run(bad) end, "run: parameter 1: cannot bind a " .. what },
      }
      for _, case in ipairs(cases) do
        for _ = 1, 2 do
          local err = f.error_of(case[1])
          assert.truthy(err:find("statements_test.lua:%d+: " .. case[2]:gsub("%p", "%%%0")
            .. " %(nil, boolean, number, string or db.blob expected%)"), err)
        end
      end
    end
    assert(stmt:finalize())
  end)

  it("checks a column index", function()
    local stmt = assert(conn:prepare("SELECT 1, 2"))
    assert.equal(db.ROW, stmt:step())
    assert.equal(2, stmt:value(2))
    for _, bad in ipairs { 0, 3, 1.5, "1", nil } do
      local err = f.error_of(function() local _ = stmt:value(bad) end)
      assert.truthy(err:find("statements_test.lua:%d+: bad argument #1 to 'value' %(a column index from 1 to 2 expected%)"), err)
    end
    assert(stmt:finalize())
  end)

  it("refuses SQL after a zero byte", function()
    assert(conn:exec("CREATE TABLE t(x)"))
    for _, case in ipairs {
      { function() local _ = conn:run("SELECT 1\0DROP TABLE t") end, "run: the text holds more than one SQL statement" },
      { function() local _ = conn:prepare("SELECT 1\0DROP TABLE t") end, "prepare: the text holds more than one SQL statement" },
      { function() local _ = conn:exec("SELECT 1;\0DROP TABLE t") end, "exec: the text holds SQL after a zero byte" },
    } do
      local err = f.error_of(case[1])
      assert.truthy(err:find(case[2], 1, true), err)
    end
    assert(conn:run("SELECT 1\0"))
    assert(conn:run("SELECT 1\0  -- nothing after"))
    assert(conn:exec("INSERT INTO t VALUES (1)"))
  end)
end)

describe("rooksqlite3.db statements that end after their first row", function()
  local conn
  before_each(function()
    conn = f.open()
    assert(conn:exec("PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
      .. " CREATE TABLE c(id INTEGER PRIMARY KEY, p REFERENCES p DEFERRABLE INITIALLY DEFERRED)"))
  end)
  after_each(function() assert(conn:close()) end)

  it("fail as run fails when the statement fails at its end", function()
    local cases = {
      { "deferred foreign key", "INSERT INTO c(p) VALUES (7) RETURNING id", nil,
        "FOREIGN KEY constraint failed", db.codes.CONSTRAINT },
      { "commit hook veto", "INSERT INTO p VALUES (1) RETURNING id", function() return true end,
        "constraint failed", db.codes.CONSTRAINT },
      { "commit hook error", "INSERT INTO p VALUES (1) RETURNING id", function() error("no", 0) end,
        "no", db.codes.CONSTRAINT },
    }
    for _, case in ipairs(cases) do
      if case[3] then assert(conn:commit_hook(case[3])) end
      for _, method in ipairs { "run", "first_value", "first_row" } do
        local ok, msg, code = conn[method](conn, case[2])
        assert.same({ nil, case[4], case[5] }, { ok, msg, code }, case[1] .. ", " .. method)
      end
      assert(conn:commit_hook(nil))
      assert.equal(0, conn:first_value("SELECT count(*) FROM c") + conn:first_value("SELECT count(*) FROM p"))
    end
    -- A writing statement runs to its end: every row is in.
    assert.equal(1, conn:first_value("INSERT INTO p VALUES (1), (2), (3) RETURNING id"))
    assert.same({ id = 4 }, conn:first_row("INSERT INTO p VALUES (4), (5) RETURNING id"))
    assert.equal(5, conn:first_value("SELECT count(*) FROM p"))
  end)
end)

describe("rooksqlite3.db run on a statement without result columns", function()
  local conn
  before_each(function()
    conn = f.open()
    assert(conn:exec("CREATE TABLE t(k UNIQUE, v)"))
  end)
  after_each(function()
    assert.equal("ok", conn:first_value("PRAGMA integrity_check"))
    assert(conn:close())
  end)

  local INSERT = "INSERT INTO t(k, v) VALUES (?, ?)"
  local function key_of(values) return type(values[1]) == "table" and values[1][1] or values[1] end

  -- Each use runs three times, so that the cached statement's own path
  -- (the companion's one call) meets it too.
  it("binds, runs and rewinds it, and fails as the general path fails", function()
    local cases = {
      -- values, what run answers ({ true } or { nil, message, code }), the row of key k after
      { { 1, "one" }, { true }, "one" },
      { { 2, db.blob("\0\1") }, { true }, "\0\1" },
      { { 3, db.null }, { true }, nil },
      { { 4 }, { true }, nil },
      { { { 5, "by table" } }, { true }, "by table" },
      { { 1, "again" }, { nil, "UNIQUE constraint failed: t.k", db.codes.CONSTRAINT }, "one" },
      { { 6, string.rep("x", 20) }, { true }, string.rep("x", 20) },
    }
    for i, case in ipairs(cases) do
      for round = 1, 3 do
        if round > 1 and case[2][1] then assert(conn:run("DELETE FROM t WHERE k = ?", key_of(case[1]))) end
        local got = { conn:run(INSERT, unpack(case[1], 1, #case[1])) }
        assert.same(case[2], { got[1], got[2], got[3] }, "case " .. i .. ", round " .. round)
        local v = conn:first_value("SELECT v FROM t WHERE k = ?", key_of(case[1]))
        if db.is_blob(case[3]) then v = db.blob(v) end
        assert.equal(case[3], v, "case " .. i .. ", round " .. round)
      end
    end
  end)

  it("names the parameter of a value that cannot be bound, and counts the values", function()
    for _ = 1, 3 do
      local err = f.error_of(function() conn:run(INSERT, 1, print) end)
      assert.truthy(err:find("statements_test.lua:%d+: run: parameter 2: cannot bind a function"), err)
      err = f.error_of(function() conn:run(INSERT, 1, 2, 3) end)
      assert.truthy(err:find("run: 3 values for a statement of 2 parameters", 1, true), err)
      assert(conn:run(INSERT, 7, "seven"))
      assert(conn:run("DELETE FROM t"))
    end
    assert.equal(0, conn:first_value("SELECT count(*) FROM t"))
  end)

  it("compiles it again after a schema change, and fails it for a callback's error", function()
    for round = 1, 3 do
      assert(conn:run(INSERT, round, "v"))
      assert(conn:exec("CREATE TABLE other" .. round .. "(x)"))
    end
    assert.equal(3, conn:first_value("SELECT count(*) FROM t"))
    assert(conn:exec("ALTER TABLE t ADD COLUMN w DEFAULT 'w'"))
    assert(conn:run(INSERT .. "", 4, "v"))
    assert.equal("w", conn:first_value("SELECT w FROM t WHERE k = 4"))
    assert(conn:trace(function(text) if text:find("'trace'", 1, true) then error("traced", 0) end end))
    for _ = 1, 3 do
      assert.same({ nil, "traced", db.codes.INTERRUPT, db.codes.INTERRUPT }, { conn:run(INSERT, 9, "trace") })
    end
    assert(conn:trace(nil))
    assert.equal(0, conn:first_value("SELECT count(*) FROM t WHERE k = 9"))
  end)

  it("steps a statement with result columns through every row", function()
    local seen = 0
    assert(conn:create_function("count_me", 1, function(x) seen = seen + 1 return x end))
    assert(conn:exec("INSERT INTO t VALUES (1, 1), (2, 2), (3, 3)"))
    for round = 1, 3 do
      assert(conn:run("SELECT count_me(k) FROM t"))
      assert.equal(3 * round, seen)
    end
  end)
end)
