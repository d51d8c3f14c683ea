-- Cleanup in rooksqlite3.db: close with statements still held, iterators
-- left early, statements and connections the program drops (collected in
-- any order, also while SQLite runs on the same connection), a program
-- that forgets every finalize and close, and connections shared with the
-- function table.
local f = require "db.fixture"
local db, sql = f.db, f.sql

local weak_values = { __mode = "v" }

describe("rooksqlite3.db cleanup", function()
  it("finalizes every statement on close, also those the program holds", function()
    local conn = f.open()
    assert(conn:exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)"))
    local stmt = assert(conn:prepare("SELECT x FROM t"))
    assert.equal(db.ROW, stmt:step())
    local it = conn:urows("SELECT x FROM t")
    assert.equal(1, it())
    assert(conn:first_value("SELECT count(*) FROM t"))  -- one cached too
    local handles = { stmt.handle }
    assert.equal(true, conn:close())
    assert.is_false(f.is_open(conn.handle))
    assert.is_false(f.has_statement(handles[1]))
    assert.truthy(f.error_of(stmt.step, stmt):find("connection is closed", 1, true))
    assert.truthy(f.error_of(it):find("connection is closed", 1, true))
    assert.equal(true, stmt:finalize())
  end)

  it("rewinds the statement of a loop left early, once the iterator is collected", function()
    local conn = f.open()
    assert(conn:exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)"))
    for _, leave in ipairs {
      function() for _ in conn:urows("SELECT x FROM t") do break end end,
      function() for _ in conn:nrows("SELECT x FROM t WHERE x > ?", 0) do break end end,
      function() pcall(function() for _ in conn:rows("SELECT x FROM t") do error("in the loop") end end) end,
    } do
      f.aside(leave)
      -- The unfinished statement still reads the table (unless the
      -- collector at its most aggressive took the iterator already, or Lua
      -- 5.4 closed the loop as it was left: db/closing_test.lua).
      if not f.h.stress and _VERSION ~= "Lua 5.4" then
        assert.equal(db.codes.LOCKED, select(3, conn:exec("DROP TABLE IF EXISTS t")))
      end
      f.collect()
      -- Under LuaJIT with the collector at its most aggressive, a few runs
      -- in a hundred find the statement still active here: something
      -- (not found yet) keeps the iterator reachable past these cycles.
      if not (jit and f.h.stress) then
        assert.equal(true, conn:exec("CREATE TABLE u(x); DROP TABLE u"))
        assert.equal(true, conn:exec("SAVEPOINT s; DROP TABLE t; ROLLBACK TO s; RELEASE s"))
      end
    end
    -- The rewound statements went back to the cache and work again.
    assert.same({ x = 1 }, conn:first_row("SELECT x FROM t"))
    local n = 0
    for _ in conn:urows("SELECT x FROM t") do n = n + 1 end
    assert.equal(3, n)
    assert(conn:close())
  end)

  it("finalizes the statement objects the program drops", function()
    local conn = f.open()
    local handles = {}
    f.aside(function()
      for i = 1, 3 do
        local stmt = assert(conn:prepare("SELECT " .. i))
        handles[i] = stmt.handle
        if i == 2 then stmt:step() end
      end
    end)
    f.collect()
    for i = 1, 3 do assert.is_false(f.has_statement(handles[i]), "statement " .. i) end
    -- With every statement finalized, SQLite closes the connection itself.
    assert.equal(f.codes.OK, sql.close(conn.handle))
    assert.equal(true, conn:close())
  end)

  -- Builds a connection with statements of every kind and drops it; the
  -- connection handle, the statement handles, and a weak reference to the
  -- connection object.
  local function dropped_connection(name)
    local conn = f.open(name)
    assert(conn:exec("CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES (1), (2)"))
    local stmt = assert(conn:prepare("SELECT x FROM t"))
    stmt:step()
    for _ in conn:urows("SELECT x FROM t") do break end
    assert(conn:first_value("SELECT count(*) FROM t"))
    local handles = { stmt.handle }
    -- Callbacks that refer to their connection do not keep it alive.
    assert(conn:create_function("me", 0, function() return conn:first_value("SELECT 1") end))
    assert(conn:busy_handler(function() return conn:isopen() end))
    return conn, handles
  end

  it("closes a connection the program drops, with all its statements", function()
    local conn, handles = f.aside(dropped_connection)
    local h = conn.handle
    local weak = setmetatable({ conn }, weak_values)
    conn = nil
    f.collect()
    assert.is_nil(weak[1])
    assert.is_false(f.is_open(h))
    assert.is_false(f.has_statement(handles[1]))
  end)

  it("is collected in any order: the connection's finalizer first", function()
    -- The collector runs the finalizers of one cycle newest first, so the
    -- statements' run before their connection's. Run the connection's
    -- first, as another order would, then let the others run.
    local conn, handles = f.aside(dropped_connection)
    local h = conn.handle
    getmetatable(conn._guard).__gc()
    assert.is_false(f.is_open(h))
    assert.is_false(f.has_statement(handles[1]))
    conn = nil
    f.collect()
    -- And statements dropped long before their connection.
    conn, handles = f.aside(dropped_connection)
    h = conn.handle
    f.collect()
    assert.is_true(f.is_open(h))
    assert.is_false(f.has_statement(handles[1]))
    conn = nil
    f.collect()
    assert.is_false(f.is_open(h))
  end)

  it("collects blob and backup objects in any order with their connections", function()
    -- A connection with an open blob and a backup into another connection
    -- that is not finished; `other` is held by the backup meanwhile.
    local function objects()
      local conn = f.open(f.h.tmpname("objects"))
      assert(conn:exec("CREATE TABLE t(x); INSERT INTO t VALUES ('abcd');"
        .. " CREATE TABLE u(y); INSERT INTO u VALUES (randomblob(3000))"))
      local other = f.open()
      local blob = assert(conn:open_blob("t", "x", 1))
      assert.equal("ab", blob:read(2))
      local job = assert(conn:start_backup(other, { pages = 1 }))
      assert.is_true(job:step() > 0)
      return conn, other, blob, job
    end
    local function gc(object) getmetatable(object._guard).__gc() end
    -- The destination is free again and whole; the source closes cleanly.
    local function released(conn, other)
      assert.equal(0, other:first_value("SELECT count(*) FROM sqlite_schema"))
      assert.equal("ok", other:first_value("PRAGMA integrity_check"))
      if conn:isopen() then
        assert(conn:exec("SAVEPOINT s; DROP TABLE t; ROLLBACK TO s; RELEASE s"))
        assert.equal("abcd", conn:first_value("SELECT x FROM t"))
        assert.equal(true, conn:close())
      end
      assert(other:close())
    end
    -- The objects dropped, their connections kept.
    local conn, other = f.aside(objects)
    f.collect()
    released(conn, other)
    -- The source's finalizer first, the objects' after.
    local blob, job
    conn, other, blob, job = objects()
    local h = conn.handle
    gc(conn)
    assert.is_false(f.is_open(h))
    assert.truthy(f.error_of(blob.read, blob):find("blob is closed", 1, true))
    gc(blob)
    gc(job)
    released(conn, other)
    -- The objects' finalizers first, the connections' after.
    conn, other, blob, job = objects()
    h = conn.handle
    gc(job)
    gc(blob)
    gc(other)
    gc(conn)
    assert.is_false(f.is_open(h) or f.is_open(other.handle))
    -- The destination's finalizer first ends the backup; the source goes on.
    conn, other, blob, job = objects()
    gc(other)
    assert.is_true(job:finished())
    assert.equal(1, conn:first_value("SELECT count(*) FROM u"))
    assert(blob:close())
    assert.equal(true, conn:close())
    blob, job, conn, other = nil, nil, nil, nil
    f.collect()
  end)

  it("keeps a connection open while its statements or iterators are alive", function()
    local it = db.open(":memory:"):urows("SELECT 1 UNION ALL SELECT 2")
    local stmt = db.open(":memory:"):prepare("SELECT 3")
    f.collect()
    assert.same({ 1, 2 }, { it(), it() })
    assert.is_nil(it())
    assert.is_nil(it())
    assert.equal(db.ROW, stmt:step())
    assert.equal(3, stmt:value(1))
  end)

  it("finalizes later what it cannot finalize inside SQLite", function()
    local conn = f.open()
    local stmt = assert(conn:prepare("SELECT 1"))
    local h = stmt.handle
    -- The authorizer runs while SQLite compiles, when the module refuses to
    -- finalize statements of the connection; a collection there defers
    -- the statement's finalize to the connection's next call.
    local armed = false
    assert(conn:authorizer(function()
      if armed then
        armed = false
        f.collect()
      end
      return true
    end))
    stmt = nil
    armed = true
    assert.equal(2, conn:first_value("SELECT 2"))
    if not f.h.stress then assert.is_true(f.has_statement(h)) end
    assert.equal(3, conn:first_value("SELECT 3"))
    assert.is_false(f.has_statement(h))
    assert(conn:close())
  end)

  it("closes at a later collection a connection dropped while SQLite runs on it", function()
    local conn = f.open()
    local h = conn.handle
    assert(conn:exec("CREATE TABLE t(x)"))
    -- A function of the function table, so that nothing of the layer's
    -- holds the connection while it runs; it drops the last reference.
    local holder = { conn = conn }
    assert.equal(0, sql.create_function(h, "collect", 0, function(ctx)
      holder.conn = nil
      f.collect()
      sql.result(ctx, 1)
    end))
    local weak = setmetatable({ conn }, weak_values)
    conn = nil
    local _, stmt = sql.prepare(h, "SELECT collect()")
    assert.equal(db.ROW, sql.step(stmt))
    assert.is_nil(weak[1])
    assert.is_true(f.is_open(h))
    sql.finalize(stmt)
    f.collect()
    assert.is_false(f.is_open(h))
  end)

  it("shares a connection with the function table", function()
    local conn = f.open()
    local h = conn.handle
    assert.equal(0, sql.exec(h, "CREATE TABLE t(x)"))
    assert(conn:run("INSERT INTO t VALUES (?)", 1))
    assert(conn:create_function("twice", 1, function(x) return 2 * x end))
    local _, stmt = sql.prepare(h, "SELECT twice(x) FROM t")
    assert.equal(db.ROW, sql.step(stmt))
    assert.equal(2, sql.column(stmt, 0))
    -- The layer's statements are the module's handles.
    local mine = assert(conn:prepare("SELECT ? + 1"))
    assert.equal(0, sql.bind(mine.handle, 1, 41))
    assert.equal(db.ROW, mine:step())
    assert.equal(42, sql.column(mine.handle, 0))
    -- A statement of the function table is the program's to finalize:
    -- close refuses until it is, and finalizes the layer's own meanwhile.
    local ok, msg, code = conn:close()
    assert.same({ nil, "unable to close due to unfinalized statements or unfinished backups", db.codes.BUSY },
      { ok, msg, code })
    assert.is_true(conn:isopen())
    assert.is_false(f.has_statement(mine.handle))
    assert.equal(1, conn:first_value("SELECT count(*) FROM t"))
    sql.finalize(stmt)
    assert.equal(true, conn:close())
  end)

  it("leaks nothing when a program forgets every finalize and close", function()
    -- In WAL mode the last connection to close removes the -wal file: it is
    -- gone after the child only if every connection was closed. Under
    -- valgrind the child runs under memcheck, which fails it on a leak.
    local name = f.h.tmpname("forget")
    local ok, out = f.child(([[
      local name = %q
      local conn = assert(db.open(name))
      assert(conn:exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)"))
      assert(conn:create_function("twice", 1, function(x) return 2 * x end))
      assert(conn:create_aggregate("total", 1, function(s, x) return (s or 0) + x end, function(s) return s end))
      assert(conn:create_collation("rev", function(a, b) return a < b and 1 or a > b and -1 or 0 end))
      assert(conn:busy_handler(function() return conn:isopen() end))
      for i = 1, 10 do assert(conn:run("INSERT INTO t VALUES (?)", i)) end
      local stmt = assert(conn:prepare("SELECT twice(x) FROM t ORDER BY CAST(x AS TEXT) COLLATE rev"))
      stmt:step()
      for _ in conn:urows("SELECT x FROM t") do break end
      local unfinished = conn:nrows("SELECT total(x) FROM t GROUP BY x %% 2")
      unfinished()
      local dropped = assert(db.open(name))
      assert(dropped:first_value("SELECT count(*) FROM t"))
      dropped = nil
      collectgarbage()
      local other = assert(db.open(name))
      other:prepare("SELECT * FROM t"):step()
      print("done")
    ]]):format(name))
    assert.is_true(ok, out)
    assert.equal("done\n", out)
    assert.is_nil(io.open(name .. "-wal"))
  end)
end)

