-- Lua SQL functions and aggregates: registration, dispatch, errors, nesting.
local h = require "helper"
local sql, codes = h.sql, h.codes

local db
before_each(function() db = h.open() end)
after_each(function() assert.equal(0, sql.close(db)) end)

-- The single value of a one-row query.
local function value(text)
  local rows = h.rows(db, text)
  return rows[1] and rows[1][1]
end

-- Steps a one-row query; returns step's code and, after finalize, errmsg.
local function failing(text)
  local _, stmt = sql.prepare(db, text)
  local rc = sql.step(stmt)
  sql.finalize(stmt)
  return rc, sql.errmsg(db)
end

describe("scalar functions", function()
  it("receive the context, the count and the argument array", function()
    local got
    assert.equal(0, sql.create_function(db, "twice", 1, function(ctx, n, args, extra)
      got = { type(ctx), n, type(args), extra }
      sql.result(ctx, sql.value(args, 0) * 2)
    end))
    assert.equal(42, value("SELECT twice(21)"))
    assert.same({ "userdata", 1, "userdata" }, got)
  end)

  it("with no SQL arguments still receive an empty argument array", function()
    local got
    sql.create_function(db, "none", 0, function(ctx, n, args)
      got = { n, type(args) }
      sql.result(ctx, "ok")
      assert.matches("argument index out of range", h.error_of(sql.value, args, 0))
    end)
    assert.equal("ok", value("SELECT none()"))
    assert.same({ 0, "userdata" }, got)
  end)

  it("yield NULL when they set no result, whatever they return", function()
    sql.create_function(db, "lazy", 0, function() return 5 end)
    assert.same({ { nil } }, h.rows(db, "SELECT lazy()"))
  end)

  it("accept any number of arguments with -1", function()
    sql.create_function(db, "count_args", -1, function(ctx, n) sql.result(ctx, n) end)
    assert.equal(3, value("SELECT count_args(1, 2, 3)"))
    assert.equal(0, value("SELECT count_args()"))
  end)

  it("are deleted by nil in all three roles", function()
    sql.create_function(db, "gone", 0, function(ctx) sql.result(ctx, 1) end)
    assert.equal(0, sql.create_function(db, "gone", 0))
    assert.equal(codes.ERROR, (sql.prepare(db, "SELECT gone()")))
    assert.matches("no such function: gone", sql.errmsg(db))
  end)

  it("are refused by SQLite with both a scalar and a step function", function()
    local calls = 0
    sql.create_function(db, "both", 1, function(ctx) sql.result(ctx, "old") end)
    local rc = sql.create_function(db, "both", 1, function(ctx) calls = calls + 1 sql.result(ctx, "new") end,
      function() end)
    assert.equal(codes.MISUSE, rc)
    -- The functions were stored anyway, and the earlier registration now calls them.
    assert.equal("new", value("SELECT both(1)"))
    assert.equal(1, calls)
  end)

  it("share one set of slots for one name across argument counts", function()
    sql.create_function(db, "f", 1, function(ctx) sql.result(ctx, "one") end)
    sql.create_function(db, "f", 2, nil, function() end, function(ctx) sql.result(ctx, "agg") end)
    assert.equal("agg", value("SELECT f(1, 2)"))
    local ok, out = h.child([[
      local _, db = sql.open(":memory:")
      sql.create_function(db, "f", 1, function(ctx) sql.result(ctx, "one") end)
      sql.create_function(db, "f", 2, nil, function() end, function(ctx) sql.result(ctx, "agg") end)
      local _, stmt = sql.prepare(db, "SELECT f(1)")
      print("step", sql.step(stmt), sql.column_type(stmt, 0))
      sql.finalize(stmt)
      sql.close(db)
    ]])
    assert.is_true(ok, out)
    assert.equal("quillet: func_callback_wrapper: Warning: function is null\nstep\t100\t5\n", out)
  end)

  it("are independent on two connections with the same name", function()
    local other = h.open()
    sql.create_function(db, "who", 0, function(ctx) sql.result(ctx, "first") end)
    sql.create_function(other, "who", 0, function(ctx) sql.result(ctx, "second") end)
    assert.equal("first", value("SELECT who()"))
    assert.same({ { "second" } }, h.rows(other, "SELECT who()"))
    sql.close(other)
  end)
end)

