-- Embedded zero bytes in every string argument. Values (bound, set as
-- results, compared, read back) keep every byte; texts SQLite takes as C
-- strings (SQL of exec and complete, function and collation names) end at
-- the zero byte; a file name with one is refused rather than opened under
-- a shorter name.
local harness = require "misuse.harness"
local typeerror, argerror = harness.typeerror, harness.argerror

local cases, add = harness.cases()

add("open with a zero byte in the file name", [[
  local before = registry_keys()
  local got = try(sql.open, "x.db\0.txt")
  local f = io.open("x.db")
  return got .. " " .. tostring(f ~= nil) .. " " .. (registry_keys() - before)]],
  argerror(1, "file name contains a zero byte") .. " false 0")

add("complete with a zero byte after a statement",
  [[return try(sql.complete, "SELECT 1;\0 garbage")]], "ok: true")
add("complete with a zero byte before the semicolon",
  [[return try(sql.complete, "SELECT 1\0;")]], "ok: false")

-- prepare passes the full length; SQLite compiles up to the zero byte, and
-- the tail is everything after the statement, measured against the whole
-- text. A text that starts with a zero byte holds no statement and comes
-- back whole as its own tail.
add("prepare with a zero byte after the first statement", [[
  local db = open()
  local rc, stmt, tail = sql.prepare(db, "SELECT 1;\0SELECT 2")
  local after = show(sql.step(stmt), sql.column(stmt, 0), sql.finalize(stmt))
  local rc2, stmt2, tail2 = sql.prepare(db, tail)
  return show(rc, tail) .. " " .. after .. " " .. show(rc2, sql.step(stmt2), tail2, sql.finalize(stmt2))]],
  '0, "\\0SELECT 2" 100, 1, 0 0, 21, "\\0SELECT 2", 0')
add("prepare with a zero byte inside a statement", [[
  local db = open()
  local rc, stmt, tail = sql.prepare(db, "SELECT 7\0 + 1")
  return show(rc, tail, sql.step(stmt), sql.column(stmt, 0), sql.finalize(stmt))]],
  '0, "\\0 + 1", 100, 7, 0')
add("prepare with a zero byte inside a string literal", [[
  local db = open()
  local rc, stmt, tail = sql.prepare(db, "SELECT 'a\0b'")
  return show(rc, sql.errmsg(db), sql.step(stmt), sql.finalize(stmt))]],
  '1, "unrecognized token: \\34\'a\\34", 21, 0')
add("prepare of a text that starts with a zero byte", [[
  local db = open()
  local rc, stmt, tail = sql.prepare(db, "\0SELECT 1")
  return show(rc, tail, sql.step(stmt), sql.finalize(stmt))]],
  '0, "\\0SELECT 1", 21, 0')

add("exec runs its text up to the zero byte", [[
  local db = open()
  local rc = sql.exec(db, "CREATE TABLE t(x);\0DROP TABLE t")
  return show(rc, value_of(db, "SELECT count(*) FROM sqlite_master"))]], "0, 1")

