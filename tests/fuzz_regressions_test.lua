-- Faults found while fuzzing: by the fuzzer (tests/fuzz) or by the probe
-- scripts written to give it its finalizer inputs, each case run in a child
-- interpreter so that a crash is a failure. Most of them were fixed with
-- the misuse suite (tests/misuse); these cases meet them the way the fuzzer's
-- inputs did.
--
-- Most of them need a finalizer to run at one particular allocation inside
-- a module call: a __gc metamethod (pure Lua gets one through newproxy)
-- runs when the collector reaches its garbage, at any allocation, and may
-- do anything there, raise included. HAUNTING sets the collector to run a
-- whole cycle at every allocation and keeps a finalizer pending at every
-- cycle, so that a case can act at the n-th allocation of the function
-- under test.
local h = require "helper"

local HAUNTING = [[
collectgarbage("setpause", 0)
collectgarbage("setstepmul", 1000000)
collectgarbage("collect")
local target, seen = nil, 0
-- Each time the collector runs inside `target` (in its own frame, or in
-- the protected frame it called) the finalizer counts that in `seen` and
-- calls act(seen).
local function haunt(act)
  local p = newproxy(true)
  getmetatable(p).__gc = function()
    if not target then return end
    haunt(act)
    local f2, f3 = debug.getinfo(2, "f"), debug.getinfo(3, "f")
    if (f2 and f2.func == target) or (f3 and f3.func == target) then
      seen = seen + 1
      act(seen)
    end
  end
end
-- pcall(target, ...) with `seen` counted from 0. An error raised by a
-- finalizer leaves Lua 5.1's collector slowed down; a full collection puts
-- it back to its most eager.
local function attempt(...)
  seen = 0
  collectgarbage("collect")
  return pcall(target, ...)
end
]]

local function run(source)
  local ok, out = h.child(HAUNTING .. source)
  assert(ok, out)
end

