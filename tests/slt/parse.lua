-- Reads an SQL logic test file into records.
--
-- A record is a block of lines that ends at a blank line (or the end of
-- the file); lines starting with '#' between records are comments, and
-- anything after '#' on a record's first line is one too. Kinds:
--   statement ok|error        SQL follows
--   query <types> [<sort> [<label>]]
--                             SQL, a "----" line, then the expected values,
--                             one a line, or "N values hashing to H"
--   hash-threshold N          from then on, results of more than N values
--                             are listed as their hash
--   halt                      the rest of the file is not run
-- "skipif <engine>" and "onlyif <engine>" lines just before a record (or
-- before another such line) make it depend on the engine.
local M = {}

local function words(line)
  line = line:gsub("#.*$", "")
  local out = {}
  for w in line:gmatch("%S+") do out[#out + 1] = w end
  return out
end

local SORTS = { nosort = true, rowsort = true, valuesort = true }

-- Returns the records of `text`, or nil and "name:line: message".
function M.parse(text, name)
  name = name or "?"
  local lines = {}
  for line in (text:gsub("\r\n", "\n"):gsub("\r", "\n") .. "\n"):gmatch("([^\n]*)\n") do
    lines[#lines + 1] = line
  end
  local records, conditions = {}, {}
  local i, n = 1, #lines
  local function fail(at, msg)
    return nil, string.format("%s:%d: %s", name, at, msg)
  end
  -- The lines from i up to a blank line or `stop`, and the index after them.
  local function block(from, stop)
    local out, j = {}, from
    while j <= n and lines[j]:match("%S") and lines[j] ~= stop do
      out[#out + 1] = lines[j]
      j = j + 1
    end
    return out, j
  end
  while i <= n do
    local line = lines[i]
    local w = words(line)
    if not line:match("%S") or line:match("^%s*#") then
      i = i + 1
    elseif w[1] == "skipif" or w[1] == "onlyif" then
      if not w[2] then return fail(i, w[1] .. " without an engine name") end
      conditions[#conditions + 1] = { w[1], w[2] }
      i = i + 1
    else
      local record = { line = i, conditions = conditions }
      conditions = {}
      if w[1] == "statement" then
        if w[2] ~= "ok" and w[2] ~= "error" then return fail(i, "statement must be ok or error") end
        record.kind, record.expect = "statement", w[2]
        local body
        body, i = block(i + 1)
        if #body == 0 then return fail(record.line, "statement without SQL") end
        record.sql = table.concat(body, "\n")
      elseif w[1] == "query" then
        record.kind, record.types = "query", w[2]
        record.sort, record.label = w[3] or "nosort", w[4]
        if not record.types or not record.types:match("^[ITR]+$") then
          return fail(i, "query types must be letters I, T and R")
        end
        if not SORTS[record.sort] then return fail(i, "unknown sort mode " .. record.sort) end
        local body
        body, i = block(i + 1, "----")
        if #body == 0 then return fail(record.line, "query without SQL") end
        record.sql = table.concat(body, "\n")
        if lines[i] ~= "----" then return fail(record.line, "query without a ---- line") end
        local values
        values, i = block(i + 1)
        local count, hash
        if #values == 1 then
          count, hash = values[1]:match("^(%d+) values hashing to (%x+)$")
        end
        if count then
          record.hash = { count = tonumber(count), md5 = hash:lower() }
        else
          record.values = values
        end
      elseif w[1] == "hash-threshold" then
        record.kind, record.threshold = "hash-threshold", tonumber(w[2])
        if not record.threshold then return fail(i, "hash-threshold needs a number") end
        i = i + 1
      elseif w[1] == "halt" then
        record.kind = "halt"
        i = i + 1
      else
        return fail(i, "unknown record: " .. line)
      end
      records[#records + 1] = record
    end
  end
  return records
end

return M
