-- Parameter binding.
local h = require "helper"
local sql, codes = h.sql, h.codes

local db
before_each(function() db = h.open() end)
after_each(function() assert.equal(0, sql.close(db)) end)

-- Binds `value` with `binder` to "SELECT typeof(?1), ?1" and returns the SQL
-- type name and the value read back.
local function bound(binder, value, ...)
  local _, stmt = sql.prepare(db, "SELECT typeof(?1), ?1")
  assert.equal(0, sql[binder](stmt, 1, value, ...))
  assert.equal(100, sql.step(stmt))
  local kind, back = sql.column(stmt, 0), sql.column(stmt, 1)
  sql.finalize(stmt)
  return kind, back
end

describe("choosing integer or real", function()
  local nan = 0 / 0
  -- Whole numbers written as powers are floats from Lua 5.3 on, and so are
  -- bound as reals on every version; numbers_test has the cases in which
  -- the versions differ.
  local cases = {
    { 3, "integer", 3 }, { 3.5, "real", 3.5 }, { 2147483647, "integer", 2147483647 },
    { 2 ^ 31, "real", 2 ^ 31 }, { -2147483648, "integer", -2147483648 },
    { -2 ^ 31 - 1, "real", -2 ^ 31 - 1 }, { -0.0, h.integers and "real" or "integer", 0 }, { 2 ^ 53, "real", 2 ^ 53 },
    { 1 / 0, "real", 1 / 0 },
    -- SQLite stores a NaN bound as a double as NULL.
    { nan, "null", nil },
  }
  for _, binder in ipairs { "bind_number", "bind" } do
    for _, case in ipairs(cases) do
      it(binder .. " binds " .. tostring(case[1]) .. " as " .. case[2], function()
        local kind, back = bound(binder, case[1])
        assert.equal(case[2], kind)
        assert.equal(case[3], back)
      end)
    end
  end

  it("bind_int applies the integer conversion", function()
    for _, case in ipairs { { 2.9, 2 }, { -2.9, -2 }, { 2 ^ 32 + 5, 5 }, { 2 ^ 31, -2 ^ 31 }, { nan, 0 }, { "12", 12 } } do
      local kind, back = bound("bind_int", case[1])
      assert.equal("integer", kind)
      assert.equal(case[2], back)
    end
  end)

  it("bind_double keeps the number unchanged", function()
    assert.same({ "real", 3 }, { bound("bind_double", 3) })
    assert.same({ "real", 0.1 }, { bound("bind_double", "0.1") })
  end)
end)

describe("bind by Lua type", function()
  it("binds booleans as 0 and 1, nil and nothing as NULL, strings as text", function()
    assert.same({ "integer", 1 }, { bound("bind", true) })
    assert.same({ "integer", 0 }, { bound("bind", false) })
    assert.same({ "null" }, { bound("bind", nil) })
    local _, stmt = sql.prepare(db, "SELECT typeof(?)")
    assert.equal(0, sql.bind(stmt, 1))
    sql.step(stmt)
    assert.equal("null", sql.column(stmt, 0))
    sql.finalize(stmt)
    assert.same({ "text", "123" }, { bound("bind", "123") })
  end)

  it("raises for other types and leaves the parameter as it was", function()
    local _, stmt = sql.prepare(db, "SELECT ?")
    sql.bind(stmt, 1, 5)
    for _, value in ipairs { {}, print, coroutine.create(function() end), io.stdout } do
      local err = h.error_of(sql.bind, stmt, 1, value)
      h.bad_argument(3, "nil, boolean, number or string expected", err)
    end
    sql.step(stmt)
    assert.equal(5, sql.column(stmt, 0))
    sql.finalize(stmt)
  end)

  it("binds a numeric string as a number only through bind_number", function()
    assert.same({ "integer", 123 }, { bound("bind_number", "123") })
    assert.same({ "text", "123" }, { bound("bind_text", 123) })
  end)
end)

describe("text and blobs", function()
  local bytes = "a\0b\0\255"
  it("bind every byte of a string with zero bytes", function()
    assert.same({ "text", bytes }, { bound("bind_text", bytes) })
    assert.same({ "blob", bytes }, { bound("bind_blob", bytes) })
    assert.same({ "text", bytes }, { bound("bind", bytes) })
  end)

  it("bind empty strings as empty values, not NULL", function()
    assert.same({ "text", "" }, { bound("bind_text", "") })
    assert.same({ "blob", "" }, { bound("bind_blob", "") })
  end)

  it("raise for values that are not strings or numbers", function()
    local _, stmt = sql.prepare(db, "SELECT ?")
    h.bad_argument(3, "string expected, got table", sql.bind_text, stmt, 1, {})
    h.bad_argument(3, "string expected, got nil", sql.bind_blob, stmt, 1, nil)
    h.bad_argument(3, "number expected, got string", sql.bind_int, stmt, 1, "x")
    h.bad_argument(2, "number expected, got no value", sql.bind_null, stmt)
    sql.finalize(stmt)
  end)
end)

describe("indexes and states", function()
  it("refuses an index out of range with 25 and changes nothing", function()
    local _, stmt = sql.prepare(db, "SELECT ?, ?")
    assert.equal(2, sql.bind_parameter_count(stmt))
    for _, binder in ipairs { "bind_int", "bind_double", "bind_number", "bind", "bind_text", "bind_blob" } do
      assert.equal(codes.RANGE or 25, sql[binder](stmt, 0, 1), binder)
      assert.equal(25, sql[binder](stmt, 3, 1), binder)
    end
    assert.equal(25, sql.bind_null(stmt, 3))
    sql.step(stmt)
    assert.is_nil(sql.column(stmt, 0))
    sql.finalize(stmt)
  end)

  it("refuses binding while on a row with 21, until reset", function()
    local _, stmt = sql.prepare(db, "SELECT ?")
    assert.equal(100, sql.step(stmt))
    assert.equal(21, sql.bind(stmt, 1, 1))
    assert.equal(0, sql.reset(stmt))
    assert.equal(0, sql.bind(stmt, 1, 1))
    sql.finalize(stmt)
  end)

  it("keeps bindings across reset", function()
    local _, stmt = sql.prepare(db, "SELECT ?")
    sql.bind(stmt, 1, "kept")
    sql.step(stmt)
    sql.reset(stmt)
    sql.step(stmt)
    assert.equal("kept", sql.column(stmt, 0))
    sql.finalize(stmt)
  end)
end)

describe("parameter names", function()
  it("gives each name with and without its prefix", function()
    local _, stmt = sql.prepare(db, "SELECT ?, :id, ?3, @at, $dollar")
    assert.equal(5, sql.bind_parameter_count(stmt))
    local cases = {
      { 1, nil, nil }, { 2, ":id", "id" }, { 3, "?3", "3" }, { 4, "@at", "at" },
      { 5, "$dollar", "dollar" }, { 0, nil, nil }, { 6, nil, nil },
    }
    for _, case in ipairs(cases) do
      assert.equal(case[2], sql.bind_parameter_name(stmt, case[1]), case[1])
      assert.equal(case[3], sql.bind_parameter_name_x(stmt, case[1]), case[1])
    end
    sql.finalize(stmt)
  end)

  it("counts no parameters in a statement without any", function()
    local _, stmt = sql.prepare(db, "SELECT 1")
    assert.equal(0, sql.bind_parameter_count(stmt))
    sql.finalize(stmt)
  end)
end)
