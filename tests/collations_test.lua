-- Lua collating sequences and the collation-needed callback.
local h = require "helper"
local sql, codes = h.sql, h.codes

local db
before_each(function()
  db = h.open()
  sql.exec(db, "CREATE TABLE w(s); INSERT INTO w VALUES ('b'), ('A'), ('c'), ('B'), ('a')")
end)
after_each(function() assert.equal(0, sql.close(db)) end)

local function nocase(a, b)
  a, b = a:lower(), b:lower()
  return a < b and -1 or a > b and 1 or 0
end

local function column(text)
  local out = {}
  for _, row in ipairs(h.rows(db, text)) do out[#out + 1] = row[1] end
  return out
end

describe("create_collation", function()
  it("orders text with a Lua comparison", function()
    assert.equal(0, sql.create_collation(db, "nocase_lua", nocase))
    local sorted = column("SELECT s FROM w ORDER BY s COLLATE nocase_lua, s")
    assert.same({ "A", "a", "B", "b", "c" }, sorted)
  end)

  -- What the comparison answers, and how 'a' then compares with 'b': <, =, >.
  -- Only the sign counts, however small or large the answer.
  local answers = {
    { "2.5", 2.5, { 0, 0, 1 } }, { "-0.5", -0.5, { 1, 0, 0 } }, { "'-3'", "-3", { 1, 0, 0 } },
    { "nil", nil, { 0, 1, 0 } }, { "true", true, { 0, 1, 0 } }, { "a table", {}, { 0, 1, 0 } },
    { "'x'", "x", { 0, 1, 0 } }, { "2^32 + 1", 2 ^ 32 + 1, { 0, 0, 1 } },
    { "2^32 - 1", 2 ^ 32 - 1, { 0, 0, 1 } }, { "1e12", 1e12, { 0, 0, 1 } }, { "-1e-9", -1e-9, { 1, 0, 0 } },
    { "NaN", 0 / 0, { 0, 1, 0 } }, { "-2^31", -2 ^ 31, { 1, 0, 0 } },
  }
  for _, case in ipairs(answers) do
    it("reads the answer " .. case[1], function()
      sql.create_collation(db, "fixed", function() return case[2] end)
      local row = h.rows(db, "SELECT 'a' < 'b' COLLATE fixed, 'a' = 'b' COLLATE fixed, 'a' > 'b' COLLATE fixed")[1]
      assert.same(case[3], row)
    end)
  end

  it("treats a comparison that raises as equal, and the query goes on", function()
    for _, raise in ipairs { function() error("cmp") end, function() error({}) end, function() coroutine.yield() end } do
      sql.create_collation(db, "broken", raise)
      local _, stmt = sql.prepare(db, "SELECT s FROM w ORDER BY s COLLATE broken")
      local n = 0
      while sql.step(stmt) == 100 do n = n + 1 end
      assert.equal(0, sql.finalize(stmt))
      assert.equal(5, n)
    end
  end)

  it("hands the texts over with their full byte length", function()
    local seen = {}
    sql.create_collation(db, "bytes", function(a, b) seen[#seen + 1] = { a, b } return 0 end)
    h.rows(db, "SELECT ('x' || char(0) || 'y') = ('x' || char(0) || 'z') COLLATE bytes")
    assert.same({ { "x\0y", "x\0z" } }, seen)
  end)

  it("is removed by nil, after which statements using it do not compile", function()
    sql.create_collation(db, "temp", nocase)
    assert.equal(0, sql.create_collation(db, "temp", nil))
    local rc = sql.prepare(db, "SELECT s FROM w ORDER BY s COLLATE temp")
    assert.equal(codes.ERROR, rc)
    assert.equal("no such collation sequence: temp", sql.errmsg(db))
  end)

  it("checks its arguments in order, storing the function before the name check", function()
    h.bad_argument(3, "nil, none or function expected, got number", sql.create_collation, db, "c", 5)
    h.bad_argument(2, "string expected, got table", sql.create_collation, db, {}, nocase)
    assert.matches("table index is nil", h.error_of(sql.create_collation, db, nil, nocase))
    assert.matches("userdata expected", h.error_of(sql.create_collation, "db", "c", nocase))
  end)
end)

describe("collation_needed", function()
  it("lets Lua supply a missing collation on demand", function()
    local asked = {}
    assert.equal(0, sql.collation_needed(db, function(name)
      asked[#asked + 1] = name
      sql.create_collation(db, name, nocase)
    end))
    assert.same({ "A", "a", "B", "b", "c" }, column("SELECT s FROM w ORDER BY s COLLATE ondemand, s"))
    assert.same({ "ondemand" }, asked)
  end)

  for _, case in ipairs { { "does nothing", function() end }, { "raises", function() error("no") end } } do
    it("leaves SQLite's error when the callback " .. case[1], function()
      sql.collation_needed(db, case[2])
      assert.equal(codes.ERROR, (sql.prepare(db, "SELECT s FROM w ORDER BY s COLLATE missing")))
      assert.equal("no such collation sequence: missing", sql.errmsg(db))
    end)
  end

  it("is asked again for a removed collation, and can be removed itself", function()
    local asked = 0
    sql.create_collation(db, "again", nocase)
    sql.create_collation(db, "again", nil)
    sql.collation_needed(db, function(name) asked = asked + 1 sql.create_collation(db, name, nocase) end)
    assert.equal(5, #column("SELECT s FROM w ORDER BY s COLLATE again"))
    assert.equal(1, asked)
    assert.equal(0, sql.collation_needed(db, nil))
    assert.equal(codes.ERROR, (sql.prepare(db, "SELECT s FROM w ORDER BY s COLLATE other")))
    assert.equal(1, asked)
  end)
end)
