-- Regression: column and the row readers read a column through its value
-- object. In a UTF-16 database a text is converted when it is read; when
-- that allocation failed, the value accessor left the failure pending in
-- the connection, where sqlite3_column_text settles it, so the next
-- prepare on the connection failed with SQLITE_NOMEM (and the statement's
-- next step reported the end of its rows instead of the error).
local H = ...

local OK, ERROR, NOMEM, ROW = 0, 1, 7, 100
local text = string.rep("a text read from UTF-16 ", 8)
local violations = {}

local READERS = {
  column_text = function(sql, stmt) return sql.column_text(stmt, 0) end,
  column = function(sql, stmt) return sql.column(stmt, 0) end,
  drow = function(sql, stmt) return (sql.drow(stmt)) end,
  irow = function(sql, stmt) return sql.irow(stmt)[1] end,
  arow = function(sql, stmt) return sql.arow(stmt).t end,
}

local parts = {}
for name, read in pairs(READERS) do
  parts[#parts + 1] = {name, function(sql)
    local db = H.new_connection()
    H.run(db, "PRAGMA encoding = 'UTF-16le'")
    H.run(db, "CREATE TABLE IF NOT EXISTS u(t)")
    H.check(H.rows(db, "PRAGMA encoding") == "UTF-16le", "a UTF-16 database")
    H.run(db, "INSERT OR REPLACE INTO u(rowid, t) VALUES (1, '" .. text .. "')")
    local rc, stmt = H.prepare(db, "SELECT t FROM u")
    if rc ~= OK or sql.step(stmt) ~= ROW then error("no row") end
    local value = read(sql, stmt)
    if value ~= text then
      -- The failure is on record and settled, as column_text leaves it.
      local code = sql.errcode(db)
      local again = H.prepare(db, "SELECT 1")
      local step = sql.step(stmt)
      if value ~= "" or code ~= NOMEM or again ~= OK or step ~= ERROR then
        violations[#violations + 1] = string.format("%s: read %d bytes, errcode %d, then prepare %d, step %d",
          name, #value, code, again, step)
      end
    end
  end}
end
H.run_parts(parts)
-- Outside the parts, so that the host reports it as a fault.
if #violations > 0 then error(table.concat(violations, "; ")) end
