-- The companion's backups and blobs used past their end, from finalizers
-- in the middle of their calls, and from the callbacks their own calls
-- make SQLite run; serialization's callbacks likewise. Each case runs in a
-- child interpreter and checks the databases it touched.
local harness = require "misuse.harness"
local argerror = harness.argerror
local ext_api = require "ext_api"

local PROLOGUE = [[
LOG = {}
function log(...) LOG[#LOG + 1] = show(...) end
function logged(result)
  local line = result .. " | " .. table.concat(LOG, " ")
  LOG = {}
  return line
end

function integrity(db)
  return value_of(db, "PRAGMA integrity_check")
end

-- A database file with t(a, b) of `rows` rows, opened.
function filled(rows, name)
  local db = open(name or file_db())
  run(db, "CREATE TABLE IF NOT EXISTS t(a INTEGER PRIMARY KEY, b BLOB); WITH RECURSIVE n(i) AS (SELECT 1"
    .. " UNION ALL SELECT i + 1 FROM n WHERE i < " .. rows .. ") INSERT INTO t SELECT i, randomblob(100) FROM n")
  return db
end

-- A blob on a fresh connection, on t(x) of one 3000-byte row.
function blob_on(db, writable)
  db = db or open()
  run(db, "CREATE TABLE IF NOT EXISTS b(x); INSERT INTO b VALUES (randomblob(3000))")
  local rc, blob = ext.blob_open(db, nil, "b", "x", 1, writable)
  assert(rc == 0, "blob_open " .. rc)
  return blob, db
end
]]

local cases, add = harness.cases()

-- ---------------------------------------------------------------------------
-- Handles past their end
-- ---------------------------------------------------------------------------

-- Each function of the kind with its arguments, H for the handle.
local SAMPLE = { int = "1", text = "'x'" }
local function calls(kind)
  local out = {}
  for _, f in ipairs(ext_api.taking(kind, 1)) do
    local parts = { "H" }
    for p = 2, #f.args do parts[p] = SAMPLE[f.args[p]] end
    out[#out + 1] = { f.name, table.concat(parts, ", ") }
  end
  return out
end

local STALE = {
  backup = {
    { "a finished backup", "local H = select(2, ext.backup_init(open(), nil, open())) ext.backup_finish(H)" },
    { "a backup finished after a failed step", [[
      local big = open() run(big, "PRAGMA page_size = 8192; CREATE TABLE t(x); INSERT INTO t VALUES (1)")
      local small = open() run(small, "CREATE TABLE u(x)")
      local H = select(2, ext.backup_init(small, nil, big))
      assert(ext.backup_step(H, -1) == 8 and ext.backup_finish(H) == 8)]] },
    -- Untracked connections, so that nothing but the backup refers to them.
    { "a finished backup whose connections were closed and collected", [[
      local _, a = sql.open(":memory:") local _, b = sql.open(":memory:")
      local H = select(2, ext.backup_init(a, nil, b))
      ext.backup_step(H, -1) ext.backup_finish(H) sql.close(a) sql.close(b) a, b = nil, nil
      collectgarbage() collectgarbage()
      local others = {} for i = 1, 20 do others[i] = open() end]] },
  },
  blob = {
    { "a closed blob", "local H = blob_on() ext.blob_close(H)" },
    { "a blob closed after its row went", [[
      local H, db = blob_on()
      run(db, "DELETE FROM b")
      assert(ext.blob_read(H, 1) == 4)
      ext.blob_close(H)]] },
    { "a closed blob whose connection was closed and collected", [[
      local _, db = sql.open(":memory:")
      local H = blob_on(db)
      ext.blob_close(H) sql.close(db) db = nil
      collectgarbage() collectgarbage()
      local others = {} for i = 1, 20 do others[i] = open() end]] },
  },
}
local CLOSED = { backup = "backup is closed", blob = "blob is closed" }
local CLOSE = { backup = "backup_finish", blob = "blob_close" }

for _, kind in ipairs({ "backup", "blob" }) do
  for _, stale in ipairs(STALE[kind]) do
    for _, call in ipairs(calls(kind)) do
      add("ext." .. call[1] .. " given " .. stale[1], stale[2] .. "\nreturn try(ext." .. call[1] .. ", " .. call[2] .. ")",
        call[1] == CLOSE[kind] and "ok: 0" or argerror(1, CLOSED[kind]))
    end
  end
end

-- Regression: SQLite leaves a connection whose open failed without its
-- main database, and blob_open followed the null pointer (found by the
-- fuzzer). Every call of these that takes a connection answers 21 for one.
for _, case in ipairs({
  { "blob_open", "ext.blob_open, H, nil, 't', 'x', 1, true", "ok: 21, nil" },
  { "backup_init into it", "ext.backup_init, H, nil, open()", "ok: 21, nil" },
  { "backup_init out of it", "ext.backup_init, open(), nil, H", "ok: 21, nil" },
  { "serialize", "ext.serialize, H", "ok: 21, nil" },
  { "deserialize", "ext.deserialize, H, nil, ''", "ok: 21" },
}) do
  add(case[1] .. " given a connection whose open failed",
    "local H = open('no/such/dir/x.db') return try(" .. case[2] .. ")", case[3])
end

-- A connection closed before the companion's call, where it is the source.
add("backup_init given a closed source", "local src = open() sql.close(src) return try(ext.backup_init, open(), nil, src)",
  argerror(3, "connection is closed"))

-- ---------------------------------------------------------------------------
-- Finalizers at the first allocation inside a call
-- ---------------------------------------------------------------------------

-- The handle's block is made before SQLite's object: a finalizer that
-- closes a connection there leaves nothing made.
for _, case in ipairs({
  { "backup_init on a destination", "ext.backup_init, db, nil, other", 1 },
  { "backup_init from a source", "ext.backup_init, other, nil, db", 3 },
  { "blob_open on a connection", "ext.blob_open, db, nil, 'b', 'x', 1", 1 },
  { "deserialize of a number on a connection", "ext.deserialize, db, nil, 12345", 1 },
}) do
  add(case[1] .. " a finalizer closes", string.format([[
    local other = open()
    local keys = registry_keys()
    local _, db = sql.open(":memory:")
    run(db, "CREATE TABLE b(x); INSERT INTO b VALUES (x'00')")
    arm(function() log("close", sql.close(db)) end)
    local got = try(%s)
    return logged(got .. ", registry keys left " .. (registry_keys() - keys))]], case[2]),
    argerror(case[3], "connection is closed") .. ', registry keys left 0 | "close", 0')
end

add("backup_init into a destination a finalizer starts a backup into", [[
  local dest, source = open(), filled(100)
  local inner
  arm(function()
    local rc rc, inner = ext.backup_init(dest, nil, open())
    log("inner", rc)
  end)
  local got = try(ext.backup_init, dest, nil, source)
  local finished = ext.backup_finish(inner)
  return logged(got .. ", " .. show(finished, integrity(dest)))]], 'ok: 6, nil, 0, "ok" | "inner", 0')

-- A long read's buffer is made before SQLite reads; a write converts its
-- number first.
add("blob_read of a long range whose blob a finalizer closes", [[
  local blob = blob_on()
  arm(function() log("close", ext.blob_close(blob)) end)
  return logged(try(ext.blob_read, blob, 2000, 10))]], argerror(1, "blob is closed") .. ' | "close", 0')
add("blob_write of a number whose blob a finalizer closes", [[
  local blob = blob_on(nil, true)
  arm(function() log("close", ext.blob_close(blob)) end)
  return logged(try(ext.blob_write, blob, 12345, 10))]], argerror(1, "blob is closed") .. ' | "close", 0')
add("blob_read of a long range whose row a finalizer deletes", [[
  local blob, db = blob_on()
  arm(function() log("delete", sql.exec(db, "DELETE FROM b")) end)
  return logged(try(ext.blob_read, blob, 2000, 10) .. ", " .. show(ext.blob_close(blob)))]],
  'ok: 4, nil, 0 | "delete", 0')
-- serialize's bytes are the module's own copy once SQLite made them.
add("serialize whose connection a finalizer closes while the string is made", [[
  local _, db = sql.open(":memory:")
  run(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
  local _, bytes = ext.serialize(db)
  arm(function() log("close", sql.close(db)) end)
  local ok, rc, got = pcall(ext.serialize, db)
  return logged(show(ok, rc, got == bytes))]], 'true, 0, true | "close", 0')

-- ---------------------------------------------------------------------------
-- Callbacks that the companion's own calls make SQLite run
-- ---------------------------------------------------------------------------

-- The destination's busy handler runs inside the backup's step, while
-- another connection holds the destination file: nothing may reach the
-- backup, nor either connection.
add("the destination's busy handler inside backup_step", [[
  local source, name = filled(300), file_db()
  local dest, holder = open(name), open(name)
  run(holder, "CREATE TABLE kept(x); BEGIN IMMEDIATE; INSERT INTO kept VALUES (1)")
  local b = select(2, ext.backup_init(dest, nil, source))
  sql.busy_handler(dest, function(n)
    if n == 0 then
      log("inside", ext.backup_step(b, 1), ext.backup_finish(b), ext.backup_remaining(b),
        sql.exec(dest, "SELECT 1"), sql.exec(source, "SELECT 1"), (ext.serialize(source)))
    end
    return false
  end)
  local first = ext.backup_step(b, 5)
  run(holder, "COMMIT")
  local rest = ext.backup_step(b, -1)
  return logged(show(first, rest, ext.backup_finish(b), integrity(dest), value_of(dest, "SELECT count(*) FROM t")))]],
  '5, 101, 0, "ok", 300 | "inside", 21, 21, 0, 21, 21, 21')
add("the source's busy handler inside backup_step", [[
  local name = file_db()
  local source, holder = filled(300, name), open(name)
  local dest = open()
  local b = select(2, ext.backup_init(dest, nil, source))
  run(holder, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1000, x'')")
  sql.busy_handler(source, function(n)
    if n == 0 then log("inside", ext.backup_finish(b), sql.exec(source, "SELECT 1"), sql.exec(dest, "SELECT 1")) end
    return false
  end)
  local first = ext.backup_step(b, 5)
  run(holder, "COMMIT")
  local rest = ext.backup_step(b, -1)
  return logged(show(first, rest, ext.backup_finish(b), integrity(dest), value_of(dest, "SELECT count(*) FROM t")))]],
  '5, 101, 0, "ok", 301 | "inside", 21, 21, 21')

-- The progress handler runs inside blob_reopen's search for the row.
add("the progress handler inside blob_reopen", [[
  local blob, db = blob_on()
  run(db, "INSERT INTO b VALUES ('second')")
  local ran = false
  sql.progress_handler(db, 1, function()
    if not ran then
      ran = true
      log("inside", ext.blob_close(blob), ext.blob_read(blob, 1), ext.blob_bytes(blob), sql.exec(db, "SELECT 1"))
    end
    return false
  end)
  local rc = ext.blob_reopen(blob, 2)
  sql.progress_handler(db, 0, nil)
  return logged(show(rc, ran, ext.blob_read(blob)) .. ", " .. show(ext.blob_close(blob), integrity(db)))]],
  '0, true, 0, "second", 0, "ok" | "inside", 21, 21, 0, 21')

-- Closing a writable blob outside a transaction commits: the commit hook
-- finds the blob closed already, and its veto rolls the write back.
add("the commit hook inside blob_close", [[
  local name = file_db()
  local blob, db = blob_on(open(name), true)
  local before = value_of(db, "SELECT hex(x) FROM b")
  assert(ext.blob_write(blob, "written") == 0)
  sql.commit_hook(db, function()
    log("inside", ext.blob_close(blob), (pcall(ext.blob_read, blob)), sql.exec(db, "SELECT 1"))
    return true
  end)
  local rc = ext.blob_close(blob)
  sql.commit_hook(db, nil)
  return logged(show(rc, ext.blob_close(blob), value_of(db, "SELECT hex(x) FROM b") == before, integrity(db)))]],
  '19, 0, true, "ok" | "inside", 0, false, 21')

-- serialize and deserialize run statements of SQLite's own: the trace sees
-- them, but may not use the connection; the authorizer may deny them.
add("the trace inside serialize and deserialize", [[
  local db = filled(50)
  local _, bytes = ext.serialize(db)
  sql.trace(db, function(text)
    log(text, sql.exec(db, "SELECT 1"), ext.serialize(db), ext.deserialize(db, nil, ""), (ext.blob_open(db, nil, "t", "b", 1)))
  end)
  local a, b = ext.serialize(db)
  local c = ext.deserialize(db, nil, bytes)
  sql.trace(db, nil)
  return logged(show(a, b == bytes, c, value_of(db, "SELECT count(*) FROM t"), integrity(db)))]],
  [[0, true, 0, 50, "ok" | "PRAGMA \34main\34.page_count", 21, 21, 21, 21 "ATTACH x AS 'main'", 21, 21, 21, 21]])
add("an authorizer that denies serialize and deserialize their statements", [[
  local db = filled(50)
  local _, bytes = ext.serialize(db)
  sql.set_authorizer(db, function(action) log(action) return 1 end)
  local a, b = ext.serialize(db)
  local c = ext.deserialize(db, nil, bytes)
  sql.set_authorizer(db, nil)
  return logged(show(a, b, c, value_of(db, "SELECT count(*) FROM t"), integrity(db)))]],
  '23, nil, 23, 50, "ok" | 19 24')

harness.describe("backups, blobs and serialization misused", cases, PROLOGUE)
