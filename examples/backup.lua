-- An online backup of a live database, with an audit log.
--
-- A shop keeps its orders in a database file, and an audit log of every
-- change to them in the same file: the update hook notes each changed row,
-- and the notes are written to the log once the statement that made them is
-- done (the hook itself must not use the connection). While the shop goes
-- on taking orders, a backup copies the file into another, a few pages at a
-- time, with a progress line; what the shop writes meanwhile through the
-- same connection is copied along. The copy is checked at the end.
local sql, codes = (package.searchers or package.loaders)[3]("rooksqlite3")()
local ext = require "rooksqlite3.ext"

local function check(db, rc, ...)
  for _, ok in ipairs({ codes.OK, ... }) do
    if rc == ok then return rc end
  end
  error(("SQLite error %d: %s"):format(rc, sql.errmsg(db)), 2)
end

local function open(path)
  os.remove(path)
  local rc, db = sql.open(path)
  check(db, rc)
  return db
end

-- The first value of each row of a query.
local function column(db, text)
  local rc, stmt = sql.prepare(db, text)
  check(db, rc)
  local values = {}
  while sql.step(stmt) == codes.ROW do values[#values + 1] = sql.column(stmt, 0) end
  check(db, sql.finalize(stmt))
  return values
end

-- The shop: orders, the audit log, and the hook that feeds it.
local shop = open("shop.db")
check(shop, sql.exec(shop, [[
  CREATE TABLE orders(id INTEGER PRIMARY KEY, item TEXT, quantity INTEGER);
  CREATE TABLE audit(seq INTEGER PRIMARY KEY, change TEXT)]]))

local NAMES = { [ext.actions.INSERT] = "insert", [ext.actions.UPDATE] = "update", [ext.actions.DELETE] = "delete" }
local notes = {}
ext.update_hook(shop, function(op, database, tbl, rowid)
  if tbl == "orders" then notes[#notes + 1] = ("%s %s.%s %d"):format(NAMES[op], database, tbl, rowid) end
end)

-- Runs SQL on the shop, then writes the notes its changes left.
local function shop_run(text)
  check(shop, sql.exec(shop, text))
  local rc, log = sql.prepare(shop, "INSERT INTO audit(change) VALUES (?)")
  check(shop, rc)
  for _, note in ipairs(notes) do
    sql.bind_text(log, 1, note)
    check(shop, sql.step(log), codes.DONE)
    sql.reset(log)
  end
  check(shop, sql.finalize(log))
  notes = {}
end

shop_run([[WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)
  INSERT INTO orders(item, quantity) SELECT printf('item %04d of the opening stock, ready to ship', i), i % 7 + 1 FROM n]])
print(("the shop opens with %d orders and %d audit lines"):format(
  column(shop, "SELECT count(*) FROM orders")[1], column(shop, "SELECT count(*) FROM audit")[1]))

-- The backup, a few pages at a time, while the shop goes on.
local copy = open("shop-backup.db")
local rc, backup = ext.backup_init(copy, "main", shop, "main")
check(copy, rc)
local business = {
  "INSERT INTO orders(item, quantity) VALUES ('a late order', 2)",
  "UPDATE orders SET quantity = quantity + 10 WHERE id = 17",
  "DELETE FROM orders WHERE id BETWEEN 40 AND 42",
}
local step, done = 0, false
repeat
  rc = ext.backup_step(backup, 6)
  step = step + 1
  local total, left = ext.backup_pagecount(backup), ext.backup_remaining(backup)
  print(("backup: %2d of %d pages copied (%3d%%)"):format(total - left, total, math.floor((total - left) * 100 / total)))
  done = check(copy, rc, codes.DONE) == codes.DONE
  if not done and business[step] then
    shop_run(business[step])
    print("  the shop meanwhile: " .. business[step])
  end
until done
-- Until it is finished, the backup holds its destination.
local refused = sql.prepare(copy, "SELECT 1")
print(("reading the copy before the finish answers %d (%s)"):format(refused, ext.code_names[refused]))
check(copy, ext.backup_finish(backup))
ext.update_hook(shop, nil)

-- The copy: whole, and holding what the shop wrote meanwhile.
print("integrity of the copy: " .. column(copy, "PRAGMA integrity_check")[1])
for _, db in ipairs({ shop, copy }) do
  print(("%-5s %d orders, %d audit lines"):format(db == shop and "shop:" or "copy:",
    column(db, "SELECT count(*) FROM orders")[1], column(db, "SELECT count(*) FROM audit")[1]))
end
print("the copy's last audit lines:")
for _, change in ipairs(column(copy, "SELECT change FROM audit WHERE seq > 1500 ORDER BY seq")) do
  print("  " .. change)
end
check(copy, sql.close(copy))
check(shop, sql.close(shop))
os.remove("shop.db")
os.remove("shop-backup.db")
