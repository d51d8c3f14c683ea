-- Runs an SQL logic test corpus on the module and prints one report line.
--
--   lua runner.lua [--mode typed|values] [--module-dir DIR] [--verbose] [PATH ...]
--
-- PATH is a .test file or a folder searched for them. Without one, the
-- corpus is ROOK_SLT_DIR or else ../shared/slt beside the repository root;
-- when that folder is missing the run is skipped with exit status 77.
-- Each file runs on a fresh in-memory database. Exit status 0 when every
-- record that applies to SQLite passed, 1 otherwise.
local here = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = here .. "/../?.lua;" .. package.path

local parse = require "slt.parse"
local run = require "slt.run"
local md5 = require "slt.md5"

local SKIP = 77

local mode, moddir, verbose, paths = "typed", nil, false, {}
do
  local i = 1
  while arg[i] do
    local a = arg[i]
    if a == "--mode" then mode = arg[i + 1]; i = i + 1
    elseif a == "--module-dir" then moddir = arg[i + 1]; i = i + 1
    elseif a == "--verbose" then verbose = true
    elseif a:sub(1, 2) == "--" then io.stderr:write("unknown option ", a, "\n"); os.exit(2)
    else paths[#paths + 1] = a end
    i = i + 1
  end
end
if mode ~= "typed" and mode ~= "values" then
  io.stderr:write("--mode must be typed or values\n")
  os.exit(2)
end
if moddir then package.cpath = moddir .. "/?.so;" .. package.cpath end

local function shell_quote(s)
  return "'" .. s:gsub("'", "'\\''") .. "'"
end

local function is_dir(path)
  local p = io.popen("test -d " .. shell_quote(path) .. " && echo yes")
  local out = p:read("*a")
  p:close()
  return out:match("yes") ~= nil
end

-- The absolute form of an existing folder.
local function absolute(dir)
  local p = io.popen("cd " .. shell_quote(dir) .. " && pwd")
  local out = p:read("*l")
  p:close()
  return out or dir
end

if #paths == 0 then
  local dir = os.getenv("ROOK_SLT_DIR")
  if not dir or dir == "" then dir = absolute(here .. "/../../..") .. "/shared/slt" end
  if not is_dir(dir) then
    print("slt: skipped, no corpus folder at " .. dir ..
      " (put the SQL logic test files there or set ROOK_SLT_DIR)")
    os.exit(SKIP)
  end
  paths[1] = dir
end

-- The .test files under the given paths, in sorted order, each with its
-- name relative to the folder it was found in.
local files = {}
for _, path in ipairs(paths) do
  if is_dir(path) then
    local p = io.popen("find " .. shell_quote(path) .. " -name '*.test' -type f | LC_ALL=C sort")
    for line in p:lines() do
      files[#files + 1] = { path = line, name = line:sub(#path + 1):gsub("^/+", "") }
    end
    p:close()
  else
    files[#files + 1] = { path = path, name = path }
  end
end
if #files == 0 then
  print("slt: skipped, no .test files under " .. table.concat(paths, ", "))
  os.exit(SKIP)
end

local sql = assert((package.searchers or package.loaders)[3]("rooksqlite3"), "rooksqlite3 not found on package.cpath")()

local interp = rawget(_G, "jit") and jit.version or _VERSION
local stats = run.new_stats()
local started = os.clock()
for _, file in ipairs(files) do
  local f = assert(io.open(file.path, "rb"))
  local text = f:read("*a")
  f:close()
  local records, err = parse.parse(text, file.name)
  if not records then
    stats.run = stats.run + 1
    stats.failures[#stats.failures + 1] = err
  else
    local rc, db = sql.open(":memory:")
    assert(rc == 0, "open failed")
    run.run_records(sql, db, records, file.name, mode, stats)
    local closed = sql.close(db)
    assert(closed == 0, "close failed with code " .. closed)
  end
end
local seconds = os.clock() - started

local failed = #stats.failures
for i, msg in ipairs(stats.failures) do
  if verbose or i <= 20 then print("FAIL " .. msg) end
end
if failed > 20 and not verbose then print(string.format("... and %d more failures (--verbose lists all)", failed - 20)) end

for _, msg in ipairs(stats.step_errors) do
  print("note: query ended by an SQL error, its earlier rows compared: " .. msg)
end

local skipped, reasons, names = 0, {}, {}
for reason in pairs(stats.skipped) do names[#names + 1] = reason end
table.sort(names)
for _, reason in ipairs(names) do
  skipped = skipped + stats.skipped[reason]
  reasons[#reasons + 1] = string.format("%d %s", stats.skipped[reason], reason)
end
local ended = #stats.step_errors
print(string.format(
  "slt %s mode, %s, MD5 %s: %d files; %d records run, %d passed, %d failed; %d skipped%s; %d %s ended by an SQL error; %.1f s CPU",
  mode, interp, md5.backend, #files, stats.run, stats.passed, failed, skipped,
  skipped > 0 and " (" .. table.concat(reasons, ", ") .. ")" or "",
  ended, ended == 1 and "query" or "queries", seconds))
os.exit(failed == 0 and 0 or 1)
