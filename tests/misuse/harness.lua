-- Runs misuse cases in child interpreters of the same kind and module build
-- as the parent (so the sanitizer variants check the children too).
--
-- A case is Lua source that returns one line describing what happened,
-- usually built with try(f, ...) (see the child's fixtures below). Cases run
-- in batches in one child; the child announces each case before running it,
-- so a crash, abort or sanitizer report is blamed on the case in progress,
-- and the remaining cases run in a fresh child.
local h = require "helper"

local M = {}

-- Shared by every child: the module, fixtures and the case driver. Fixtures
-- are globals so that each case compiles as its own chunk.
local DRIVER = h.compat .. [=[
sql, codes, types, actions = searchers[3]("rooksqlite3")()
ext = require "rooksqlite3.ext"

-- The collector settings between cases: the default, or collector stress
-- when the whole suite runs under it.
local STRESS = os.getenv("ROOK_GC_STRESS") == "1"
local function baseline_gc()
  if STRESS then gc_stress() else gc_default() end
end

-- One value as text: strings quoted with escapes (long ones shortened to
-- their start and length), tables as their sorted key=value pairs.
function render(v)
  local t = type(v)
  if t == "string" then
    local shown = #v > 64 and v:sub(1, 16) or v
    shown = '"' .. shown:gsub('[%c"\\\128-\255]', function(c) return "\\" .. c:byte() end) .. '"'
    return #v > 64 and shown .. "..(" .. #v .. " bytes)" or shown
  elseif t == "number" then
    if v ~= v then return "nan" end
    if v == math.huge or v == -math.huge then return v > 0 and "inf" or "-inf" end
    if v == math.floor(v) and math.abs(v) < 2^53 then return string.format("%d", v) end
    return string.format("%.17g", v)
  elseif t == "table" then
    local items = {}
    for k, x in pairs(v) do items[#items + 1] = render(k) .. "=" .. render(x) end
    table.sort(items)
    return "{" .. table.concat(items, ", ") .. "}"
  end
  return t == "nil" and "nil" or t == "boolean" and tostring(v) or t
end

function show(...)
  local out = {}
  for i = 1, select("#", ...) do out[i] = render((select(i, ...))) end
  return table.concat(out, ", ")
end

-- The function's name in an argument error is Lua's to choose (5.2 and
-- later look for the function among the globals or the loaded modules):
-- outcomes show it as '?'.
local function message(e)
  if type(e) ~= "string" then return "<" .. type(e) .. ">" end
  e = e:gsub("(bad argument #%d+ to )'[^']*'", "%1'?'")
  return (e:gsub("[%c\\\128-\255]", function(c) return "\\" .. c:byte() end))
end

local function outcome(ok, ...)
  if ok then return "ok: " .. show(...) end
  return "error: " .. message((...))
end

-- "ok: <results>" or "error: <message>" of one call.
function try(f, ...)
  return outcome(pcall(f, ...))
end

-- Connections and statements made through these are finalized and closed
-- after the case; a close that fails then is reported with the case.
local opened, prepared = {}, {}

function open(name)
  local rc, db = sql.open(name or ":memory:")
  assert(db, "open failed: " .. tostring(rc))
  opened[#opened + 1] = db
  return db
end

function prep(db, text)
  local rc, stmt, tail = sql.prepare(db, text)
  prepared[#prepared + 1] = stmt
  return stmt, rc, tail
end

-- A database file in the scratch directory, removed after the case.
local files = {}
function file_db()
  local name = string.format("case-%d.db", #files + 1)
  files[#files + 1] = name
  return name
end

-- The first value of the first row of a query.
function value_of(db, text)
  local stmt = prep(db, text)
  sql.step(stmt)
  local v = sql.column(stmt, 0)
  sql.finalize(stmt)
  return v
end

-- A statement made elsewhere, finalized after the case like prep's.
function track(stmt)
  if stmt then prepared[#prepared + 1] = stmt end
  return stmt
end

-- Runs SQL that must succeed.
function run(db, text)
  local rc = sql.exec(db, text)
  assert(rc == 0, "exec: " .. rc .. " " .. sql.errmsg(db))
end

-- A light userdata, which pure Lua cannot make: the group key of an
-- aggregate call that has ended.
local light_value
function light()
  if not light_value then
    local db = open()
    sql.create_function(db, "key", 0, nil, function(ctx) light_value = sql.aggregate_context(ctx) end,
      function(ctx) sql.result_null(ctx) end)
    run(db, "SELECT key()")
  end
  return light_value
end

-- The module's C functions: those of the table, and the trampoline through
-- which it runs callbacks (the C function the registry holds under a light
-- userdata key).
local module_functions = {}
for _, f in pairs(sql) do module_functions[f] = true end
for _, f in pairs(ext) do
  if type(f) == "function" then module_functions[f] = true end
end
for k, v in pairs(debug.getregistry()) do
  if type(k) == "userdata" and type(v) == "function" then module_functions[v] = true end
end

-- Makes `f` run as a finalizer at the first point inside a module call
-- where the collector runs (every such point runs a full cycle until the
-- case ends). A chain of finalizers waits for that point, each one that
-- runs elsewhere letting the next go: from Lua 5.2 on the collector may
-- also run before the call, as the stack grows. (The chain is made
-- beforehand, as LuaJIT runs no finalizer made by a finalizer until much
-- later.) Lua 5.2 also collects as it enters every C function, before the
-- function has done anything: that point is passed over.
local armed, chain
function arm(f)
  gc_eager()
  collectgarbage()
  local token = {}
  armed, chain = token, {}
  local skip = _VERSION == "Lua 5.2" and 1 or 0
  for k = 1, 64 do
    chain[k] = finalizer(function()
      if armed ~= token then return end
      local f2, f3 = debug.getinfo(2, "f"), debug.getinfo(3, "f")
      local inside = (f2 and module_functions[f2.func]) or (f3 and module_functions[f3.func])
      if inside and skip == 0 then
        armed, chain = nil, nil
        f()
      else
        if inside then skip = skip - 1 end
        chain[k + 1] = nil
      end
      gc_owe()
    end)
  end
  chain[1] = nil
end

-- Light-userdata keys in the registry (the module's connection keys).
function registry_keys()
  local n = 0
  for k in pairs(debug.getregistry()) do if type(k) == "userdata" then n = n + 1 end end
  return n
end

local function cleanup()
  armed, chain = nil, nil
  baseline_gc()
  collectgarbage()
  collectgarbage()
  local notes = {}
  for _, stmt in ipairs(prepared) do sql.finalize(stmt) end
  for _, db in ipairs(opened) do
    local rc = sql.close(db)
    if rc ~= 0 then notes[#notes + 1] = "close " .. rc end
  end
  for _, name in ipairs(files) do
    os.remove(name)
    os.remove(name .. "-journal")
  end
  opened, prepared, files = {}, {}, {}
  collectgarbage()
  return #notes > 0 and " [cleanup: " .. table.concat(notes, ", ") .. "]" or ""
end

function run_cases(cases, first)
  baseline_gc()
  for i = first, #cases do
    io.stdout:write("begin ", i, "\n")
    io.stdout:flush()
    local chunk, err = loadstring(cases[i], "case " .. i)
    local ok, result
    if chunk then ok, result = pcall(chunk) else ok, result = false, err end
    if not ok then
      result = "harness error: " .. message(result)
    elseif type(result) ~= "string" then
      result = "harness error: case returned " .. type(result)
    end
    result = result .. cleanup()
    io.stdout:write("end ", i, " ", result, "\n")
    io.stdout:flush()
  end
end
]=]

local function long_string(s)
  local level = ""
  while s:find("]" .. level .. "]", 1, true) do level = level .. "=" end
  return "[" .. level .. "[" .. s .. "]" .. level .. "]"
end

local function read_file(name)
  local f = io.open(name, "rb")
  if not f then return "" end
  local s = f:read("*a")
  f:close()
  return s
end

-- The shell command that runs the child. With `idle` (seconds), a watchdog
-- kills the child once its output has not grown for that long, and leaves
-- a mark in `hang`: every case announces itself, so a silent child is stuck
-- in the case in progress.
local function child_command(interp, source, out, err, idle, hang)
  local run = string.format("%s %s >%s 2>%s", interp, source, out, err)
  if not idle then return run .. "; echo $?" end
  local watchdog = string.format([[
    last=-1 quiet=0
    while sleep 0.2; do
      kill -0 $pid 2>/dev/null || exit 0
      size=$(wc -c <%s)
      if [ "$size" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0 last=$size; fi
      if [ $quiet -ge %d ]; then echo hang >%s; kill -9 $pid; exit 0; fi
    done]], out, math.ceil(idle * 5), hang)
  return string.format("%s & pid=$!; (%s) >/dev/null 2>&1 & dog=$!; { wait $pid; } 2>/dev/null; status=$?; "
    .. "kill $dog 2>/dev/null; echo $status", run, watchdog)
end

-- Runs the cases from `first` on in one child. Returns the outcomes by
-- case number, the case in progress when the child failed (or nil), the
-- child's exit status and standard error, and whether the watchdog killed
-- it.
local function run_child(cases, first, prologue, idle)
  local stem = h.tmpname("misuse"):gsub("%.db$", "")
  local source, out, err, hang = stem .. ".lua", stem .. ".out", stem .. ".err", stem .. ".hang"
  local parts = { DRIVER, prologue or "", "local cases = {" }
  for i, case in ipairs(cases) do parts[#parts + 1] = "[" .. i .. "] = " .. long_string(case.code) .. "," end
  parts[#parts + 1] = "}\nrun_cases(cases, " .. first .. ")\n"
  local f = assert(io.open(source, "w"))
  f:write(table.concat(parts, "\n"))
  f:close()
  local interp = os.getenv("ROOK_INTERPRETER") or "lua5.1"
  local pipe = assert(io.popen(child_command(interp, source, out, err, idle, hang)))
  local status = tonumber(pipe:read("*a"):match("%d+"))
  pipe:close()
  local hung = read_file(hang) ~= ""
  local outcomes, current = {}, nil
  for line in read_file(out):gmatch("[^\n]+") do
    local i = line:match("^begin (%d+)$")
    if i then current = tonumber(i) end
    local j, result = line:match("^end (%d+) (.*)$")
    if j then outcomes[tonumber(j)], current = result, nil end
  end
  local stderr = read_file(err)
  os.remove(source)
  os.remove(out)
  os.remove(err)
  os.remove(hang)
  return outcomes, status ~= 0 and current or nil, status, stderr, hung
end

-- What a failed child wrote, shortened: a sanitizer's report to its first
-- lines, innermost frames and summary; anything else to its end.
local function digest(stderr)
  local start = stderr:find("==%d+==ERROR") or stderr:find("[^\n]*runtime error")
  if not start then return stderr:sub(-1500) end
  local lines = {}
  for line in stderr:sub(start):gmatch("[^\n]+") do
    local frame = tonumber(line:match("^%s*#(%d+) "))
    if #lines < 2 or (frame and frame < 8) or line:find("^SUMMARY") then lines[#lines + 1] = line end
  end
  return table.concat(lines, "\n")
end

-- Runs all cases (each a table with `code`) and returns a table with
-- `outcomes` (by case number) and `exits`, the failures of children that
-- no case can be blamed for (a leak report at exit, for one). With `idle`
-- (seconds), a case that runs that long without finishing is a hang: its
-- child is killed and the remaining cases run in a fresh one.
function M.run(cases, prologue, idle)
  local result = { outcomes = {}, exits = {} }
  local first = 1
  while first <= #cases do
    local outcomes, crashed, status, stderr, hung = run_child(cases, first, prologue, idle)
    for i, o in pairs(outcomes) do result.outcomes[i] = o end
    if crashed and hung then
      result.outcomes[crashed] = string.format("HANG (no progress for %g s): %s", idle, digest(stderr))
      first = crashed + 1
    elseif crashed then
      result.outcomes[crashed] = string.format("CRASH (exit %d): %s", status, digest(stderr))
      first = crashed + 1
    else
      if status ~= 0 then
        result.exits[#result.exits + 1] = string.format("exit %d: %s", status, stderr:sub(-1500))
      end
      for i = first, #cases do
        result.outcomes[i] = result.outcomes[i] or "NOT RUN (the child stopped early)"
      end
      break
    end
  end
  return result
end

-- How long a case of a described group may run without finishing before
-- it counts as a hang.
local DESCRIBE_IDLE = tonumber(os.getenv("ROOK_CASE_IDLE")) or 120

-- Declares one busted test per case that compares its outcome with
-- `expect`, and one that the children exited cleanly. The cases run in
-- a child before the first test of the group.
function M.describe(title, cases, prologue)
  -- busted's functions live in the environment of the test file.
  local env = h.environment(2)
  local describe, it, lazy_setup, assert = env.describe, env.it, env.lazy_setup, env.assert
  describe(title, function()
    local result
    lazy_setup(function() result = M.run(cases, prologue, DESCRIBE_IDLE) end)
    for i, case in ipairs(cases) do
      it(case.name, function()
        assert.equal(case.expect, result.outcomes[i])
      end)
    end
    it("children exit cleanly", function()
      assert.same({}, result.exits)
    end)
  end)
end

-- A list of cases and the function that adds one to it:
-- add(name, code, expect).
function M.cases()
  local list = {}
  return list, function(name, code, expect)
    list[#list + 1] = { name = name, code = code, expect = expect }
  end
end

-- Expected outcomes of Lua's standard argument errors.
function M.typeerror(position, expected, got)
  return string.format("error: bad argument #%d to '?' (%s expected, got %s)", position, expected, got)
end

function M.argerror(position, text)
  return string.format("error: bad argument #%d to '?' (%s)", position, text)
end

return M
