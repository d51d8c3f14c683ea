-- rooksqlite3.db_sandbox: conn:sandbox(options) makes a connection a
-- sandbox for untrusted SQL, for the rest of its life.
--
-- A sandbox is a connection whose settings no SQL can change and no method
-- of the layer changes back:
--  * db_config: defensive on, trusted schema off, extension loading off;
--    PRAGMA query_only on, so that SQLite itself refuses every write;
--  * an authorizer that allows SELECT, recursive queries, reads of the
--    tables (and columns) listed or of every table, the functions listed and
--    the pragmas listed in their reading form, and denies everything else:
--    writes, schema changes, ATTACH, transactions, other pragmas;
--  * limits: value length, expression depth, no attached databases;
--  * a budget: a statement that runs longer than its budget inside SQLite
--    is interrupted;
--  * a cap on the length of every SQL text it is given, below which SQLite's
--    recursion while it compiles stays within the C stack the module keeps
--    for every call (its flattener builds expressions deeper than its depth
--    limit, about 200 bytes of stack per byte of SQL);
--  * optionally SQLite's heap limit, for the whole process.
-- Trusted SQL runs on another connection. The sandbox's methods are the
-- connection's, with the budget and the length cap, except those that
-- would escape it: statement objects (which would run outside the budget),
-- transactions, and changing the authorizer or the progress handler.
local B = require "rooksqlite3.db_base"
local callbacks = require "rooksqlite3.db_callbacks"
B.layer_file()

local sql = B.sql
local type, pairs, ipairs, next, pcall, error = type, pairs, ipairs, next, pcall, error
local setmetatable, rawget, tostring = setmetatable, rawget, tostring
local lower, format = string.lower, string.format
local clock = os.clock

local misuse, check_arg = B.misuse, B.check_arg
local Connection = B.Connection

local OK, TOOBIG = 0, 18

local ext_module = false
local function ext()
  if not ext_module then ext_module = require "rooksqlite3.ext" end
  return ext_module
end

-- The longest SQL text a sandbox takes, measured: SQLite compiles a chain
-- of common table expressions that its flattener pastes together with up
-- to 202 bytes of C stack per byte of text, and 3,000 bytes stay within
-- the 800 KB of the module's reserve for SQLite's recursion at every call.
local MAX_SQL_LENGTH = 3000

local DEFAULTS = { sql_length = MAX_SQL_LENGTH, value_length = 1000000, expr_depth = 100, budget_ms = 1000 }

-- How often, in virtual-machine instructions, the budget is looked at.
local PERIOD = 1000

-- The functions a sandbox allows unless its options list others: SQLite's
-- core scalar, aggregate, window, date, math and JSON functions that
-- compute from their arguments alone, in time about linear in their
-- length. Not among them: load_extension, fts3_tokenizer, the full-text
-- match and auxiliary functions, the functions that tell about the
-- connection or the build, and instr, replace, trim, ltrim and rtrim, whose
-- time grows with the product of their arguments' lengths (one call on
-- values of 1 MB takes seconds to many minutes, and a call is one step of
-- SQLite's, which the budget cannot interrupt).
local DEFAULT_FUNCTIONS = {}
for name in ([[
  abs char coalesce concat concat_ws format glob hex ifnull iif length like likelihood likely lower
  max min nullif octet_length printf quote random randomblob round sign soundex substr
  substring typeof unhex unicode unlikely upper zeroblob
  avg count group_concat string_agg sum total
  row_number rank dense_rank percent_rank cume_dist ntile lag lead first_value last_value nth_value
  date time datetime julianday strftime unixepoch timediff current_date current_time current_timestamp
  acos acosh asin asinh atan atan2 atanh ceil ceiling cos cosh degrees exp floor ln log log10 log2 mod pi
  pow power radians sin sinh sqrt tan tanh trunc
  json json_array json_array_length json_extract json_insert json_object json_patch json_quote json_remove
  json_replace json_set json_type json_valid json_group_array json_group_object
]]):gmatch("%S+") do
  DEFAULT_FUNCTIONS[name] = true
end

-- The pragmas whose argument names a table or an index, which a listed
-- pragma may take; any other listed pragma is allowed without a value only,
-- since its value would change a setting.
local SCHEMA_ARGUMENT = {
  table_info = true, table_xinfo = true, index_info = true, index_xinfo = true, index_list = true,
  foreign_key_list = true,
}

