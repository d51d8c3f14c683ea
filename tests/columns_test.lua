-- Column access and the row readers.
local h = require "helper"
local sql, codes, types = h.sql, h.codes, h.types

local db
before_each(function() db = h.open() end)
after_each(function() assert.equal(0, sql.close(db)) end)

-- A statement stepped onto its first row.
local function row(text)
  local rc, stmt = sql.prepare(db, text)
  assert.equal(0, rc, sql.errmsg(db))
  assert.equal(100, sql.step(stmt))
  return stmt
end

local READERS = { "column_blob", "column_text", "column_int", "column_double", "column_number", "column", "column_type" }

-- Each reader on one value: the SQL expression, then the expected results in READERS order.
local cases = {
  { "NULL", "", "", 0, 0, 0, nil, types.NULL },
  { "42", "42", "42", 42, 42, 42, 42, types.INTEGER },
  { "-1", "-1", "-1", -1, -1, -1, -1, types.INTEGER },
  { "4294967301", "4294967301", "4294967301", 5, 4294967301, 4294967301, 4294967301, types.INTEGER },
  -- Read exactly from Lua 5.3 on: the literal 9007199254740993 is 2^53 under 5.1 and 5.2.
  { "9007199254740993", "9007199254740993", "9007199254740993", 1, 2 ^ 53, 9007199254740993, 9007199254740993,
    types.INTEGER },
  { "-9223372036854775808", "-9223372036854775808", "-9223372036854775808", 0, -2 ^ 63, -2 ^ 63, -2 ^ 63, types.INTEGER },
  { "2.5", "2.5", "2.5", 2, 2.5, 2.5, 2.5, types.FLOAT },
  { "'3.5'", "3.5", "3.5", 3, 3.5, 3.5, "3.5", types.TEXT },
  { "'abc'", "abc", "abc", 0, 0, 0, "abc", types.TEXT },
  { "'a' || x'00' || 'b'", "a\0b", "a\0b", 0, 0, 0, "a\0b", types.TEXT },
  { "''", "", "", 0, 0, 0, "", types.TEXT },
  { "x'00ff'", "\0\255", "\0\255", 0, 0, 0, "\0\255", types.BLOB },
  { "x''", "", "", 0, 0, 0, "", types.BLOB },
}

describe("single-column readers", function()
  for _, case in ipairs(cases) do
    it("read " .. case[1], function()
      -- A fresh row for each reader: a read may convert the value in place.
      for i, reader in ipairs(READERS) do
        local stmt = row("SELECT " .. case[1])
        local r = { n = select("#", sql[reader](stmt, 0)), sql[reader](stmt, 0) }
        assert.equal(1, r.n, reader)
        assert.equal(case[i + 1], r[1], reader)
        sql.finalize(stmt)
      end
    end)
  end

  it("take the index through the integer conversion and raise without one", function()
    local stmt = row("SELECT 10, 20")
    assert.equal(20, sql.column(stmt, 1.9))
    assert.equal(20, sql.column(stmt, "1"))
    h.bad_argument(2, "number expected, got no value", sql.column, stmt)
    sql.finalize(stmt)
  end)

  it("answer an index outside the row as SQLite does", function()
    local stmt = row("SELECT 1")
    assert.is_nil(sql.column(stmt, 1))
    assert.is_nil(sql.column(stmt, -1))
    assert.equal("", sql.column_text(stmt, 5))
    assert.equal(25, sql.errcode(db))
    sql.finalize(stmt)
  end)

  -- Readers that look at the type first take the column's value object,
  -- which must record the range error as the typed accessors do.
  it("record SQLITE_RANGE for an index outside the row, whichever reader", function()
    for _, reader in ipairs(READERS) do
      local stmt = row("SELECT 1")
      assert.not_equal(25, sql.errcode(db), reader)
      sql[reader](stmt, 1)
      assert.equal(25, sql.errcode(db), reader)
      sql.finalize(stmt)
    end
  end)
end)

