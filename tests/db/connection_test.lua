-- Connections of rooksqlite3.db: the main paths, failures that return nil,
-- message, code with SQLite's real code and message, and misuse that raises.
local f = require "db.fixture"
local db, sql = f.db, f.sql

describe("rooksqlite3.db connections", function()
  local conn
  before_each(function()
    conn = f.open()
    assert(conn:exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, n)"))
  end)
  after_each(function() assert(conn:close()) end)

  it("runs scripts, statements with parameters, and one-row queries", function()
    assert(conn:exec("INSERT INTO t(name) VALUES ('ann'); INSERT INTO t(name) VALUES ('bob')"))
    assert.equal(true, conn:run("INSERT INTO t(name, n) VALUES (?, ?)", "cid", 3))
    assert.equal(3, conn:last_insert_rowid())
    assert.equal(1, conn:changes())
    assert.equal(3, conn:total_changes())
    assert.equal(3, conn:first_value("SELECT count(*) FROM t"))
    assert.same({ id = 3, name = "cid", n = 3 }, conn:first_row("SELECT * FROM t WHERE name = ?", "cid"))
    -- No row: nil alone; a NULL value: nil too.
    assert.equal(0, select("#", conn:first_row("SELECT * FROM t WHERE id = 99")) - 1)
    assert.is_nil(conn:first_value("SELECT n FROM t WHERE id = 1"))
    -- run steps a query to its end.
    assert.equal(true, conn:run("SELECT * FROM t"))
  end)

  it("iterates rows from SQL text with parameters, in three shapes", function()
    for _, name in ipairs { "ann", "bob", "cid" } do assert(conn:run("INSERT INTO t(name) VALUES (?)", name)) end
    local got = {}
    for id, name in conn:urows("SELECT id, name FROM t WHERE id > ? ORDER BY id", 1) do
      got[#got + 1] = id .. name
    end
    assert.same({ "2bob", "3cid" }, got)
    got = {}
    for row in conn:nrows("SELECT name, id FROM t WHERE name <> :skip ORDER BY id", { skip = "bob" }) do
      got[#got + 1] = row
    end
    assert.same({ { id = 1, name = "ann" }, { id = 3, name = "cid" } }, got)
    got = {}
    for row in conn:rows("SELECT id, n FROM t ORDER BY id DESC") do got[#got + 1] = row end
    assert.same({ { 3 }, { 2 }, { 1 } }, got)
    for _ in conn:rows("SELECT * FROM t WHERE id < 0") do error("no row expected") end
  end)

  it("answers failures with SQLite's real code and message", function()
    assert(conn:run("INSERT INTO t(name) VALUES ('ann')"))
    local CONSTRAINT, ERROR = db.codes.CONSTRAINT, db.codes.ERROR
    local cases = {
      { "run, constraint", function() return conn:run("INSERT INTO t(name) VALUES (?)", "ann") end,
        "UNIQUE constraint failed: t.name", CONSTRAINT },
      { "run, NOT NULL", function() return conn:run("INSERT INTO t(name) VALUES (NULL)") end,
        "NOT NULL constraint failed: t.name", CONSTRAINT },
      { "run, no such table", function() return conn:run("SELECT * FROM missing") end,
        "no such table: missing", ERROR },
      { "run, syntax", function() return conn:run("SELEC 1") end, 'near "SELEC": syntax error', ERROR },
      { "exec, constraint", function() return conn:exec("INSERT INTO t(name) VALUES ('ann')") end,
        "UNIQUE constraint failed: t.name", CONSTRAINT },
      { "exec, second statement", function() return conn:exec("SELECT 1; SELECT * FROM missing") end,
        "no such table: missing", ERROR },
      { "first_value", function() return conn:first_value("SELECT * FROM missing") end,
        "no such table: missing", ERROR },
      { "first_row, failing function", function() return conn:first_row("SELECT abs(-9223372036854775808)") end,
        "integer overflow", ERROR },
      { "prepare", function() return conn:prepare("SELECT nope FROM t") end, "no such column: nope", ERROR },
      { "statement step", function()
          local stmt = assert(conn:prepare("INSERT INTO t(name) VALUES ('ann')"))
          return stmt:step()
        end, "UNIQUE constraint failed: t.name", CONSTRAINT },
      { "statement run", function()
          local stmt = assert(conn:prepare("INSERT INTO t(name) VALUES (?)"))
          return stmt:run("ann")
        end, "UNIQUE constraint failed: t.name", CONSTRAINT },
    }
    for _, case in ipairs(cases) do
      local ok, msg, code = case[2]()
      assert.is_nil(ok, case[1])
      assert.equal(case[3], msg, case[1])
      assert.equal(case[4], code, case[1])
    end
    -- The connection is usable after each, and nothing was left behind.
    assert.equal(1, conn:first_value("SELECT count(*) FROM t"))
  end)

  it("raises SQLite's message from iterators", function()
    assert(conn:run("INSERT INTO t(name) VALUES ('ann'), ('bob')"))
    assert.equal("no such table: missing", f.error_of(conn.rows, conn, "SELECT * FROM missing"))
    -- A failure at the second row, after one was returned.
    local seen = 0
    local err = f.error_of(function()
      for _ in conn:urows("SELECT CASE WHEN id = 2 THEN abs(-9223372036854775808) ELSE id END FROM t ORDER BY id") do
        seen = seen + 1
      end
    end)
    assert.equal("integer overflow", err)
    assert.equal(1, seen)
    assert.equal(2, conn:first_value("SELECT count(*) FROM t"))
  end)

  it("opens files and reports those it cannot open", function()
    local name = f.h.tmpname("open")
    local other = f.open(name)
    assert(other:exec("CREATE TABLE x(y)"))
    assert(other:close())
    local ok, msg, code = db.open("no/such/directory/x.db")
    assert.is_nil(ok)
    assert.equal("unable to open database file", msg)
    assert.equal(db.codes.CANTOPEN, code)
  end)

  it("reports locks held by another connection, and waits for them when asked", function()
    local name = f.h.tmpname("busy")
    local a, b = f.open(name), f.open(name)
    assert(a:exec("CREATE TABLE x(y)"))
    assert(b:exec("BEGIN EXCLUSIVE"))
    local ok, msg, code = a:run("INSERT INTO x VALUES (1)")
    assert.same({ nil, "database is locked", db.codes.BUSY }, { ok, msg, code })
    -- A busy handler that lets the other connection finish.
    local calls = {}
    assert(a:busy_handler(function(n)
      calls[#calls + 1] = n
      if n == 1 then assert(b:exec("COMMIT")) end
      return true
    end))
    assert.equal(true, a:run("INSERT INTO x VALUES (1)"))
    assert.same({ 0, 1 }, calls)
    -- One that gives up.
    assert(b:exec("BEGIN EXCLUSIVE"))
    assert(a:busy_handler(function() return false end))
    assert.equal(db.codes.BUSY, select(3, a:first_value("SELECT count(*) FROM x")))
    -- A time-out replaces the handler.
    assert(a:busy_timeout(20))
    assert.equal(db.codes.BUSY, select(3, a:exec("INSERT INTO x VALUES (2)")))
    assert(b:exec("ROLLBACK"))
    assert.equal(1, a:first_value("SELECT count(*) FROM x"))
    assert(a:close())
    assert(b:close())
  end)

  it("interrupts the running SQL", function()
    assert(conn:create_function("stop", 0, function() conn:interrupt() return 1 end))
    local ok, msg, code = conn:run("SELECT stop() UNION ALL SELECT 2")
    assert.same({ nil, "interrupted", db.codes.INTERRUPT }, { ok, msg, code })
  end)

  it("raises for misuse", function()
    local stmt = assert(conn:prepare("SELECT ?"))
    local cases = {
      { function() conn:run(42) end, "SQL text expected, got number" },
      { function() conn:run("") end, "no SQL statement in the text" },
      { function() conn:run("  -- only a comment") end, "no SQL statement in the text" },
      { function() conn:run("SELECT 1; SELECT 2") end, "more than one SQL statement" },
      { function() conn:prepare("SELECT 1; INSERT INTO t(name) VALUES ('x')") end,
        "more than one SQL statement" },
      { function() conn:run("SELECT ?", 1, 2) end, "2 values for a statement of 1 parameter" },
      { function() stmt:bind_one("nope", 1) end, "no parameter named nope" },
      { function() stmt:bind_one(2, 1) end, "index from 1 to 1" },
      { function() conn:exec(nil) end, "string expected, got nil" },
      { function() conn.run("SELECT 1") end, "bad self (connection expected, got string" },
      { function() conn.first_value(stmt, "SELECT 1") end, "bad self (connection expected, got table" },
      { function() stmt.step(conn) end, "bad self (statement expected, got table" },
      { function() conn:create_function("f", 200, print) end, "argument count from -1 to 127" },
      { function() conn:create_function("f", 1, "print") end, "function or nil expected, got string" },
      { function() conn:create_aggregate("f", 1, print) end, "function expected, got nil" },
      { function() conn:transaction("later", print) end, "deferred, immediate or exclusive" },
      { function() conn:cache_size(-1) end, "non-negative integer expected" },
      { function() db.open(nil) end, "string expected, got nil" },
      { function() db.blob(1) end, "string expected, got number" },
    }
    for _, case in ipairs(cases) do
      local err = f.error_of(case[1])
      assert.truthy(err:find(case[2], 1, true), err)
      -- The message names the line of the call in the program.
      assert.truthy(err:find("connection_test.lua:%d+:"), err)
    end
    -- A value that cannot be bound raises, on the first run of a text as on
    -- its runs from the cache. (A lone table is the values by name.)
    for _, bad in ipairs { print, coroutine.create(function() end), io.stdout, {} } do
      for _ = 1, 2 do
        for _, call in ipairs {
          function() conn:run("SELECT ?, ?", 1, bad) end,
          function() conn:first_value("SELECT ?", { bad }) end,
          function() for _ in conn:rows("SELECT ?, ?", 1, bad) do end end,
          function() stmt:bind_one(1, bad) end,
          type(bad) ~= "table" and function() conn:run("SELECT ?", bad) end or nil,
          type(bad) ~= "table" and function() stmt:bind(bad) end or nil,
        } do
          local err = f.error_of(call)
          assert.truthy(err:find("connection_test.lua:%d+: [%a_]+: parameter 2?1?: cannot bind a %a+ %(nil, boolean,"
            .. " number, string or db.blob expected%)"), err)
        end
      end
    end
    -- Nothing stays taken after a misuse: the same text runs again.
    assert.equal(true, conn:run("SELECT ?", 1))
    assert(stmt:finalize())
  end)

  it("raises for closed connections and finalized statements", function()
    local other = f.open()
    local stmt = assert(other:prepare("SELECT 1"))
    assert.equal(true, other:close())
    assert.equal(true, other:close())
    assert.is_false(other:isopen())
    assert.equal("rooksqlite3.db connection (closed)", tostring(other))
    for _, call in ipairs {
      function() return other:exec("SELECT 1") end,
      function() return other:run("SELECT 1") end,
      function() return other:rows("SELECT 1") end,
      function() return other:first_value("SELECT 1") end,
      function() return other:prepare("SELECT 1") end,
      function() return other:changes() end,
      function() return other:create_function("f", 0, print) end,
      function() return other:transaction(print) end,
      function() return stmt:step() end,
    } do
      assert.truthy(f.error_of(call):find("connection is closed", 1, true))
    end
    local own = assert(conn:prepare("SELECT 1"))
    assert.equal(true, own:finalize())
    assert.equal(true, own:finalize())
    assert.truthy(f.error_of(own.step, own):find("statement is finalized", 1, true))
    assert.truthy(f.error_of(own.rows, own):find("statement is finalized", 1, true))
  end)
end)

describe("rooksqlite3.db misuse reports", function()
  it("name the caller's line and the layer's method, also for a handle closed underneath", function()
    local conn = f.open()
    assert(conn:exec("CREATE TABLE t(x)"))
    assert.equal(32, conn:cache_size(0))
    local stmt = assert(conn:prepare("SELECT 1"))
    assert(stmt:finalize())
    assert.equal(0, sql.close(conn.handle))
    assert.is_false(conn:isopen())
    for _, case in ipairs {
      { function() local _ = conn:run("SELECT 1") end, "run" },
      { function() local _ = conn:first_value("SELECT 1") end, "first_value" },
      { function() for _ in conn:rows("SELECT 1") do end end, "rows" },
      { function() local _ = conn:exec("SELECT 1") end, "exec" },
      { function() local _ = conn:prepare("SELECT 1") end, "prepare" },
      { function() local _ = conn:changes() end, "changes" },
      { function() local _ = conn:transaction(print) end, "transaction" },
      { function() local _ = conn:create_function("f", 0, print) end, "create_function" },
    } do
      local err = f.error_of(case[1])
      assert.truthy(err:find("connection_test.lua:%d+: " .. case[2] .. ": connection is closed"), err)
    end
    assert.equal(true, conn:close())
  end)

  it("say that a statement was finalized through the function table", function()
    local conn = f.open()
    local stmt = assert(conn:prepare("SELECT 1"))
    assert.equal(0, sql.finalize(stmt.handle))
    for _, call in ipairs { function() local _ = stmt:step() end, function() local _ = stmt:run() end } do
      local err = f.error_of(call)
      assert.truthy(err:find("connection_test.lua:%d+: %a+: statement is finalized"), err)
    end
    assert(conn:close())
  end)

  it("refuse arguments that open does not take", function()
    local err = f.error_of(function() local _ = db.open(":memory:", "ro") end)
    assert.truthy(err:find("connection_test.lua:%d+: bad argument #2 to 'open'"), err)
    local conn = assert(db.open(":memory:", nil))
    assert(conn:close())
  end)

  it("name result codes by number", function()
    assert.equal("BUSY", db.code_names[5])
    assert.equal("CONSTRAINT", db.code_names[db.codes.CONSTRAINT])
    for name, code in pairs(db.codes) do
      if name ~= "DENY" and name ~= "IGNORE" then assert.equal(name, db.code_names[code]) end
    end
  end)
end)
