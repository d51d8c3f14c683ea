-- Durability writer: commits numbered transactions to a database file until
-- it is killed. Usage: writer.lua <database> <journal mode>
--
-- Before transaction N starts it prints "begin N", and once the COMMIT of N
-- returned 0 it prints "ok N"; each line is flushed at once, so the driver
-- that kills this process knows what was attempted and what was
-- acknowledged. Transaction N inserts ROWS rows (N, 1..ROWS) whose payload a
-- Lua SQL function computes, and sets the one row of `last` to N; a commit
-- hook runs on every commit. So the kill often lands while Lua code runs
-- inside SQLite. Numbering goes on from what the database already holds.
local sql = (package.searchers or package.loaders)[3]("rooksqlite3")()
local path, mode = arg[1], arg[2]
local ROWS = 4

local function say(...)
  io.stdout:write(...)
  io.stdout:write("\n")
  io.stdout:flush()
end

local function fail(what, rc, db)
  say("fail ", what, " ", rc, " ", db and sql.errmsg(db) or "")
  os.exit(1)
end

local rc, db = sql.open(path)
if rc ~= 0 then fail("open", rc, db) end

-- The payload of row (n, seq): its own numbers, repeated to a length that
-- varies with n, so that transactions touch different numbers of pages.
local function payload(n, seq)
  return string.rep(string.format("%d:%d;", n, seq), 1 + n % 97)
end

sql.create_function(db, "payload", 2, function(ctx, _, args)
  sql.result_blob(ctx, payload(sql.value(args, 0), sql.value(args, 1)))
end)
local commits = 0
sql.commit_hook(db, function() commits = commits + 1 return 0 end)

local function exec(text)
  local code = sql.exec(db, text)
  if code ~= 0 then fail(text, code, db) end
end

exec("PRAGMA journal_mode=" .. mode)
exec("CREATE TABLE IF NOT EXISTS tx(n INTEGER, seq INTEGER, payload BLOB, PRIMARY KEY (n, seq))")
exec("CREATE TABLE IF NOT EXISTS last(n INTEGER)")

local _, query = sql.prepare(db, "SELECT coalesce(max(n), 0) FROM tx")
if sql.step(query) ~= 100 then fail("max", sql.errcode(db), db) end
local n = sql.column_number(query, 0) + 1
sql.finalize(query)

local _, insert = sql.prepare(db, "INSERT INTO tx VALUES (?1, ?2, payload(?1, ?2))")
local _, mark = sql.prepare(db, "INSERT OR REPLACE INTO last(rowid, n) VALUES (1, ?)")

while true do
  say("begin ", n)
  exec("BEGIN")
  for seq = 1, ROWS do
    sql.bind(insert, 1, n)
    sql.bind(insert, 2, seq)
    local code = sql.step(insert)
    if code ~= 101 then fail("insert", code, db) end
    sql.reset(insert)
  end
  sql.bind(mark, 1, n)
  if sql.step(mark) ~= 101 then fail("last", sql.errcode(db), db) end
  sql.reset(mark)
  local code = sql.exec(db, "COMMIT")
  if code ~= 0 then fail("commit", code, db) end
  say("ok ", n)
  n = n + 1
end
