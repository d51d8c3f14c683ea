-- Opens a database file, creates a table, inserts rows with a prepared
-- statement and reads them back.
local sql = require "rooksqlite3"

local function check(rc, db, what)
  if rc ~= 0 and rc ~= 100 and rc ~= 101 then
    error(what .. " failed: " .. sql.errmsg(db))
  end
end

-- Runs one statement that returns no rows.
local function run(db, text)
  local rc, stmt = sql.prepare(db, text)
  check(rc, db, text)
  check(sql.step(stmt), db, text)
  sql.finalize(stmt)
end

local name = "quickstart.db"
os.remove(name)
local rc, db = sql.open(name)
check(rc, db, "open")

run(db, "CREATE TABLE fruit (id INTEGER PRIMARY KEY, name TEXT, price REAL)")

local _, insert = sql.prepare(db, "INSERT INTO fruit (name, price) VALUES (?, ?)")
run(db, "BEGIN")
for _, row in ipairs { { "apple", 0.5 }, { "banana", 0.25 }, { "cherry", 3 } } do
  sql.bind(insert, 1, row[1])
  sql.bind(insert, 2, row[2])
  check(sql.step(insert), db, "insert")
  sql.reset(insert)
end
run(db, "COMMIT")
sql.finalize(insert)

local _, query = sql.prepare(db, "SELECT id, name, price FROM fruit ORDER BY price")
print(string.format("%-4s %-8s %s", sql.column_name(query, 0), sql.column_name(query, 1),
  sql.column_name(query, 2)))
while sql.step(query) == 100 do
  local id, fruit, price = sql.drow(query)
  print(string.format("%-4d %-8s %.2f", id, fruit, price))
end
sql.finalize(query)

print(("%d rows in %s (SQLite %s)"):format(sql.total_changes(db), name, sql.libversion()))
assert(sql.close(db) == 0)
