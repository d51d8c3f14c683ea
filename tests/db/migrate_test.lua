-- conn:migrate() of rooksqlite3.db: steps applied in order from the
-- version found, each in its own transaction; a failure part-way, a
-- database newer than the steps, a step that sets user_version itself,
-- misuse, and several connections and processes migrating at once.
local f = require "db.fixture"
local db = f.db
local codes = db.codes

-- Steps that fail when run twice (CREATE TABLE without IF NOT EXISTS) and
-- log each run in the table `applied`.
local STEPS = {
  "CREATE TABLE applied(step); INSERT INTO applied VALUES (1)",
  "CREATE TABLE people(name TEXT UNIQUE); INSERT INTO applied VALUES (2)",
  function(conn)
    assert(conn:run("INSERT INTO people VALUES (?)", "ann"))
    assert(conn:run("INSERT INTO applied VALUES (3)"))
  end,
  "ALTER TABLE people ADD COLUMN age INTEGER; INSERT INTO applied VALUES (4)",
}

local function with(extra)
  local steps = {}
  for i, s in ipairs(STEPS) do steps[i] = s end
  for i, s in pairs(extra) do steps[i] = s end
  return steps
end

local function applied(conn)
  local list = {}
  for step in conn:urows("SELECT step FROM applied ORDER BY rowid") do list[#list + 1] = step end
  return table.concat(list, ",")
end

describe("rooksqlite3.db migrate", function()
  local conn
  before_each(function() conn = f.open() end)
  after_each(function() assert(conn:close()) end)

  it("applies the steps the database lacks, in order, and records the version", function()
    assert.equal(0, conn:migrate {})
    assert.same({ 2 }, { conn:migrate { STEPS[1], STEPS[2] } })
    assert.equal(2, conn:first_value("PRAGMA user_version"))
    assert.same({ 4 }, { conn:migrate(STEPS) })
    assert.same({ 4 }, { conn:migrate(STEPS) })          -- nothing left to do
    assert.equal("1,2,3,4", applied(conn))
    assert.equal(4, conn:first_value("PRAGMA user_version"))
    assert.equal("ann", conn:first_value("SELECT name FROM people WHERE age IS NULL"))
  end)

  it("stops at a failing step, rolled back, the steps before it committed", function()
    local cases = {
      { "CREATE TABLE half(x); INSERT INTO nowhere VALUES (1)", "step 3: no such table: nowhere", codes.ERROR },
      { function() error("cannot migrate", 0) end, "step 3: cannot migrate", codes.ERROR },
      { function() error(setmetatable({}, { __tostring = function() return "an error object" end })) end,
        "step 3: an error object", codes.ERROR },
      { function(c) assert(c:exec("CREATE TABLE half(x)")) return c:run("INSERT INTO people VALUES ('bob'), ('bob')") end,
        "step 3: UNIQUE constraint failed: people.name", codes.CONSTRAINT },
      { function() return nil, "not today" end, "step 3: not today", codes.ERROR },
      -- A deferred constraint fails the step's commit.
      { "CREATE TABLE half(x REFERENCES people(name) DEFERRABLE INITIALLY DEFERRED); PRAGMA foreign_keys = 1;"
        .. " INSERT INTO half VALUES ('nobody')", "step 3: FOREIGN KEY constraint failed", codes.CONSTRAINT },
    }
    for _, c in ipairs(cases) do
      local fresh = f.open()
      assert(fresh:exec("PRAGMA foreign_keys = 1"))
      assert.same({ nil, c[2], c[3] }, { fresh:migrate(with { [3] = c[1] }) })
      assert.equal(2, fresh:first_value("PRAGMA user_version"))
      assert.equal("1,2", applied(fresh))
      assert.equal(0, fresh:first_value("SELECT count(*) FROM sqlite_master WHERE name = 'half'"))
      assert.equal(0, fresh:first_value("SELECT count(*) FROM people"))
      -- Run again with the step mended, it goes on from there.
      assert.equal(4, fresh:migrate(STEPS))
      assert.equal("1,2,3,4", applied(fresh))
      assert(fresh:close())
    end
  end)

  it("refuses a database newer than its steps, or at no version of them", function()
    for _, c in ipairs {
      { 5, "migrate: the database is at version 5, newer than the 4 steps given" },
      { -1, "migrate: the database's user_version is -1, not a version these steps record" },
    } do
      assert(conn:exec("PRAGMA user_version = " .. c[1]))
      assert.same({ nil, c[2], codes.ERROR }, { conn:migrate(STEPS) })
      assert.equal(0, conn:first_value("SELECT count(*) FROM sqlite_master"))
    end
  end)

  it("takes a step that sets the version it leads to, and refuses one that sets another", function()
    assert.equal(2, conn:migrate { STEPS[1], STEPS[2] .. "; PRAGMA user_version = 2" })
    assert.same({ nil, "step 3 set user_version to 7 (migrate records the version itself)", codes.ERROR },
      { conn:migrate(with { [3] = "CREATE TABLE half(x); PRAGMA user_version = 7" }) })
    assert.equal(2, conn:first_value("PRAGMA user_version"))
    assert.equal(0, conn:first_value("SELECT count(*) FROM sqlite_master WHERE name = 'half'"))
  end)

  it("raises for misuse, before anything runs", function()
    local function misuse(...)
      local ok, err = pcall(conn.migrate, conn, ...)
      assert.is_false(ok)
      assert.truthy(err:find("migrate_test.lua:%d+: "), err)
      return (err:gsub("^.-:%d+: ", ""))
    end
    assert.equal("bad argument #1 to 'migrate' (list of SQL texts and functions expected, got string)",
      misuse("CREATE TABLE x(y)"))
    assert.equal("migrate: step 2 is a table (SQL text or function expected)", misuse { "CREATE TABLE x(y)", {} })
    assert.equal("migrate: the steps are not a list (key 3)", misuse { "CREATE TABLE x(y)", [3] = "SELECT 1" })
    assert.equal("migrate: the steps are not a list (key up)", misuse { up = "SELECT 1" })
    assert(conn:exec("BEGIN"))
    assert.equal("migrate: a transaction is open on the connection (each step commits on its own)", misuse(STEPS))
    assert(conn:exec("ROLLBACK"))
    assert(conn:transaction(function()
      assert.equal("migrate: a transaction is open on the connection (each step commits on its own)", misuse(STEPS))
    end))
    assert.equal(0, conn:first_value("SELECT count(*) FROM sqlite_master"))
    -- A step that ends its own transaction is the program's error.
    local err = f.error_of(conn.migrate, conn, { "CREATE TABLE x(y); COMMIT" })
    assert.truthy(err:find("transaction: the transaction was ended inside its function", 1, true), err)
  end)

  it("applies no step twice when another connection migrates at the same time", function()
    local name = f.h.tmpname("migrate")
    local first, second = f.open(name), f.open(name)
    -- The second tries while the first holds its step's write lock: it
    -- fails to begin, and once the first is done finds nothing left to do.
    local during
    local steps = with { [3] = function(c)
      during = { second:migrate(STEPS) }
      return STEPS[3](c)
    end }
    assert.equal(4, first:migrate(steps))
    assert.same({ nil, "database is locked", codes.BUSY }, during)
    assert.equal(4, second:migrate(STEPS))
    assert.equal("1,2,3,4", applied(second))
    assert(first:close())
    assert(second:close())
  end)

  it("applies no step twice when several processes migrate one file at once", function()
    local name = f.h.tmpname("migrate-processes")
    local setup = f.open(name)
    assert(setup:exec("PRAGMA journal_mode = wal; CREATE TABLE log(step, pid)"))
    assert(setup:close())
    -- Twenty steps, each logging itself, with some work in each so that the
    -- processes overlap.
    local source = ([[
      local conn = assert(db.open(%q))
      assert(conn:busy_timeout(20000))
      local steps = {}
      for i = 1, 20 do
        steps[i] = ("CREATE TABLE t%%d(x); WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c"
          .. " WHERE n < 2000) INSERT INTO t%%d SELECT n FROM c; INSERT INTO log VALUES (%%d, 0)"):format(i, i, i)
      end
      local reached, msg = conn:migrate(steps)
      io.write(tostring(reached), " ", tostring(msg))
      assert(conn:close())
    ]]):format(name)
    local results = f.children { source, source, source, source }
    for _, r in ipairs(results) do
      assert.is_true(r.ok, r.out)
      assert.equal("20 nil", r.out)
    end
    local check = f.open(name)
    assert.equal(20, check:first_value("SELECT count(*) FROM log"))
    assert.equal(20, check:first_value("SELECT count(DISTINCT step) FROM log"))
    assert.equal(20, check:first_value("PRAGMA user_version"))
    assert.equal("ok", check:first_value("PRAGMA integrity_check"))
    assert(check:close())
  end)
end)