-- ---------------------------------------------------------------------------
-- Options
-- ---------------------------------------------------------------------------

local function bad_option(name, expected)
  misuse(format("sandbox: option %s: %s expected", name, expected))
end

local function whole(v, low, high)
  return type(v) == "number" and v % 1 == 0 and v >= low and v <= high
end

-- A set of lower-case names from a list of strings.
local function name_set(list, option)
  if type(list) ~= "table" then bad_option(option, "a list of names") end
  local set = {}
  for k, name in pairs(list) do
    if type(k) ~= "number" or type(name) ~= "string" then bad_option(option, "a list of names") end
    set[lower(name)] = true
  end
  return set
end

-- tables: a list of table names (every column readable) and/or a map from
-- a table name to true or to a list of its readable columns.
local function table_set(list)
  if type(list) ~= "table" then bad_option("tables", "a table of table names") end
  local set = {}
  for k, v in pairs(list) do
    if type(k) == "number" and type(v) == "string" then
      set[lower(v)] = true
    elseif type(k) == "string" and v == true then
      set[lower(k)] = true
    elseif type(k) == "string" and type(v) == "table" then
      set[lower(k)] = name_set(v, "tables." .. k)
    else
      bad_option("tables", "table names, or a table name = true or a list of columns")
    end
  end
  return set
end

local CHECKS = {
  tables = table_set,
  functions = function(v) return name_set(v, "functions") end,
  pragmas = function(v) return name_set(v, "pragmas") end,
  sql_length = function(v)
    if not whole(v, 1, MAX_SQL_LENGTH) then bad_option("sql_length", "a whole number from 1 to " .. MAX_SQL_LENGTH) end
    return v
  end,
  value_length = function(v)
    if not whole(v, 1, 2147483647) then bad_option("value_length", "a whole number from 1 to 2^31 - 1") end
    return v
  end,
  expr_depth = function(v)
    if not whole(v, 1, 1000) then bad_option("expr_depth", "a whole number from 1 to 1000") end
    return v
  end,
  budget_ms = function(v)
    if type(v) ~= "number" or not (v > 0) or v == 1 / 0 then bad_option("budget_ms", "a positive number") end
    return v
  end,
  heap_limit = function(v)
    if not whole(v, 1, 2 ^ 53) then bad_option("heap_limit", "a whole number of bytes") end
    return v
  end,
  clock = function(v)
    if type(v) ~= "function" then bad_option("clock", "a function") end
    return v
  end,
}

local function read_options(options)
  check_arg(options == nil or type(options) == "table", "sandbox", 1, "table of options or nil expected", options)
  local o = {}
  for name, v in pairs(options or {}) do
    local check = CHECKS[name]
    if not check then misuse("sandbox: unknown option " .. tostring(name)) end
    o[name] = check(v)
  end
  for name, v in pairs(DEFAULTS) do
    if o[name] == nil then o[name] = v end
  end
  return o
end

-- ---------------------------------------------------------------------------
-- The authorizer
-- ---------------------------------------------------------------------------

-- Allows what a read-only query needs and what the options list. A READ
-- inside a view (`source`) is allowed when the view is listed: a listed
-- view stands for the tables it reads. A READ of no column (SQLite asks
-- so about a table whose rows are counted, and cannot tell a table from a
-- common table expression there) is allowed: it reads no value.
local function authorizer(tables, functions, pragmas)
  local function readable(name, column)
    if column == "" then return true end
    local columns = tables[lower(name)]
    if columns == true then return true end
    return columns ~= nil and columns[lower(column)] == true
  end
  return function(action, a, b, _, source)
    if action == "SELECT" or action == "RECURSIVE" then return true end
    if action == "READ" then
      return not tables or readable(a, b) or (source ~= nil and tables[lower(source)] ~= nil)
    end
    if action == "FUNCTION" then return functions[lower(b)] == true end
    if action == "PRAGMA" then
      local name = lower(a)
      return pragmas[name] == true and (b == nil or SCHEMA_ARGUMENT[name] == true)
    end
    return false
  end
end