describe("column facts", function()
  it("give names, declared types and counts", function()
    h.run(db, "CREATE TABLE t(a INTEGER, b VARCHAR(10)); INSERT INTO t VALUES (1, 'x')")
    local stmt = row("SELECT a, b AS bee, a + 1 FROM t")
    assert.equal(3, sql.column_count(stmt))
    assert.equal(3, sql.data_count(stmt))
    assert.same({ "a", "bee", "a + 1" }, { sql.column_name(stmt, 0), sql.column_name(stmt, 1), sql.column_name(stmt, 2) })
    assert.same({ "INTEGER", "VARCHAR(10)", "" }, { sql.column_decltype(stmt, 0), sql.column_decltype(stmt, 1), sql.column_decltype(stmt, 2) })
    assert.equal("", sql.column_name(stmt, 3))
    assert.equal("", sql.column_decltype(stmt, 3))
    sql.finalize(stmt)
  end)

  it("count no columns for a statement without results", function()
    h.run(db, "CREATE TABLE t(a)")
    local _, stmt = sql.prepare(db, "INSERT INTO t VALUES (1)")
    assert.equal(0, sql.column_count(stmt))
    assert.equal(101, sql.step(stmt))
    assert.equal(0, sql.data_count(stmt))
    sql.finalize(stmt)
  end)
end)