-- Bound values keep every byte and their kind.
for _, bind in ipairs { { "bind_text", 3 }, { "bind_blob", 4 }, { "bind", 3 } } do
  add(bind[1] .. " with zero bytes", string.format([[
    local db = open()
    local stmt = prep(db, "SELECT ?")
    local rc = sql.%s(stmt, 1, "a\0b\0")
    sql.step(stmt)
    return show(rc, sql.column_type(stmt, 0), sql.column(stmt, 0), #sql.column_blob(stmt, 0))]],
    bind[1]), string.format('0, %d, "a\\0b\\0", 4', bind[2]))
end

-- Names end at the zero byte for SQLite, but the module keys its anchors by
-- the whole Lua string: two such names are one SQL function with two anchors.
add("create_function with a zero byte in the name", [[
  local db = open()
  local a = sql.create_function(db, "f\0first", 0, function(ctx) sql.result(ctx, "first") end)
  local first = value_of(db, "SELECT f()")
  local b = sql.create_function(db, "f\0second", 0, function(ctx) sql.result(ctx, "second") end)
  collectgarbage() collectgarbage()
  return show(a, first, b, value_of(db, "SELECT f()"), sql.close(db))]], '0, "first", 0, "second", 0')
add("create_collation with a zero byte in the name", [[
  local db = open()
  local rc = sql.create_collation(db, "rev\0ignored", function(a, b) return a < b and 1 or a > b and -1 or 0 end)
  return show(rc, value_of(db, "SELECT 'a' < 'b' COLLATE rev"), sql.close(db))]], "0, 0, 0")
add("create_function with only a zero byte as name", [[
  local db = open()
  return show(sql.create_function(db, "\0", 0, print), sql.close(db))]], "0, 0")

-- Results set from Lua strings keep every byte.
for _, result in ipairs { { "result_text", 3 }, { "result_blob", 4 }, { "result", 3 } } do
  add(result[1] .. " with zero bytes", string.format([[
    local db = open()
    sql.create_function(db, "f", 0, function(ctx) sql.%s(ctx, "\0a\0") end)
    local stmt = prep(db, "SELECT f()")
    sql.step(stmt)
    return show(sql.column_type(stmt, 0), sql.column(stmt, 0))]], result[1]),
    string.format('%d, "\\0a\\0"', result[2]))
end
add("result_error with zero bytes", [[
  local db = open()
  sql.create_function(db, "f", 0, function(ctx) sql.result_error(ctx, "bad\0tail") end)
  local stmt = prep(db, "SELECT f()")
  return show(sql.step(stmt), sql.finalize(stmt), sql.errmsg(db))]], '1, 1, "bad"')

-- Values reaching Lua callbacks keep every byte, except in exec's row
-- callback, whose texts are C strings.
add("argument values with zero bytes", [[
  local db, got = open()
  sql.create_function(db, "f", 2, function(ctx, n, args)
    got = show(sql.value(args, 0), sql.value_text(args, 0), sql.value_blob(args, 1), sql.value_type(args, 1))
    sql.result_value(ctx, args, 1)
  end)
  local stmt = prep(db, "SELECT f(?, ?)")
  sql.bind_text(stmt, 1, "x\0y")
  sql.bind_blob(stmt, 2, "\0\0")
  sql.step(stmt)
  return got .. " " .. show(sql.column_type(stmt, 0), sql.column(stmt, 0))]],
  '"x\\0y", "x\\0y", "\\0\\0", 4 4, "\\0\\0"')
add("collation texts with zero bytes", [[
  local db, seen = open(), {}
  sql.create_collation(db, "c", function(a, b) seen[#seen + 1] = show(a, b) return #a - #b end)
  local stmt = prep(db, "SELECT ? < ? COLLATE c")
  sql.bind_text(stmt, 1, "a\0")
  sql.bind_text(stmt, 2, "a\0\0")
  sql.step(stmt)
  return show(sql.column(stmt, 0)) .. " " .. seen[1] ]], '1 "a\\0", "a\\0\\0"')
add("exec row values with zero bytes", [[
  local db, got = open()
  local rc = sql.exec(db, "SELECT 'a' || char(0) || 'b', x'00ff'", function(values) got = show(values) end)
  return show(rc) .. " " .. got]], '0 {1="a", 2=""}')
add("errmsg of an error that quotes a zero byte", [[
  local db = open()
  return show(sql.exec(db, "SELECT nosuch\0column"), sql.errmsg(db))]], '1, "no such column: nosuch"')

-- Numbers given as strings with a zero byte follow Lua's own conversion,
-- which differs between the interpreters: the expected answer follows it.
local NUMBERS = {
  { "bind_int's index", "'1\\0'", 2, [[
    local stmt = prep(open(), "SELECT ?")
    return try(sql.bind_int, stmt, V, 5)]], "ok: 0" },
  { "bind_double's value", "'2.5\\0x'", 3, [[
    local stmt = prep(open(), "SELECT ?")
    return try(sql.bind_double, stmt, 1, V)]], "ok: 0" },
  { "column_text's index", "'0\\0'", 2, [[
    local stmt = prep(open(), "SELECT 'a'")
    sql.step(stmt)
    return try(sql.column_text, stmt, V)]], 'ok: "a"' },
  { "value's index", "'0\\0'", 2, [[
    local db, got = open()
    sql.create_function(db, "f", 1, function(ctx, n, args) got = try(sql.value, args, V) end)
    run(db, "SELECT f('a')")
    return got]], 'ok: "a"' },
  { "progress_handler's count", "'1\\0'", 2, "return try(sql.progress_handler, open(), V, print)", "ok: 0" },
  { "busy_timeout's time", "'10\\0'", 2, "return try(sql.busy_timeout, open(), V)", "ok: 0" },
  { "create_function's argument count", "'1\\0'", 3, "return try(sql.create_function, open(), 'f', V, print)",
    "ok: 0" },
}
for _, number in ipairs(NUMBERS) do
  local text = assert(loadstring("return " .. number[2]))()
  add(number[1] .. " as a string with a zero byte", number[4]:gsub("V", number[2]),
    tonumber(text) and number[5] or typeerror(number[3], "number", "string"))
end

harness.describe("embedded zero bytes", cases)
