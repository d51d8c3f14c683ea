-- One thread of the thread host, on its own Lua state: transactions of rows
-- into the shared file (through a Lua SQL function, under a commit hook),
-- queries of its own rows there with a Lua aggregate, and the same on its
-- own file with a Lua collation. Returns the rows it committed to the shared
-- file and the commits its hook saw.
local id, shared_file, own_file, transactions, per_transaction = ...
local sql = require("rooksqlite3")
local OK, BUSY, ROW, DONE = 0, 5, 100, 101

local function open(file)
  local rc, db = sql.open(file)
  assert(rc == OK, "open " .. file)
  assert(sql.busy_timeout(db, 60000) == OK)
  return db
end

local function exec(db, text)
  local rc = sql.exec(db, text)
  -- A COMMIT may still find readers after the time-out; it can be retried.
  while rc == BUSY and text == "COMMIT" do rc = sql.exec(db, text) end
  if rc ~= OK then error(text .. ": " .. rc .. " " .. sql.errmsg(db)) end
end

local function prepare(db, text)
  local rc, stmt = sql.prepare(db, text)
  if rc ~= OK then error(text .. ": " .. sql.errmsg(db)) end
  return stmt
end

local function value_of(seq) return id * 100000 + seq end

-- Lua callbacks on every connection: a scalar function, an aggregate, a
-- collation and a commit hook.
local function install(db, commits)
  sql.create_function(db, "value_of", 1, function(ctx, argc, args)
    sql.result_number(ctx, value_of(sql.value_number(args, 0)))
  end)
  local sums = {}
  sql.create_function(db, "lua_sum", 1, nil, function(ctx, argc, args)
    local key = sql.aggregate_context(ctx)
    sums[key] = (sums[key] or 0) + sql.value_number(args, 0)
  end, function(ctx)
    local key = sql.aggregate_context(ctx)
    sql.result_number(ctx, sums[key] or 0)
    sums[key] = nil
  end)
  sql.create_collation(db, "backwards", function(a, b) return a < b and 1 or (a > b and -1 or 0) end)
  sql.commit_hook(db, function() commits[1] = commits[1] + 1 return 0 end)
end

local function insert_rows(db, table_name, first, count)
  local stmt = prepare(db, "INSERT INTO " .. table_name .. " VALUES(?, ?, value_of(?))")
  for seq = first, first + count - 1 do
    sql.bind_int(stmt, 1, id)
    sql.bind_int(stmt, 2, seq)
    sql.bind_int(stmt, 3, seq)
    local rc = sql.step(stmt)
    if rc ~= DONE then error("insert: " .. rc .. " " .. sql.errmsg(db)) end
    sql.reset(stmt)
  end
  sql.finalize(stmt)
end

-- count, Lua sum of seq, and the largest seq by the Lua collation, of this
-- thread's rows.
local function own_rows(db, table_name)
  local stmt = prepare(db, "SELECT count(*), lua_sum(seq), sum(value) FROM " .. table_name .. " WHERE thread = ?")
  sql.bind_int(stmt, 1, id)
  assert(sql.step(stmt) == ROW)
  local count, seq_sum, value_sum = sql.drow(stmt)
  sql.finalize(stmt)
  stmt = prepare(db, "SELECT CAST(seq AS TEXT) FROM " .. table_name ..
                     " WHERE thread = ? ORDER BY 1 COLLATE backwards LIMIT 1")
  sql.bind_int(stmt, 1, id)
  local top = sql.step(stmt) == ROW and sql.column_text(stmt, 0) or nil
  sql.finalize(stmt)
  return count, seq_sum, value_sum, top
end

local function check_own(db, table_name, written)
  local count, seq_sum, value_sum, top = own_rows(db, table_name)
  local expected_sum = written * (written + 1) / 2
  if count ~= written or seq_sum ~= expected_sum or value_sum ~= id * 100000 * written + expected_sum then
    error(string.format("%s: thread %d sees %s rows, sums %s %s after writing %d", table_name, id,
                        tostring(count), tostring(seq_sum), tostring(value_sum), written))
  end
  -- The backwards collation puts the greatest text first ("9" above "10").
  local greatest
  for seq = 1, written do
    local text = tostring(seq)
    if not greatest or text > greatest then greatest = text end
  end
  if top ~= greatest then error("collation order: " .. tostring(top) .. " first, not " .. greatest) end
end

local shared_commits, own_commits = {0}, {0}
local shared = open(shared_file)
local own = open(own_file)
install(shared, shared_commits)
install(own, own_commits)
exec(shared, "PRAGMA synchronous=OFF")
exec(own, "PRAGMA synchronous=OFF; CREATE TABLE rows(thread, seq, value, PRIMARY KEY(thread, seq))")

local written = 0
for _ = 1, transactions do
  exec(shared, "BEGIN IMMEDIATE")
  insert_rows(shared, "rows", written + 1, per_transaction)
  exec(shared, "COMMIT")
  exec(own, "BEGIN")
  insert_rows(own, "rows", written + 1, per_transaction)
  exec(own, "COMMIT")
  written = written + per_transaction
  check_own(shared, "rows", written)
  check_own(own, "rows", written)
end

assert(sql.close(shared) == OK and sql.close(own) == OK, "close")
return written, shared_commits[1], own_commits[1]
