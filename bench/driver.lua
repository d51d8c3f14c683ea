-- Runs every benchmark cell in its own process, prints a table of the
-- ratios that fits a terminal, writes the full Markdown table (every column,
-- the targets) to a file and draws it as an SVG chart (with gnuplot, when it
-- is installed). Two measures:
--
-- * time (the default): the C program's median time per workload, and for
--   each binding and interpreter the ratio of its median time to the C
--   program's in this run;
-- * instructions (--instructions): the instructions of the timed part of
--   one repetition, counted by valgrind's callgrind, per row and as a ratio
--   to the C program's count. Counts do not depend on the load of the
--   machine, so these cells run in parallel (--jobs N, default: all cores).
--
-- Exits non-zero when a cell failed or computed a result other than the C
-- program's, and with status 2 on a wrong option.
--
--   lua5.1 driver.lua --build DIR [--instructions] [--tiny] [--reps N] [--rounds N]
--                     [--rows N] [--sort-rows N] [--times N] [--only W1,W3,...]
--                     [--jobs N] [--chart FILE] [--table FILE]
local here = arg[0]:match("^(.*)/[^/]*$") or "."

-- The first line a shell command prints, or nil.
local function first_line(command)
  local pipe = io.popen(command .. " 2>/dev/null")
  local line = pipe and pipe:read("*l")
  if pipe then pipe:close() end
  return line
end