describe("row readers", function()
  it("read the current row in the three modes", function()
    local stmt = row("SELECT 1 AS a, 'two' AS b, NULL AS c, 4.5 AS d")
    local r = { n = select("#", sql.drow(stmt)), sql.drow(stmt) }
    assert.same({ n = 4, 1, "two", nil, 4.5 }, r)
    assert.same({ 1, "two", nil, 4.5 }, sql.irow(stmt))
    assert.same({ a = 1, b = "two", d = 4.5 }, sql.arow(stmt))
    sql.finalize(stmt)
  end)

  it("read nothing once the statement is done", function()
    local _, stmt = sql.prepare(db, "SELECT 1, 2")
    sql.step(stmt)
    assert.equal(101, sql.step(stmt))
    assert.equal(0, select("#", sql.drow(stmt)))
    assert.same({}, sql.irow(stmt))
    assert.same({}, sql.arow(stmt))
    assert.equal(0, sql.data_count(stmt))
    assert.equal(2, sql.column_count(stmt))
    sql.finalize(stmt)
  end)

  -- SQLite still reports the columns of a row it was making when the step
  -- failed, from registers it has already released: reading them leaked.
  it("read nothing after a step that failed midway", function()
    local _, stmt = sql.prepare(db, "SELECT ?, ?, ?")
    sql.bind(stmt, 3, "value")
    -- Interrupted once the row is made: after a few instructions.
    sql.progress_handler(db, 4, function() return true end)
    assert.equal(1, sql.step(stmt))
    sql.progress_handler(db, 0)
    assert.equal(0, sql.data_count(stmt))
    assert.equal(0, select("#", sql.drow(stmt)))
    assert.same({}, sql.irow(stmt))
    assert.is_nil(sql.column(stmt, 2))
    assert.equal("", sql.column_text(stmt, 2))
    assert.equal(types.NULL, sql.column_type(stmt, 2))
    assert.equal(3, sql.column_count(stmt))
    assert.equal(codes.INTERRUPT, sql.reset(stmt))
    assert.equal(100, sql.step(stmt))
    assert.equal("value", sql.column(stmt, 2))
    sql.finalize(stmt)
  end)

  it("fill a table given as the last argument, with raw stores", function()
    local stmt = row("SELECT 1 AS a, NULL AS b")
    local writes = 0
    local t = setmetatable({ 9, 9, 9, b = 9, z = 9 }, { __newindex = function() writes = writes + 1 end })
    assert.equal(t, sql.irow(stmt, t))
    assert.same({ 1, nil, 9, b = 9, z = 9 }, t)
    assert.equal(t, sql.arow(stmt, t))
    assert.same({ 1, nil, 9, a = 1, z = 9 }, t)
    assert.equal(0, writes)
    local fresh = sql.irow(stmt, t, nil)
    assert.are_not.equal(t, fresh)
    assert.same({ 1 }, fresh)
    sql.finalize(stmt)
  end)

  it("let a later column of the same name win in arow", function()
    local stmt = row("SELECT 1 AS a, 2 AS b, 3 AS a")
    assert.same({ a = 3, b = 2 }, sql.arow(stmt))
    sql.finalize(stmt)
  end)

  -- arow keeps each statement's names as the handle's user value (its
  -- environment under 5.1); a table that only looks like them (the globals,
  -- a replaced one) must not be taken for them.
  it("name arow's columns by the statement's own names, row after row", function()
    local a = row("SELECT 1 AS x, 2 AS y UNION ALL SELECT 3, 4")
    local b = row("SELECT 5 AS p, 6 AS q")
    _G[1], _G[2] = "wrong", "names"
    assert.same({ x = 1, y = 2 }, sql.arow(a))
    assert.same({ p = 5, q = 6 }, sql.arow(b))
    ;(debug.setuservalue or debug.setfenv)(a, { "bad", "env" })
    assert.equal(100, sql.step(a))
    assert.same({ x = 3, y = 4 }, sql.arow(a))
    _G[1], _G[2] = nil, nil
    sql.finalize(a)
    assert.same({}, sql.arow(a))
    sql.finalize(b)
  end)

  it("read a row of SQLite's maximum column count with drow", function()
    local columns = {}
    for i = 1, 2000 do columns[i] = tostring(i) end
    local stmt = row("SELECT " .. table.concat(columns, ","))
    local values = { sql.drow(stmt) }
    assert.equal(2000, #values)
    assert.equal(2000, values[2000])
    assert.equal(2000, #sql.irow(stmt))
    sql.finalize(stmt)
  end)
end)

describe("round trip of every type", function()
  -- value to bind, binder, SQL wrapper, expected SQL type, expected value read back
  local values = {
    { nil, "bind", "?", "null", nil },
    { 0, "bind", "?", "integer", 0 },
    { 2147483647, "bind", "?", "integer", 2147483647 },
    { -2147483648, "bind", "?", "integer", -2147483648 },
    { 2 ^ 31, "bind", "?", "real", 2 ^ 31 },
    { 2 ^ 53, "bind", "CAST(? AS INTEGER)", "integer", 2 ^ 53 },
    { -2 ^ 53, "bind", "CAST(? AS INTEGER)", "integer", -2 ^ 53 },
    { 2 ^ 53 - 1, "bind", "CAST(? AS INTEGER)", "integer", 2 ^ 53 - 1 },
    { 0.1, "bind", "?", "real", 0.1 },
    { -1e308, "bind", "?", "real", -1e308 },
    { "", "bind", "?", "text", "" },
    { "zero\0inside", "bind_text", "?", "text", "zero\0inside" },
    { "\0\1\2\255", "bind_blob", "?", "blob", "\0\1\2\255" },
    { "", "bind_blob", "?", "blob", "" },
  }

  it("reads back what was bound through every reader", function()
    h.run(db, "CREATE TABLE v(x)")
    local _, insert = sql.prepare(db, "INSERT INTO v VALUES (?)")
    for i, case in ipairs(values) do
      local _, stmt = sql.prepare(db, "INSERT INTO v(rowid, x) VALUES (" .. i .. ", " .. case[3] .. ")")
      assert.equal(0, sql[case[2]](stmt, 1, case[1]))
      assert.equal(101, sql.step(stmt))
      sql.finalize(stmt)
    end
    sql.finalize(insert)
    local _, query = sql.prepare(db, "SELECT x, typeof(x) FROM v ORDER BY rowid")
    for i, case in ipairs(values) do
      assert.equal(100, sql.step(query))
      local want = case[5]
      assert.equal(case[4], sql.column(query, 1), i)
      assert.equal(want, sql.column(query, 0), i)
      assert.equal(want, (sql.drow(query)), i)
      assert.equal(want, sql.irow(query)[1], i)
      assert.equal(want, sql.arow(query).x, i)
      if type(want) == "number" then
        assert.equal(want, sql.column_number(query, 0), i)
        assert.equal(want, sql.column_double(query, 0), i)
      elseif type(want) == "string" then
        assert.equal(want, sql.column_text(query, 0), i)
        assert.equal(want, sql.column_blob(query, 0), i)
      end
    end
    assert.equal(101, sql.step(query))
    sql.finalize(query)
  end)
end)
