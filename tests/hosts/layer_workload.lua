-- The object layer (rooksqlite3.db) under allocation failures: open, the
-- statement cache and its eviction, loops left early (closed or left to the
-- collector), schema changes, nested transactions with an error inside,
-- SQL functions, aggregates and collations, close and a dropped connection.
-- The harness then checks every connection the script still holds (no
-- transaction left open, no cache entry held, it closes), and the check
-- set here compares the file with the transactions the script saw commit.
local H = ...
local check = H.check

-- One slot per transaction the script tries, true once transaction()
-- returned true for it: made before anything can fail.
local ACKED = {}
for i = 1, 40 do ACKED[i] = false end
local next_tx = 0

-- Runs fn in a transaction numbered as the next one, which records its
-- number in the file; answers what transaction() answered.
local function numbered(conn, mode, fn)
  next_tx = next_tx + 1
  local n = next_tx
  local ok, msg = conn:transaction(mode or "deferred", function()
    assert(conn:run("INSERT INTO acked VALUES (?)", n))
    return fn()
  end)
  if ok == true then ACKED[n] = true end
  return ok, msg
end

-- The transactions in the file, seen from a connection of the function
-- table's that nothing of the layer's touches.
local SEEN = {}
for i = 1, 40 do SEEN[i] = false end

-- The connection is closed whatever happens, by a proxy made first.
H.set_final_check(function()
  local sql = require "rooksqlite3"
  local h, stmt = false, false
  local function finalize()
    if stmt then sql.finalize(stmt) end
    if h then sql.close(h) end
  end
  -- A userdata from newproxy under Lua 5.1; a table from 5.2 on.
  local guard = newproxy and newproxy(true) or setmetatable({}, { __gc = finalize })
  if newproxy then getmetatable(guard).__gc = finalize end
  -- A failure of the check's own raises, and FINISH runs once more.
  local rc
  rc, h = sql.open(H.file)
  if rc == 0 then rc, stmt = sql.prepare(h, "SELECT n FROM acked") end
  for i = 1, #SEEN do SEEN[i] = false end
  -- No such table: no part got as far as making it.
  if rc == 1 and sql.errmsg(h) == "no such table: acked" then rc = 101 end
  if rc == 0 then
    rc = sql.step(stmt)
    while rc == 100 do
      SEEN[sql.column(stmt, 0)] = true
      rc = sql.step(stmt)
    end
  end
  sql.finalize(stmt)
  sql.close(h)
  stmt, h = false, false
  if rc ~= 101 then error("the check could not read the file: " .. rc) end
  for i = 1, #ACKED do
    if ACKED[i] and not SEEN[i] then return "transaction " .. i .. " succeeded but is not in the file" end
    if SEEN[i] and not ACKED[i] then return "transaction " .. i .. " failed but is in the file" end
  end
end)

-- The layer, loaded before the parts; when the one failure strikes while it
-- loads, Lua 5.1 keeps a mark of the failed load in package.loaded, so
-- its files are loaded again from scratch.
local loaded, db = pcall(require, "rooksqlite3.db")
if not loaded then
  for name in pairs(package.loaded) do
    if type(name) == "string" and name:find("^rooksqlite3%.db") then package.loaded[name] = nil end
  end
  db = require "rooksqlite3.db"
end

-- A part's own connection, with a table of its own holding rows 1..4.
local function setup(db, name)
  local conn = H.open_layer(db)
  check(conn:exec("PRAGMA synchronous = OFF; CREATE TABLE IF NOT EXISTS acked(n); DROP TABLE IF EXISTS " .. name
    .. "; CREATE TABLE " .. name .. "(k INTEGER PRIMARY KEY, v, b);"
    .. " INSERT INTO " .. name .. "(v) VALUES (1.5), (3), (4.5), (6)"))
  return conn
end

-- The end of a part that went well: its connection closes.
local function done(conn)
  H.forget_layer(conn)
  check(conn:close() == true, "close")
end

local parts = {}

parts[#parts + 1] = {"open, cache, statements", function()
  local conn = setup(db, "t")
  check(conn:exec("DELETE FROM t"))
  for k = 1, 4 do check(conn:run("INSERT INTO t(v, b) VALUES (?, ?)", k * 1.5, db.blob("b" .. k))) end
  check(conn:run("INSERT INTO t(v, b) VALUES (:v, :b)", { v = "named", b = db.null }))
  check(conn:first_value("SELECT count(*) FROM t") == 5, "count")
  check(conn:first_row("SELECT v FROM t WHERE k = ?", 1).v == 1.5, "first row")
  -- Eviction: more texts than the cache keeps.
  conn:cache_size(2)
  for k = 1, 4 do check(conn:first_value("SELECT v FROM t WHERE k = " .. k) == k * 1.5, "evicting") end
  conn:cache_size(8)
  local stmt = assert(conn:prepare("SELECT v FROM t WHERE k = :k"))
  check(stmt:bind { k = 2 })
  check(stmt:step() == db.ROW and stmt:value(1) == 3, "statement")
  check(stmt:finalize())
  local ok, _, code = conn:run("INSERT INTO t(k) VALUES (1)")
  check(ok == nil and code == 19, "constraint")
  done(conn)
end}

