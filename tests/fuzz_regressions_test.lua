-- Faults found while fuzzing (tests/fuzz) that need no finalizer, each case
-- run in a child interpreter so that a crash is a failure. The ones that
-- need a finalizer at one particular allocation inside a module call are
-- in tests/misuse/finalizers_test.lua, with the rest of the finalizer
-- cases.
local h = require "helper"

local function run(source)
  local ok, out = h.child(source)
  assert(ok, out)
end

describe("found while fuzzing:", function()
  -- SQLite runs its own SQL through the authorizer (VACUUM's copy of the
  -- database, FTS5's shadow tables) and does not survive IGNORE there:
  -- IGNORE for the ATTACH inside VACUUM crashed it (found by the fuzzer),
  -- IGNORE for FTS5's CREATE INDEX too, and IGNORE for the SELECT, the
  -- functions or the schema table's reads inside VACUUM emptied the
  -- database. Outside a column read and DELETE, IGNORE now denies.
  it("an authorizer answering IGNORE cannot crash SQLite or make VACUUM empty the database", function()
    run [[
      local cases = {
        { actions.ATTACH, nil, "VACUUM" },
        { actions.SELECT, nil, "VACUUM" },
        { 31, nil, "VACUUM" }, -- SQLITE_FUNCTION
        { actions.READ, "sqlite_master", "VACUUM" },
        { actions.CREATE_INDEX, nil, "CREATE VIRTUAL TABLE f USING fts5(x); INSERT INTO f VALUES ('a b')" },
      }
      for _, case in ipairs(cases) do
        os.remove("vacuum.db")
        local _, db = sql.open("vacuum.db")
        assert(sql.exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2), (3)") == 0)
        sql.set_authorizer(db, function(action, table)
          if action == case[1] and (case[2] == nil or table == case[2]) then return codes.IGNORE end
          return codes.OK
        end)
        local rc = sql.exec(db, case[3])
        sql.set_authorizer(db, nil)
        assert(rc == codes.AUTH or rc == codes.ERROR, case[3] .. " answered " .. rc)
        local rows
        sql.exec(db, "SELECT count(*) FROM t", function(values) rows = values[1] return 0 end)
        assert(rows == "3", "the table lost its rows")
        assert(sql.close(db) == 0)
      end
      os.remove("vacuum.db")
    ]]
  end)

  -- SQLite requires that the commit, progress, busy and authorizer
  -- callbacks do not use their connection. A progress handler that stepped
  -- another statement of its connection while prepare ran made SQLite leak
  -- memory (found by the fuzzer). prepare, step, reset, finalize and exec
  -- on that connection now answer MISUSE inside those callbacks; other
  -- connections stay usable.
  it("a progress handler or authorizer cannot run SQL on its own connection", function()
    run [[
      local _, db = sql.open(":memory:")
      local _, other = sql.open(":memory:")
      local _, stmt = sql.prepare(db, "SELECT ?")
      sql.bind_text(stmt, 1, "x")
      local answers, inside = {}, false
      local function nested()
        if inside then return end
        inside = true
        local rc, inner = sql.prepare(db, "SELECT 1")
        answers[#answers + 1] = rc
        sql.finalize(inner)
        answers[#answers + 1] = sql.step(stmt)
        answers[#answers + 1] = sql.reset(stmt)
        answers[#answers + 1] = sql.exec(db, "SELECT 1")
        answers[#answers + 1] = sql.exec(other, "SELECT 1") == 0 and codes.MISUSE or -1
        inside = false
      end
      sql.progress_handler(db, 1, function() nested() return 1 end)
      assert(sql.exec(db, "CREATE TABLE t(a, b, c)") == codes.INTERRUPT)
      sql.progress_handler(db, 0, nil)
      sql.set_authorizer(db, function() nested() return codes.OK end)
      local _, s2 = sql.prepare(db, "SELECT 2")
      sql.finalize(s2)
      sql.set_authorizer(db, nil)
      assert(#answers >= 10)
      for _, answer in ipairs(answers) do assert(answer == codes.MISUSE, answer) end
      assert(sql.finalize(stmt) == 0)
      assert(sql.close(other) == 0)
      assert(sql.close(db) == 0)
    ]]
  end)

  -- A trace callback that lowered the connection's length limit to 0 under
  -- a running CREATE TABLE made SQLite 3.40 copy a record of an
  -- uninitialised size (found by the fuzzer through the companion's
  -- limit). Limits and settings now change only between calls: from inside
  -- any callback of the connection, limit raises and db_config answers 21,
  -- and the statement runs under the values it started with.
  it("a callback cannot change its connection's limits or settings under a running statement", function()
    run [[
      local message = "quillet: a limit cannot change inside a call on its connection"
      local L, C = ext.limits, ext.dbconfig
      local changes = {
        function(db) local ok, err = pcall(ext.limit, db, L.LIMIT_LENGTH, 0) return ok or err end,
        function(db) local ok, err = pcall(ext.limit, db, L.LIMIT_LIKE_PATTERN_LENGTH, 50000) return ok or err end,
        function(db) return ext.db_config(db, C.DBCONFIG_ENABLE_TRIGGER, false) end,
      }
      local installs = {
        function(db, f) sql.trace(db, f) end,
        function(db, f) sql.create_function(db, "f", 0, function(ctx) f() sql.result_null(ctx) end) end,
        function(db, f) ext.update_hook(db, f) end,
      }
      for _, change in ipairs(changes) do
        for _, install in ipairs(installs) do
          local _, db = sql.open(":memory:")
          local got
          sql.create_function(db, "f", 0, function(ctx) sql.result_null(ctx) end)
          install(db, function() got = got or change(db) end)
          assert(sql.exec(db, "CREATE TABLE IF NOT EXISTS t(a, b, c); INSERT INTO t VALUES (f(), 2, 3)") == 0,
            sql.errmsg(db))
          assert(got == message or got == codes.MISUSE, tostring(got))
          assert(ext.limit(db, L.LIMIT_LENGTH) > 0)
          assert(ext.limit(db, L.LIMIT_LIKE_PATTERN_LENGTH) == 8000)
          assert(select(2, ext.db_config(db, C.DBCONFIG_ENABLE_TRIGGER)) == 1)
          local ok
          sql.exec(db, "PRAGMA integrity_check", function(v) ok = v[1] return 0 end)
          assert(ok == "ok")
          assert(sql.close(db) == 0)
        end
      end
    ]]
  end)

  -- Lowered between calls, under a statement compiled before, the length
  -- limit made SQLite 3.40 copy a record of an uninitialised size at the
  -- statement's CREATE TABLE, and store NULL for a blob literal of an
  -- INSERT that succeeded (found by the fuzzer through the companion's
  -- limit). It cannot go down now while the connection has a statement.
  it("the length limit cannot go down under a compiled statement", function()
    run [[
      local L = ext.limits
      local message = "quillet: the length limit cannot go down while the connection has statements"
      for _, text in ipairs { "CREATE TABLE t(a, b, c)", "INSERT INTO u VALUES (X'0102030405060708')" } do
        local _, db = sql.open(":memory:")
        assert(sql.exec(db, "CREATE TABLE u(a)") == 0)
        local _, stmt = sql.prepare(db, text)
        local ok, err = pcall(ext.limit, db, L.LIMIT_LENGTH, 3)
        assert(not ok and err == message, tostring(err))
        assert(ext.limit(db, L.LIMIT_LENGTH, 2e9) > 3)  -- raising stays allowed
        assert(sql.step(stmt) == codes.DONE and sql.finalize(stmt) == 0)
        local blob
        sql.exec(db, "SELECT length(a) FROM u", function(v) blob = v[1] return 0 end)
        assert(text:find("^CREATE") or blob == "8", tostring(blob))
        -- With no statement left it may go down.
        assert(ext.limit(db, L.LIMIT_LENGTH, 3) > 3 and ext.limit(db, L.LIMIT_LENGTH) == 3)
        local ok2
        assert(ext.limit(db, L.LIMIT_LENGTH, 1000) == 3)
        sql.exec(db, "PRAGMA integrity_check", function(v) ok2 = v[1] return 0 end)
        assert(ok2 == "ok" and sql.close(db) == 0)
      end
    ]]
  end)
end)
