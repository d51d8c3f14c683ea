-- Runs parsed SQL logic test records on one connection of the module and
-- checks their outcomes.
--
-- Two ways of turning a result row into the listed values:
--   "typed":  the reference harness's way, through SQLite's typed column
--             accessors chosen by the query's type letters (column_int and
--             %d for I, column_double and %.3f for R, column_text for T);
--   "values": from the Lua values of the row readers (irow and drow, one
--             after the other query by query), converted the way those
--             accessors would have converted them.
local render = require "slt.render"
local md5 = require "slt.md5"

local M = {}

local format, concat, sort, floor = string.format, table.concat, table.sort, math.floor
local ROW, DONE, NULL = 100, 101, 5

M.ENGINE = "sqlite"

-- Why a record does not apply to SQLite, or nil when it does.
local function skip_reason(record)
  for _, c in ipairs(record.conditions) do
    if c[1] == "skipif" and c[2] == M.ENGINE then return "skipif " .. c[2] end
    if c[1] == "onlyif" and c[2] ~= M.ENGINE then return "onlyif " .. c[2] end
  end
end

-- ---------------------------------------------------------------------------
-- Row rendering
-- ---------------------------------------------------------------------------

-- From Lua 5.3 on, typed mode also reads each value as a Lua value: an
-- INTEGER must be a Lua integer and a REAL a float, and an I column must
-- render from the Lua value as it does from column_int.
local number_type = math.type
local LUA_TYPES = { [1] = "integer", [2] = "float" }

