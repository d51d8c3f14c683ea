-- rooksqlite3.db_migrate: conn:migrate(steps), schema migrations whose
-- progress is the database's PRAGMA user_version.
--
-- Step i takes the database from version i - 1 to version i. Each step
-- runs in a transaction of its own, begun IMMEDIATE, which reads the
-- version again before it applies the step that comes next: a connection
-- that waited for another's migration to commit finds its steps done and
-- applies none twice. A step that fails is rolled back, and the steps
-- before it stay committed: migrate can be run again from there.
local B = require "rooksqlite3.db_base"
B.layer_file()

local type, pairs, pcall, error, tostring = type, pairs, pcall, error, tostring
local setmetatable, getmetatable = setmetatable, getmetatable
local format = string.format

local misuse, check_arg = B.misuse, B.check_arg
local Connection = B.Connection

local ERROR = 1

local ext_module = false
local function ext()
  if not ext_module then ext_module = require "rooksqlite3.ext" end
  return ext_module
end

-- A failure inside a step's transaction, raised to roll it back and
-- caught by migrate, which returns it.
local Failure = { __tostring = function(f) return f.msg end }

local function fail(msg, code)
  error(setmetatable({ msg = msg, code = code or ERROR }, Failure), 0)
end

local function check_steps(steps)
  check_arg(type(steps) == "table", "migrate", 1, "list of SQL texts and functions expected", steps)
  local n = #steps
  for k, step in pairs(steps) do
    if type(k) ~= "number" or k % 1 ~= 0 or k < 1 or k > n then
      misuse("migrate: the steps are not a list (key " .. tostring(k) .. ")")
    end
    if type(step) ~= "string" and type(step) ~= "function" then
      misuse(format("migrate: step %d is a %s (SQL text or function expected)", k, type(step)))
    end
  end
  return n
end

-- The database's user_version, or raises the failure to read it.
local function user_version(conn)
  local v, msg, code = Connection.first_value(conn, "PRAGMA user_version")
  if v == nil then fail(msg, code) end
  return v
end

-- The database's version; one the steps do not lead to fails.
local function version_of(conn, n)
  local v = user_version(conn)
  if v < 0 then
    fail(format("migrate: the database's user_version is %d, not a version these steps record", v))
  end
  if v > n then
    fail(format("migrate: the database is at version %d, newer than the %d step%s given", v, n, n == 1 and "" or "s"))
  end
  return v
end

-- Runs a function step: it fails by raising, or by returning nil and a
-- message (and a code), as the layer's methods do.
local function run_function(step, conn)
  local ok, done, msg, code = pcall(step, conn)
  if not ok then return nil, B.message_of(done), ERROR end
  if done == nil and msg ~= nil then return nil, B.message_of(msg), code or ERROR end
  return true
end

-- Applies the step after the version found, inside the transaction; the
-- version reached. `at` records the step that ran, for a commit that
-- fails.
local function apply_next(conn, steps, n, at)
  local v = version_of(conn, n)
  if v == n then return n end
  local i = v + 1
  at.step = i
  local step = steps[i]
  local ok, msg, code
  if type(step) == "string" then
    ok, msg, code = Connection.exec(conn, step)
  else
    ok, msg, code = run_function(step, conn)
  end
  if not ok then fail(format("step %d: %s", i, msg), code) end
  local now = user_version(conn)
  if now ~= v and now ~= i then
    fail(format("step %d set user_version to %d (migrate records the version itself)", i, now))
  end
  ok, msg, code = Connection.exec(conn, format("PRAGMA user_version = %d", i))
  if not ok then fail(format("step %d: %s", i, msg), code) end
  return i
end

-- true and the results of a protected call; nil, message, code for a
-- failure it raised; raises again anything else.
local function outcome(ok, ...)
  if ok then return true, ... end
  local err = ...
  if type(err) == "table" and getmetatable(err) == Failure then return nil, err.msg, err.code end
  error(err, 0)
end

-- migrate(steps): applies the steps the database lacks, each in its own
-- transaction; the version reached (#steps), or nil, message, code.
function Connection:migrate(steps)
  local s = B.open_state(self, "migrate")
  local n = check_steps(steps)
  if s.tx or not ext().get_autocommit(self.handle) then
    misuse("migrate: a transaction is open on the connection (each step commits on its own)")
  end
  local ok, v, code = outcome(pcall(version_of, self, n))
  if not ok then return nil, v, code end
  local at = { step = false }
  while v < n do
    at.step = false
    local committed, msg
    ok, committed, v, msg = outcome(pcall(Connection.transaction, self, "immediate", apply_next, self, steps, n, at))
    if not ok then return nil, committed, v end
    if not committed then
      if at.step then v = format("step %d: %s", at.step, v) end
      return nil, v, msg
    end
  end
  return n
end

return {}
