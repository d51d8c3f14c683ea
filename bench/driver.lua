-- Runs every benchmark cell in its own process and prints the Markdown
-- table: the C program's median time per workload, and for each binding and
-- interpreter the ratio of its median time to the C program's in this run.
-- Exits non-zero when a cell failed or computed a result other than the C
-- program's.
--
--   lua5.1 driver.lua --build DIR [--tiny] [--reps N] [--rounds N]
--                     [--rows N] [--sort-rows N] [--times N] [--only W1,W3,...]
local here = arg[0]:match("^(.*)/[^/]*$") or "."

local options = { reps = 5, rounds = 3, rows = 500000, sort_rows = 50000, times = 200000 }
local i = 1
while i <= #arg do
  local a = arg[i]
  if a == "--tiny" then
    options.reps, options.rounds, options.rows, options.sort_rows, options.times = 3, 1, 2000, 500, 500
  elseif a == "--build" or a == "--reps" or a == "--rounds" or a == "--rows" or a == "--sort-rows"
      or a == "--times" or a == "--only" then
    i = i + 1
    local key = a:sub(3):gsub("-", "_")
    options[key] = assert(arg[i], a .. " needs a value")
  else
    error("unknown option " .. a)
  end
  i = i + 1
end
assert(options.build, "--build DIR is required")
for _, key in ipairs { "reps", "rounds", "rows", "sort_rows", "times" } do
  options[key] = assert(tonumber(options[key]), key .. " must be a number")
end