describe("found while fuzzing:", function()
  it("a finalizer raising while prepare pushes the SQL tail no longer leaks the new statement", function()
    -- The statement was compiled, then the error unwound before prepare
    -- returned it: nobody could finalize it, and close answered BUSY forever.
    run [[
      local _, db = sql.open(":memory:")
      target = sql.prepare
      -- The first allocation is the statement block, the second the tail.
      haunt(function(n) if n == 2 then error("from __gc") end end)
      local raised = 0
      for _ = 1, 20 do
        local ok, _, stmt = attempt(db, "SELECT 1; SELECT 2")
        if ok then sql.finalize(stmt) else raised = raised + 1 end
      end
      target = nil
      assert(raised > 0, "the finalizer never raised inside prepare")
      assert(sql.close(db) == 0, "a statement was left behind")
    ]]
  end)

  it("a finalizer that changes or frees the error message does not break errmsg", function()
    -- errmsg pushed SQLite's message pointer; a finalizer run by that push
    -- could use the connection (which replaces and frees the message) or
    -- close it, and the push read freed memory.
    run [[
      local _, db = sql.open(":memory:")
      target = sql.errmsg
      local step = 0
      haunt(function()
        step = step + 1
        sql.exec(db, "SELEC " .. string.rep("x", step % 2 == 0 and 10 or 400))
      end)
      for _, length in ipairs { 10, 400 } do
        for _ = 1, 5 do
          sql.exec(db, "SELEC " .. string.rep("y", length))
          local ok, message = attempt(db)
          assert(ok and message:match("syntax error"), tostring(message))
        end
      end
      assert(seen > 0, "no finalizer ran inside errmsg")
      target = sql.errmsg
      haunt(function() sql.close(db) end)
      local ok, message = attempt(db)
      target = nil
      assert(ok or message:match("connection is closed"), message)
      sql.close(db)
    ]]
  end)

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

  -- These functions allocate (anchors, the callback table, a number turned
  -- into a string) between checking the connection and calling SQLite; a
  -- finalizer that closed the connection there made the SQLite call get a
  -- null connection, a crash for the installers (found with
  -- create_function), and left registry entries behind for a closed
  -- connection. Such a call now raises "connection is closed" and leaves
  -- nothing behind.
  local closing = {
    { "create_function", "db, 5, 1, function() end" }, { "create_collation", "db, 5, function() end" },
    { "collation_needed", "db, function() end" }, { "trace", "db, function() end" },
    { "commit_hook", "db, function() end" }, { "progress_handler", "db, 1, function() end" },
    { "busy_handler", "db, function() end" }, { "set_authorizer", "db, function() end" },
    { "exec", "db, 12345" }, { "prepare", "db, 12345" },
  }
  for _, case in ipairs(closing) do
    it("a finalizer that closes the connection inside " .. case[1] .. " makes it raise, not crash", function()
      run(string.format([[
        local function keys()
          local n = 0
          for k in pairs(debug.getregistry()) do if type(k) == "userdata" then n = n + 1 end end
          return n
        end
        local before, closed = keys(), 0
        for nth = 1, 4 do
          local _, db = sql.open(":memory:")
          target = sql.%s
          haunt(function(n) if n == nth then sql.close(db) end end)
          local ok, err = attempt(%s)
          target = nil
          if ok then
            assert(sql.close(db) == 0)
          else
            assert(err:match("connection is closed"), err)
            closed = closed + 1
          end
        end
        assert(closed > 0, "no finalizer closed the connection inside the call")
        assert(keys() == before, "registry entries were left behind")
      ]], case[1], case[2]))
    end)
  end

  it("a finalizer that registers the same SQL function meanwhile keeps its anchor alive", function()
    -- create_function's new anchor replaced the one the finalizer had just
    -- made and given to SQLite, which then called through freed memory.
    run [[
      for nth = 1, 3 do
        local _, db = sql.open(":memory:")
        target = sql.create_function
        haunt(function(n)
          if n == nth then sql.create_function(db, "f", 0, function(ctx) sql.result(ctx, "inner") end) end
        end)
        assert(attempt(db, "f", 1, function(ctx) sql.result(ctx, "outer") end))
        target = nil
        collectgarbage("collect")
        collectgarbage("collect")
        for _, text in ipairs { "SELECT f()", "SELECT f(1)" } do
          local _, stmt = sql.prepare(db, text)
          sql.step(stmt)
          sql.finalize(stmt)
        end
        assert(sql.close(db) == 0)
      end
    ]]
  end)

  it("a finalizer running busy_timeout inside busy_handler leaves SQLite a live anchor", function()
    -- busy_timeout dropped the anchor busy_handler was about to give SQLite;
    -- the collector freed it and the next busy wait called through it.
    run [[
      os.remove("busy.db")
      local _, holder = sql.open("busy.db")
      assert(sql.exec(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)") == 0)
      local waits = 0
      for nth = 1, 3 do
        local _, db = sql.open("busy.db")
        target = sql.busy_handler
        haunt(function(n) if n == nth then sql.busy_timeout(db, 1) end end)
        assert(attempt(db, function() waits = waits + 1 return false end))
        target = nil
        collectgarbage("collect")
        collectgarbage("collect")
        assert(sql.exec(db, "SELECT * FROM t") == codes.BUSY)
        assert(sql.close(db) == 0)
      end
      assert(waits == 3, waits)
      sql.exec(holder, "COMMIT")
      assert(sql.close(holder) == 0)
      os.remove("busy.db")
    ]]
  end)

  it("a finalizer that finalizes the statement while bind_text turns a number into text", function()
    run [[
      local _, db = sql.open(":memory:")
      for _, binder in ipairs { "bind_text", "bind_blob" } do
        for nth = 1, 2 do
          local _, stmt = sql.prepare(db, "SELECT ?")
          target = sql[binder]
          haunt(function(n) if n == nth then sql.finalize(stmt) end end)
          local ok, rc = attempt(stmt, 1, 12345)
          target = nil
          assert(ok and (rc == 0 or rc == codes.MISUSE), tostring(rc))
          sql.finalize(stmt)
        end
      end
      assert(seen > 0)
      assert(sql.close(db) == 0)
    ]]
  end)

  -- Reads that push strings or tables held SQLite's pointers into the row
  -- (or the statement's names) across the allocation that pushes them; a
  -- finalizer that finalized, reset or stepped the statement there freed
  -- what they point to, and the push read freed memory (found with
  -- column_text). The sanitizer builds see a use after free.
  local readers = {
    { "column_text", 0 }, { "column_blob", 1 }, { "column", 0 }, { "drow" }, { "irow" }, { "arow" },
    { "column_name", 2 }, { "column_decltype", 0 }, { "bind_parameter_name", 1 }, { "bind_parameter_name_x", 1 },
  }
  for _, reader in ipairs(readers) do
    it("a finalizer may finalize, reset or step the statement that " .. reader[1] .. " is reading", function()
      run(string.format([[
        local reader, index = %q, %s
        local _, db = sql.open(":memory:")
        sql.exec(db, "CREATE TABLE t(a TEXT, b BLOB); INSERT INTO t VALUES (hex(randomblob(64)), x'0102')")
        for _, action in ipairs { "finalize", "reset", "step" } do
          local _, stmt = sql.prepare(db, "SELECT a, b, a || :p AS c FROM t")
          assert(sql.step(stmt) == 100)
          local answers = {}
          target = sql[reader]
          haunt(function() answers[#answers + 1] = sql[action](stmt) end)
          for _ = 1, 3 do assert(attempt(stmt, index)) end
          target = nil
          assert(#answers > 0, "no finalizer ran inside " .. reader)
          assert(sql.finalize(stmt) == 0)
        end
        assert(sql.close(db) == 0)
      ]], reader[1], tostring(reader[2])))
    end)
  end
end)