-- Words joined into lines of at most `width` characters (78), the lines
-- joined by `separator` (a newline).
local function wrap(text, width, separator)
  local lines, line = {}, nil
  for word in text:gmatch("%S+") do
    if line and #line + 1 + #word > (width or 78) then
      lines[#lines + 1] = line
      line = word
    else
      line = line and line .. " " .. word or word
    end
  end
  lines[#lines + 1] = line
  return table.concat(lines, separator or "\n")
end

-- A wrong option ends the run with a message, not a traceback.
local function usage_error(message)
  io.stderr:write("bench: ", message, " (bench/run --help lists the options)\n")
  os.exit(2)
end

local given = {}
local i = 1
while i <= #arg do
  local a = arg[i]
  if a == "--tiny" or a == "--instructions" then
    given[a:sub(3)] = true
  elseif a == "--build" or a == "--reps" or a == "--rounds" or a == "--rows" or a == "--sort-rows"
      or a == "--times" or a == "--only" or a == "--jobs" or a == "--chart" or a == "--table" then
    i = i + 1
    if not arg[i] then usage_error(a .. " needs a value") end
    given[(a:sub(3):gsub("-", "_"))] = arg[i]
  else
    usage_error("unknown option " .. a)
  end
  i = i + 1
end
if not given.build then usage_error("--build DIR is required") end

-- Sizes and repetitions by measure; --tiny is the same run at a tiny size.
local DEFAULTS = {
  time = { reps = 5, rounds = 3, rows = 500000, sort_rows = 50000, times = 200000 },
  instructions = { reps = 1, rounds = 1, rows = 20000, sort_rows = 5000, times = 20000 },
  tiny = { reps = 3, rounds = 1, rows = 2000, sort_rows = 500, times = 500 },
}
local measure = given.instructions and "instructions" or "time"
local options = {}
for key, value in pairs(DEFAULTS[given.tiny and "tiny" or measure]) do options[key] = value end
for key, value in pairs(given) do options[key] = value end
if measure == "instructions" then options.reps, options.rounds = 1, 1 end
options.jobs = options.jobs or first_line("nproc") or 2
for _, key in ipairs { "reps", "rounds", "rows", "sort_rows", "times", "jobs" } do
  local n = tonumber(options[key])
  if not n or n < 1 or n % 1 ~= 0 then usage_error("--" .. key:gsub("_", "-") .. " takes a whole number above 0") end
  options[key] = n
end
options.chart = options.chart or (options.build .. "/bench/" .. measure .. ".svg")
options.table = options.table or (options.build .. "/bench/" .. measure .. ".md")

-- A workload's target is a ratio to C (lua5.1, LuaJIT). `instructions`
-- replaces it in the instruction table where a target was set in
-- instructions; elsewhere the time target stands for both. `ext` is the
-- target of the rooksqlite3.ext cells, in instructions: for the rows read
-- with one call per row, the ratios of the module's own row readers when
-- the fast paths came (W2 drow, irow and arow).
local WORKLOADS = {
  { id = "W1", name = "W1 insert", size = "rows", target = { 1.5, 1.4 }, ext = { 1.39, 1.23 } },
  { id = "W1stmt", name = "W1 insert, statement object", size = "rows" },
  { id = "W2col", name = "W2 one call per column", size = "rows", target = { 3.0, 2.5 } },
  { id = "W2drow", name = "W2 drow", size = "rows", target = { 2.2, 2.0 }, ext = { 2.47, 1.79 } },
  { id = "W2irow", name = "W2 irow, new table", size = "rows", target = { 3.0, 2.5 }, ext = { 2.95, 2.05 } },
  { id = "W2fill", name = "W2 irow, one table refilled", size = "rows", target = { 2.4, 2.1 }, ext = { 2.74, 1.88 } },
  { id = "W2arow", name = "W2 arow", size = "rows", target = { 4.0, 3.2 }, instructions = { 3.9, 2.8 },
    ext = { 3.63, 2.63 } },
  { id = "W3", name = "W3 scalar function", size = "rows", target = { 2.5, 2.2 }, instructions = { 3.8, 3.4 },
    ext = { 2.5, 2.2 } },
  { id = "W4", name = "W4 aggregate", size = "rows", target = { 3.0, 2.5 }, ext = { 3.5, 2.8 } },
  { id = "W5", name = "W5 collation", size = "sort_rows", target = { 3.5, 2.6 } },
  { id = "W6", name = "W6 exec callback", size = "rows", target = { 2.6, 2.2 }, instructions = { 3.1, 2.5 } },
  { id = "W7", name = "W7 statement lifecycle", size = "times", target = { 1.2, 1.1 } },
}
if options.only then
  local keep, known = {}, {}
  for _, w in ipairs(WORKLOADS) do known[w.id] = true end
  for id in options.only:gmatch("[^,]+") do
    if not known[id] then
      local ids = {}
      for _, w in ipairs(WORKLOADS) do ids[#ids + 1] = w.id end
      usage_error("--only: no workload " .. id .. "; the workloads are " .. table.concat(ids, ","))
    end
    keep[id] = true
  end
  local chosen = {}
  for _, w in ipairs(WORKLOADS) do if keep[w.id] then chosen[#chosen + 1] = w end end
  WORKLOADS = chosen
end
for _, w in ipairs(WORKLOADS) do
  if measure == "instructions" and w.instructions then w.target = w.instructions end
end

-- A binding is a function of cell.lua (by its id) and one entry here. The
-- targets apply to rooksqlite3 and rooksqlite3.ext (`targets`: their key in
-- a workload) under lua5.1 and LuaJIT; a binding without
-- a probe is this project's own and always runs. Lua 5.4 runs this
-- project's two, against the module built for it (in DIR/lua5.4).
local INTERPRETERS = {
  { cmd = "lua5.1", label = "lua5.1", head = "5.1", dir = "" },
  { cmd = "luajit", label = "LuaJIT", head = "JIT", dir = "" },
  { cmd = "lua5.4", label = "lua5.4", head = "5.4", dir = "/lua5.4",
    only = { rooksqlite3 = true, ext = true, layer = true } },
}
local BINDINGS = {
  { id = "rooksqlite3", label = "rooksqlite3", targets = "target" },
  { id = "ext", label = "rooksqlite3.ext", targets = "ext" },
  { id = "layer", label = "rooksqlite3.db" },
  { id = "luasql", label = "LuaSQL", probe = "luasql.sqlite3", package = "lua-sql-sqlite3" },
  { id = "luadbi", label = "LuaDBI", probe = "DBI", package = "lua-dbi-sqlite3" },
  -- Built from its source into DIR/bench/peers when the source was found.
  { id = "lsqlite3", label = "lsqlite3", probe = "lsqlite3", cpath = "/bench/peers/?.so",
    missing = "it was not built: its source, lsqlite3.c, was not found when the build was configured (set "
      .. "ROOK_LSQLITE3_SOURCE to the file and run bench/run again)" },
}
-- The table's columns after C: every binding under every interpreter.
local COLUMNS = {}
for _, b in ipairs(BINDINGS) do
  for j, interp in ipairs(INTERPRETERS) do
    if not interp.only or interp.only[b.id] then
      COLUMNS[#COLUMNS + 1] = { binding = b, interp = interp, j = j, label = b.label .. " " .. interp.label }
    end
  end
end

local function shell_quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

-- The exit status of a command run as `command .. status_suffix`, and its
-- output without the status.
local status_suffix = " 2>&1; echo \"exit:$?\""
local function split_status(out)
  local status = tonumber(out:match("exit:(%d+)%s*$"))
  return status == 0, (out:gsub("exit:%d+%s*$", ""))
end

local function capture(command)
  local pipe = assert(io.popen(command .. status_suffix))
  local out = pipe:read("*a")
  pipe:close()
  return split_status(out)
end

-- Runs jobs ({ command, done = function(ok, output) }) at most `width` at a
-- time, each job's done in the order of the list.
local function run_parallel(jobs, width)
  local running, next_job = {}, 1
  while next_job <= #jobs or #running > 0 do
    while next_job <= #jobs and #running < width do
      local job = jobs[next_job]
      running[#running + 1] = { job = job, pipe = assert(io.popen(job.command .. status_suffix)) }
      next_job = next_job + 1
    end
    local oldest = table.remove(running, 1)
    local out = oldest.pipe:read("*a")
    oldest.pipe:close()
    oldest.job.done(split_status(out))
  end
end

-- The machine, without paths: CPU model, core count, OS, library versions;
-- printed, and kept for the Markdown file.
local about = {}
local function tell(line)
  about[#about + 1] = line
  print(wrap(line))
end
local cpu = first_line("grep -m1 'model name' /proc/cpuinfo") or "unknown"
tell("CPU: " .. (cpu:match(":%s*(.*)$") or cpu) .. ", " .. (first_line("nproc") or "?") .. " cores")
tell("OS: " .. (first_line(". /etc/os-release && echo \"$PRETTY_NAME\"") or "unknown")
  .. ", kernel " .. (first_line("uname -r") or "?"))
local version = "print(package.loadlib(" .. string.format("%q", options.build .. "/rooksqlite3.so")
  .. ", 'luaopen_rooksqlite3')().libversion())"
tell("SQLite " .. (first_line("lua5.1 -e " .. shell_quote(version)) or "?")
  .. ", " .. (first_line("lua5.1 -e 'print(_VERSION)'") or "lua5.1 ?")
  .. ", " .. ((first_line("luajit -v") or "LuaJIT ?"):match("^(%S+ %S+)") or "LuaJIT ?")
  .. ", " .. ((first_line("lua5.4 -v") or "Lua 5.4 ?"):match("^(%S+ %S+)") or "Lua 5.4 ?"))
local sizes = string.format("%d rows (W1-W4, W6), %d rows sorted (W5), %d statements (W7)", options.rows,
  options.sort_rows, options.times)
local valgrind, toggle
if measure == "time" then
  tell(string.format("Sizes: %s; median of %d repetitions, fastest of %d rounds", sizes, options.reps,
    options.rounds))
else
  valgrind = first_line("valgrind --version")
  toggle = options.build .. "/bench/profile-toggle.so"
  local file = io.open(toggle)
  if file then file:close() end
  if not valgrind or not file then
    io.stderr:write("Instruction counts need valgrind, and its header when the project was built "
      .. "(bench/profile-toggle.so): install valgrind and build again.\n")
    os.exit(1)
  end
  tell(string.format("Sizes: %s; instructions of the timed part of one repetition, %s callgrind", sizes,
    valgrind:gsub("^valgrind%-", "valgrind ")))
end

-- An interpreter that is missing, or whose module was not built, and peers
-- that cannot be loaded are skipped with a message.
for _, interp in ipairs(INTERPRETERS) do
  local module = options.build .. interp.dir .. "/rooksqlite3.so"
  local file = io.open(module)
  if file then file:close() end
  interp.present = file ~= nil and capture(interp.cmd .. " -v")
  if not interp.present then
    print(string.format("Skipping every cell under %s: %s.", interp.label,
      file and "no " .. interp.cmd .. " installed" or "the module was not built for it"))
  end
end
for _, b in ipairs(BINDINGS) do
  for _, interp in ipairs(INTERPRETERS) do
    if not interp.only or interp.only[b.id] then
      local probe = b.probe and "require '" .. b.probe .. "'"
      if probe and b.cpath then
        probe = string.format("package.cpath = %q .. ';' .. package.cpath; %s", options.build .. b.cpath, probe)
      end
      b[interp.cmd] = interp.present and (not probe or capture(interp.cmd .. " -e " .. shell_quote(probe)))
      if interp.present and not b[interp.cmd] then
        print(string.format("Skipping %s under %s: %s.", b.label, interp.label,
          b.missing or "it cannot be loaded (Debian package " .. b.package .. ")"))
      end
    end
  end
end
print()

local failures = {}

-- A cell's outcome from its output: its median seconds and result, "n/a",
-- or nil after recording the failure.
local function cell_outcome(ok, out, what)
  local time, result = out:match("^(%d+%.%d+) ([^\n]*)\n?$")
  if ok and out:match("^n/a") then return "n/a" end
  if not ok or not time then
    failures[#failures + 1] = what .. " failed:\n" .. out
    return nil
  end
  return tonumber(time), result
end

local function run_cell(command, what)
  local ok, out = capture(command)
  return cell_outcome(ok, out, what)
end

-- The commands of one workload's cells: the C program, and a binding's
-- column.
local function c_command(w)
  return shell_quote(options.build .. "/bench/bench-limit")
    .. string.format(" %s %d %d %d", w.id, options[w.size], options.rows, options.reps)
end
local function cell_command(w, column)
  return string.format("%s %s %s %s %d %d %d %s", column.interp.cmd, shell_quote(here .. "/cell.lua"),
    column.binding.id, w.id, options[w.size], options.rows, options.reps,
    shell_quote(options.build .. column.interp.dir))
end

-- Each workload's outcome, by column (0: the C program): a number (seconds
-- or instructions) or the text to show ("n/a", "skipped", "failed",
-- "wrong"); and whether every cell computed the C program's result.
local outcomes = {}
for k, w in ipairs(WORKLOADS) do
  outcomes[k] = {}
  w.same = true
end

-- Records a binding cell's outcome against the C program's result.
local function settle(w, value, result, c_result, what)
  if not value then
    w.same = false
    return "failed"
  elseif value ~= "n/a" and c_result and result ~= c_result then
    w.same = false
    failures[#failures + 1] = string.format("%s computed %q, the C program %q", what, result, c_result)
    return "wrong"
  end
  return value
end

local function measure_time()
  -- Rounds go over all workloads in turn, so that a burst of load on the
  -- machine falls on a few cells of one round and not on all the cells of
  -- one workload; each cell keeps its fastest round, and a failure in any
  -- round stays.
  local function keep(cells, n, cell)
    if type(cell) == "number" and type(cells[n]) == "number" then
      cells[n] = math.min(cells[n], cell)
    elseif type(cells[n]) ~= "string" or cells[n] == "n/a" or cells[n] == "skipped" then
      cells[n] = cell
    end
  end
  for round = 1, options.rounds do
    for k, w in ipairs(WORKLOADS) do
      local cells = outcomes[k]
      local c_time, c_result = run_cell(c_command(w), string.format("%s in C (round %d)", w.name, round))
      if not c_time then w.same = false end
      keep(cells, 0, c_time or "failed")
      for n, column in ipairs(COLUMNS) do
        local cell = "skipped"
        if column.binding[column.interp.cmd] then
          local what = string.format("%s through %s (round %d)", w.name, column.label, round)
          local time, result = run_cell(cell_command(w, column), what)
          cell = settle(w, time, result, c_time and c_result, what)
        end
        keep(cells, n, cell)
      end
      io.stderr:write(string.format("round %d: %s\n", round, w.name))
    end
  end
end

local function measure_instructions()
  local scratch = assert(first_line("mktemp -d"), "mktemp -d failed")
  local jobs, results = {}, {}
  -- A cell under callgrind, which collects only between the cell's two
  -- toggles: its outcome is the instruction count of that part.
  local function add(k, n, command, what)
    local name = string.format("%s/%d-%d", scratch, k, n)
    jobs[#jobs + 1] = {
      command = "ROOK_PROFILE_TOGGLE=" .. shell_quote(toggle) .. " valgrind --tool=callgrind --collect-atstart=no"
        .. " --callgrind-out-file=" .. shell_quote(name .. ".cg") .. " --log-file=" .. shell_quote(name .. ".log")
        .. " " .. command,
      done = function(ok, out)
        local value, result = cell_outcome(ok, out, what)
        if type(value) == "number" then
          local file = io.open(name .. ".cg")
          local count = file and tonumber(file:read("*a"):match("\ntotals:%s*(%d+)"))
          if file then file:close() end
          if not count or count == 0 then
            failures[#failures + 1] = what .. ": callgrind counted nothing (was bench-limit built without "
              .. "valgrind's header?)"
            value = nil
          else
            value = count
          end
        end
        results[k][n] = { value, result, what }
      end,
    }
  end
  for k, w in ipairs(WORKLOADS) do
    results[k] = {}
    add(k, 0, c_command(w), w.name .. " in C")
    for n, column in ipairs(COLUMNS) do
      if column.binding[column.interp.cmd] then
        add(k, n, cell_command(w, column), string.format("%s through %s", w.name, column.label))
      else
        results[k][n] = { "skipped" }
      end
    end
  end
  run_parallel(jobs, options.jobs)
  os.execute("rm -rf " .. shell_quote(scratch))
  for k, w in ipairs(WORKLOADS) do
    local c = results[k][0]
    if not c[1] then w.same = false end
    outcomes[k][0] = c[1] or "failed"
    for n in ipairs(COLUMNS) do
      local cell = results[k][n]
      outcomes[k][n] = cell[1] == "skipped" and "skipped" or settle(w, cell[1], cell[2], c[1] and c[2], cell[3])
    end
  end
end

if measure == "time" then measure_time() else measure_instructions() end

-- Each cell as the tables show it, and each ratio for the chart (by
-- workload and column; nil where there is none): the ratio to the C
-- program, marked * above its binding's target, or the outcome's text.
-- A column's targets in a workload (lua5.1, LuaJIT), or nil.
local function targets_of(w, column)
  return column.binding.targets and w[column.binding.targets]
end
local function target_of(w, column)
  local t = targets_of(w, column)
  return t and t[column.j]
end
local ratios, shown, missed = {}, {}, 0
for k, w in ipairs(WORKLOADS) do
  local c = outcomes[k][0]
  ratios[k], shown[k] = {}, {}
  for n, column in ipairs(COLUMNS) do
    local cell = outcomes[k][n]
    if type(cell) == "number" then
      if type(c) == "number" then
        -- Marked by the ratio as shown, so that 1.20 meets a target of 1.2.
        local ratio = string.format("%.2f", cell / c)
        ratios[k][n] = tonumber(ratio)
        local target = target_of(w, column)
        if target and tonumber(ratio) > target then
          ratio = ratio .. "*"
          missed = missed + 1
        end
        cell = ratio
      else
        cell = "-"
      end
    end
    shown[k][n] = cell
  end
end

-- An instruction count per row (W5: per row sorted, W7: per statement).
local function per_row(count, w) return string.format("%d", math.floor(count / options[w.size] + 0.5)) end

-- The C program's figure: its time in milliseconds, or instructions per row.
local function c_figure(k, w)
  local c = outcomes[k][0]
  if type(c) ~= "number" then return c end
  return measure == "time" and string.format("%.1f", c * 1000) or per_row(c, w)
end

local legend = measure == "time"
  and string.format("Ratios: time of the cell / time of the C program in this run; a time is the median of %d "
    .. "repetitions in one process, the fastest of %d rounds.", options.reps, options.rounds)
  or "Ratios: instructions of the cell / instructions of the C program, over the timed part of one repetition."
local marks = "n/a: the binding's API cannot express the workload. *: above the target of rooksqlite3 or rooksqlite3.ext (lua5.1 / LuaJIT)."
-- Which figure to trust, and why.
local trust = measure == "time"
  and "Decide on instruction counts (bench/run --instructions), not on these times: on a shared machine a "
    .. "process's time varies by up to 2x from run to run, so a timed ratio can even fall below 1 when a cell "
    .. "ran in a quieter moment than the C program did, all the more at small sizes, although every binding "
    .. "does the C program's work and more."
  or "Instruction counts are the figure to trust: they do not depend on what else the machine runs (lua5.1's "
    .. "repeat exactly from run to run, LuaJIT's within about 0.5%), where times vary by up to 2x."

-- The Markdown table, with every column and the targets, for the file.
local header = { "workload", measure == "time" and "C" or "C per row" }
for n, column in ipairs(COLUMNS) do
  header[#header + 1] = column.label
  if column.binding.targets and not (COLUMNS[n + 1] and COLUMNS[n + 1].binding == column.binding) then
    header[#header + 1] = "target"
  end
end
header[#header + 1] = "same result"
local markdown = { "| " .. table.concat(header, " | ") .. " |", "|" .. string.rep("---|", #header) }
for k, w in ipairs(WORKLOADS) do
  local c = c_figure(k, w)
  local row = { w.name, measure == "time" and type(outcomes[k][0]) == "number" and c .. " ms" or c }
  for n, column in ipairs(COLUMNS) do
    local cell = shown[k][n]
    if measure == "instructions" and ratios[k][n] then cell = cell .. " (" .. per_row(outcomes[k][n], w) .. ")" end
    row[#row + 1] = cell
    if header[#row + 1] == "target" then
      local t = targets_of(w, column)
      row[#row + 1] = t and string.format("%.2f / %.2f", t[1], t[2]) or "-"
    end
  end
  row[#row + 1] = w.same and "yes" or "NO"
  markdown[#markdown + 1] = "| " .. table.concat(row, " | ") .. " |"
end

-- The terminal's table: the workloads by id, the C program's figure, and
-- each binding's ratios under lua5.1 and LuaJIT side by side.
local function plain_table(columns)
  local widths = {}
  for i, column in ipairs(columns) do
    widths[i] = #column.head
    for _, cell in ipairs(column.cells) do widths[i] = math.max(widths[i], #cell) end
  end
  -- A group's label sets the width of its columns when it is wider.
  local first = 1
  for i, column in ipairs(columns) do
    if not columns[i + 1] or columns[i + 1].group ~= column.group then
      local span = i - first
      for j = first, i do span = span + widths[j] end
      widths[i] = widths[i] + math.max(0, #column.group - span)
      first = i + 1
    end
  end
  local function line(text_of)
    local parts = {}
    for i, column in ipairs(columns) do
      local text = text_of(i, column)
      if text then
        local gap = i == 1 and "" or (columns[i - 1].group == column.group and " " or "  ")
        parts[#parts + 1] = gap .. text .. string.rep(" ", widths[i] - #text)
      end
    end
    return (table.concat(parts):gsub("%s+$", ""))
  end
  local lines = {}
  -- The group labels, each over the first of its columns and as wide as all of them.
  lines[1] = line(function(i, column)
    if i > 1 and columns[i - 1].group == column.group then return nil end
    local span, j = widths[i], i
    while columns[j + 1] and columns[j + 1].group == column.group do
      j = j + 1
      span = span + 1 + widths[j]
    end
    return column.group .. string.rep(" ", span - #column.group - widths[i])
  end)
  lines[2] = line(function(_, column) return column.head end)
  for r in ipairs(columns[1].cells) do
    lines[#lines + 1] = line(function(_, column) return column.cells[r] end)
  end
  return table.concat(lines, "\n")
end

local columns = {
  { group = "", head = "workload", cells = {} },
  { group = "C", head = measure == "time" and "ms" or "per row", cells = {} },
}
for n, column in ipairs(COLUMNS) do
  columns[n + 2] = { group = column.binding.label, head = column.interp.head, cells = {} }
end
local names, differ = {}, {}
for k, w in ipairs(WORKLOADS) do
  columns[1].cells[k] = w.id
  columns[2].cells[k] = c_figure(k, w)
  for n in ipairs(COLUMNS) do
    local cell = shown[k][n]
    columns[n + 2].cells[k] = cell == "skipped" and "skip" or cell
  end
  names[#names + 1] = w.id .. " " .. w.name:gsub("^W%d+ ", "")
  if not w.same then differ[#differ + 1] = w.id end
end

print(plain_table(columns))
print()
print(wrap(table.concat(names, "; ") .. "."))
print(wrap(legend .. " 5.1: under lua5.1, JIT: under LuaJIT, 5.4: under lua5.4. " .. marks
  .. " skip: the binding is not installed."))
print(#differ == 0 and "Every cell computed the C program's results."
  or "Results that differ from the C program's, or cells that failed, in: " .. table.concat(differ, ", ") .. ".")
print(string.format("%d cells of rooksqlite3 and rooksqlite3.ext above target.", missed))
print()
print(wrap(trust))
print()

-- The Markdown file: the machine, the table and what it shows.
do
  local out = io.open(options.table, "w")
  if out then
    local lines = {}
    for _, line in ipairs(about) do lines[#lines + 1] = "- " .. line end
    lines[#lines + 1] = ""
    for _, line in ipairs(markdown) do lines[#lines + 1] = line end
    lines[#lines + 1] = ""
    lines[#lines + 1] = legend .. (measure == "time" and "" or " In parentheses and in column C: instructions "
      .. "per row (W5: per row sorted, W7: per statement).") .. " " .. marks
      .. " skipped: the binding is not installed."
    lines[#lines + 1] = ""
    lines[#lines + 1] = trust
    out:write(table.concat(lines, "\n"), "\n")
    out:close()
    print("Markdown table: " .. options.table)
  else
    failures[#failures + 1] = "cannot write the Markdown table to " .. options.table
  end
end

-- ---------------------------------------------------------------------------
-- The chart: one group of bars per workload, one bar per column (its ratio
-- to C), the targets of rooksqlite3 marked over its bars.
-- ---------------------------------------------------------------------------

-- Three shades of one hue per binding: dark for lua5.1, light for LuaJIT,
-- middle for lua5.4.
local PALETTE = {
  { "#1f5fa8", "#7fb2e5", "#4a88c9" }, { "#c2571a", "#f0a872", "#dc7d40" }, { "#2e8540", "#8fd19e", "#55ab68" },
  { "#6c4ba3", "#b9a3e0", "#9277c4" }, { "#8c6d1f", "#dcc27a", "#b5974a" }, { "#a8326e", "#e89bc2", "#c9639a" },
}

-- "W2 irow, one table refilled" as "W2\nirow, one\ntable refilled": lines
-- of about 14 characters under the group.
local function tick_label(name)
  local id, rest = name:match("^(%S+)%s+(.*)$")
  return id .. "\\n" .. wrap(rest, 14, "\\n")
end

local function write_chart(file)
  local slots = #COLUMNS
  local bar = 0.8 / slots
  local function x_of(k, n) return (k - 1) + (n - 0.5) * bar - 0.4 end
  local title = measure == "time"
    and string.format("Time, ratio to C (median of %d repetitions, fastest of %d rounds; %d rows, W5 %d, W7 %d "
      .. "statements)", options.reps, options.rounds, options.rows, options.sort_rows, options.times)
    or string.format("Instructions, ratio to C (callgrind, timed part of one repetition; %d rows, W5 %d, W7 %d "
      .. "statements)", options.rows, options.sort_rows, options.times)
  local tics = {}
  for k, w in ipairs(WORKLOADS) do tics[#tics + 1] = string.format("\"%s\" %d", tick_label(w.name), k - 1) end
  local top = 1
  local script = {
    "set terminal svg size 1100,560 dynamic noenhanced font 'DejaVu Sans,12' background rgb 'white'",
    "set output " .. string.format("%q", file),
    "set title " .. string.format("%q", title),
    "set ylabel 'ratio to the C program (lower is better)'",
    string.format("set xrange [-0.6:%f]", #WORKLOADS - 0.4),
    "set xtics scale 0 (" .. table.concat(tics, ", ") .. ")",
    "set bmargin 5",
    "set grid ytics lc rgb '#dddddd'",
    "set key top left horizontal maxcols 4 samplen 1.5",
    "set style fill solid 1.0 noborder",
    string.format("set boxwidth %f absolute", bar * 0.9),
  }
  local plots = {}
  for n, column in ipairs(COLUMNS) do
    local data = {}
    for k in ipairs(WORKLOADS) do
      local ratio = ratios[k][n]
      if ratio then
        data[#data + 1] = string.format("%f %f", x_of(k, n), ratio)
        top = math.max(top, ratio)
      end
    end
    -- A column without a bar keeps its slot and its entry in the key.
    if #data == 0 then data[1] = "NaN NaN" end
    script[#script + 1] = "$c" .. n .. " << EOD\n" .. table.concat(data, "\n") .. "\nEOD"
    local b = 1
    while BINDINGS[b] ~= column.binding do b = b + 1 end
    local colour = PALETTE[(b - 1) % #PALETTE + 1][column.j]
    plots[#plots + 1] = string.format("$c%d using 1:2 with boxes lc rgb '%s' title %q", n, colour, column.label)
  end
  local marks = {}
  for k, w in ipairs(WORKLOADS) do
    for n, column in ipairs(COLUMNS) do
      local target = target_of(w, column)
      if target then
        marks[#marks + 1] = string.format("%f %f %f", x_of(k, n) - bar * 0.6, target, bar * 1.2)
        top = math.max(top, target)
      end
    end
  end
  script[#script + 1] = "$targets << EOD\n" .. table.concat(marks, "\n") .. "\nEOD"
  plots[#plots + 1] = "$targets using 1:2:3:(0) with vectors nohead lw 3 lc rgb 'black' title 'target'"
  plots[#plots + 1] = "1 with lines dt 2 lw 1 lc rgb '#555555' title 'C program'"
  script[#script + 1] = string.format("set yrange [0:%f]", math.ceil(top * 1.15 + 0.5))
  script[#script + 1] = "plot " .. table.concat(plots, ", \\\n  ")
  local name = os.tmpname()
  local out = assert(io.open(name, "w"))
  out:write(table.concat(script, "\n"), "\n")
  out:close()
  local ok, messages = capture("gnuplot " .. shell_quote(name))
  os.remove(name)
  return ok and messages == "", messages
end

if not first_line("command -v gnuplot") then
  print("No chart: gnuplot is not installed (Debian package gnuplot-nox).")
else
  local ok, messages = write_chart(options.chart)
  if ok then
    print("Chart: " .. options.chart)
  else
    failures[#failures + 1] = "gnuplot did not write " .. options.chart .. ":\n" .. messages
  end
end

if #failures > 0 then
  io.stderr:write("\n", table.concat(failures, "\n"), "\n")
  os.exit(1)
end