-- ---------------------------------------------------------------------------
-- The budget
-- ---------------------------------------------------------------------------
--
-- A sandbox's record (box): its options, and `deadline`, the clock's value
-- at which the call running now is out of budget (false between calls).
-- Each call sets its own and puts back the one before it, so that a
-- sandbox call made inside another (from an SQL function of the program's)
-- has its own budget. The progress handler raises once the deadline is
-- past: SQLite then interrupts the statement, and its failure carries the
-- message.

local function budget_handler(box)
  local message = format("sandbox: the statement ran out of its budget of %g ms", box.budget_ms)
  local now = box.clock
  return function()
    local deadline = box.deadline
    if deadline and now() > deadline then error(message, 0) end
    return false
  end
end

-- Ends a budgeted call: puts back the deadline before it, and answers what
-- the call answered or raises what it raised.
local function ended(box, outer, ok, ...)
  box.deadline = outer
  if not ok then error((...), 0) end
  return ...
end

local function within_budget(box, fn, ...)
  local outer = box.deadline
  box.deadline = box.clock() + box.budget
  return ended(box, outer, pcall(fn, ...))
end

-- The text a sandbox method was given: nil when it may run it, else the
-- message of its refusal.
local function too_long(box, text)
  if type(text) == "string" and #text > box.sql_length then
    return format("sandbox: the SQL text is %d bytes long, longer than the %d the sandbox takes", #text,
      box.sql_length)
  end
end

local function sandbox_of(self, method)
  local box = type(self) == "table" and rawget(self, "_sandbox")
  if not box then B.bad_self(self, method, "sandbox") end
  B.open_state(self, method)
  return box
end

local Sandbox = {}
local Methods = setmetatable({}, { __index = Connection })
Sandbox.__index = Methods

-- Methods that run SQL text to an answer: the budget covers the call.
-- The connection's methods are looked up at each call: rooksqlite3.db
-- defines some of them after this file is loaded.
for _, name in ipairs { "exec", "run", "first_row", "first_value" } do
  Methods[name] = function(self, text, ...)
    local box = sandbox_of(self, name)
    local refusal = too_long(box, text)
    if refusal then return nil, refusal, TOOBIG, TOOBIG end
    return within_budget(box, Connection[name], self, text, ...)
  end
end

-- Loops: the budget covers the time the loop spends inside SQLite, from
-- its start to its end, and not the time the loop's body takes.
for _, name in ipairs { "rows", "nrows", "urows" } do
  Methods[name] = function(self, text, ...)
    local box = sandbox_of(self, name)
    local refusal = too_long(box, text)
    if refusal then error(refusal, 0) end
    local now = box.clock
    local started = now()
    local it, loop, nothing, closing = within_budget(box, Connection[name], self, text, ...)
    local left = box.budget - (now() - started)
    local function finish(outer, at, ok, ...)
      box.deadline = outer
      left = left - (now() - at)
      if not ok then error((...), 0) end
      return ...
    end
    local function budgeted()
      local outer, at = box.deadline, now()
      box.deadline = at + left
      return finish(outer, at, pcall(it))
    end
    return budgeted, loop, nothing, closing
  end
end

local function refuse(name, why)
  Methods[name] = function(self)
    sandbox_of(self, name)
    misuse(name .. ": not on a sandbox (" .. why .. ")")
  end
end
refuse("prepare", "a statement object would run outside its budget; use rows, nrows, urows, first_row or"
  .. " first_value")
refuse("transaction", "it denies transactions")
refuse("authorizer", "the sandbox's authorizer stays")
refuse("progress_handler", "the sandbox's budget stays")
refuse("sandbox", "it is one already")
-- What reaches the data or the settings past the authorizer: blobs,
-- backups and serialization read every column, a restore or an extension
-- replaces what the sandbox allows, a migration writes.
for _, name in ipairs { "open_blob", "backup", "start_backup", "restore", "start_restore", "serialize" } do
  refuse(name, "it reads and writes past the sandbox's authorizer; use another connection")
end
refuse("load_extension", "it denies extensions")
refuse("migrate", "it denies writes")
function Methods:limit(limit_name, value)
  sandbox_of(self, "limit")
  if value ~= nil then misuse("limit: not on a sandbox (the sandbox's limits stay)") end
  return Connection.limit(self, limit_name)
end

function Sandbox:__tostring()
  local s = rawget(self, "_state")
  return format("rooksqlite3.db sandbox (%s)", s and s.closed and "closed" or "open")
end
if B.CLOSING then
  function Sandbox:__close() self:close() end
end

-- ---------------------------------------------------------------------------
-- Making a connection a sandbox
-- ---------------------------------------------------------------------------

-- Fails closed: a connection whose sealing failed part-way denies every
-- statement from then on, and stays a sandbox.
local function seal_failed(self, box, msg)
  pcall(Connection.authorizer, self, function() return false end)
  self._sandbox = box
  setmetatable(self, Sandbox)
  misuse("sandbox: " .. msg .. " (the connection now denies every statement; close it)")
end

-- Eponymous virtual tables (json_each, the pragma functions, ...) are
-- made the first time SQL names them, which passes the authorizer through
-- writes of the schema table: they are made now, before the authorizer.
-- A name that is no such table compiles to nothing, and nothing else
-- compiles here.
local function make_virtual_tables(s, tables)
  local names = {}
  if tables then
    for name in pairs(tables) do names[#names + 1] = name end
  else
    local rc, h = sql.prepare(s.h, "SELECT name FROM pragma_module_list")
    if rc == OK then
      while sql.step(h) == 100 do names[#names + 1] = sql.column(h, 0) end
    end
    sql.finalize(h)
  end
  for _, name in ipairs(names) do
    local _, h = sql.prepare(s.h, 'SELECT * FROM "' .. name:gsub('"', '""') .. '"')
    if h then sql.finalize(h) end
  end
end

local function set_limit(self, box, id, value)
  local x = ext()
  local ok, before = pcall(x.limit, self.handle, id)
  if ok and before > value then ok = pcall(x.limit, self.handle, id, value) end
  if not ok then seal_failed(self, box, "a limit could not be set") end
end

-- sandbox(options): makes the connection a sandbox; the connection, or
-- raises for misuse.
function Connection:sandbox(options)
  local s = B.open_state(self, "sandbox")
  local o = read_options(options)
  if s.tx then misuse("sandbox: a transaction is open on the connection") end
  if callbacks.settle_incall(s) > 0 then misuse("sandbox: the connection is inside one of its own callbacks") end
  local x = ext()
  -- The statements compiled before were not authorized: the cache goes,
  -- and statements of the program's must be finalized first (SQLite's
  -- length limit cannot go down while any exists).
  local max = Connection.cache_size(self, 0)
  Connection.cache_size(self, max)
  if next(s.live) ~= nil or x.next_stmt(self.handle) ~= nil then
    misuse("sandbox: the connection has statements (finalize them, and end its loops, first)")
  end
  if not x.get_autocommit(self.handle) then misuse("sandbox: a transaction is open on the connection") end
  local box = {
    deadline = false, budget = o.budget_ms / 1000, budget_ms = o.budget_ms, clock = o.clock or clock,
    sql_length = o.sql_length,
  }
  if not pcall(make_virtual_tables, s, o.tables) then seal_failed(self, box, "its tables could not be made") end
  local C = x.dbconfig
  for op, value in pairs { [C.DBCONFIG_DEFENSIVE] = 1, [C.DBCONFIG_TRUSTED_SCHEMA] = 0,
                           [C.DBCONFIG_ENABLE_LOAD_EXTENSION] = 0 } do
    local rc, now = x.db_config(self.handle, op, value)
    if rc ~= OK or now ~= value then seal_failed(self, box, "a setting could not be changed") end
  end
  local L = x.limits
  set_limit(self, box, L.LIMIT_LENGTH, o.value_length)
  set_limit(self, box, L.LIMIT_EXPR_DEPTH, o.expr_depth)
  set_limit(self, box, L.LIMIT_ATTACHED, 0)
  local pragmas = "PRAGMA query_only = 1"
  if o.heap_limit then pragmas = pragmas .. format("; PRAGMA hard_heap_limit = %.0f", o.heap_limit) end
  local ok, msg = Connection.exec(self, pragmas)
  if not ok then seal_failed(self, box, msg) end
  ok = pcall(Connection.progress_handler, self, PERIOD, budget_handler(box))
  if not ok then seal_failed(self, box, "its budget could not be installed") end
  ok = pcall(Connection.authorizer, self, authorizer(o.tables, o.functions or DEFAULT_FUNCTIONS, o.pragmas or {}))
  if not ok then seal_failed(self, box, "its authorizer could not be installed") end
  self._sandbox = box
  return setmetatable(self, Sandbox)
end

return {}