parts[#parts + 1] = {"loops", function()
  local conn = setup(db, "l")
  check(conn:run("INSERT INTO l(v) VALUES (7.5)"))
  local sum = 0
  for k, v in conn:urows("SELECT k, v FROM l WHERE k < ? ORDER BY k", 5) do sum = sum + k end
  check(sum == 10, "urows")
  local it, loop = conn:rows("SELECT k, v FROM l")
  for row in it, loop do
    if row[1] == 1 then break end
  end
  loop:close()
  local last
  for k, v, b in conn:urows("SELECT * FROM l WHERE k = 1") do last = v end
  check(conn:exec("ALTER TABLE l ADD COLUMN extra DEFAULT 7"), "alter")
  for k, v, b, extra in conn:urows("SELECT * FROM l WHERE k = 1") do last = extra end
  check(last == 7, "schema change")
  local stmt = assert(conn:prepare("SELECT k FROM l ORDER BY k"))
  local n = 0
  for k in stmt:urows() do n = n + 1 end
  check(n == 5, "statement loop")
  stmt:step()
  check(stmt:reset())
  check(stmt:finalize())
  done(conn)
end}

parts[#parts + 1] = {"transactions", function()
  local conn = setup(db, "x")
  check(numbered(conn, nil, function()
    assert(conn:run("INSERT INTO x(v) VALUES ('tx1')"))
    check(not pcall(conn.transaction, conn, function()
      assert(conn:run("INSERT INTO x(v) VALUES ('undone')"))
      error("undo")
    end), "inner raised")
    assert(conn:transaction(function() assert(conn:run("INSERT INTO x(v) VALUES ('inner')")) end))
  end), "transaction 1")
  check(numbered(conn, "immediate", function()
    assert(conn:run("UPDATE x SET v = 'changed' WHERE v = 'tx1'"))
  end), "transaction 2")
  check(not pcall(numbered, conn, nil, function()
    assert(conn:run("INSERT INTO x(v) VALUES ('rolled back')"))
    error("the function fails")
  end), "transaction 3 raised")
  check(conn:first_value("SELECT count(*) FROM x WHERE v IN ('undone', 'rolled back')") == 0, "rolled back")
  done(conn)
end}

parts[#parts + 1] = {"functions", function()
  local conn = setup(db, "f")
  check(conn:create_function("twice", 1, function(x) return x * 2 end))
  check(conn:create_aggregate("total", 1, function(s, x) return (s or 0) + x end, function(s) return s end))
  check(conn:create_collation("backwards", function(a, b) return a < b and 1 or a > b and -1 or 0 end))
  check(conn:create_function("fails", 0, function() error("no", 0) end))
  check(conn:first_value("SELECT twice(k) FROM f WHERE k = 2") == 4, "function")
  check(conn:first_value("SELECT total(k) FROM f WHERE k <= 4") == 10, "aggregate")
  local order = {}
  for v in conn:urows("SELECT CAST(k AS TEXT) FROM f WHERE k <= 3 ORDER BY 1 COLLATE backwards") do
    order[#order + 1] = v
  end
  check(table.concat(order) == "321", "collation")
  check(select(2, conn:first_value("SELECT fails()")) == "no", "failing function")
  check(numbered(conn, nil, function()
    for k in conn:urows("SELECT twice(k) FROM f WHERE k <= 2") do
      assert(conn:run("INSERT INTO f(v) VALUES (?)", k))
    end
  end), "transaction with functions")
  done(conn)
end}

-- What is left to the collector holds a lock until it is collected: last.
parts[#parts + 1] = {"close and drop", function()
  local conn = setup(db, "d")
  local dropped = assert(conn:prepare("SELECT * FROM d"))
  dropped:step()
  dropped = nil
  for row in conn:nrows("SELECT k FROM d") do
    if row.k == 2 then break end
  end
  local other = assert(db.open(H.file))
  check(other:first_value("SELECT count(*) FROM d") == 4, "other")
  for _ in other:urows("SELECT k FROM d") do break end
  other = nil
  collectgarbage()
  check(numbered(conn, nil, function() assert(conn:run("DELETE FROM d WHERE k = 1")) end), "last")
  done(conn)
end}

H.run_parts(parts)
