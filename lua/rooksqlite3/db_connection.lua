-- rooksqlite3.db_connection: what db.open's options set, databases to and
-- from strings, and the connection's settings: limits by name and loading
-- extensions. Built on the companion module (rooksqlite3.ext).
local B = require "rooksqlite3.db_base"
B.layer_file()

local sql, ext = B.sql, B.ext

local type, pairs, pcall, tostring = type, pairs, pcall, tostring
local format, lower = string.format, string.lower

local misuse, check_arg, failure = B.misuse, B.check_arg, B.failure

local OK, ERROR, MISUSE = 0, 1, 21

local Cn = {}
local Connection = B.Connection

local rethrow = B.rethrow_ext
Cn.rethrow = rethrow

-- ---------------------------------------------------------------------------
-- Open options
-- ---------------------------------------------------------------------------
--
-- Each option: a check of its value, and what the check expects. The
-- options that choose how SQLite opens the file (readonly, create, uri,
-- mutex, vfs) make db.open go through the companion's open_v2; the others
-- are set on the connection once it is open.

local function boolean(v) return type(v) == "boolean" end
local function name(v) return type(v) == "string" and not v:find("\0", 1, true) end
local function count(v) return type(v) == "number" and v >= 0 and v % 1 == 0 end

local MUTEX = { full = "OPEN_FULLMUTEX", no = "OPEN_NOMUTEX" }

local OPTIONS = {
  readonly = { check = boolean, expected = "boolean" },
  create = { check = boolean, expected = "boolean" },
  uri = { check = boolean, expected = "boolean" },
  mutex = { check = function(v) return MUTEX[v] ~= nil end, expected = '"full" or "no"' },
  vfs = { check = name, expected = "VFS name" },
  busy_timeout = { check = function(v) return type(v) == "number" and v >= 0 end,
    expected = "non-negative number of milliseconds" },
  cache_size = { check = count, expected = "non-negative integer" },
  extended_codes = { check = boolean, expected = "boolean" },
  extensions = { check = boolean, expected = "boolean" },
}

-- What deserialize does not take: it opens no file.
local NOT_FOR_STRINGS = { create = true, uri = true, vfs = true }

-- The checked settings of an options table (nil for nil); raises for
-- anything else, naming the method and the argument. Every key is checked
-- before anything opens.
function Cn.settings(options, method, n, from_string)
  if options == nil then return nil end
  check_arg(type(options) == "table", method, n, "table of options expected", options)
  local settings = {}
  for key, v in pairs(options) do
    local option = type(key) == "string" and OPTIONS[key]
    if not option or (from_string and NOT_FOR_STRINGS[key]) then
      check_arg(false, method, n, format("unknown option %s", type(key) == "string" and key or tostring(key)))
    end
    if not option.check(v) then
      check_arg(false, method, n, format("option %s: %s expected, got %s", key, option.expected,
        type(v) == "string" and format("%q", v) or type(v)))
    end
    settings[key] = v
  end
  if settings.readonly and settings.create then
    check_arg(false, method, n, "options readonly and create cannot both be true")
  end
  return settings
end

-- Opens the handle: rc and handle as the module's open answers them.
function Cn.open_handle(filename, settings)
  if not settings or settings.readonly == nil and settings.create == nil and not settings.uri
    and not settings.mutex and not settings.vfs then
    return sql.open(filename)
  end
  local F = B.need_ext("open").open_flags
  local flags = F.OPEN_READWRITE + F.OPEN_CREATE
  if settings.readonly then
    flags = F.OPEN_READONLY
  elseif settings.create == false then
    flags = F.OPEN_READWRITE
  end
  if settings.uri then flags = flags + F.OPEN_URI end
  if settings.mutex then flags = flags + F[MUTEX[settings.mutex]] end
  return ext.open_v2(filename, flags, settings.vfs)
end

-- Sets what the options set on an open connection. true, or nil, message,
-- code.
function Cn.apply(s, settings)
  if settings.cache_size then s.max = settings.cache_size end
  if settings.extended_codes then s.extended = true end
  if settings.busy_timeout then
    local rc = sql.busy_timeout(s.h, settings.busy_timeout)
    if rc ~= OK then return failure(s, rc) end
  end
  if settings.extensions then
    local rc = ext.db_config(s.h, ext.dbconfig.DBCONFIG_ENABLE_LOAD_EXTENSION, true)
    if rc ~= OK then return failure(s, rc) end
    s.extensions = true
  end
  return true