-- Returns nil, or a message when a Lua value disagrees with the accessors.
local function typed_row(sql, stmt, types, out)
  for i = 0, #types - 1 do
    local v
    local kind = sql.column_type(stmt, i)
    if kind == NULL then
      v = "NULL"
    else
      local t = types:byte(i + 1)
      local value = number_type and sql.column(stmt, i)
      if number_type and LUA_TYPES[kind] and number_type(value) ~= LUA_TYPES[kind] then
        return format("column %d: SQL type %d read as a Lua %s", i, kind, tostring(number_type(value)))
      end
      if t == 73 then      -- I
        v = format("%d", sql.column_int(stmt, i))
        if number_type and kind == 1 and format("%d", render.int_of_number(value)) ~= v then
          return format("column %d: the Lua integer %d renders as %s, column_int as %s", i, value,
            format("%d", render.int_of_number(value)), v)
        end
      elseif t == 82 then  -- R
        v = render.real3(sql.column_double(stmt, i))
      else                 -- T
        v = render.text(sql.column_text(stmt, i))
      end
    end
    out[#out + 1] = v
  end
end

local TWO31 = 2147483648

local function value_of(t, v)
  if v == nil then return "NULL" end
  if type(v) == "number" then
    if t == 73 then
      -- Most values are integers that column_int would keep as they are.
      if v >= -TWO31 and v < TWO31 and v == floor(v) then return format("%d", v) end
      return format("%d", render.int_of_number(v))
    elseif t == 82 then
      return render.real3(v)
    end
    return render.text_of_number(v)
  end
  if t == 73 then return format("%d", render.int_of_text(v)) end
  if t == 82 then return render.real3(render.real_of_text(v)) end
  return render.text(v)
end

local function pack(...)
  return select("#", ...), { ... }
end

-- Returns nil, or a message when drow's count is not the column count.
local function values_row(sql, stmt, types, out, row, use_drow)
  local n = #types
  if use_drow then
    local count
    count, row = pack(sql.drow(stmt))
    if count ~= n then return format("drow gave %d values for %d columns", count, n) end
  else
    sql.irow(stmt, row)
  end
  for i = 1, n do out[#out + 1] = value_of(types:byte(i), row[i]) end
end

-- ---------------------------------------------------------------------------
-- Records
-- ---------------------------------------------------------------------------

-- Runs `text`, one statement or several, with exec; true, or false and the
-- message.
local function run_statements(sql, db, text)
  local rc = sql.exec(db, text)
  if rc ~= 0 then return false, format("code %d: %s", rc, sql.errmsg(db)) end
  return true
end

-- The rendered values of a query, sorted as asked; or nil and a message.
-- A run-time error ends the rows without failing the query: the harness
-- that wrote the expected results did the same (a query whose step fails
-- is listed with the rows read before the error).
local function query_values(state, record)
  local sql, db = state.sql, state.db
  local rc, stmt, tail = sql.prepare(db, record.sql)
  if rc ~= 0 then
    if stmt then sql.finalize(stmt) end
    return nil, format("prepare failed, code %d: %s", rc, sql.errmsg(db))
  end
  local types = record.types
  local ncol = sql.column_count(stmt)
  if tail and tail:match("%S") then
    sql.finalize(stmt)
    return nil, "query text holds more than one statement"
  end
  if ncol ~= #types then
    sql.finalize(stmt)
    return nil, format("%d columns, but %d type letters", ncol, #types)
  end
  local rows, values = {}, {}
  local typed, row = state.mode == "typed", {}
  state.queries = state.queries + 1
  local use_drow = state.queries % 2 == 0
  local step = sql.step(stmt)
  while step == ROW do
    local out = {}
    local err
    if typed then
      err = typed_row(sql, stmt, types, out)
    else
      err = values_row(sql, stmt, types, out, row, use_drow)
    end
    if err then
      sql.finalize(stmt)
      return nil, err
    end
    rows[#rows + 1] = out
    step = sql.step(stmt)
  end
  local code = sql.finalize(stmt)
  if step ~= DONE then
    state.step_errors[#state.step_errors + 1] = format("%s:%d: code %d: %s (%d rows before it)",
      state.name, record.line, code, sql.errmsg(db), #rows)
  end
  if record.sort == "rowsort" then
    sort(rows, function(a, b)
      for i = 1, #a do
        if a[i] ~= b[i] then return a[i] < b[i] end
      end
      return false
    end)
  end
  for _, r in ipairs(rows) do
    for _, v in ipairs(r) do values[#values + 1] = v end
  end
  if record.sort == "valuesort" then sort(values) end
  return values
end

-- The harness's hash: MD5 over each value followed by a newline. Equal
-- results recur often (the queries of a label, rewritten forms of one
-- query), so a file's hashes are kept by the text they were taken of.
local function hash_of(state, values)
  local text = #values == 0 and "" or concat(values, "\n") .. "\n"
  local hash = state.hashes[text]
  if not hash then
    hash = md5.sum(text)
    state.hashes[text] = hash
  end
  return hash
end

local function show(values, limit)
  local out = {}
  for i = 1, math.min(#values, limit) do out[i] = values[i] end
  if #values > limit then out[#out + 1] = format("... (%d values)", #values) end
  return concat(out, " | ")
end

-- Checks one applicable query; true, or false and the message.
local function run_query(state, record)
  local values, err = query_values(state, record)
  if not values then return false, err end
  local hash
  local expected = record.hash
  if expected then
    hash = hash_of(state, values)
    if #values ~= expected.count or hash ~= expected.md5 then
      return false, format("expected %d values hashing to %s, got %d values hashing to %s: %s",
        expected.count, expected.md5, #values, hash, show(values, 12))
    end
  else
    local want = record.values
    local same = #want == #values
    for i = 1, #want do
      if not same then break end
      same = want[i] == values[i]
    end
    if not same then
      return false, format("expected %s; got %s", show(want, 12), show(values, 12))
    end
  end
  if record.label then
    hash = hash or hash_of(state, values)
    local first = state.labels[record.label]
    if first and first.hash ~= hash then
      return false, format("label %s: differs from the query at line %d", record.label, first.line)
    end
    state.labels[record.label] = first or { hash = hash, line = record.line }
  end
  return true
end

-- Runs one file's records on `db`. `stats` collects across files: run,
-- passed, skipped[reason], failures and step_errors (lists of messages).
function M.run_records(sql, db, records, name, mode, stats)
  local state = {
    sql = sql, db = db, name = name, mode = mode,
    labels = {}, hashes = {}, queries = 0, step_errors = stats.step_errors,
  }
  local halted = false
  for _, record in ipairs(records) do
    local counted = record.kind == "statement" or record.kind == "query"
    local reason = halted and "after halt" or skip_reason(record)
    if reason then
      if counted then stats.skipped[reason] = (stats.skipped[reason] or 0) + 1 end
    elseif record.kind == "halt" then
      halted = true
    elseif record.kind == "hash-threshold" then
      -- Only the listing of expected results depends on it: a hashed
      -- expectation is compared as a hash, a listed one value by value.
    else
      stats.run = stats.run + 1
      local ok, err
      if record.kind == "statement" then
        local passed, msg = run_statements(sql, db, record.sql)
        if record.expect == "ok" then
          ok, err = passed, msg
        else
          ok, err = not passed, "statement succeeded, an error was expected"
        end
      else
        ok, err = run_query(state, record)
      end
      if ok then
        stats.passed = stats.passed + 1
      else
        stats.failures[#stats.failures + 1] = format("%s:%d: %s\n    %s", name, record.line,
          err, (record.sql:gsub("\n", "\n    ")))
      end
    end
  end
end

function M.new_stats()
  return { run = 0, passed = 0, skipped = {}, failures = {}, step_errors = {} }
end

return M
