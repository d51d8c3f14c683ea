-- lsqlite3's workloads for bench/cell.lua (its binding lsqlite3), in a file
-- of their own: see the binding's comment there. Called with the cell's
-- sizes and helpers; returns the workloads and the table's filler.
return function(size, module_dir, POOL, SCAN, CREATE, format, generator, inserted_check, pools, scan_result)
  package.cpath = module_dir .. "/bench/peers/?.so;" .. package.cpath
  local sqlite3 = require "lsqlite3"
  local db = assert(sqlite3.open_memory())
  local ROW, DONE = sqlite3.ROW, sqlite3.DONE

  local function run(text) assert(db:exec(text) == sqlite3.OK, text .. ": " .. db:errmsg()) end

  local function single_number(text)
    local stmt = assert(db:prepare(text))
    assert(stmt:step() == ROW, db:errmsg())
    local value = stmt:get_value(0)
    stmt:finalize()
    return format("%.17g", value)
  end

  assert(db:create_function("twice", 1, function(ctx, x) ctx:result(x * 2) end))
  assert(db:create_aggregate("lua_sum", 1,
    function(ctx, x) ctx:set_aggregate_data((ctx:get_aggregate_data() or 0) + x) end,
    function(ctx) ctx:result(ctx:get_aggregate_data() or 0) end))
  -- It answers nothing.
  db:create_collation("lua_order", function(a, b)
    if a == b then return 0 elseif a < b then return -1 else return 1 end
  end)

  local texts, blobs
  local w = {}

  -- One prepared statement: bind_values, step and reset per row.
  local function insert_all()
    run("BEGIN")
    local stmt = assert(db:prepare("INSERT INTO bench VALUES (?, ?, ?, ?)"))
    for k = 1, size do
      local j = (k - 1) % POOL + 1
      stmt:bind_values(k, k + 0.5, texts[j], blobs[j])
      if stmt:step() ~= DONE then error("insert: " .. db:errmsg()) end
      stmt:reset()
    end
    stmt:finalize()
    run("COMMIT")
  end
  local function inserted()
    local stmt = assert(db:prepare(inserted_check(size)))
    assert(stmt:step() == ROW)
    local result = format("%d %d", stmt:get_value(0), stmt:get_value(1))
    stmt:finalize()
    return result
  end
  w.W1 = {
    setup = function() texts, blobs = pools() end,
    before = function() run("DROP TABLE IF EXISTS bench") run(CREATE) end,
    run = insert_all,
    check = inserted,
  }
  w.W1stmt = w.W1

  w.W2col = { run = function()
    local stmt = assert(db:prepare(SCAN))
    local count, sum, length, t, b = 0, 0, 0, nil, nil
    while stmt:step() == ROW do
      local i, r = stmt:get_value(0), stmt:get_value(1)
      t, b = stmt:get_value(2), stmt:get_value(3)
      sum = sum + i + r
      length = length + #t + #b
      count = count + 1
    end
    stmt:finalize()
    return scan_result(count, sum, length, t, b)
  end }

  w.W2drow = { run = function()
    local count, sum, length, lt, lb = 0, 0, 0, nil, nil
    for i, r, t, b in db:urows(SCAN) do
      sum = sum + i + r
      length = length + #t + #b
      count = count + 1
      lt, lb = t, b
    end
    return scan_result(count, sum, length, lt, lb)
  end }

  w.W2irow = { run = function()
    local count, sum, length, last = 0, 0, 0, {}
    for row in db:rows(SCAN) do
      sum = sum + row[1] + row[2]
      length = length + #row[3] + #row[4]
      count = count + 1
      last = row
    end
    return scan_result(count, sum, length, last[3], last[4])
  end }

  w.W2arow = { run = function()
    local count, sum, length, last = 0, 0, 0, {}
    for row in db:nrows(SCAN) do
      sum = sum + row.i + row.r
      length = length + #row.t + #row.b
      count = count + 1
      last = row
    end
    return scan_result(count, sum, length, last.t, last.b)
  end }

  w.W3 = { run = function() return single_number("SELECT sum(twice(i)) FROM bench") end }
  w.W4 = { run = function() return single_number("SELECT lua_sum(i) FROM bench") end }

  w.W5 = { run = function()
    local hash, count = 0, 0
    for i in db:urows(format("SELECT i FROM bench WHERE rowid <= %d ORDER BY t COLLATE lua_order", size)) do
      hash = (hash * 31 + i) % 4294967296
      count = count + 1
    end
    return format("%d %d", count, hash)
  end }

  w.W6 = { run = function()
    local count, length = 0, 0
    assert(db:exec(SCAN, function(_, _, values)
      count = count + 1
      length = length + #values[1] + #values[2] + #values[3] + #values[4]
      return 0
    end) == sqlite3.OK, db:errmsg())
    return format("%d %d", count, length)
  end }

  w.W7 = { run = function()
    local sum = 0
    for _ = 1, size do
      local stmt = db:prepare("SELECT 42")
      stmt:step()
      sum = sum + stmt:get_value(0)
      stmt:finalize()
    end
    return format("%.17g", sum)
  end }

  return w, function(rows) run(CREATE) run(generator(rows)) end
end