end

-- ---------------------------------------------------------------------------
-- Serialization
-- ---------------------------------------------------------------------------

local function check_schema(schema, method, n)
  check_arg(schema == nil or name(schema), method, n, "schema name expected", schema)
end

-- The failure of a companion call on a schema: SQLite sets no message for
-- a schema the connection does not have.
local function schema_failure(s, rc, schema, method)
  if rc == MISUSE then misuse(B.refusal(s, nil, method)) end
  if rc == ERROR and ext.db_readonly(s.h, schema) == -1 then
    return nil, "unknown database " .. schema, ERROR, ERROR
  end
  return failure(s, rc)
end

-- Makes the string `bytes` the main database of the new connection of
-- state s, read-only when asked. true, or nil, message, code. SQLite reads
-- the bytes only when they are used, so the schema is read at once: a
-- string that is no database fails here, not at the program's first query.
function Cn.deserialize(s, bytes, readonly)
  local ok, rc = pcall(ext.deserialize, s.h, "main", bytes, readonly or false)
  if not ok then rethrow(s, "deserialize", rc) end
  if rc ~= OK then return failure(s, rc) end
  rc = sql.exec(s.h, "SELECT 1 FROM sqlite_schema LIMIT 0")
  if rc ~= OK then return failure(s, rc) end
  return true
end

-- serialize([schema]): the database `schema` ("main" when absent) as a
-- string in SQLite's file format, or nil, message, code.
function Connection:serialize(schema)
  local s = B.open_state(self, "serialize")
  B.need_ext("serialize")
  check_schema(schema, "serialize", 1)
  schema = schema or "main"
  s.cb_error = false
  local ok, rc, bytes = pcall(ext.serialize, s.h, schema)
  if not ok then rethrow(s, "serialize", rc) end
  if rc == OK then return bytes end
  return schema_failure(s, rc, schema, "serialize")
end

-- ---------------------------------------------------------------------------
-- Limits and extensions
-- ---------------------------------------------------------------------------

-- The run-time limits by name: "length" for LIMIT_LENGTH, "sql_length",
-- "expr_depth", ...
local LIMITS = {}
if ext then
  for key, id in pairs(ext.limits) do LIMITS[lower(key:sub(7))] = id end
end
Cn.LIMITS = LIMITS

-- limit(name [, value]): the limit `name` as it was; with a value, sets
-- it (SQLite lowers a value above its compile-time maximum to that).
function Connection:limit(limit_name, value)
  local s = B.open_state(self, "limit")
  B.need_ext("limit")
  local id = LIMITS[limit_name]
  check_arg(id ~= nil, "limit", 1, "a limit's name expected (length, sql_length, column, expr_depth,"
    .. " compound_select, vdbe_op, function_arg, attached, like_pattern_length, variable_number,"
    .. " trigger_depth, worker_threads)")
  check_arg(value == nil or count(value), "limit", 2, "non-negative integer expected", value)
  local ok, before = pcall(ext.limit, s.h, id, value)
  if not ok then rethrow(s, "limit", before) end
  return before
end

-- load_extension(path [, entry]): loads an SQLite extension into the
-- connection, which db.open must have opened with extensions = true. true,
-- or nil, message, code.
function Connection:load_extension(path, entry)
  local s = B.open_state(self, "load_extension")
  check_arg(name(path), "load_extension", 1, "file name expected", path)
  check_arg(entry == nil or name(entry), "load_extension", 2, "entry point name expected", entry)
  if not s.extensions then
    misuse("load_extension: the connection was not opened with the option extensions = true")
  end
  s.cb_error = false
  local ok, rc, msg = pcall(ext.load_extension, s.h, path, entry)
  if not ok then rethrow(s, "load_extension", rc) end
  if rc == OK then return true end
  if rc == MISUSE then misuse(B.refusal(s, nil, "load_extension")) end
  local _, message, code, xcode = failure(s, rc)
  return nil, msg or message, code, xcode
end

return Cn
