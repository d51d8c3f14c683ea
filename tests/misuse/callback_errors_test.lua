-- Lua errors of every kind of value, and yields, inside every kind of
-- callback. None crosses SQLite: each becomes the callback's fixed answer
-- (an SQL error carrying the message for SQL functions).
local harness = require "misuse.harness"

local PROLOGUE = [[
-- Each kind runs `act` inside its callback, triggered by `trigger(f)`
-- (which runs f directly or inside a coroutine), and reports what the
-- triggering calls answered.
KINDS = {}

local function failing_statement(db, text, trigger)
  local stmt = prep(db, text)
  local rc = trigger(function() return sql.step(stmt) end)
  return show(rc, sql.finalize(stmt), sql.errmsg(db), sql.close(db))
end

function KINDS.scalar(act, trigger)
  local db = open()
  sql.create_function(db, "f", 0, function(ctx) act() sql.result(ctx, 1) end)
  return failing_statement(db, "SELECT f()", trigger)
end

function KINDS.step(act, trigger)
  local db = open()
  sql.create_function(db, "agg", 1, nil, function() act() end, function(ctx) sql.result(ctx, 1) end)
  return failing_statement(db, "SELECT agg(1)", trigger)
end

function KINDS.final(act, trigger)
  local db = open()
  sql.create_function(db, "agg", 1, nil, function() end, function(ctx) act() sql.result(ctx, 1) end)
  return failing_statement(db, "SELECT agg(1)", trigger)
end

-- A failing comparison says "equal".
function KINDS.collation(act, trigger)
  local db = open()
  sql.create_collation(db, "c", function() act() return -1 end)
  local stmt = prep(db, "SELECT 'a' = 'b' COLLATE c, 'a' < 'b' COLLATE c")
  local rc = trigger(function() return sql.step(stmt) end)
  return show(rc, sql.column(stmt, 0), sql.column(stmt, 1), sql.finalize(stmt), sql.close(db))
end

function KINDS.collation_needed(act, trigger)
  local db = open()
  sql.collation_needed(db, function(name)
    act()
    sql.create_collation(db, name, function() return 0 end)
  end)
  local rc = trigger(function() return (sql.prepare(db, "SELECT 'a' = 'b' COLLATE missing")) end)
  return show(rc, sql.errmsg(db), sql.close(db))
end

function KINDS.trace(act, trigger)
  local db = open()
  sql.trace(db, function() act() end)
  local stmt = prep(db, "SELECT 'fine'")
  local rc = trigger(function() return sql.step(stmt) end)
  return show(rc, sql.column(stmt, 0), sql.finalize(stmt), sql.close(db))
end

function KINDS.commit(act, trigger)
  local db = open(file_db())
  run(db, "CREATE TABLE t(x)")
  sql.commit_hook(db, function() act() return false end)
  local rc = trigger(function() return sql.exec(db, "INSERT INTO t VALUES (1)") end)
  sql.commit_hook(db)
  return show(rc, sql.errmsg(db), value_of(db, "SELECT count(*) FROM t"), sql.close(db))
end

function KINDS.progress(act, trigger)
  local db = open()
  sql.progress_handler(db, 1, function() act() return false end)
  local rc = trigger(function() return sql.exec(db, "SELECT 1") end)
  return show(rc, sql.errmsg(db), sql.close(db))
end

function KINDS.busy(act, trigger)
  local name = file_db()
  local holder, db = open(name), open(name)
  run(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE")
  sql.busy_handler(db, function() act() return true end)
  local rc = trigger(function() return sql.exec(db, "SELECT * FROM t") end)
  run(holder, "COMMIT")
  return show(rc, sql.errmsg(db), sql.close(db), sql.close(holder))
end

function KINDS.authorizer(act, trigger)
  local db = open()
  sql.set_authorizer(db, function() act() return 0 end)
  local rc = trigger(function() return (sql.prepare(db, "SELECT 1")) end)
  return show(rc, sql.errmsg(db), sql.close(db))
end

function KINDS.exec_row(act, trigger)
  local db = open()
  local rc = trigger(function() return sql.exec(db, "SELECT 1", function() act() end) end)
  return show(rc, sql.errmsg(db), sql.close(db))
end

ACTIONS = {
  string = function() error("boom", 0) end,
  ["string with position"] = function() error("boom") end,
  ["nil"] = function() error(nil) end,
  table = function() error({}) end,
  ["table with __tostring"] = function() error(setmetatable({}, { __tostring = function() return "shown" end })) end,
  number = function() error(42, 0) end,
  boolean = function() error(true) end,
  yield = function() coroutine.yield("out") end,
  ["yield in the main thread"] = function() coroutine.yield("out") end,
}

local function direct(f) return f() end
local function in_coroutine(f)
  local co = coroutine.create(f)
  local ok, rc = coroutine.resume(co)
  assert(ok, rc)
  return rc
end

function attempt(kind, action)
  return KINDS[kind](ACTIONS[action], action == "yield" and in_coroutine or direct)
end
]]

-- The message Lua gives for a yield across a C call, in a coroutine and
-- in the main thread.
local YIELD = select(2, coroutine.wrap(function()
  return pcall(table.sort, { 1, 2 }, function() coroutine.yield() end)
end)())
local MAIN_YIELD = select(2, pcall(table.sort, { 1, 2 }, function() coroutine.yield() end))
YIELD, MAIN_YIELD = YIELD:gsub("^.-:%d+: ", "<position>: "), MAIN_YIELD:gsub("^.-:%d+: ", "<position>: ")

-- The SQL error text each error value leaves: its string form, or nothing.
local MESSAGES = {
  string = "boom",
  ["string with position"] = nil,  -- filled in below: the position is the case's
  ["nil"] = "",
  table = "",
  ["table with __tostring"] = "",
  number = "42",
  boolean = "",
  yield = YIELD,
  ["yield in the main thread"] = MAIN_YIELD,
}
local ACTION_ORDER = { "string", "string with position", "nil", "table", "table with __tostring", "number",
  "boolean", "yield", "yield in the main thread" }

local function q(s) return '"' .. s .. '"' end

-- What each kind reports, given the SQL error text of the error value.
local EXPECT = {
  scalar = function(m) return "1, 1, " .. q(m) .. ", 0" end,
  step = function(m) return "1, 1, " .. q(m) .. ", 0" end,
  final = function(m) return "1, 1, " .. q(m) .. ", 0" end,
  collation = function() return "100, 1, 0, 0, 0" end,
  collation_needed = function() return '1, "no such collation sequence: missing", 0' end,
  trace = function() return '100, "fine", 0, 0' end,
  commit = function() return '19, "constraint failed", 0, 0' end,
  progress = function() return '9, "interrupted", 0' end,
  busy = function() return '5, "database is locked", 0, 0' end,
  authorizer = function() return '23, "not authorized", 0' end,
  exec_row = function() return '4, "query aborted", 0' end,
}
local KIND_ORDER = { "scalar", "step", "final", "collation", "collation_needed", "trace", "commit", "progress",
  "busy", "authorizer", "exec_row" }
local NAMES = {
  scalar = "an SQL function", step = "an aggregate's step", final = "an aggregate's final call",
  collation = "a collation", collation_needed = "the collation-needed callback", trace = "the trace",
  commit = "the commit hook", progress = "the progress handler", busy = "the busy handler",
  authorizer = "the authorizer", exec_row = "exec's row callback",
}

local cases = {}
for _, kind in ipairs(KIND_ORDER) do
  for _, action in ipairs(ACTION_ORDER) do
    local message = MESSAGES[action]
    if action == "string with position" then
      -- error("boom") inside the prologue's ACTIONS table, whose chunk is the driver's.
      message = "<position>: boom"
    end
    cases[#cases + 1] = {
      name = "an error value that is a " .. action .. " inside " .. NAMES[kind],
      -- Positions in messages name the chunk and line they were raised in.
      code = string.format("return (attempt(%q, %q):gsub('\"[^\"]-:%%d+: ', '\"<position>: '))", kind, action),
      expect = EXPECT[kind](message),
    }
  end
end

harness.describe("errors and yields inside callbacks", cases, PROLOGUE)
