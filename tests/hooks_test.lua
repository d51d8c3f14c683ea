-- Connection hooks: trace, commit, progress, busy handling, authorizer.
local h = require "helper"
local sql, codes, actions = h.sql, h.codes, h.actions

local db
before_each(function() db = h.open() end)
after_each(function() assert.equal(0, sql.close(db)) end)

local function count(text)
  return h.rows(db, text)[1][1]
end

describe("trace", function()
  it("reports each statement's SQL as it starts to run, and returns 0", function()
    local seen = {}
    assert.equal(0, sql.trace(db, function(text) seen[#seen + 1] = text end))
    sql.exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
    local _, stmt = sql.prepare(db, "SELECT x FROM t")
    sql.step(stmt)
    sql.reset(stmt)
    sql.step(stmt)
    sql.finalize(stmt)
    assert.same({ "CREATE TABLE t(x);", "INSERT INTO t VALUES (1)", "SELECT x FROM t", "SELECT x FROM t" }, seen)
    assert.equal(0, sql.trace(db, nil))
    sql.exec(db, "SELECT 1")
    assert.equal(4, #seen)
  end)

  it("ignores an error in the trace function", function()
    sql.trace(db, function() error("trace") end)
    assert.equal(0, sql.exec(db, "CREATE TABLE t(x)"))
    assert.equal(0, count("SELECT count(*) FROM t"))
  end)
end)

describe("commit_hook", function()
  before_each(function() sql.exec(db, "CREATE TABLE t(x)") end)

  -- What the hook does, and whether the INSERT commits (0) or rolls back (19).
  local cases = {
    { "returns nothing", function() end, 0 }, { "returns false", function() return false end, 0 },
    { "returns 0", function() return 0 end, 0 }, { "returns true", function() return true end, 19 },
    { "returns 5", function() return 5 end, 19 }, { "raises", function() error("no") end, 19 },
  }
  for _, case in ipairs(cases) do
    it("lets a commit through or turns it into a rollback when the hook " .. case[1], function()
      local hook, ran = h.expect(case[2], 1)
      sql.commit_hook(db, hook)
      assert.equal(case[3], sql.exec(db, "INSERT INTO t VALUES (1)"))
      ran()
      sql.commit_hook(db)
      assert.equal(case[3] == 0 and 1 or 0, count("SELECT count(*) FROM t"))
    end)
  end

  it("returns the error code the previous call left, and is removed by nil or nothing", function()
    sql.exec(db, "SELEC")
    assert.equal(codes.ERROR, sql.commit_hook(db, function() return true end))
    assert.equal(19, sql.exec(db, "INSERT INTO t VALUES (1)"))
    sql.commit_hook(db, nil)
    assert.equal(0, sql.exec(db, "INSERT INTO t VALUES (1)"))
    sql.commit_hook(db, function() return true end)
    sql.commit_hook(db)
    assert.equal(0, sql.exec(db, "INSERT INTO t VALUES (1)"))
    h.bad_argument(2, "nil, none or function expected, got number", sql.commit_hook, db, 5)
  end)
end)

describe("progress_handler", function()
  it("interrupts the statement when the handler answers true or raises", function()
    local previous = 0
    for _, f in ipairs { function() return true end, function() error("stop") end, function() return "x" end } do
      -- progress_handler answers the error code the previous call left.
      assert.equal(previous, sql.progress_handler(db, 1, f))
      assert.equal(codes.INTERRUPT, sql.exec(db, "SELECT 1"))
      previous = codes.INTERRUPT
    end
  end)

  it("lets statements run when the handler answers false, and is called every n instructions", function()
    local calls = 0
    sql.progress_handler(db, 10, function() calls = calls + 1 return false end)
    assert.equal(0, sql.exec(db, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100) SELECT sum(i) FROM c"))
    assert.is_true(calls > 10)
  end)

  it("is dropped by 0 instructions, whatever the callback", function()
    sql.progress_handler(db, 1, function() return true end)
    sql.progress_handler(db, 0, function() return true end)
    assert.equal(0, sql.exec(db, "SELECT 1"))
    sql.progress_handler(db, -5, function() return true end)
    assert.equal(0, sql.exec(db, "SELECT 1"))
  end)

  it("reads the count after storing the callback", function()
    sql.progress_handler(db, 1, function() return false end)
    h.bad_argument(2, "number expected, got string", sql.progress_handler, db, "x", function() return true end)
    -- SQLite still has the handler with the old count; it now calls the new function.
    assert.equal(codes.INTERRUPT, sql.exec(db, "SELECT 1"))
    h.bad_argument(3, "nil, none or function expected, got table", sql.progress_handler, db, 1, {})
  end)
end)

describe("busy handling", function()
  local name, other
  before_each(function()
    name = h.tmpname("busy")
    sql.close(db)
    db = h.open(name)
    sql.exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
    other = h.open(name)
    assert.equal(0, sql.exec(other, "BEGIN EXCLUSIVE"))
  end)
  after_each(function()
    sql.exec(other, "COMMIT")
    assert.equal(0, sql.close(other))
  end)

  it("asks the handler with rising counts until it gives up", function()
    local counts = {}
    assert.equal(0, sql.busy_handler(db, function(n) counts[#counts + 1] = n return #counts < 3 end))
    assert.equal(codes.BUSY, sql.exec(db, "SELECT * FROM t"))
    assert.same({ 0, 1, 2 }, counts)
  end)

  it("gives up at once when the handler raises", function()
    local handler, ran = h.expect(function() error("no") end, 1)
    sql.busy_handler(db, handler)
    assert.equal(codes.BUSY, sql.exec(db, "SELECT * FROM t"))
    ran()
  end)

  it("lets the handler release the lock and retry", function()
    sql.busy_handler(db, function(n) sql.exec(other, "COMMIT") return true end)
    assert.equal(1, count("SELECT count(*) FROM t"))
  end)

  it("is replaced by busy_timeout, which needs a fresh anchor for the next handler", function()
    local calls = 0
    sql.busy_handler(db, function() calls = calls + 1 return false end)
    local before = h.registry_keys()
    assert.equal(0, sql.busy_timeout(db, 1))
    assert.equal(1, h.new_keys(h.registry_keys(), before))
    assert.equal(codes.BUSY, sql.exec(db, "SELECT * FROM t"))
    assert.equal(0, calls)
    sql.busy_handler(db, function() calls = calls + 1 return false end)
    assert.equal(0, h.new_keys(before, h.registry_keys()))
    assert.equal(codes.BUSY, sql.exec(db, "SELECT * FROM t"))
    assert.equal(1, calls)
    h.bad_argument(2, "number expected, got nil", sql.busy_timeout, db, nil)
  end)

  it("lets go of every handler that busy_timeout replaced", function()
    local live = setmetatable({}, { __mode = "k" })
    for _ = 1, 100 do
      local f = function() return false end
      live[f] = true
      sql.busy_handler(db, f)
      sql.busy_timeout(db, 1)
    end
    sql.busy_handler(db, function() return false end)
    collectgarbage()
    collectgarbage()
    local n = 0
    for _ in pairs(live) do n = n + 1 end
    assert.equal(0, n)
  end)
end)

describe("busy handling across processes", function()
  -- Starts a child interpreter that locks the database, says so, holds the
  -- lock for `hold` seconds and commits.
  local function locker(name, hold)
    local script = h.tmpname("locker") .. ".lua"
    local f = assert(io.open(script, "w"))
    f:write(h.prelude, ([[
      local _, db = sql.open(%q)
      assert(sql.exec(db, "BEGIN EXCLUSIVE") == 0)
      assert(sql.exec(db, "INSERT INTO t VALUES (2)") == 0)
      io.write("locked\n") io.flush()
      os.execute("sleep %s")
      assert(sql.exec(db, "COMMIT") == 0)
      assert(sql.close(db) == 0)
      io.write("done\n")
    ]]):format(name, hold))
    f:close()
    local pipe = assert(io.popen((os.getenv("ROOK_INTERPRETER") or "lua5.1") .. " " .. script))
    assert.equal("locked", pipe:read("*l"))
    return pipe
  end

  it("waits with busy_timeout until the other process commits", function()
    local name = h.tmpname("shared")
    sql.close(db)
    db = h.open(name)
    sql.exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
    local pipe = locker(name, 0.3)
    assert.equal(0, sql.busy_timeout(db, 10000))
    assert.equal(2, count("SELECT count(*) FROM t"))
    assert.equal("done", pipe:read("*l"))
    pipe:close()
  end)

  it("retries through a Lua busy handler until the other process commits", function()
    local name = h.tmpname("shared")
    sql.close(db)
    db = h.open(name)
    sql.exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
    local pipe = locker(name, 0.2)
    local calls = 0
    sql.busy_handler(db, function(n)
      calls = calls + 1
      os.execute("sleep 0.02")
      return n < 1000
    end)
    assert.equal(2, count("SELECT count(*) FROM t"))
    assert.is_true(calls > 0)
    pipe:read("*a")
    pipe:close()
  end)
end)

describe("set_authorizer", function()
  before_each(function()
    sql.exec(db, "CREATE TABLE public(id, name, ssn); INSERT INTO public VALUES (1, 'ann', '123');" ..
      "CREATE TABLE secret(x); INSERT INTO secret VALUES (42)")
  end)

  it("receives the action code and SQLite's four texts in order", function()
    local calls = {}
    assert.equal(0, sql.set_authorizer(db, function(...)
      calls[#calls + 1] = { n = select("#", ...), ... }
      return 0
    end))
    local _, stmt = sql.prepare(db, "SELECT name FROM public")
    sql.finalize(stmt)
    assert.same({ { n = 5, actions.SELECT }, { n = 5, actions.READ, "public", "name", "main" } }, calls)
  end)

  it("passes codes without a name as plain numbers", function()
    local seen = {}
    sql.set_authorizer(db, function(code) seen[code] = true return 0 end)
    sql.exec(db, "DELETE FROM secret; SELECT abs(1); ANALYZE; SAVEPOINT s; RELEASE s")
    assert.is_true(seen[9] and seen[31] and seen[28] and seen[32] and true)
  end)

  -- The answer, and what preparing "SELECT ssn FROM public" gives: code and value.
  local answers = {
    { "0", function() return 0 end, 0, "123" },
    { "the string '0'", function() return "0" end, 0, "123" },
    { "nothing", function() end, codes.AUTH },
    { "true", function() return true end, codes.AUTH },
    { "a table", function() return {} end, codes.AUTH },
    { "an error", function() error("deny") end, codes.AUTH },
    { "1", function() return 1 end, codes.AUTH },
    { "7", function() return 7 end, codes.ERROR },
    { "2 for the column read", function(code) return code == actions.READ and 2 or 0 end, 0, nil },
  }
  for _, case in ipairs(answers) do
    it("reads the answer " .. case[1], function()
      sql.set_authorizer(db, case[2])
      local rc, stmt = sql.prepare(db, "SELECT ssn FROM public")
      assert.equal(case[3], rc)
      if rc == 0 then
        assert.equal(100, sql.step(stmt))
        assert.equal(case[4], sql.column(stmt, 0))
      end
      sql.finalize(stmt)
    end)
  end

  -- Answers that the integer conversion would fold onto 0 (allow), 1 or 2
  -- fail closed: the action is refused however it is reached.
  it("refuses the action on an answer that is not exactly 0, 1 or 2", function()
    local malformed = { 2^32, "4294967296", "0x100000000", 0.5, -0.5, 1/0, -1/0, 0/0, 2^32 + 1, 2^32 + 2,
      -2^63, 2^63, 0.999 }
    local writes = {
      { "INSERT INTO public VALUES (2, 'b', 'c')", "SELECT count(*) FROM public", 1 },
      { "DROP TABLE secret", "SELECT count(*) FROM secret", 1 },
      { "ATTACH ':memory:' AS other", "SELECT count(*) FROM pragma_database_list", 1 },
      { "PRAGMA user_version = 3", "PRAGMA user_version", 0 },
    }
    for _, answer in ipairs(malformed) do
      for _, w in ipairs(writes) do
        sql.set_authorizer(db, function(code)
          if code == actions.SELECT or code == actions.READ or code == 31 then return 0 end
          return answer
        end)
        local rc = sql.exec(db, w[1])
        sql.set_authorizer(db, nil)
        assert.is_true(rc == codes.AUTH or rc == codes.ERROR, tostring(answer) .. ": " .. w[1] .. " answered " .. rc)
        assert.equal(w[3], count(w[2]), tostring(answer) .. ": " .. w[1])
      end
    end
  end)

  it("takes -0 and the strings ' 2 ' and '1' by their exact value", function()
    for _, case in ipairs { { -0.0, 0, "123" }, { " 2 ", 0, nil }, { "1", codes.AUTH } } do
      sql.set_authorizer(db, function(code) if code == actions.READ then return case[1] end return 0 end)
      local rc, stmt = sql.prepare(db, "SELECT ssn FROM public")
      assert.equal(case[2], rc)
      if rc == 0 then
        assert.equal(100, sql.step(stmt))
        assert.equal(case[3], sql.column(stmt, 0))
      end
      sql.finalize(stmt)
    end
  end)

  it("sandboxes untrusted SQL: reads of one table only, one column hidden", function()
    sql.set_authorizer(db, function(code, a, b, database)
      if code == actions.SELECT or code == 31 then return 0 end -- 31: function calls
      if code == actions.READ and a == "public" and database == "main" then
        return b == "ssn" and codes.IGNORE or codes.OK
      end
      return codes.DENY
    end)
    local _, stmt = sql.prepare(db, "SELECT id, name, ssn FROM public")
    assert.equal(100, sql.step(stmt))
    assert.same({ 1, "ann" }, sql.irow(stmt))
    sql.finalize(stmt)
    local refused = {
      "SELECT x FROM secret", "SELECT * FROM public, secret", "INSERT INTO public VALUES (2, 'b', 'c')",
      "UPDATE public SET name = 'x'", "DELETE FROM public", "DROP TABLE secret", "CREATE TABLE t(x)",
      "CREATE TEMP TABLE t(x)", "PRAGMA table_info(secret)", "ATTACH ':memory:' AS other",
      "BEGIN", "SELECT (SELECT x FROM secret) FROM public",
      "CREATE VIEW v AS SELECT * FROM secret", "ALTER TABLE public ADD COLUMN z",
      "SELECT * FROM sqlite_master", "SAVEPOINT s", "ANALYZE",
    }
    for _, text in ipairs(refused) do
      local rc, s = sql.prepare(db, text)
      assert.equal(codes.AUTH, rc, text)
      sql.finalize(s)
    end
    assert.equal(codes.AUTH, sql.exec(db, "DELETE FROM secret"))
    assert.equal(1, count("SELECT abs(id) FROM public"))
    sql.set_authorizer(db, function(code) return code == 31 and codes.DENY or 0 end)
    assert.equal(codes.ERROR, (sql.prepare(db, "SELECT abs(id) FROM public")))
    assert.equal("not authorized to use function: abs", sql.errmsg(db))
    sql.set_authorizer(db, nil)
    assert.equal(42, count("SELECT x FROM secret"))
  end)

  it("checks its arguments", function()
    h.bad_argument(2, "nil, none or function expected, got string", sql.set_authorizer, db, "x")
    h.bad_argument(1, "userdata expected, got string", sql.set_authorizer, "x", print)
  end)
end)

describe("hook anchors", function()
  local installers = {
    { "trace", function(f) return sql.trace(db, f) end },
    { "commit_hook", function(f) return sql.commit_hook(db, f) end },
    { "progress_handler", function(f) return sql.progress_handler(db, 1, f) end },
    { "busy_handler", function(f) return sql.busy_handler(db, f) end },
    { "set_authorizer", function(f) return sql.set_authorizer(db, f) end },
    { "collation_needed", function(f) return sql.collation_needed(db, f) end },
  }
  for _, case in ipairs(installers) do
    it(case[1] .. " makes one anchor on first use, even to remove, and reuses it", function()
      local before = h.registry_keys()
      assert.equal(0, case[2](nil))
      -- The hook's anchor, and the callback table.
      assert.equal(2, h.new_keys(before, h.registry_keys()))
      case[2](function() end)
      case[2](function() end)
      assert.equal(2, h.new_keys(before, h.registry_keys()))
      case[2](nil)
    end)
  end

  it("are all released by a successful close", function()
    local before = h.registry_keys()
    local other = h.open()
    for _, f in ipairs { sql.trace, sql.commit_hook, sql.busy_handler, sql.set_authorizer, sql.collation_needed } do
      f(other, function() end)
    end
    sql.progress_handler(other, 1, function() end)
    sql.create_function(other, "f", 0, function() end)
    sql.create_collation(other, "c", function() end)
    assert.equal(10, h.new_keys(before, h.registry_keys()))
    assert.equal(0, sql.close(other))
    assert.equal(0, h.new_keys(before, h.registry_keys()))
  end)
end)
