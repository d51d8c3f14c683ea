-- The callback registry: entries appear lazily and a successful close, and
-- only a successful close, releases them.
local h = require "helper"
local sql, codes = h.sql, h.codes

describe("registry entries", function()
  it("appear with the first callback and go with a successful close", function()
    local before = h.registry_keys()
    local db = h.open()
    -- The open connection itself is kept reachable.
    assert.equal(1, h.new_keys(before, h.registry_keys()))
    sql.create_function(db, "f", 0, function(ctx) sql.result(ctx, 1) end)
    -- Callback table and function-name table.
    assert.equal(3, h.new_keys(before, h.registry_keys()))
    sql.create_function(db, "f", 0)
    sql.create_function(db, "g", 0)
    assert.equal(3, h.new_keys(before, h.registry_keys()))
    assert.equal(0, sql.close(db))
    assert.equal(0, h.new_keys(before, h.registry_keys()))
  end)

  it("stay, and keep working, while close is refused", function()
    local before = h.registry_keys()
    local db = h.open()
    sql.create_function(db, "f", 0, function(ctx) sql.result(ctx, "alive") end)
    local _, stmt = sql.prepare(db, "SELECT f()")
    local keys = h.new_keys(before, h.registry_keys())
    assert.equal(codes.BUSY, sql.close(db))
    collectgarbage("collect")
    assert.equal(keys, h.new_keys(before, h.registry_keys()))
    assert.equal(100, sql.step(stmt))
    assert.equal("alive", sql.column(stmt, 0))
    sql.finalize(stmt)
    assert.equal(0, sql.close(db))
    assert.equal(0, h.new_keys(before, h.registry_keys()))
  end)

  it("keep callbacks alive without any other reference", function()
    local db = h.open()
    do
      local secret = "kept"
      sql.create_function(db, "f", 0, function(ctx) sql.result(ctx, secret) end)
    end
    collectgarbage("collect")
    collectgarbage("collect")
    assert.same({ { "kept" } }, h.rows(db, "SELECT f()"))
    assert.equal(0, sql.close(db))
  end)

  it("use a name as a raw key, so 5 and '5' are different names", function()
    local db = h.open()
    sql.create_function(db, 5, 0, function(ctx) sql.result(ctx, "number") end)
    sql.create_function(db, "5", 0, function(ctx) sql.result(ctx, "string") end)
    -- Both names mean the SQL function "5"; the second registration replaced the first in SQLite.
    assert.same({ { "string" } }, h.rows(db, 'SELECT "5"()'))
    assert.equal(0, sql.close(db))
  end)
end)