describe("argument checks of create_function", function()
  it("raise in order: handle, name key, callbacks, name, count", function()
    h.bad_argument(1, "userdata expected, got string", sql.create_function, "db", "f", 1)
    assert.matches("table index is nil", h.error_of(sql.create_function, db, nil, 1, print))
    h.bad_argument(4, "nil, none or function expected, got boolean", sql.create_function, db, "f", 1, false)
    h.bad_argument(6, "nil, none or function expected, got number", sql.create_function, db, "f", 1, nil, nil, 3)
    h.bad_argument(2, "string expected, got table", sql.create_function, db, {}, 1, print)
    h.bad_argument(3, "number expected, got string", sql.create_function, db, "f", "x")
  end)

  it("store the callbacks before refusing a bad argument count", function()
    sql.create_function(db, "f", 1, function(ctx) sql.result(ctx, "first") end)
    h.error_of(sql.create_function, db, "f", "x", function(ctx) sql.result(ctx, "second") end)
    assert.equal("second", value("SELECT f(1)"))
  end)

  it("refuse a closed connection", function()
    local other = h.open()
    sql.close(other)
    assert.matches("connection is closed", h.error_of(sql.create_function, other, "f", 1, print))
  end)
end)

describe("aggregates", function()
  before_each(function()
    sql.exec(db, "CREATE TABLE t(g, x); INSERT INTO t VALUES (1, 10), (1, 20), (2, 5), (2, 7), (2, 9)")
  end)

  -- A sum aggregate that keeps its state keyed by the group key and logs its calls.
  local function install_sum(log)
    local sums = {}
    return sql.create_function(db, "lsum", 1,
      nil,
      function(ctx, n, args)
        local key = sql.aggregate_context(ctx)
        sums[key] = (sums[key] or 0) + sql.value(args, 0)
        log[#log + 1] = { "step", key, sql.aggregate_count(ctx) }
      end,
      function(ctx)
        local key = sql.aggregate_context(ctx)
        log[#log + 1] = { "final", key }
        sql.result(ctx, sums[key] or 0)
        sums[key] = nil
      end)
  end

  it("get one step per row and one final per group, with one key per group", function()
    local log = {}
    assert.equal(0, install_sum(log))
    assert.same({ { 1, 30 }, { 2, 21 } }, h.rows(db, "SELECT g, lsum(x) FROM t GROUP BY g ORDER BY g"))
    assert.equal(7, #log)
    assert.same({ "step", "step", "final", "step", "step", "step", "final" },
      { log[1][1], log[2][1], log[3][1], log[4][1], log[5][1], log[6][1], log[7][1] })
    assert.equal(log[1][2], log[2][2])
    assert.equal(log[1][2], log[3][2])
    assert.equal("userdata", type(log[1][2]))
    assert.same({ 1, 2, 1, 2, 3 }, { log[1][3], log[2][3], log[4][3], log[5][3], log[6][3] })
  end)

  it("get different keys when computed side by side", function()
    local log = {}
    install_sum(log)
    assert.same({ { 51, 51 } }, h.rows(db, "SELECT lsum(x), lsum(x + 0) FROM t"))
    assert.are_not.equal(log[1][2], log[2][2])
  end)

  it("run the final call once for an empty input", function()
    local log = {}
    install_sum(log)
    assert.same({ { 0 } }, h.rows(db, "SELECT lsum(x) FROM t WHERE 0"))
    assert.same("final", log[1][1])
    assert.equal(1, #log)
  end)

  for _, stop in ipairs { "reset", "finalize" } do
    it("restart cleanly after " .. stop .. " in the middle of a grouped result", function()
      local log = {}
      install_sum(log)
      local _, stmt = sql.prepare(db, "SELECT g, lsum(x) FROM t GROUP BY g ORDER BY g")
      assert.equal(100, sql.step(stmt))
      assert.same({ 1, 30 }, sql.irow(stmt))
      assert.equal(0, sql[stop](stmt))
      if stop == "reset" then
        assert.equal(100, sql.step(stmt))
        assert.same({ 1, 30 }, sql.irow(stmt))
        assert.equal(100, sql.step(stmt))
        assert.same({ 2, 21 }, sql.irow(stmt))
        sql.finalize(stmt)
      end
    end)
  end

  -- A group SQLite discards when the statement fails runs its final call
  -- there, on the state that stepped it; the final's result goes nowhere.
  for _, case in ipairs {
    { "an error", function() error("stop here") end, codes.ERROR },
    { "an interrupt", function() sql.interrupt(db) end, codes.ERROR },
  } do
    it("run the final call of a group discarded after " .. case[1], function()
      local log = {}
      install_sum(log)
      sql.create_function(db, "trip", 1, function(ctx, n, args)
        if sql.value(args, 0) == 5 then case[2]() end
        sql.result(ctx, 1)
      end)
      local where
      sql.create_function(db, "lsum_where", 1, nil,
        function(ctx) sql.aggregate_context(ctx) end,
        function(ctx) where = coroutine.running() sql.result(ctx, 0) end)
      local _, stmt = sql.prepare(db, "SELECT lsum(x), lsum_where(x) FROM t WHERE trip(x)")
      local co = coroutine.create(function() return sql.step(stmt) end)
      assert.same({ true, case[3] }, { coroutine.resume(co) })
      assert.equal(co, where)
      assert.equal("final", log[#log][1])
      sql.finalize(stmt)
    end)
  end

  it("survive a step function that raises in the middle of a group", function()
    local finals = 0
    sql.create_function(db, "fragile", 1, nil,
      function(ctx, n, args)
        sql.aggregate_context(ctx)
        if sql.value(args, 0) == 20 then error("step failed") end
      end,
      function(ctx) finals = finals + 1 sql.result(ctx, 0) end)
    local rc, msg = failing("SELECT fragile(x) FROM t")
    assert.equal(codes.ERROR, rc)
    assert.matches("step failed$", msg)
    assert.equal(1, finals)
  end)
end)

describe("errors inside SQL functions", function()
  it("fail the statement with the Lua message and write one warning line", function()
    local ok, out = h.child([[
      local _, db = sql.open(":memory:")
      sql.create_function(db, "boom", 0, function() error("boom") end)
      local _, stmt = sql.prepare(db, "SELECT boom()")
      print("step", sql.step(stmt))
      print("finalize", sql.finalize(stmt), sql.errmsg(db))
      sql.close(db)
    ]])
    assert.is_true(ok, out)
    local warning, rest = out:match("^(quillet: func_callback_wrapper: Warning: user function error: [^\n]*boom)\n(.*)$")
    assert.truthy(warning, out)
    assert.matches("^step\t1\nfinalize\t1\t[^\n]*boom\n$", rest)
  end)

  local values = {
    { "a string", "error('plain', 0)", "plain", "plain" },
    { "a number", "error(42, 0)", "42", "42" },
    { "a fractional number", "error(0.5, 0)", "0.5", "0.5" },
    { "nil", "error(nil)", "(null)", "" },
    { "a table", "error({})", "(null)", "" },
    { "a zero byte", "error('a\\0b', 0)", "a", "a" },
  }
  for _, case in ipairs(values) do
    it("report an error value that is " .. case[1], function()
      local ok, out = h.child([[
        local _, db = sql.open(":memory:")
        sql.create_function(db, "bad", 0, function() ]] .. case[2] .. [[ end)
        local _, stmt = sql.prepare(db, "SELECT bad()")
        io.stderr:write("step ", sql.step(stmt), "\n")
        sql.finalize(stmt)
        io.stderr:write("msg [", sql.errmsg(db), "]\n")
        sql.close(db)
      ]])
      assert.is_true(ok, out)
      assert.equal("quillet: func_callback_wrapper: Warning: user function error: " .. case[3] ..
        "\nstep 1\nmsg [" .. case[4] .. "]\n", out)
    end)
  end

  it("keep the whole message, zero bytes included, as the SQL error", function()
    sql.create_function(db, "zero", 0, function() error("a\0b", 0) end)
    local rc, msg = failing("SELECT zero()")
    assert.equal(codes.ERROR, rc)
    -- errmsg is a C string: it ends at the zero byte.
    assert.equal("a", msg)
  end)

  it("fail the statement from an aggregate's final call", function()
    sql.create_function(db, "bad_final", 1, nil, function() end, function() error("final failed", 0) end)
    local rc, msg = failing("SELECT bad_final(1)")
    assert.equal(codes.ERROR, rc)
    assert.equal("final failed", msg)
  end)

  it("stop with a yield attempted inside", function()
    sql.create_function(db, "yields", 0, function() coroutine.yield(1) end)
    local co = coroutine.create(function() return failing("SELECT yields()") end)
    local ok, rc = coroutine.resume(co)
    assert.is_true(ok)
    assert.equal(codes.ERROR, rc)
  end)
end)

describe("nesting", function()
  it("lets a function run exec and statements on its own connection mid-query", function()
    sql.exec(db, "CREATE TABLE src(x); INSERT INTO src VALUES (1), (2), (3); CREATE TABLE log(x)")
    sql.create_function(db, "logged", 1, function(ctx, n, args)
      local x = sql.value(args, 0)
      assert.equal(0, sql.exec(db, "INSERT INTO log VALUES (" .. x .. ")"))
      local _, stmt = sql.prepare(db, "SELECT count(*) FROM log")
      assert.equal(100, sql.step(stmt))
      local count = sql.column(stmt, 0)
      sql.finalize(stmt)
      sql.result(ctx, x * 10 + count)
    end)
    sql.create_function(db, "negate", 1, function(ctx, n, args) sql.result(ctx, -sql.value(args, 0)) end)
    local rows = h.rows(db, "SELECT logged(x), negate(x) FROM src ORDER BY x")
    assert.same({ { 11, -1 }, { 22, -2 }, { 33, -3 } }, rows)
  end)

  it("runs a function on the coroutine that steps the statement", function()
    local seen
    sql.create_function(db, "where_am_i", 0, function(ctx) seen = coroutine.running() sql.result(ctx, 1) end)
    local stmt
    coroutine.wrap(function() stmt = select(2, sql.prepare(db, "SELECT where_am_i()")) end)()
    local co = coroutine.create(function() return sql.step(stmt) end)
    assert.same({ true, 100 }, { coroutine.resume(co) })
    assert.equal(co, seen)
    sql.finalize(stmt)
  end)

  it("refuses to close the connection or step, reset and finalize the running statement", function()
    local got
    local stmt
    sql.create_function(db, "meddle", 0, function(ctx)
      got = { sql.close(db), sql.step(stmt), sql.reset(stmt), sql.finalize(stmt), sql.column_count(stmt) }
      sql.result(ctx, "fine")
    end)
    stmt = select(2, sql.prepare(db, "SELECT meddle() UNION ALL SELECT 2"))
    assert.equal(100, sql.step(stmt))
    assert.same({ codes.BUSY, codes.MISUSE, codes.MISUSE, codes.MISUSE, 0 }, got)
    assert.equal("fine", sql.column(stmt, 0))
    assert.equal(100, sql.step(stmt))
    assert.equal(101, sql.step(stmt))
    assert.equal(0, sql.finalize(stmt))
  end)
end)

describe("contexts and argument arrays", function()
  local saved
  before_each(function()
    saved = {}
    sql.create_function(db, "keep", 1, function(ctx, n, args)
      saved.ctx, saved.args = ctx, args
      sql.result(ctx, 1)
    end)
    value("SELECT keep(1)")
  end)

  local context_functions = {
    { "result_null" }, { "result_error", "x" }, { "result_double", 1 }, { "result_int", 1 },
    { "result_number", 1 }, { "result_blob", "x" }, { "result_text", "x" }, { "result", 1 },
    { "aggregate_count" }, { "aggregate_context" },
  }
  local array_functions = { "value_int", "value_double", "value_number", "value_blob", "value_text", "value", "value_type" }

  it("are refused once their call has returned", function()
    for _, call in ipairs(context_functions) do
      h.bad_argument(1, "not the context of a running SQL function call", sql[call[1]], saved.ctx, unpack(call, 2))
    end
    for _, name in ipairs(array_functions) do
      h.bad_argument(1, "not the argument array of a running SQL function call", sql[name], saved.args, 0)
    end
    h.bad_argument(2, "not the argument array of a running SQL function call", sql.result_value, saved.ctx, saved.args, 0)
  end)

  it("are refused when made up, full userdata or not userdata", function()
    for _, bad in ipairs { h.light, db, io.stdout } do
      h.bad_argument(1, "not the context of a running SQL function call", sql.result, bad, 1)
      h.bad_argument(1, "not the argument array of a running SQL function call", sql.value, bad, 0)
    end
    h.bad_argument(1, "userdata expected, got number", sql.result, 1, 1)
    h.bad_argument(1, "userdata expected, got nil", sql.value_type, nil, 0)
  end)

  it("are accepted from a coroutine while their call runs, and indexes are checked", function()
    local got
    sql.create_function(db, "from_co", 2, function(ctx, n, args)
      got = { coroutine.wrap(function()
        sql.result(ctx, sql.value(args, 0) + sql.value(args, 1))
        return pcall(sql.value, args, 2), pcall(sql.value, args, -1)
      end)() }
    end)
    assert.equal(7, value("SELECT from_co(3, 4)"))
    assert.is_false(got[1])
  end)

  it("refuse the aggregate functions in a scalar call", function()
    local errs
    sql.create_function(db, "scalar_agg", 0, function(ctx)
      errs = { select(2, pcall(sql.aggregate_context, ctx)), select(2, pcall(sql.aggregate_count, ctx)) }
      sql.result(ctx, 1)
    end)
    value("SELECT scalar_agg()")
    for _, err in ipairs(errs) do
      assert.matches("not the context of an aggregate's step or final call", err)
    end
  end)
end)
