-- The companion's connection functions: open_v2, connection facts, errors
-- and extended codes, limits, db_config and load_extension.
local h = require "helper"
local sql, codes, ext = h.sql, h.codes, h.ext
local F, L, C, S, T = ext.open_flags, ext.limits, ext.dbconfig, ext.dbstatus, ext.txn_states

local function exec_ok(db, text)
  assert(sql.exec(db, text) == 0, sql.errmsg(db))
end

describe("open_v2", function()
  it("opens by the flags and VFS given", function()
    local file = h.tmpname("v2")
    local cases = {
      -- flags, vfs, code, then what the connection can do: readonly state, a write's code
      { "read-only, no file", F.OPEN_READONLY, nil, codes.CANTOPEN },
      { "read-write, no create, no file", F.OPEN_READWRITE, nil, codes.CANTOPEN },
      { "create", F.OPEN_READWRITE + F.OPEN_CREATE, nil, codes.OK, 0, codes.OK },
      { "read-only, the file", F.OPEN_READONLY, nil, codes.OK, 1, codes.READONLY },
      { "another VFS", F.OPEN_READWRITE, "unix-dotfile", codes.OK, 0, codes.OK },
      { "no such VFS", F.OPEN_READWRITE, "nope", codes.ERROR },
      { "in memory by flag", F.OPEN_READWRITE + F.OPEN_MEMORY, nil, codes.OK, 0, codes.OK },
      { "no mutex", F.OPEN_READWRITE + F.OPEN_NOMUTEX, nil, codes.OK, 0, codes.OK },
    }
    for _, c in ipairs(cases) do
      local rc, db = ext.open_v2(file, c[2], c[3])
      assert.equal(c[4], rc, c[1])
      assert.is_not_nil(db, c[1])
      if c[5] then
        assert.equal(c[5], ext.db_readonly(db), c[1])
        assert.equal(c[6], sql.exec(db, "CREATE TABLE IF NOT EXISTS t(a); INSERT INTO t VALUES (1)"), c[1])
      end
      assert.equal(0, sql.close(db), c[1])
    end
    -- Nothing made a file of the in-memory database's name: the file has the
    -- rows of the two writes that went to it.
    local db = h.open(file)
    assert.same({ { 3 } }, h.rows(db, "SELECT count(*) FROM t"))
    assert.equal(0, sql.close(db))
  end)

  it("reads a URI, and takes flags alone as open does", function()
    local rc, db = ext.open_v2("file:v2-uri?mode=memory", F.OPEN_READWRITE + F.OPEN_URI)
    assert.equal(0, rc)
    assert.equal("", ext.db_filename(db))
    assert.equal(0, sql.close(db))
    rc, db = ext.open_v2(":memory:")
    assert.equal(0, rc)
    assert.equal(0, ext.db_readonly(db))
    assert.equal(0, sql.close(db))
  end)

  it("with extended codes answers them from every call", function()
    local _, db = ext.open_v2(":memory:", F.OPEN_READWRITE + F.OPEN_EXRESCODE)
    exec_ok(db, "CREATE TABLE t(a PRIMARY KEY); INSERT INTO t VALUES (1)")
    assert.equal(ext.codes.CONSTRAINT_PRIMARYKEY, sql.exec(db, "INSERT INTO t VALUES (1)"))
    -- A statement's step answers the error; its reset tells which.
    local _, stmt = sql.prepare(db, "INSERT INTO t VALUES (1)")
    assert.equal(codes.ERROR, sql.step(stmt))
    assert.equal(ext.codes.CONSTRAINT_PRIMARYKEY, sql.reset(stmt))
    sql.finalize(stmt)
    assert.equal(0, sql.close(db))
  end)

  it("refuses flags SQLite leaves undefined", function()
    local cases = {
      0, F.OPEN_CREATE, F.OPEN_READONLY + F.OPEN_READWRITE, F.OPEN_READONLY + F.OPEN_CREATE,
      F.OPEN_READWRITE + F.OPEN_NOMUTEX + F.OPEN_FULLMUTEX,
      F.OPEN_READWRITE + F.OPEN_SHAREDCACHE + F.OPEN_PRIVATECACHE,
      F.OPEN_READWRITE + 0x00000008, -- DELETEONCLOSE, a VFS-only flag
      F.OPEN_READWRITE + 0x00000100, -- MAIN_DB
    }
    for _, flags in ipairs(cases) do
      h.bad_argument(2, "not a combination of open flags that open_v2 takes", ext.open_v2, ":memory:", flags)
    end
    h.bad_argument(1, "file name contains a zero byte", ext.open_v2, "a\0b")
    h.bad_argument(3, "name contains a zero byte", ext.open_v2, ":memory:", F.OPEN_READWRITE, "unix\0x")
  end)

  -- The flag asks for a shared cache whatever the name: a nested call on the
  -- other connection of the cache, which would wait for the cache's mutex
  -- forever, is refused.
  it("guards a shared cache asked for by flag", function()
    local file = h.tmpname("v2-shared")
    local flags = F.OPEN_READWRITE + F.OPEN_CREATE + F.OPEN_SHAREDCACHE
    local _, a = ext.open_v2(file, flags)
    local _, b = ext.open_v2(file, flags)
    exec_ok(a, "CREATE TABLE t(x); INSERT INTO t VALUES (1)")
    local inner
    sql.create_function(a, "probe", 0, function(ctx)
      local rc, stmt = sql.prepare(b, "SELECT count(*) FROM t")
      inner = rc
      sql.finalize(stmt)
      sql.result_null(ctx)
    end)
    exec_ok(a, "SELECT probe() FROM t")
    assert.equal(codes.LOCKED, inner)
    assert.equal(0, sql.close(b))
    assert.equal(0, sql.close(a))
  end)
end)

