-- The module's function table as the tests know it: every Lua name with the
-- kinds of its arguments, by area, in the manual's order. The module test
-- holds it against the real table both ways, and the suites that must
-- cover every function (the fuzzer, the misuse lists) take their list from
-- here, so a new function is covered everywhere or fails loudly.
--
-- Argument kinds: db, stmt (handles); ctx, args (a running SQL-function
-- call's context and argument array); int, num (numbers); text (bytes);
-- sql (SQL text); name (a function or collation name); file (a database
-- file name); fn (a callback or nil); value (nil, boolean, number or
-- string); table (a row table to fill).
local unpack = unpack or table.unpack
local AREAS = {
  { "connections",
    { "open", "file" }, { "close", "db" }, { "errcode", "db" }, { "errmsg", "db" }, { "changes", "db" },
    { "total_changes", "db" }, { "last_insert_rowid", "db" }, { "interrupt", "db" }, { "complete", "sql" },
    { "libversion" } },
  { "statement lifecycle",
    { "prepare", "db", "sql" }, { "step", "stmt" }, { "reset", "stmt" }, { "finalize", "stmt" } },
  { "parameter binding",
    { "bind_null", "stmt", "int" }, { "bind_text", "stmt", "int", "text" }, { "bind_blob", "stmt", "int", "text" },
    { "bind_int", "stmt", "int", "num" }, { "bind_double", "stmt", "int", "num" },
    { "bind_number", "stmt", "int", "num" }, { "bind", "stmt", "int", "value" },
    { "bind_parameter_count", "stmt" }, { "bind_parameter_name", "stmt", "int" },
    { "bind_parameter_name_x", "stmt", "int" } },
  { "columns and rows",
    { "column_blob", "stmt", "int" }, { "column_text", "stmt", "int" }, { "column_int", "stmt", "int" },
    { "column_double", "stmt", "int" }, { "column_number", "stmt", "int" }, { "column", "stmt", "int" },
    { "column_type", "stmt", "int" }, { "column_count", "stmt" }, { "column_decltype", "stmt", "int" },
    { "column_name", "stmt", "int" }, { "data_count", "stmt" }, { "drow", "stmt" }, { "irow", "stmt", "table" },
    { "arow", "stmt", "table" } },
  { "one-shot execution",
    { "exec", "db", "sql", "fn" } },
  { "SQL functions and aggregates",
    { "create_function", "db", "name", "int", "fn", "fn", "fn" }, { "aggregate_count", "ctx" },
    { "aggregate_context", "ctx" } },
  { "function results",
    { "result_null", "ctx" }, { "result_error", "ctx", "text" }, { "result_double", "ctx", "num" },
    { "result_int", "ctx", "num" }, { "result_number", "ctx", "num" }, { "result_blob", "ctx", "text" },
    { "result_text", "ctx", "text" }, { "result_value", "ctx", "args", "int" }, { "result", "ctx", "value" } },
  { "argument values",
    { "value_int", "args", "int" }, { "value_double", "args", "int" }, { "value_number", "args", "int" },
    { "value_blob", "args", "int" }, { "value_text", "args", "int" }, { "value", "args", "int" },
    { "value_type", "args", "int" } },
  { "collations",
    { "create_collation", "db", "name", "fn" } },
  { "hooks",
    { "trace", "db", "fn" }, { "commit_hook", "db", "fn" }, { "progress_handler", "db", "int", "fn" },
    { "busy_handler", "db", "fn" }, { "busy_timeout", "db", "int" }, { "set_authorizer", "db", "fn" },
    { "collation_needed", "db", "fn" } },
}

-- A list of functions by area, with the lookups below: what tests/api.lua
-- returns for the module and tests/ext_api.lua for rooksqlite3.ext.
local function new(areas)
  local M = {
    -- Every function in order: { name = ..., area = ..., args = { kinds } }.
    functions = {},
    -- name -> argument kinds.
    signatures = {},
    new = new,
  }
  for _, area in ipairs(areas) do
    for i = 2, #area do
      local entry = area[i]
      local args = { unpack(entry, 2) }
      M.functions[#M.functions + 1] = { name = entry[1], area = area[1], args = args }
      M.signatures[entry[1]] = args
    end
  end

  -- The functions whose argument at `position` (1 by default) is of `kind`,
  -- in order.
  function M.taking(kind, position)
    local out = {}
    for _, f in ipairs(M.functions) do
      for p, k in ipairs(f.args) do
        if k == kind and (position == nil or p == position) then
          out[#out + 1] = f
          break
        end
      end
    end
    return out
  end

  -- The names of the API's functions (those taking `kind` at `position`,
  -- when given) that `list` leaves out. `list` holds names, or entries whose
  -- first field (or `name`) is the name.
  function M.missing(list, kind, position)
    local covered = {}
    for _, v in pairs(list) do
      if type(v) == "table" then covered[v[1] or v.name] = true else covered[v] = true end
    end
    local out = {}
    for _, f in ipairs(kind and M.taking(kind, position) or M.functions) do
      if not covered[f.name] then out[#out + 1] = f.name end
    end
    return out
  end

  return M
end

return new(AREAS)
