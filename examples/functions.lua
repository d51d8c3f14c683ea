-- A median aggregate and a case-insensitive collation, in Lua.
local sql, codes, types = (package.searchers or package.loaders)[3]("rooksqlite3")()

local rc, db = sql.open(":memory:")
assert(rc == codes.OK)

local function exec(text)
  local code = sql.exec(db, text)
  assert(code == codes.OK, sql.errmsg(db))
end

-- Prints the rows of a query, one line each, NULL as "NULL", numbers as
-- "%.14g" writes them (as on every Lua version: from 5.3 on, tostring
-- writes a REAL such as 31 as 31.0).
local function show(text)
  print(text)
  local code, stmt = sql.prepare(db, text)
  assert(code == codes.OK, sql.errmsg(db))
  while sql.step(stmt) == codes.ROW do
    local row = sql.irow(stmt)
    local cells = {}
    for i = 1, sql.column_count(stmt) do
      local v = row[i]
      cells[i] = v == nil and "NULL" or type(v) == "number" and ("%.14g"):format(v) or tostring(v)
    end
    print("  " .. table.concat(cells, " | "))
  end
  assert(sql.finalize(stmt) == codes.OK, sql.errmsg(db))
end

-- median(x): the middle value of the non-NULL x of a group, the mean of the
-- two middle values for an even count, NULL for none. SQLite calls the step
-- function once per row and the final function once per group; the
-- aggregate context (a light userdata) names the group, so each group
-- collects its values under its own key, also when several run at once.
local groups = {}

local function median_step(ctx, _, args)
  local key = sql.aggregate_context(ctx)
  local values = groups[key]
  if not values then
    values = {}
    groups[key] = values
  end
  if sql.value_type(args, 0) ~= types.NULL then
    values[#values + 1] = sql.value_number(args, 0)
  end
end

local function median_final(ctx)
  local key = sql.aggregate_context(ctx)
  local values = groups[key]
  groups[key] = nil
  local n = values and #values or 0
  if n == 0 then
    sql.result_null(ctx)
    return
  end
  table.sort(values)
  local middle = math.floor((n + 1) / 2)
  sql.result_number(ctx, n % 2 == 1 and values[middle] or (values[middle] + values[middle + 1]) / 2)
end

assert(sql.create_function(db, "median", 1, nil, median_step, median_final) == codes.OK)

exec [[
  CREATE TABLE runs (runner TEXT, minutes REAL);
  INSERT INTO runs VALUES ('ana', 31), ('ana', 29.5), ('ana', 41.5), ('ben', 35), ('ben', 33),
                          ('ben', NULL), ('ben', 36), ('ben', 30), ('cy', NULL);
]]
show "SELECT runner, median(minutes), avg(minutes) FROM runs GROUP BY runner ORDER BY runner"
show "SELECT median(minutes) FROM runs WHERE runner = 'nobody'"

-- The collation "ci" compares texts as their lower-case forms: -1, 0 or 1.
-- SQLite uses it wherever the SQL names it: in a column's declaration (for
-- its index, its UNIQUE constraint and comparisons), or after COLLATE.
local function compare_ignoring_case(a, b)
  a, b = a:lower(), b:lower()
  if a < b then return -1 elseif a > b then return 1 else return 0 end
end

assert(sql.create_collation(db, "ci", compare_ignoring_case) == codes.OK)

exec [[
  CREATE TABLE tags (name TEXT UNIQUE COLLATE ci);
  INSERT INTO tags VALUES ('cherry'), ('Banana'), ('apple');
]]
print(("INSERT INTO tags VALUES ('APPLE') -> %d: %s"):format(
  sql.exec(db, "INSERT INTO tags VALUES ('APPLE')"), sql.errmsg(db)))
show "SELECT name FROM tags ORDER BY name COLLATE BINARY"
show "SELECT name FROM tags ORDER BY name"
show "SELECT name FROM tags WHERE name = 'BANANA'"
show "SELECT 'Lua' = 'LUA', 'Lua' = 'LUA' COLLATE ci"

assert(sql.close(db) == codes.OK)
