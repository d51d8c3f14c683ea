-- The object layer: a table filled, read back, and a failure.
--
-- Opens a database file, creates a table, inserts rows in a transaction,
-- reads them back, and shows a failure coming back as nil, message, code.
local db = require "rooksqlite3.db"

local name = "quickstart.db"
os.remove(name)
local conn = assert(db.open(name))

assert(conn:exec("CREATE TABLE fruit (id INTEGER PRIMARY KEY, name TEXT UNIQUE, price REAL)"))

-- One transaction for all rows; the INSERT is compiled once and reused.
assert(conn:transaction(function()
  for _, row in ipairs { { "apple", 0.5 }, { "banana", 0.25 }, { "cherry", 3 } } do
    assert(conn:run("INSERT INTO fruit (name, price) VALUES (?, ?)", row[1], row[2]))
  end
end))

print(string.format("%-4s %-8s %s", "id", "name", "price"))
for id, fruit, price in conn:urows("SELECT id, name, price FROM fruit ORDER BY price") do
  print(string.format("%-4d %-8s %.2f", id, fruit, price))
end

local cheap = conn:first_value("SELECT count(*) FROM fruit WHERE price < ?", 1)
print(("%d fruits under 1.00"):format(cheap))

-- A failure outside the program returns nil, SQLite's message and code.
local ok, message, code = conn:run("INSERT INTO fruit (name, price) VALUES (?, ?)", "apple", 1)
print(ok, message, code)

print(("%d rows in %s (SQLite %s)"):format(conn:first_value("SELECT count(*) FROM fruit"), name, db.libversion()))
assert(conn:close())
