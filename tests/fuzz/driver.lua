-- Fuzz driver. The fuzzer host compiles this chunk in and runs it once per
-- input on a fresh Lua state, as driver(sql, native, tracing, api, ext,
-- ext_api) -> main, cleanup:
--   sql      the module's function table
--   api      the tests' list of its functions (tests/api.lua)
--   ext, ext_api  the companion's function table and list
--            (tests/ext_api.lua), whose functions the driver calls as it
--            calls the module's
--   native   what pure Lua cannot make: light(base, offset) gives a light
--            userdata at a block's address plus an offset, foreign(size,
--            byte) another library's userdata, sizes the sizes of the
--            module's own blocks, dir a scratch directory for database
--            files, hit(n) bumps the fuzzer's feedback counter n
--   tracing  print every call (ROOK_FUZZ_TRACE=1), to turn a finding into
--            a Lua script
--
-- main(input) reads the input as a program: each op byte picks a module
-- function (or one of a few driver actions) and the following bytes pick its
-- arguments from handles captured so far (open, closed, finalized; the
-- companion's backups and blobs, open and finished), database images that
-- serialize made, captured contexts and argument arrays (live or stale),
-- boundary numbers, strings with zero bytes, SQL texts, other userdata and
-- callbacks. A callback, a __gc finalizer or a coroutine carries a small
-- program of its own, cut from the input when it is made, and runs it when
-- called: so callbacks nest, close, raise, yield and meet the collector at
-- any allocation. Some callbacks start with an installer move: they replace
-- or remove an SQL function, a collation or a hook, on their own connection
-- or another.
--
-- Every module call runs under pcall: a Lua error is an answer, a crash or a
-- sanitizer report is a finding. cleanup() finishes every backup, closes
-- every blob, finalizes every statement and closes every connection; a
-- close that fails, or a database file that fails its integrity check,
-- raises, and the host aborts on that.
local sql, native, tracing, api, ext, ext_api = ...

local MAX_CALLS = 1500 -- module calls and callback runs per input
local MAX_DEPTH = 5    -- nesting of programs: callbacks, finalizers, coroutines
local KEEP = 24        -- size of each ring of captured values

local budget, depth, finishing = MAX_CALLS, 0, false
local active = false -- the module function running now, innermost
local collations = false -- a Lua collation may make an index inconsistent
-- A deserialized database may be garbage, which a backup copies into a file.
local deserialized = false

-- Every handle made, for the clean-up. A finalizer may raise at any
-- allocation, so these lists have all their slots from the start and a new
-- handle is recorded without allocating.
local conns, stmts = { n = 0 }, { n = 0 }
-- The companion's backups and blobs likewise, and the database images
-- serialize made.
local backups, blobs, images = { n = 0 }, { n = 0 }, { n = 0 }
for i = 1, MAX_CALLS do conns[i], stmts[i], backups[i], blobs[i], images[i] = false, false, false, false, false end
local function record(list, v)
  list.n = list.n + 1
  list[list.n] = v
end

local ctxs, arrays, values, threads = {}, {}, {}, {}

local function keep(ring, v)
  ring[#ring + 1] = v
  if #ring > KEEP then table.remove(ring, 1) end
end

-- One of the newest eight entries of a list, or nil.
local function recent(list, b)
  local n = list.n or #list
  if n == 0 then return nil end
  return list[n - b % math.min(n, 8)]
end

local function pack(...) return { n = select("#", ...), ... } end

-- Input bytes; 0 once they run out.
local Reader = {}
Reader.__index = Reader
local function reader(s) return setmetatable({ s = s, i = 0 }, Reader) end
function Reader:byte()
  self.i = self.i + 1
  return self.s:byte(self.i) or 0
end
function Reader:more() return self.i < #self.s end
function Reader:take(n)
  local s = self.s:sub(self.i + 1, self.i + n)
  self.i = self.i + n
  return s
end

-- ---------------------------------------------------------------------------
-- Values
-- ---------------------------------------------------------------------------

local NUMBERS = {
  0, 1, -1, 2, 3, 0.5, -2.9, -0.0, 127, 128, 2000, 2001, 250001,
  2 ^ 31 - 1, 2 ^ 31, -2 ^ 31, -2 ^ 31 - 1, 2 ^ 32, 2 ^ 32 + 5, 2 ^ 32 - 1,
  2 ^ 53, 2 ^ 53 + 2, -2 ^ 53, 2 ^ 63, -2 ^ 63, 2 ^ 63 - 1024, 2 ^ 64,
  0 / 0, 1 / 0, -1 / 0, 1e308, 5e-324,
}
local INDEXES = { 0, 1, 2, 3, 4, 5, -1, 2 ^ 31 }

local TEXTS = {
  "", "a", "a\0b", "\0", "\0\0\0", "12", "-7.5", "0x10", " 3 ", "1e400", "nan",
  "\255\254\253", "\195\169t\195\169", string.rep("x", 1000), string.rep("\0", 64),
  "SELECT 1", "%s%n%d", "two",
}

local NAMES = {
  "f", "g", "agg", "coll", "f", "coll", "F", "NOCASE", "BINARY", "f\0x", "",
  string.rep("n", 300), "lower", "count", "other", "t", "c", "bl", "x",
}

-- File names are the only strings `open` is given, so that nothing is
-- created outside the scratch directory. There is no shared-cache name:
-- SQLite's shared cache hangs on its own mutex when a compile-time callback
-- (an authorizer) prepares on another connection of the same cache.
local FILES = {
  ":memory:", ":memory:", "", "file::memory:",
  native.dir .. "/one.db", native.dir .. "/one.db", native.dir .. "/two.db",
  native.dir .. "/no-such-dir/x.db", "file:" .. native.dir .. "/one.db?mode=ro", "a\0b",
}
local DATABASE_FILES = { native.dir .. "/one.db", native.dir .. "/two.db" }
local KNOWN_FILE = {}
for _, name in ipairs(FILES) do KNOWN_FILE[name] = true end

-- Any other string or number given to `open` becomes a plain file name in
-- the scratch directory.
local function confine(name)
  if (type(name) ~= "string" and type(name) ~= "number") or KNOWN_FILE[name] then return name end
  return native.dir .. "/" .. tostring(name):gsub("[/%z]", "_")
end

local SQL = {
  "CREATE TABLE IF NOT EXISTS t(a, b, c)",
  "CREATE TABLE IF NOT EXISTS u(x INTEGER PRIMARY KEY, y TEXT COLLATE coll)",
  "INSERT INTO t VALUES (1, 'two', x'0300')",
  "INSERT INTO t VALUES (?, ?, ?)",
  "INSERT INTO t VALUES (:a, @b, $c)",
  "INSERT INTO t VALUES (?1, ?2, ?999)",
  "INSERT INTO t SELECT f(a), g(b, c), c FROM t LIMIT 16",
  "INSERT INTO u(y) VALUES ('b'), ('A'), ('c'), (NULL)",
  "SELECT * FROM t",
  "SELECT a, b, c, f(a), agg(b) FROM t GROUP BY a",
  "SELECT f(), f(1), f('x', 2), f(NULL), g(x'00ff', 2.5)",
  "SELECT agg(a), agg(DISTINCT b), aggregate_count() FROM t",
  "SELECT agg(a) OVER (ORDER BY a) FROM t",
  "SELECT b FROM t ORDER BY b COLLATE coll",
  "SELECT y FROM u ORDER BY y",
  "SELECT 'x' < 'y' COLLATE other, 'a' COLLATE coll = 'A'",
  "SELECT * FROM t WHERE b = ? COLLATE coll",
  "SELECT 9223372036854775807, -9223372036854775808, 1e308, 2147483648, 'a' || char(0) || 'b', x'', NULL",
  "UPDATE t SET a = f(a) WHERE b < ?",
  "DELETE FROM t WHERE rowid % 2 = 0",
  "BEGIN", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK", "SAVEPOINT s", "RELEASE s", "ROLLBACK TO s",
  "CREATE INDEX IF NOT EXISTS ti ON t(b COLLATE coll)",
  "CREATE TRIGGER IF NOT EXISTS tr AFTER INSERT ON t BEGIN SELECT f(new.a); END",
  "CREATE VIEW IF NOT EXISTS v AS SELECT f(a) AS fa, agg(b) AS ab FROM t",
  "SELECT * FROM v",
  "DROP TABLE IF EXISTS t", "DROP INDEX IF EXISTS ti",
  "PRAGMA integrity_check",
  "PRAGMA journal_mode=WAL",
  "ATTACH ':memory:' AS aux",
  "SELECT count(*) FROM t a, t b",
  "SELECT 1; SELECT 2",
  "SELECT f(a) FROM t; INSERT INTO t VALUES (f(1), 2, 3);",
  "SELECT", "SELEC 1", "", "  -- only a comment",
  "SELECT ?, :n, @m, $o, ?7",
  "VACUUM",
  "WITH c(x) AS (VALUES (1), (2), (3)) SELECT f(x), agg(x) FROM c",
  "SELECT a FROM t UNION SELECT f(b) FROM t",
  "SELECT load_extension('x')",
  "SELECT zeroblob(100), randomblob(8), typeof(f(a)) FROM t",
  "CREATE VIRTUAL TABLE IF NOT EXISTS ft USING fts5(x)",
  "INSERT INTO ft VALUES ('a b c'), (f(1))",
  "SELECT x, f(x) FROM ft WHERE ft MATCH 'a'",
  "ALTER TABLE t RENAME TO t2",
  "ALTER TABLE t ADD COLUMN d COLLATE coll",
  "CREATE TABLE IF NOT EXISTS bl(x); INSERT INTO bl VALUES (zeroblob(3000)), ('text'), (x'00')",
}
-- The table of blobs that the first connection starts with, and the
-- columns (with a row of the first four) that blob_open is given three
-- times in four.
local BLOB_TABLE = "CREATE TABLE bl(x); INSERT INTO bl VALUES (zeroblob(3000)), ('text'), (x'00'), (1)"
local BLOB_PLACES = { { "bl", "x" }, { "t", "b" }, { "t", "c" }, { "u", "y" } }

local gen = {}
local make_callback -- forward

function gen.db(rd) return recent(conns, rd:byte()) end
function gen.stmt(rd) return recent(stmts, rd:byte()) end
function gen.backup(rd) return recent(backups, rd:byte()) end
function gen.blob(rd) return recent(blobs, rd:byte()) end
function gen.ctx(rd) return recent(ctxs, rd:byte()) end
function gen.args(rd) return recent(arrays, rd:byte()) end
function gen.num(rd) return NUMBERS[rd:byte() % #NUMBERS + 1] end
function gen.name(rd) return NAMES[rd:byte() % #NAMES + 1] end
function gen.file(rd) return FILES[rd:byte() % #FILES + 1] end
local SCHEMAS = { "main", "temp", "nope", "unix-dotfile", false }
function gen.schema(rd) return SCHEMAS[rd:byte() % #SCHEMAS + 1] or nil end
local FLAGS = { true, false, 0, 1, -1, false }
function gen.flag(rd)
  local b = rd:byte()
  if b % 7 == 6 then return nil end
  return FLAGS[b % #FLAGS + 1]
end

function gen.int(rd)
  local b = rd:byte()
  if b < 200 then return INDEXES[b % #INDEXES + 1] end
  return NUMBERS[b % #NUMBERS + 1]
end

function gen.text(rd)
  local b = rd:byte()
  if b >= 216 and b < 224 and images.n > 0 then return recent(images, b) end
  if b < 224 then return TEXTS[b % #TEXTS + 1] end
  return rd:take(b % 32)
end

function gen.sql(rd)
  local b = rd:byte()
  local text = SQL[rd:byte() % #SQL + 1]
  if b < 200 then return text end
  if b < 230 then return text .. "; " .. SQL[rd:byte() % #SQL + 1] end
  return text:sub(1, rd:byte() % (#text + 1))
end

function gen.fn(rd)
  if rd:byte() % 6 == 0 then return nil end
  return make_callback(rd)
end

-- What bind and result take: nil, a boolean, a number or a string.
function gen.value(rd)
  local b = rd:byte() % 5
  if b == 0 then return nil end
  if b == 1 then return rd:byte() % 2 == 0 end
  if b == 2 then return gen.num(rd) end
  return gen.text(rd)
end

function gen.table(rd)
  if rd:byte() % 2 == 0 then return nil end
  return {}
end

local ANY = {
  function() return nil end,
  function() return true end,
  function() return false end,
  gen.num, gen.int, gen.text, gen.sql, gen.db, gen.stmt, gen.ctx, gen.args,
  function(rd) return recent(values, rd:byte()) end,
  -- A light userdata at or near a handle, a context or an argument array.
  function(rd)
    local pick = rd:byte() % 5
    local base = pick == 0 and gen.db(rd) or pick == 1 and gen.stmt(rd) or pick == 2 and gen.ctx(rd)
      or pick == 3 and gen.args(rd) or nil
    return native.light(base, rd:byte() % 48 - 8)
  end,
  -- Another library's userdata, some as large as the module's own blocks.
  function(rd)
    local sizes = native.sizes
    local b = rd:byte()
    local size = b % 2 == 0 and sizes[b % #sizes + 1] or b % 64
    return native.foreign(size, rd:byte())
  end,
  function() return newproxy(false) end,
  function() return io.stdout end,
  function() return {} end,
  function(rd) return make_callback(rd) end,
  function() return coroutine.create(function() end) end,
  gen.backup, gen.blob,
}

function gen.any(rd) return ANY[rd:byte() % #ANY + 1](rd) end

-- ---------------------------------------------------------------------------
-- Calls
-- ---------------------------------------------------------------------------

-- The functions and the kinds of their arguments, from the tests' list of
-- the API (tests/api.lua), which the module test holds against the table.
local SIGNATURES = {}
for name, kinds in pairs(api.signatures) do SIGNATURES[name] = kinds end
-- The companion's functions join the module's in the driver's own copy of
-- the table (no name is in both), but for load_extension: native code may
-- do anything to the process, by design.
sql = setmetatable({}, { __index = sql })
for name, kinds in pairs(ext_api.signatures) do
  if name ~= "load_extension" then
    assert(rawget(sql, name) == nil and SIGNATURES[name] == nil, name)
    sql[name], SIGNATURES[name] = ext[name], kinds
  end
end

local FUNCTIONS = {}
for name in pairs(SIGNATURES) do FUNCTIONS[#FUNCTIONS + 1] = name end
table.sort(FUNCTIONS)
local INDEX, IS_MODULE_FUNCTION = {}, {}
for i, name in ipairs(FUNCTIONS) do
  INDEX[name] = i
  IS_MODULE_FUNCTION[sql[name]] = true
end

-- Whether the collector is running inside a module function now: in its
-- own frame, or in a protected frame it called. Asked from a finalizer.
local function inside_module_function()
  local here, outer = debug.getinfo(3, "f"), debug.getinfo(4, "f")
  return (here and IS_MODULE_FUNCTION[here.func]) or (outer and IS_MODULE_FUNCTION[outer.func]) or false
end

-- The connection and the installer of each Lua callback, by its latest
-- installation: what an installer move inside it takes as its own.
local owner_db, owner_kind = setmetatable({}, { __mode = "k" }), setmetatable({}, { __mode = "k" })
local INSTALLER_ARGS = {
  create_function = { 4, 5, 6 }, create_collation = { 3 }, collation_needed = { 2 }, trace = { 2 },
  commit_hook = { 2 }, progress_handler = { 3 }, busy_handler = { 2 }, set_authorizer = { 2 }, exec = { 3 },
  create_function_v2 = { 5, 6, 7 }, create_window_function = { 5, 6, 7, 8 }, create_function_values = { 5, 6, 7 },
  create_window_function_values = { 5, 6, 7, 8 }, create_collation_values = { 3 },
}

-- Trace labels: h1, h2 ... for userdata and functions, in order of appearance.
local labels, next_label = setmetatable({}, { __mode = "k" }), 0
local function show(v)
  local t = type(v)
  if t == "string" then
    return (string.format("%q", #v > 40 and v:sub(1, 40) .. "..." or v):gsub("\\\n", "\\n"))
  elseif t == "userdata" or t == "function" or t == "table" or t == "thread" then
    if not labels[v] then
      next_label = next_label + 1
      labels[v] = (t == "userdata" and "u" or t:sub(1, 1)) .. next_label
    end
    return labels[v]
  end
  return tostring(v)
end
local function show_list(list)
  local out = {}
  for i = 1, list.n do out[i] = show(list[i]) end
  return table.concat(out, ", ")
end

-- A feedback point per function and kind of outcome, so that the fuzzer
-- keeps inputs that reach new answers, not only new lines of C++.
local function feedback(name, ok, first)
  local outcome = not ok and 0 or type(first) == "number" and 1 + first % 13 or 14
  native.hit(INDEX[name] * 16 + outcome + depth * 1100)
end

local function call(name, ...)
  if budget <= 0 then return false end
  budget = budget - 1
  local args = pack(...)
  -- SQLite sleeps up to the busy time-out while a file is locked.
  if name == "busy_timeout" and (tonumber(args[2]) or 0) > 50 then args[2] = 50 end
  if name == "open" or name == "open_v2" then args[1] = confine(args[1]) end
  if name == "create_collation" or name == "collation_needed" then collations = true end
  if name == "deserialize" then deserialized = true end
  local installed = INSTALLER_ARGS[name]
  if installed then
    for _, i in ipairs(installed) do
      local f = args[i]
      if type(f) == "function" then owner_db[f], owner_kind[f] = args[1], name end
    end
  end
  if tracing then io.write(string.rep("  ", depth), name, "(", show_list(args), ")\n") end
  local outer = active
  active = name
  local ok, r1, r2, r3 = pcall(sql[name], unpack(args, 1, args.n))
  active = outer
  -- Nothing allocates before the new handle is recorded.
  if ok and type(r2) == "userdata" then
    if name == "open" or name == "open_v2" then record(conns, r2) elseif name == "prepare" then record(stmts, r2)
    elseif name == "backup_init" then record(backups, r2) elseif name == "blob_open" then record(blobs, r2) end
  end
  if ok and name == "serialize" and type(r2) == "string" then record(images, r2) end
  if tracing then io.write(string.rep("  ", depth), "  -> ", show_list(pack(ok, r1, r2, r3)), "\n") end
  feedback(name, ok, r1)
  if ok then
    if r1 ~= nil then keep(values, r1) end
    if r2 ~= nil then keep(values, r2) end
    if r3 ~= nil then keep(values, r3) end
  end
  return ok, r1, r2, r3
end

-- A module call with arguments of the right kinds, each replaced by any
-- value at all one time in eight, and now and then too few or too many.
local function module_op(name, rd)
  local kinds = SIGNATURES[name]
  local n = #kinds
  local shape = rd:byte()
  if shape >= 224 then n = shape % 8 end
  local args = {}
  for i = 1, n do
    local kind = kinds[i] or "any"
    if rd:byte() % 8 == 7 then kind = "any" end
    args[i] = gen[kind](rd)
  end
  if name == "blob_open" and n >= 5 and rd:byte() % 4 ~= 3 then
    local place = BLOB_PLACES[rd:byte() % #BLOB_PLACES + 1]
    args[3], args[4], args[5] = place[1], place[2], 1 + rd:byte() % 4
  end
  call(name, unpack(args, 1, n))
end

-- ---------------------------------------------------------------------------
-- Programs
-- ---------------------------------------------------------------------------

local run -- forward

local function capture(...)
  local a, n, b = ...
  -- SQL function callbacks get (context, count, array) or (context).
  if type(a) == "userdata" then keep(ctxs, a) end
  if type(b) == "userdata" and type(n) == "number" then keep(arrays, b) end
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    if v ~= nil then keep(values, v) end
  end
end

-- What a careful SQL function does: read its arguments, set a result.
local function well_behaved(ctx, n, args)
  if type(ctx) ~= "userdata" then return 0 end
  if type(n) == "number" and args then
    call("aggregate_context", ctx)
    for i = 0, math.min(n, 3) - 1 do call("value", args, i) end
    if n > 0 then
      call("result_value", ctx, args, n - 1)
    else
      call("result_int", ctx, 42)
    end
  else
    call("aggregate_count", ctx)
    call("result", ctx, "final")
  end
end

-- Installer moves: a callback replaces or removes a function, collation or
-- hook, with a new callback or nil, on its own connection or another one.
local MOVES = { "create_function", "create_collation", "collation_needed", "trace", "commit_hook",
  "progress_handler", "busy_handler", "set_authorizer", "busy_timeout" }
local MOVE_INDEX = {}
for i, name in ipairs(MOVES) do MOVE_INDEX[name] = i end
local MOVE_KIND = { create_function = 1, create_collation = 2, collation_needed = 3, trace = 4, commit_hook = 5,
  progress_handler = 6, busy_handler = 7, set_authorizer = 8, exec = 9 }
-- The names and argument counts that the SQL texts use.
local FUNCTION_NAMES, COLLATION_NAMES, ARITIES = { "f", "g", "agg" }, { "coll", "other" }, { -1, 0, 1, 2 }
-- `hint` is a name the callback was given (the function an authorizer
-- resolves, the collation asked for): the move may change that one.
local function installer_move(rd, callback, hint)
  local own = owner_db[callback]
  local move = MOVES[rd:byte() % #MOVES + 1]
  local db = own
  if own == nil or rd:byte() % 3 == 0 then db = gen.db(rd) end
  native.hit(55000 + MOVE_INDEX[move] * 32 + (MOVE_KIND[owner_kind[callback]] or 0) * 2 + (db == own and 1 or 0))
  local fn = rd:byte() % 3 ~= 0 and make_callback(rd) or nil
  if move == "create_function" then
    local b = rd:byte()
    local name = hint and b % 2 == 0 and hint or FUNCTION_NAMES[b % #FUNCTION_NAMES + 1]
    local n = ARITIES[rd:byte() % #ARITIES + 1]
    local shape = rd:byte() % 4
    if shape == 0 then
      call("create_function", db, name, n)
    elseif shape == 1 then
      call("create_function", db, name, n, fn)
    elseif shape == 2 then
      call("create_function", db, name, n, nil, fn, make_callback(rd))
    else
      -- A scalar swapped for an aggregate and back.
      call("create_function", db, name, n, nil, fn, fn)
      call("create_function", db, name, n, fn)
    end
  elseif move == "create_collation" then
    local b = rd:byte()
    call("create_collation", db, hint and b % 2 == 0 and hint or COLLATION_NAMES[b % #COLLATION_NAMES + 1], fn)
  elseif move == "progress_handler" then
    call("progress_handler", db, 1 + rd:byte() % 16, fn)
  elseif move == "busy_timeout" then
    call("busy_timeout", db, rd:byte() % 20)
  else
    call(move, db, fn)
  end
end

-- The name among a callback's arguments: an authorizer's third, a
-- collation-needed callback's first.
local function name_hint(a, b, c)
  if type(c) == "string" then return c end
  if type(a) == "string" then return a end
  return nil
end

-- A callback's program; one in four starts with an installer move.
local function run_program(prog, callback, ...)
  local rd = reader(prog)
  if #prog > 1 and prog:byte(1) % 4 == 0 then
    rd:byte()
    installer_move(rd, callback, name_hint(...))
  end
  run(rd)
end

-- A Lua callback. It always records what it was given; then, by its mode,
-- it answers, raises, yields, runs its program, closes a connection or
-- makes an installer move.
function make_callback(rd)
  local mode = rd:byte() % 10
  local answer = gen.any(rd)
  local prog = rd:take(rd:byte() % 32)
  local callback
  callback = function(...)
    capture(...)
    if finishing or budget <= 0 then return nil end
    budget = budget - 1
    native.hit(50000 + mode * 8 + depth)
    native.hit(53000 + (INDEX[active] or 0) * 16 + mode)
    if tracing then io.write(string.rep("  ", depth), "callback ", show(callback), " mode ", mode, "\n") end
    if mode == 0 then return answer end
    if mode == 1 then error(answer, 0) end
    if mode == 2 then return coroutine.yield(answer) end
    if mode == 3 then run_program(prog, callback, ...) return answer end
    if mode == 4 then run_program(prog, callback, ...) error(answer, 0) end
    if mode == 5 then return well_behaved(...) end
    if mode == 6 then run_program(prog, callback, ...) return coroutine.yield() end
    if mode == 7 then
      call("close", recent(conns, 0))
      return answer
    end
    if mode == 8 then
      collectgarbage("collect")
      return answer
    end
    -- Half of these make an installer move first, read from the program.
    if #prog > 1 and prog:byte(1) % 2 == 0 then installer_move(reader(prog:sub(2)), callback, name_hint(...)) end
    return #prog % 3 -- 0, 1 or 2: go on, stop, or an authorizer's IGNORE
  end
  return callback
end

-- prepare, step to the end (at most 20 rows, read in one of the ways),
-- finalize.
local READS = { "drow", "irow", "arow", "column", "column_text" }
local function run_sql(rd)
  local _, rc, stmt = call("prepare", gen.db(rd), gen.sql(rd))
  if rc == nil or stmt == nil then return end
  local read = READS[rd:byte() % #READS + 1]
  for _ = 1, 20 do
    local _, code = call("step", stmt)
    if code ~= 100 then break end
    call(read, stmt, 0)
  end
  call("finalize", stmt)
end

-- Steps a captured statement a few times, reading each row.
local function step_rows(rd)
  local stmt = gen.stmt(rd)
  local read = READS[rd:byte() % #READS + 1]
  for _ = 1, rd:byte() % 16 do
    local _, code = call("step", stmt)
    if code ~= 100 then break end
    call(read, stmt, rd:byte() % 3)
  end
end

local function gc_op(rd)
  local b = rd:byte()
  local what = b % 5
  if what == 0 then
    collectgarbage("collect")
  elseif what == 1 then
    collectgarbage("step", b)
  elseif what == 2 then
    collectgarbage("setpause", b % 4 * 50)
  elseif what == 3 then
    collectgarbage("setstepmul", 100 + b * 8)
  else
    -- A whole cycle at every allocation, from the next collection on. That
    -- is slow, so fewer calls remain.
    budget = math.min(budget, 300)
    collectgarbage("setpause", 0)
    collectgarbage("setstepmul", 1000000)
    collectgarbage("collect")
  end
end

-- Userdata whose finalizers run a program whenever the collector gets to
-- them: inside any allocation, in the middle of any call. Some are garbage
-- at once, some stay captured for a while. Some raise, but only inside a
-- module function: an error raised after a function returned (Lua 5.1
-- collects at the end of a call too) drops its results, a new statement
-- among them, and nothing can help that.
local function proxy_op(rd)
  local count = 1 + rd:byte() % 8
  local kept = rd:byte() % 2 == 0
  local prog = rd:take(rd:byte() % 32)
  local raise = rd:byte() % 4 == 0
  for _ = 1, count do
    local p = newproxy(true)
    getmetatable(p).__gc = function()
      if finishing then return end
      native.hit(51000 + depth)
      native.hit(52000 + (INDEX[active] or 0) * 8 + depth)
      if tracing then io.write(string.rep("  ", depth), "__gc during ", tostring(active), "\n") end
      pcall(run, reader(prog))
      if raise and inside_module_function() then error("from __gc", 0) end
    end
    if kept then keep(values, p) end
  end
end

-- A finalizer that leaves another one behind each time it runs, so that one
-- is pending at every collection; when the collector runs inside the chosen
-- module function for the n-th time in a row of such runs, it runs its
-- program there (and may raise). With a whole cycle at every allocation
-- (gc_op) this reaches any allocation of any module function.
local function haunt_op(rd)
  local target = sql[FUNCTIONS[rd:byte() % #FUNCTIONS + 1]]
  local nth = 1 + rd:byte() % 4
  local raise = rd:byte() % 4 == 0
  local prog = rd:take(rd:byte() % 32)
  local renewals, seen = 0, 0
  local function haunt()
    local p = newproxy(true)
    getmetatable(p).__gc = function()
      if finishing or renewals > 5000 then return end
      renewals = renewals + 1
      haunt()
      local here, outer = debug.getinfo(2, "f"), debug.getinfo(3, "f")
      if (here and here.func == target) or (outer and outer.func == target) then
        seen = seen + 1
        if seen % nth == 0 then
          native.hit(54100 + (INDEX[active] or 0) * 4 + nth - 1)
          if tracing then io.write(string.rep("  ", depth), "haunting inside ", tostring(active), "\n") end
          pcall(run, reader(prog))
          if raise then error("from __gc", 0) end
        end
      end
    end
  end
  haunt()
end

local function spawn_op(rd)
  local prog = rd:take(rd:byte() % 48)
  local co = coroutine.create(function() run(reader(prog)) end)
  keep(threads, co)
  keep(values, co)
  coroutine.resume(co)
end

local function resume_op(rd)
  local co = recent(threads, rd:byte())
  if co and coroutine.status(co) == "suspended" then coroutine.resume(co) end
end

local function drop_op(rd)
  for _ = 1, rd:byte() % 8 do table.remove(values, 1) end
end

local function keep_callback_op(rd)
  keep(values, make_callback(rd))
end

local YIELD = {}
local OPS = {}
for _, name in ipairs(FUNCTIONS) do
  OPS[#OPS + 1] = function(rd) module_op(name, rd) end
end
for _, op in ipairs { run_sql, run_sql, run_sql, step_rows, step_rows, gc_op, proxy_op, haunt_op,
  haunt_op, spawn_op, resume_op, drop_op, keep_callback_op, YIELD } do
  OPS[#OPS + 1] = op
end

-- Runs a program until its bytes or the budget run out. Each op runs under
-- pcall, except a yield, which must not be inside one (Lua 5.1 cannot yield
-- across pcall); inside a callback that yield raises, as it should.
function run(rd)
  if depth >= MAX_DEPTH then return end
  depth = depth + 1
  while budget > 0 and rd:more() do
    local op = OPS[rd:byte() % #OPS + 1]
    if op == YIELD then
      if coroutine.running() then
        depth = depth - 1
        coroutine.yield()
        depth = depth + 1
      end
    else
      pcall(op, rd)
    end
  end
  depth = depth - 1
end

-- ---------------------------------------------------------------------------
-- Entry points
-- ---------------------------------------------------------------------------

-- The first byte sets the stage: the collector's pace, and whether the
-- program runs in a coroutine. One in-memory connection is always open.
local function main(input)
  local rd = reader(input)
  local stage = rd:byte()
  if stage % 2 == 1 then collectgarbage("setpause", 0) end
  call("open", ":memory:")
  call("exec", recent(conns, 0), BLOB_TABLE)
  if stage % 4 >= 2 then
    local co = coroutine.create(run)
    local ok = coroutine.resume(co, rd)
    while ok and coroutine.status(co) == "suspended" do ok = coroutine.resume(co) end
  else
    run(rd)
  end
end

local function integrity(path)
  local file = io.open(path, "rb")
  if not file then return end
  file:close()
  local rc, db = sql.open(path)
  if rc ~= 0 then
    if db then sql.close(db) end
    return
  end
  local prc, stmt = sql.prepare(db, "PRAGMA integrity_check")
  local answer = prc == 0 and sql.step(stmt) == 100 and sql.column_text(stmt, 0)
  sql.finalize(stmt)
  sql.close(db)
  -- A database that cannot be checked (locked, not a database) is no finding.
  if answer and answer ~= "ok" then error("integrity check of " .. path .. ": " .. answer, 0) end
end

local function cleanup()
  finishing = true
  for i = 1, backups.n do sql.backup_finish(backups[i]) end
  for i = 1, blobs.n do sql.blob_close(blobs[i]) end
  for i = 1, stmts.n do sql.finalize(stmts[i]) end
  for i = 1, conns.n do
    local rc = sql.close(conns[i])
    if rc ~= 0 then error("clean-up: close returned " .. rc .. " for connection " .. i, 0) end
  end
  if not collations and not deserialized then
    for _, path in ipairs(DATABASE_FILES) do integrity(path) end
  end
end

return main, cleanup