describe("connection facts", function()
  local db
  before_each(function() db = h.open() end)
  after_each(function() assert.equal(0, sql.close(db)) end)

  it("name each schema's file and state", function()
    local file = h.tmpname("attached")
    exec_ok(db, "ATTACH '" .. file .. "' AS a")
    local name = ext.db_filename(db, "a")
    assert.equal(file, name:sub(-#file))
    assert.equal("/", name:sub(1, 1))
    -- SQLite names no file for a database in memory or a temporary one: ""
    -- or nil.
    local cases = { { "main", "" }, { "temp", "" }, { "a", name, 0 }, { "nope", nil, -1 } }
    for _, c in ipairs(cases) do
      local got = ext.db_filename(db, c[1])
      if c[2] == "" then assert.is_true(got == "" or got == nil, c[1]) else assert.equal(c[2], got, c[1]) end
      if c[3] then assert.equal(c[3], ext.db_readonly(db, c[1]), c[1]) end
    end
    assert.equal(0, ext.db_readonly(db, "main"))
    h.bad_argument(2, "name contains a zero byte", ext.db_filename, db, "ma\0in")
  end)

  it("follow the transaction", function()
    exec_ok(db, "CREATE TABLE t(a)")
    local steps = {
      { nil, true, T.TXN_NONE },
      { "BEGIN", false, T.TXN_NONE },
      { "SELECT * FROM t", false, T.TXN_READ },
      { "INSERT INTO t VALUES (1)", false, T.TXN_WRITE },
      { "COMMIT", true, T.TXN_NONE },
    }
    for _, s in ipairs(steps) do
      if s[1] then exec_ok(db, s[1]) end
      assert.equal(s[2], ext.get_autocommit(db), s[1])
      assert.equal(s[3], ext.txn_state(db), s[1])
      assert.equal(s[3], ext.txn_state(db, "main"), s[1])
    end
    assert.equal(-1, ext.txn_state(db, "nope"))
  end)

  it("count changes as the module does", function()
    exec_ok(db, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2), (3); DELETE FROM t WHERE a > 1")
    assert.equal(sql.changes(db), ext.changes64(db))
    assert.equal(2, ext.changes64(db))
    assert.equal(5, ext.total_changes64(db))
    if h.integers then assert.equal("integer", math.type(ext.changes64(db))) end
  end)

  it("read status counters, and refuse an unknown one", function()
    exec_ok(db, "CREATE TABLE t(a); SELECT * FROM t")
    local rc, current = ext.db_status(db, S.DBSTATUS_SCHEMA_USED)
    assert.equal(0, rc)
    assert.is_true(current > 0)
    rc = ext.db_status(db, 999)
    assert.equal(codes.ERROR, rc)
    assert.equal(0, ext.db_cacheflush(db))
    assert.equal(0, ext.db_release_memory(db))
  end)
end)

describe("next_stmt", function()
  it("finds every statement, newest first, also the dropped ones", function()
    local db = h.open()
    local kept = {}
    for i = 1, 3 do kept[i] = select(2, sql.prepare(db, "SELECT " .. i)) end
    for i = 4, 6 do sql.prepare(db, "SELECT " .. i) end -- dropped at once
    sql.prepare(db, "") -- no statement: not listed
    collectgarbage()
    collectgarbage()
    assert.equal(codes.BUSY, sql.close(db))
    local texts, stmt = {}, ext.next_stmt(db)
    while stmt do
      texts[#texts + 1] = ext.sql(stmt)
      stmt = ext.next_stmt(db, stmt)
    end
    assert.same({ "SELECT 6", "SELECT 5", "SELECT 4", "SELECT 3", "SELECT 2", "SELECT 1" }, texts)
    -- A dropped one still works.
    stmt = ext.next_stmt(db)
    assert.equal(codes.ROW, sql.step(stmt))
    assert.equal(6, sql.column(stmt, 0))
    -- Finalize them all, out of order, and close.
    sql.finalize(kept[2])
    stmt = ext.next_stmt(db)
    while stmt do
      assert.equal(0, sql.finalize(stmt))
      stmt = ext.next_stmt(db)
    end
    assert.equal(0, sql.close(db))
    assert.is_nil(ext.next_stmt(db))
  end)
end)

describe("extended codes", function()
  it("tell each kind of constraint", function()
    local db = h.open()
    exec_ok(db, [[
      PRAGMA foreign_keys = ON;
      CREATE TABLE p(id INTEGER PRIMARY KEY);
      CREATE TABLE t(u UNIQUE, n NOT NULL, c CHECK (c > 0), k TEXT PRIMARY KEY, f REFERENCES p(id));
      CREATE TABLE s(i INTEGER) STRICT;
      CREATE TABLE g(x);
      CREATE TRIGGER no_g BEFORE INSERT ON g BEGIN SELECT RAISE(ABORT, 'no'); END;
      INSERT INTO p VALUES (1);
      INSERT INTO t VALUES (1, 1, 1, 'a', 1);
    ]])
    local X = ext.codes
    local cases = {
      { "INSERT INTO t VALUES (1, 1, 1, 'b', 1)", X.CONSTRAINT_UNIQUE, 2067 },
      { "INSERT INTO t VALUES (2, NULL, 1, 'b', 1)", X.CONSTRAINT_NOTNULL, 1299 },
      { "INSERT INTO t VALUES (2, 1, 0, 'b', 1)", X.CONSTRAINT_CHECK, 275 },
      { "INSERT INTO t VALUES (2, 1, 1, 'a', 1)", X.CONSTRAINT_PRIMARYKEY, 1555 },
      { "INSERT INTO t VALUES (2, 1, 1, 'b', 9)", X.CONSTRAINT_FOREIGNKEY, 787 },
      { "INSERT INTO p VALUES (1)", X.CONSTRAINT_PRIMARYKEY, 1555 },
      { "INSERT INTO s VALUES ('x')", X.CONSTRAINT_DATATYPE, 3091 },
      { "INSERT INTO g VALUES (1)", X.CONSTRAINT_TRIGGER, 1811 },
    }
    for _, c in ipairs(cases) do
      assert.equal(codes.CONSTRAINT, sql.exec(db, c[1]), c[1])
      assert.equal(c[3], c[2], c[1])
      assert.equal(c[2], ext.extended_errcode(db), c[1])
      assert.equal(codes.CONSTRAINT, sql.errcode(db), c[1])
    end
    -- The commit hook's refusal has its own code.
    sql.commit_hook(db, function() return true end)
    assert.equal(codes.CONSTRAINT, sql.exec(db, "CREATE TABLE g2(x)"))
    assert.equal(X.CONSTRAINT_COMMITHOOK, ext.extended_errcode(db))
    sql.commit_hook(db, nil)
    -- Turned on for the connection, every call answers them.
    assert.equal(0, ext.extended_result_codes(db, true))
    assert.equal(X.CONSTRAINT_UNIQUE, sql.exec(db, cases[1][1]))
    assert.equal(0, ext.extended_result_codes(db, false))
    assert.equal(codes.CONSTRAINT, sql.exec(db, cases[1][1]))
    assert.equal(0, sql.close(db))
  end)

  it("have SQLite's texts, and errors their offsets", function()
    local cases = { { 0, "not an error" }, { 5, "database is locked" }, { 2067, "constraint failed" },
      { 101, "no more rows available" }, { 12345, "unknown error" } }
    for _, c in ipairs(cases) do assert.equal(c[2], ext.errstr(c[1])) end
    local db = h.open()
    local offsets = { { "SELECT nosuch", 7 }, { "SELECT b FROM (SELECT 1 AS a)", 7 }, { "SELECT 1", -1 } }
    for _, c in ipairs(offsets) do
      local _, stmt = sql.prepare(db, c[1])
      sql.finalize(stmt)
      assert.equal(c[2], ext.error_offset(db), c[1])
    end
    assert.equal(0, sql.close(db))
  end)
end)

describe("limit", function()
  it("reads and sets each limit, within SQLite's bounds", function()
    local db = h.open()
    -- Below the default: the limit holds.
    local cases = {
      { L.LIMIT_LENGTH, 5, "SELECT 'abcdef'", codes.TOOBIG },
      { L.LIMIT_SQL_LENGTH, 10, "SELECT 1234567890", codes.TOOBIG },
      { L.LIMIT_COLUMN, 2, "SELECT 1, 2, 3", codes.ERROR },
      { L.LIMIT_EXPR_DEPTH, 3, "SELECT 1 + (1 + (1 + (1 + 1)))", codes.ERROR },
      { L.LIMIT_COMPOUND_SELECT, 2, "SELECT 1 UNION SELECT 2 UNION SELECT 3", codes.ERROR },
      { L.LIMIT_FUNCTION_ARG, 1, "SELECT max(1, 2)", codes.ERROR },
      { L.LIMIT_ATTACHED, 0, "ATTACH ':memory:' AS x", codes.ERROR },
      { L.LIMIT_LIKE_PATTERN_LENGTH, 3, "SELECT 'a' LIKE 'abcd'", codes.ERROR },
      { L.LIMIT_VARIABLE_NUMBER, 1, "SELECT ?, ?", codes.ERROR },
    }
    for _, c in ipairs(cases) do
      local before = ext.limit(db, c[1], c[2])
      assert.equal(c[2], ext.limit(db, c[1]))
      assert.equal(c[4], sql.exec(db, c[3]), c[3])
      assert.equal(c[2], ext.limit(db, c[1], before))
      assert.equal(0, sql.exec(db, (c[3]:gsub("ATTACH ':memory:' AS x", "SELECT 1"))), c[3])
    end
    -- Above the hard bound: SQLite keeps the bound.
    local hard = ext.limit(db, L.LIMIT_EXPR_DEPTH, 1e9)
    assert.equal(hard, ext.limit(db, L.LIMIT_EXPR_DEPTH))
    assert.equal(-1, ext.limit(db, 99))
    assert.equal(0, sql.close(db))
  end)

  -- The module keeps the LIKE pattern limit at 8,000 bytes for its stack;
  -- raised to SQLite's bound, a pattern that recurses deeply is still
  -- either run or refused, never a crash.
  it("raised to SQLite's bound keeps calls safe", function()
    local db = h.open()
    assert.equal(8000, ext.limit(db, L.LIMIT_LIKE_PATTERN_LENGTH, 50000))
    local pattern = ("%a"):rep(20000)
    local rc = sql.exec(db, "SELECT 'a' LIKE '" .. pattern .. "'")
    assert.is_true(rc == 0 or rc == codes.ERROR, tostring(rc))
    assert.equal(0, sql.close(db))
  end)
end)

describe("db_config", function()
  local db
  before_each(function() db = h.open() end)
  after_each(function() assert.equal(0, sql.close(db)) end)

  it("reads and sets every on/off option", function()
    for name, op in pairs(C) do
      local rc, before = ext.db_config(db, op)
      assert.equal(0, rc, name)
      assert.is_true(before == 0 or before == 1, name)
      if name ~= "DBCONFIG_ENABLE_FTS3_TOKENIZER" then
        assert.same({ 0, 1 - before }, { ext.db_config(db, op, before == 0) }, name)
        assert.same({ 0, before }, { ext.db_config(db, op, before) }, name)
      end
    end
  end)

  it("changes what SQL may do", function()
    exec_ok(db, "CREATE TABLE t(a); CREATE VIEW v AS SELECT a FROM t;"
      .. "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO t2 VALUES (new.a); END; CREATE TABLE t2(a)")
    local cases = {
      { C.DBCONFIG_DQS_DML, "SELECT \"no such column\"", codes.ERROR, 0 },
      { C.DBCONFIG_ENABLE_VIEW, "SELECT * FROM v", codes.ERROR, 0 },
      { C.DBCONFIG_DEFENSIVE, "PRAGMA writable_schema = 1; DELETE FROM sqlite_schema WHERE name = 'v'", nil, 1 },
    }
    for _, c in ipairs(cases) do
      local _, before = ext.db_config(db, c[1])
      ext.db_config(db, c[1], c[4])
      local rc = sql.exec(db, c[2])
      ext.db_config(db, c[1], before)
      if c[3] then assert.equal(c[3], rc, c[2]) else assert.are_not.equal(0, rc, c[2]) end
    end
    -- Triggers off: the insert does not reach t2.
    ext.db_config(db, C.DBCONFIG_ENABLE_TRIGGER, false)
    exec_ok(db, "INSERT INTO t VALUES (1)")
    ext.db_config(db, C.DBCONFIG_ENABLE_TRIGGER, true)
    exec_ok(db, "INSERT INTO t VALUES (2)")
    assert.same({ { 2 } }, h.rows(db, "SELECT a FROM t2"))
    -- Reset with VACUUM empties the database.
    ext.db_config(db, C.DBCONFIG_RESET_DATABASE, true)
    exec_ok(db, "VACUUM")
    ext.db_config(db, C.DBCONFIG_RESET_DATABASE, false)
    assert.same({ { 0 } }, h.rows(db, "SELECT count(*) FROM sqlite_schema"))
  end)

  it("refuses what it must not do", function()
    assert.same({ codes.MISUSE, 0 }, { ext.db_config(db, C.DBCONFIG_ENABLE_FTS3_TOKENIZER, true) })
    assert.same({ 0, 0 }, { ext.db_config(db, C.DBCONFIG_ENABLE_FTS3_TOKENIZER, false) })
    for _, op in ipairs({ 1000, 1001, 1999, -1 }) do -- MAINDBNAME, LOOKASIDE, none
      assert.same({ codes.MISUSE }, { ext.db_config(db, op, 1) })
    end
    -- Inside a callback that seals the connection, a change is refused and a
    -- read answers.
    local inside
    sql.commit_hook(db, function()
      inside = { ext.db_config(db, C.DBCONFIG_DEFENSIVE, true) }
      inside[3] = select(2, ext.db_config(db, C.DBCONFIG_DEFENSIVE))
    end)
    exec_ok(db, "CREATE TABLE t(a)")
    sql.commit_hook(db, nil)
    assert.same({ codes.MISUSE, 0, 0 }, inside)
  end)
end)

describe("load_extension", function()
  local moddir = os.getenv("ROOK_MODULE_DIR") or "."
  local extension
  for _, up in ipairs({ "/", "/../", "/../../" }) do
    local f = io.open(moddir .. up .. "fixtures/half.so")
    if f then
      f:close()
      extension = moddir .. up .. "fixtures/half.so"
      break
    end
  end

  it("is off until the connection turns it on, through the C interface only", function()
    assert.is_not_nil(extension, "fixtures/half.so not built")
    local _, other = ext.open_v2(":memory:")
    for _, db in ipairs({ h.open(), other }) do
      assert.same({ codes.ERROR, "not authorized" }, { ext.load_extension(db, extension) })
      assert.same({ 0, 0 }, { ext.db_config(db, C.DBCONFIG_ENABLE_LOAD_EXTENSION) })
      ext.db_config(db, C.DBCONFIG_ENABLE_LOAD_EXTENSION, true)
      assert.same({ codes.OK }, { ext.load_extension(db, extension) })
      assert.same({ { 2.5 } }, h.rows(db, "SELECT half(5)"))
      -- SQL's load_extension() stays refused.
      assert.equal(codes.ERROR, sql.exec(db, "SELECT load_extension('" .. extension .. "')"))
      assert.equal("not authorized", sql.errmsg(db))
      assert.equal(0, sql.close(db))
    end
  end)

  it("answers SQLite's code and message for what does not load", function()
    local db = h.open()
    ext.db_config(db, C.DBCONFIG_ENABLE_LOAD_EXTENSION, true)
    local rc, message = ext.load_extension(db, "no/such/extension")
    assert.equal(codes.ERROR, rc)
    assert.truthy(message:find("no/such/extension", 1, true), message)
    if extension then
      rc, message = ext.load_extension(db, extension, "no_such_entry")
      assert.equal(codes.ERROR, rc)
      assert.truthy(message:find("no_such_entry", 1, true), message)
    end
    h.bad_argument(2, "file name contains a zero byte", ext.load_extension, db, "a\0b")
    h.bad_argument(3, "name contains a zero byte", ext.load_extension, db, "a", "b\0c")
    assert.equal(0, sql.close(db))
  end)
end)