local WORKLOADS = {
  { id = "W1", name = "W1 insert", size = "rows", target = { 1.5, 1.4 } },
  { id = "W2col", name = "W2 one call per column", size = "rows", target = { 3.0, 2.5 } },
  { id = "W2drow", name = "W2 drow", size = "rows", target = { 2.2, 2.0 } },
  { id = "W2irow", name = "W2 irow, new table", size = "rows", target = { 3.0, 2.5 } },
  { id = "W2fill", name = "W2 irow, one table refilled", size = "rows", target = { 2.4, 2.1 } },
  { id = "W2arow", name = "W2 arow", size = "rows", target = { 4.0, 3.2 } },
  { id = "W3", name = "W3 scalar function", size = "rows", target = { 2.5, 2.2 } },
  { id = "W4", name = "W4 aggregate", size = "rows", target = { 3.0, 2.5 } },
  { id = "W5", name = "W5 collation", size = "sort_rows", target = { 3.5, 2.6 } },
  { id = "W6", name = "W6 exec callback", size = "rows", target = { 2.6, 2.2 } },
  { id = "W7", name = "W7 statement lifecycle", size = "times", target = { 1.2, 1.1 } },
}
if options.only then
  local keep = {}
  for id in options.only:gmatch("[^,]+") do keep[id] = true end
  local chosen = {}
  for _, w in ipairs(WORKLOADS) do if keep[w.id] then chosen[#chosen + 1] = w end end
  WORKLOADS = chosen
end

local INTERPRETERS = { { cmd = "lua5.1", label = "lua5.1" }, { cmd = "luajit", label = "LuaJIT" } }
local BINDINGS = {
  { id = "rooksqlite3", label = "rooksqlite3" },
  { id = "layer", label = "rooksqlite3.db" },
  { id = "luasql", label = "LuaSQL", probe = "luasql.sqlite3", package = "lua-sql-sqlite3" },
  { id = "luadbi", label = "LuaDBI", probe = "DBI", package = "lua-dbi-sqlite3" },
}

local function shell_quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

local function capture(command)
  local pipe = assert(io.popen(command .. " 2>&1; echo \"exit:$?\""))
  local out = pipe:read("*a")
  pipe:close()
  local status = tonumber(out:match("exit:(%d+)%s*$"))
  return status == 0, (out:gsub("exit:%d+%s*$", ""))
end

local function first_line(command)
  local pipe = io.popen(command .. " 2>/dev/null")
  local line = pipe and pipe:read("*l")
  if pipe then pipe:close() end
  return line
end

-- The machine, without paths: CPU model, core count, OS, library versions.
local cpu = first_line("grep -m1 'model name' /proc/cpuinfo") or "unknown"
print("CPU: " .. (cpu:match(":%s*(.*)$") or cpu) .. ", " .. (first_line("nproc") or "?") .. " cores")
print("OS: " .. (first_line(". /etc/os-release && echo \"$PRETTY_NAME\"") or "unknown")
  .. ", kernel " .. (first_line("uname -r") or "?"))
local version = "print(package.loadlib(" .. string.format("%q", options.build .. "/rooksqlite3.so")
  .. ", 'luaopen_rooksqlite3')().libversion())"
print("SQLite " .. (first_line("lua5.1 -e " .. shell_quote(version)) or "?")
  .. ", " .. (first_line("lua5.1 -e 'print(_VERSION)'") or "lua5.1 ?")
  .. ", " .. ((first_line("luajit -v") or "LuaJIT ?"):match("^(%S+ %S+)") or "LuaJIT ?"))
print(string.format("Sizes: %d rows (W1-W4, W6), %d rows sorted (W5), %d statements (W7); "
  .. "median of %d repetitions, fastest of %d rounds", options.rows, options.sort_rows, options.times, options.reps,
  options.rounds))

-- Peers that cannot be loaded are skipped with a message.
for _, b in ipairs(BINDINGS) do
  if b.probe then
    for _, interp in ipairs(INTERPRETERS) do
      local ok = capture(interp.cmd .. " -e " .. shell_quote("require '" .. b.probe .. "'"))
      b[interp.cmd] = ok
      if not ok then
        print(string.format("Skipping %s under %s: it cannot be loaded (Debian package %s).",
          b.label, interp.label, b.package))
      end
    end
  else
    for _, interp in ipairs(INTERPRETERS) do b[interp.cmd] = true end
  end
end
print()

local failures = {}

-- Runs one cell; returns its median seconds and result, "n/a", or nil.
local function run_cell(command, what)
  local ok, out = capture(command)
  local time, result = out:match("^(%d+%.%d+) ([^\n]*)\n?$")
  if ok and out:match("^n/a") then return "n/a" end
  if not ok or not time then
    failures[#failures + 1] = what .. " failed:\n" .. out
    return nil
  end
  return tonumber(time), result
end

local header = { "workload", "C" }
for _, b in ipairs(BINDINGS) do
  for _, interp in ipairs(INTERPRETERS) do header[#header + 1] = b.label .. " " .. interp.label end
  if b.id == "rooksqlite3" then header[#header + 1] = "target" end
end
header[#header + 1] = "same result"
local rows = { header }
local missed = 0

-- The cells of one workload, the C program first. A cell is the median
-- time of its repetitions, or the text to show for it.
local function run_row(w, round, times)
  local size = options[w.size]
  local args = string.format("%s %d %d %d", w.id, size, options.rows, options.reps)
  local c_time, c_result = run_cell(shell_quote(options.build .. "/bench/bench-limit") .. " " .. args,
    string.format("%s in C (round %d)", w.name, round))
  times[1] = c_time and math.min(times[1] or c_time, c_time) or "failed"
  if not c_time then w.same = false end
  local n = 1
  for _, b in ipairs(BINDINGS) do
    for _, interp in ipairs(INTERPRETERS) do
      n = n + 1
      local cell = "skipped"
      if b[interp.cmd] then
        local command = string.format("%s %s %s %s %s", interp.cmd, shell_quote(here .. "/cell.lua"), b.id, args,
          shell_quote(options.build))
        local what = string.format("%s through %s under %s (round %d)", w.name, b.label, interp.label, round)
        local time, result = run_cell(command, what)
        cell = time or "failed"
        if not time then
          w.same = false
        elseif time ~= "n/a" and c_time and result ~= c_result then
          cell, w.same = "wrong", false
          failures[#failures + 1] = string.format("%s computed %q, the C program %q", what, result, c_result)
        end
      end
      -- A cell keeps the fastest round; a failure in any round stays.
      if type(cell) == "number" and type(times[n]) == "number" then
        times[n] = math.min(times[n], cell)
      elseif type(times[n]) ~= "string" or times[n] == "n/a" or times[n] == "skipped" then
        times[n] = cell
      end
    end
  end
end

-- Rounds go over all workloads in turn, so that a burst of load on the
-- machine falls on a few cells of one round and not on all the cells of
-- one workload; each cell keeps its fastest round.
local times = {}
for round = 1, options.rounds do
  for k, w in ipairs(WORKLOADS) do
    if w.same == nil then w.same = true end
    times[k] = times[k] or {}
    run_row(w, round, times[k])
    io.stderr:write(string.format("round %d: %s\n", round, w.name))
  end
end

for k, w in ipairs(WORKLOADS) do
  local c_time = times[k][1]
  local row = { w.name, type(c_time) == "number" and string.format("%.1f ms", c_time * 1000) or c_time }
  local n = 1
  for _, b in ipairs(BINDINGS) do
    for j in ipairs(INTERPRETERS) do
      n = n + 1
      local cell = times[k][n]
      if type(cell) == "number" then
        if type(c_time) == "number" then
          -- Marked by the ratio as shown, so that 1.20 meets a target of 1.2.
          cell = string.format("%.2f", cell / c_time)
          if b.id == "rooksqlite3" and tonumber(cell) > w.target[j] then
            cell = cell .. "*"
            missed = missed + 1
          end
        else
          cell = "-"
        end
      end
      row[#row + 1] = cell
    end
    if b.id == "rooksqlite3" then row[#row + 1] = string.format("%.1f / %.1f", w.target[1], w.target[2]) end
  end
  row[#row + 1] = w.same and "yes" or "NO"
  rows[#rows + 1] = row
end

for n, row in ipairs(rows) do
  print("| " .. table.concat(row, " | ") .. " |")
  if n == 1 then print("|" .. string.rep("---|", #row)) end
end
print()
print(string.format("Ratios: time of the cell / time of the C program in this run; a time is the median of %d "
  .. "repetitions in one process, the fastest of %d rounds. ", options.reps, options.rounds)
  .. "n/a: the binding's API cannot express the workload. "
  .. "*: above the target (lua5.1 / LuaJIT).")
print(string.format("%d rooksqlite3 cells above target.", missed))

if #failures > 0 then
  io.stderr:write("\n", table.concat(failures, "\n"), "\n")
  os.exit(1)
end
