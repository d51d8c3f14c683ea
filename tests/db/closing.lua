-- The cases of db/closing_test.lua, in Lua 5.4's syntax: connections and
-- statements closed by `<close>` as their variable goes out of scope, and
-- loops that give their statement back the moment the program leaves them
-- (by break, an error or coroutine.close), without the collector. The
-- collector is stopped around each case, so that nothing but the closing
-- can do it.
return function(busted, f)
  local describe, it, before_each, after_each, assert =
    busted.describe, busted.it, busted.before_each, busted.after_each, busted.assert
  local db = f.db

  -- A connection to a file with a table of three rows.
  local function fixture()
    local conn = f.open(f.h.tmpname("closing"))
    assert(conn:exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)"))
    return conn
  end

  -- Whether no statement of the connection reads t: dropping it works (and
  -- is rolled back).
  local function released(conn)
    return conn:exec("SAVEPOINT s; DROP TABLE t; ROLLBACK TO s; RELEASE s") == true
  end

  describe("rooksqlite3.db under Lua 5.4's closing", function()
    before_each(function() collectgarbage("stop") end)
    after_each(function() collectgarbage("restart") end)

    it("closes a connection and finalizes a statement as their variables go out of scope", function()
      local conn, stmt, handle
      do
        local c <close> = fixture()
        local s <close> = c:prepare("SELECT x FROM t")
        assert.equal(db.ROW, s:step())
        conn, stmt, handle = c, s, s.handle
      end
      assert.is_false(conn:isopen())
      assert.equal(true, stmt:finalize())
      assert.equal(db.codes.MISUSE, db.sql.step(handle))
      -- Also when the block is left by an error.
      local ok, err = pcall(function()
        local c <close> = fixture()
        conn = c
        error("left", 0)
      end)
      assert.same({ false, "left" }, { ok, err })
      assert.is_false(conn:isopen())
      -- A nil from a failed open may be marked too.
      do local c <close> = db.open("/nonexistent/dir/x.db") end
    end)

    it("finishes a backup and closes a blob as their variables go out of scope", function()
      local conn = fixture()
      assert(conn:exec("CREATE TABLE files(data); INSERT INTO files VALUES ('abc')"))
      local copy = f.open()
      local job, blob
      pcall(function()
        local j <close> = assert(conn:start_backup(copy, { pages = 1 }))
        local b <close> = assert(conn:open_blob("files", "data", 1))
        assert.is_true(j:step() > 0)
        job, blob = j, b
        error("left", 0)
      end)
      assert.is_true(job:finished())
      assert.truthy(f.error_of(blob.read, blob):find("blob is closed", 1, true))
      -- The destination is free and as it was, the source's table released.
      assert.equal(0, copy:first_value("SELECT count(*) FROM sqlite_schema"))
      assert.is_true(conn:exec("SAVEPOINT s; DROP TABLE files; ROLLBACK TO s; RELEASE s"))
      assert(copy:close() and conn:close())
    end)

    it("gives a loop's statement back when break, an error or coroutine.close leaves it", function()
      local conn = fixture()
      for _, leave in ipairs {
        function() for _ in conn:urows("SELECT x FROM t") do break end end,
        function() for _ in conn:nrows("SELECT x FROM t WHERE x > ?", 0) do break end end,
        function() pcall(function() for _ in conn:rows("SELECT x FROM t") do error("in the loop") end end) end,
        function()
          local stmt = conn:prepare("SELECT x FROM t")
          for _ in stmt:urows() do break end
          assert.equal(db.ROW, stmt:step())
          assert(stmt:reset())
        end,
        function()
          local co = coroutine.create(function() for x in conn:urows("SELECT x FROM t") do coroutine.yield(x) end end)
          assert.same({ true, 1 }, { coroutine.resume(co) })
          assert.same({ true }, { coroutine.close(co) })
        end,
      } do
        leave()
        assert.is_true(released(conn))
      end
      -- The loops' statements went back to the cache and work again; a loop
      -- that runs to its end closes without harm.
      local n = 0
      for _ in conn:urows("SELECT x FROM t") do n = n + 1 end
      assert.equal(3, n)
      assert(conn:close())
    end)

    it("refuses, without harm, what a to-be-closed variable of a callback may not do", function()
      local conn = fixture()
      local running
      assert(conn:create_function("f", 1, function(x)
        -- Its own connection: the close is refused and left to later.
        local c <close> = conn
        -- A statement of its own, finalized as the call returns.
        local s <close> = conn:prepare("SELECT count(*) FROM t")
        s:step()
        return x + s:value(1)
      end))
      assert.equal(4 + 3, conn:first_value("SELECT f(4)"))
      assert.is_true(conn:isopen())
      -- The running statement itself: its finalize is misuse, which fails
      -- the call, and the statement is still usable after.
      assert(conn:create_function("g", 0, function()
        local s <close> = running
        return 1
      end))
      running = conn:prepare("SELECT g()")
      local rc, msg = running:step()
      assert.is_nil(rc)
      assert.truthy(msg:find("finalize", 1, true), msg)
      assert.equal(true, running:finalize())
      assert.is_true(released(conn))
      assert(conn:close())
    end)
  end)
end
