-- A key-value store with reused statements and transactions.
--
-- A small key-value store in one SQLite file. Its statements are compiled
-- once and reused; transactions commit whole or not at all; a busy timeout
-- makes a writer wait for another connection's lock before it gives up.
local sql, codes = (package.searchers or package.loaders)[3]("rooksqlite3")()

local Store = {}
Store.__index = Store

-- Raises the connection's error message unless `rc` is one of the codes
-- that `...` lists (OK when none is given).
local function check(db, rc, ...)
  local allowed = select("#", ...) > 0 and { ... } or { codes.OK }
  for _, code in ipairs(allowed) do
    if rc == code then return rc end
  end
  error(("SQLite error %d: %s"):format(rc, sql.errmsg(db)), 2)
end

local function compile(db, text)
  local rc, stmt = sql.prepare(db, text)
  check(db, rc)
  return stmt
end

-- Opens (and if needed creates) the store at `path`. A writer that finds the
-- file locked by another connection waits up to `timeout_ms` milliseconds.
function Store.open(path, timeout_ms)
  local rc, db = sql.open(path)
  check(db, rc)
  check(db, sql.busy_timeout(db, timeout_ms))
  check(db, sql.exec(db, "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)"))
  return setmetatable({
    db = db,
    get_stmt = compile(db, "SELECT value FROM kv WHERE key = ?"),
    put_stmt = compile(db, "INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)"),
    delete_stmt = compile(db, "DELETE FROM kv WHERE key = ?"),
  }, Store)
end

-- Steps a statement that returns no rows and rewinds it for the next use.
function Store:run(stmt)
  local rc = sql.step(stmt)
  sql.reset(stmt)
  check(self.db, rc, codes.DONE)
end

function Store:get(key)
  local stmt = self.get_stmt
  sql.bind_text(stmt, 1, key)
  local value
  local rc = sql.step(stmt)
  if rc == codes.ROW then value = sql.column_text(stmt, 0) end
  -- Reset at once, so the statement holds no read lock between calls.
  sql.reset(stmt)
  check(self.db, rc, codes.ROW, codes.DONE)
  return value
end

function Store:put(key, value)
  sql.bind_text(self.put_stmt, 1, key)
  sql.bind_text(self.put_stmt, 2, value)
  self:run(self.put_stmt)
end

function Store:delete(key)
  sql.bind_text(self.delete_stmt, 1, key)
  self:run(self.delete_stmt)
end

-- Runs f(store) in a transaction: commits when f returns, rolls back and
-- raises f's error again when it raises. BEGIN IMMEDIATE takes the write
-- lock up front; when another connection holds it past the busy timeout,
-- returns nil, SQLite's message and the code (BUSY) without running f.
function Store:transaction(f)
  local rc = sql.exec(self.db, "BEGIN IMMEDIATE")
  if rc ~= codes.OK then return nil, sql.errmsg(self.db), rc end
  local ok, err = pcall(f, self)
  if not ok then
    check(self.db, sql.exec(self.db, "ROLLBACK"))
    error(err, 0)
  end
  check(self.db, sql.exec(self.db, "COMMIT"))
  return true
end

function Store:close()
  sql.finalize(self.get_stmt)
  sql.finalize(self.put_stmt)
  sql.finalize(self.delete_stmt)
  check(self.db, sql.close(self.db))
end

-- The store at work: a bank of two accounts.
local path = "kvstore.db"
os.remove(path)
local store = Store.open(path, 250)

local function balances(s, label)
  print(("%-34s alice = %s, bob = %s"):format(label, s:get("alice"), s:get("bob")))
end

store:put("alice", "100")
store:put("bob", "20")
balances(store, "opened " .. path .. ":")

-- Moves `amount` from one account to another; refuses an overdraft after
-- the debit was already written, which the rollback undoes.
local function transfer(from, to, amount)
  return store:transaction(function(s)
    s:put(from, tostring(tonumber(s:get(from)) - amount))
    if tonumber(s:get(from)) < 0 then error("insufficient funds in " .. from, 0) end
    s:put(to, tostring(tonumber(s:get(to)) + amount))
  end)
end

transfer("alice", "bob", 30)
balances(store, "moved 30 from alice to bob:")

local ok, err = pcall(transfer, "bob", "alice", 500)
print(("moving 500 from bob failed (%s)"):format(ok and "no error" or err))
balances(store, "rolled back, nothing changed:")

-- A second connection to the same file, with the same 250 ms timeout,
-- while the first one is inside a transaction.
local other = Store.open(path, 250)
store:transaction(function(s)
  s:put("alice", "0")
  print(("first connection, in a transaction: alice = %s"):format(s:get("alice")))
  print(("second connection still reads:     alice = %s"):format(other:get("alice")))
  local done, message, code = other:transaction(function(o) o:put("carol", "5") end)
  assert(not done and code == codes.BUSY)
  print(("second connection's write gave up after 250 ms: %s (code %d)"):format(message, code))
end)
print("first connection committed")
assert(other:transaction(function(o) o:put("carol", "5") end))
print(("second connection's write now goes through: carol = %s"):format(store:get("carol")))

store:delete("carol")
print(("deleted carol: carol = %s"):format(tostring(store:get("carol"))))
other:close()
store:close()
