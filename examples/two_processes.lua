-- Two processes, one file: the second waits in a busy handler.
--
-- Two processes share one database file. This one takes the file's write
-- lock and starts a second process (this script again, with the argument
-- "writer"), which wants to write too. Without a busy handler its write
-- would fail with BUSY at once; with one, it waits until the lock is free.
-- The second process's output comes through a pipe and is printed here.
local sql, codes = (package.searchers or package.loaders)[3]("rooksqlite3")()

local path = "shared.db"

local function exec(db, text)
  local rc = sql.exec(db, text)
  assert(rc == codes.OK, sql.errmsg(db))
end

if arg[1] == "writer" then
  local rc, db = sql.open(path)
  assert(rc == codes.OK)
  -- SQLite calls the busy handler each time it finds the file locked;
  -- `count` says how often it has already called it for this wait. True
  -- means "try again", false gives up with BUSY: here after about 20 s.
  sql.busy_handler(db, function(count)
    if count == 0 then
      print("writer: the database is locked; the busy handler waits")
      io.stdout:flush() -- the first process is reading this line
    end
    os.execute("sleep 0.05")
    return count < 400
  end)
  rc = sql.exec(db, "INSERT INTO log (who) VALUES ('writer')")
  print(rc == codes.OK and "writer: the lock was released, the row is in"
    or ("writer: gave up (code %d): %s"):format(rc, sql.errmsg(db)))
  assert(sql.close(db) == codes.OK)
  return
end

-- The command that runs this script again under the same interpreter.
local function quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end
local first = 0
while arg[first - 1] do first = first - 1 end
local command = {}
for i = first, 0 do command[#command + 1] = quote(arg[i]) end
command = table.concat(command, " ") .. " writer"

os.remove(path)
local rc, db = sql.open(path)
assert(rc == codes.OK)
exec(db, "CREATE TABLE log (id INTEGER PRIMARY KEY, who TEXT)")
exec(db, "BEGIN EXCLUSIVE")
exec(db, "INSERT INTO log (who) VALUES ('first')")
print("first: holds the write lock of " .. path .. " and starts a second process")

local writer = assert(io.popen(command))
-- Keep the lock until the second process reports that it is waiting.
local line = writer:read("*l")
assert(line, "the second process printed nothing")
print(line)
exec(db, "COMMIT")
print("first: committed, the lock is free")
for rest in writer:lines() do print(rest) end
writer:close()

local _, stmt = sql.prepare(db, "SELECT id, who FROM log ORDER BY id")
while sql.step(stmt) == codes.ROW do
  print(("row %d written by %s"):format(sql.drow(stmt)))
end
sql.finalize(stmt)
assert(sql.close(db) == codes.OK)