describe("rooksqlite3.db loops left early", function()
  it("release their statement at once when closed", function()
    local conn = f.open()
    assert(conn:exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)"))
    for _, method in ipairs { "rows", "nrows", "urows" } do
      local it, loop = conn[method](conn, "SELECT x FROM t")
      for _ in it, loop do break end
      -- Still running: its table cannot be dropped.
      assert.equal(db.codes.LOCKED, select(3, conn:exec("SAVEPOINT s; DROP TABLE t; ROLLBACK TO s; RELEASE s")))
      loop:close()
      assert(conn:exec("SAVEPOINT s; DROP TABLE t; ROLLBACK TO s; RELEASE s"))
      assert.is_nil(it())
      loop:close()
      -- Closing a loop that ran to its end changes nothing.
      local it2, loop2 = conn[method](conn, "SELECT x FROM t")
      for _ in it2 do end
      loop2:close()
    end
    assert.equal(3, conn:first_value("SELECT count(*) FROM t"))
    assert(conn:close())
  end)

  it("say what holds the snapshot when WAL mode refuses a write", function()
    local name = f.h.tmpname("snapshot")
    local a, b = f.open(name), f.open(name)
    assert(a:exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)"))
    assert(a:busy_timeout(5000))
    local it, loop = a:urows("SELECT x FROM t")
    assert.equal(1, it())
    -- b commits after a's loop took its snapshot: a cannot write until the
    -- loop ends, and waiting does not help.
    assert(b:run("INSERT INTO t VALUES (3)"))
    local started = os.time()
    local ok, msg, code = a:transaction("immediate", function() end)
    assert.is_nil(ok)
    assert.equal(db.codes.BUSY, code)
    assert.truthy(msg:find("^database is locked %(.*loop.*%)$"), msg)
    assert.truthy(os.time() - started < 3)
    ok, msg = a:run("INSERT INTO t VALUES (4)")
    assert.truthy(msg:find("loop", 1, true), msg)
    loop:close()
    assert(a:transaction("immediate", function() assert(a:run("INSERT INTO t VALUES (4)")) end))
    assert.equal(4, b:first_value("SELECT count(*) FROM t"))
    assert(a:close())
    assert(b:close())
  end)
end)
