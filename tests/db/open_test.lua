-- Connections of rooksqlite3.db on the companion: db.open's options,
-- databases to and from strings, extended codes beside the primary ones,
-- limits by name, loading extensions, and what a statement says of itself.
local f = require "db.fixture"
local db, codes = f.db, f.codes

-- The fixture extension, which defines half(x).
local function extension()
  local moddir = os.getenv("ROOK_MODULE_DIR") or "."
  for _, up in ipairs { "/", "/../", "/../../" } do
    local file = io.open(moddir .. up .. "fixtures/half.so")
    if file then
      file:close()
      return moddir .. up .. "fixtures/half.so"
    end
  end
end

-- A file database with one table of one row.
local function made(name)
  local conn = f.open(name)
  assert(conn:exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"))
  assert(conn:close())
  return name
end

local function failure(...)
  return { ... }
end

describe("rooksqlite3.db open options", function()
  it("open as asked: read-only, must exist, URI, VFS, mutex", function()
    local file = made(f.h.tmpname("options"))
    local READONLY = "attempt to write a readonly database"
    local cases = {
      -- options, then what a write answers (true or its message), or the open's failure
      { { readonly = true }, READONLY },
      { { readonly = false, create = true }, true },
      { { create = false }, true },
      { { uri = true }, READONLY, name = "file:" .. file .. "?mode=ro" },
      { { uri = true }, true, name = "file:" .. file },
      { { mutex = "full" }, true },
      { { mutex = "no" }, true },
      { { vfs = "unix" }, true },
      { { readonly = true }, open = { "unable to open database file", codes.CANTOPEN }, name = "no-such.db" },
      { { create = false }, open = { "unable to open database file", codes.CANTOPEN }, name = "no-such.db" },
      { { vfs = "no such vfs" }, open = { "no such vfs: no such vfs", codes.ERROR } },
    }
    for i, case in ipairs(cases) do
      local label = "case " .. i
      local conn, msg, code, xcode = db.open(case.name or file, case[1])
      if case.open then
        assert.same({ nil, case.open[1], case.open[2], case.open[2] }, { conn, msg, code, xcode }, label)
      else
        assert.is_not_nil(conn, label .. ": " .. tostring(msg))
        assert.equal(1, conn:first_value("SELECT count(*) FROM t"), label)
        local ok, why = conn:run("INSERT INTO t VALUES (2)")
        assert.equal(case[2], ok or why, label)
        if ok then assert(conn:run("DELETE FROM t WHERE x = 2")) end
        assert(conn:close())
      end
    end
    assert.is_nil(io.open("no-such.db"))
  end)

  it("sets the busy timeout, the cache's size, extended codes and extensions", function()
    local conn = f.open()
    assert.equal(0, conn:first_value("PRAGMA busy_timeout"))
    assert.equal(32, conn:cache_size())
    assert(conn:close())
    conn = assert(db.open(":memory:", { busy_timeout = 1500, cache_size = 3, extended_codes = true }))
    assert.equal(1500, conn:first_value("PRAGMA busy_timeout"))
    assert.equal(3, conn:cache_size())
    assert(conn:exec("CREATE TABLE u(x UNIQUE NOT NULL); INSERT INTO u VALUES (1)"))
    assert.same({ nil, "UNIQUE constraint failed: u.x", codes.CONSTRAINT_UNIQUE, codes.CONSTRAINT_UNIQUE },
      failure(conn:run("INSERT INTO u VALUES (1)")))
    assert(conn:close())
  end)

  it("raises for options it does not take", function()
    local cases = {
      { { 5 }, "bad argument #2 to 'open' (table of options expected, got number)" },
      { { "x" }, "bad argument #2 to 'open' (table of options expected, got string)" },
      { { { cache = 1 } }, "bad argument #2 to 'open' (unknown option cache)" },
      { { { [1] = true } }, "bad argument #2 to 'open' (unknown option 1)" },
      { { { readonly = "yes" } }, 'bad argument #2 to \'open\' (option readonly: boolean expected, got "yes")' },
      { { { mutex = "serialized" } }, "(option mutex: \"full\" or \"no\" expected, got \"serialized\")" },
      { { { vfs = "a\0b" } }, "(option vfs: VFS name expected" },
      { { { busy_timeout = -1 } }, "(option busy_timeout: non-negative number of milliseconds expected, got number)" },
      { { { cache_size = 1.5 } }, "(option cache_size: non-negative integer expected, got number)" },
      { { { readonly = true, create = true } }, "(options readonly and create cannot both be true)" },
      { { {}, 3 }, "bad argument #3 to 'open' (open takes a file name and a table of options)" },
    }
    for _, case in ipairs(cases) do
      local err = f.error_of(function() local _ = db.open(":memory:", unpack(case[1], 1, 2)) end)
      assert.truthy(err:find(case[2], 1, true), err)
      assert.truthy(err:find("^[^:]*open_test.lua:%d+:"), err)
    end
    -- nil options, and trailing nils, are no options.
    assert(assert(db.open(":memory:", nil, nil)):close())
  end)
end)

describe("rooksqlite3.db databases as strings", function()
  it("serializes a database and opens one from a string, read-only when asked", function()
    local conn = f.open()
    assert(conn:exec("CREATE TABLE t(x); INSERT INTO t VALUES ('kept'); ATTACH ':memory:' AS side;"
      .. " CREATE TABLE side.s(y); INSERT INTO side.s VALUES (7)"))
    local bytes = assert(conn:serialize())
    assert.equal("SQLite format 3\0", bytes:sub(1, 16))
    assert.equal(7, assert(db.deserialize(assert(conn:serialize("side")))):first_value("SELECT y FROM s"))
    assert.equal("", conn:serialize("temp"))
    assert.same({ nil, "unknown database nope", codes.ERROR, codes.ERROR }, failure(conn:serialize("nope")))
    local copy = assert(db.deserialize(bytes, { cache_size = 2 }))
    assert.equal(2, copy:cache_size())
    assert(copy:run("INSERT INTO t VALUES ('more')"))
    assert.equal(2, copy:first_value("SELECT count(*) FROM t"))
    -- The copy is the connection's own: the original is unchanged.
    assert.equal(1, conn:first_value("SELECT count(*) FROM t"))
    local frozen = assert(db.deserialize(bytes, { readonly = true }))
    assert.same({ nil, "attempt to write a readonly database", codes.READONLY, codes.READONLY },
      failure(frozen:run("DELETE FROM t")))
    assert.equal("kept", frozen:first_value("SELECT x FROM t"))
    local empty = assert(db.deserialize(""))
    assert(empty:exec("CREATE TABLE n(z)"))
    for _, c in ipairs { conn, copy, frozen, empty } do assert(c:close()) end
  end)

  it("refuses what is no database, and options that open no file", function()
    for _, bytes in ipairs { "not a database", ("\0"):rep(4096) } do
      assert.same({ nil, "file is not a database", codes.NOTADB, codes.NOTADB }, failure(db.deserialize(bytes)))
    end
    local cases = {
      { { 5 }, "bad argument #1 to 'deserialize' (string expected, got number)" },
      { { "", { create = true } }, "bad argument #2 to 'deserialize' (unknown option create)" },
      { { "", { uri = true } }, "(unknown option uri)" },
      { { "", { vfs = "unix" } }, "(unknown option vfs)" },
      { { "", 7 }, "bad argument #2 to 'deserialize' (table of options expected, got number)" },
    }
    for _, case in ipairs(cases) do
      local err = f.error_of(db.deserialize, unpack(case[1], 1, 2))
      assert.truthy(err:find(case[2], 1, true), err)
    end
    local conn = f.open()
    assert.truthy(f.error_of(conn.serialize, conn, 1):find("bad argument #1 to 'serialize' (schema name expected, got number)", 1, true))
    assert(conn:close())
    assert.truthy(f.error_of(conn.serialize, conn):find("serialize: connection is closed", 1, true))
  end)
end)

describe("rooksqlite3.db extended codes", function()
  it("come fourth with every failure, and have names", function()
    local conn = f.open()
    assert(conn:exec("CREATE TABLE t(k UNIQUE, v NOT NULL CHECK (v > 0), r REFERENCES t(k)); PRAGMA foreign_keys = ON"))
    assert(conn:run("INSERT INTO t VALUES (1, 1, NULL)"))
    local stmt = assert(conn:prepare("INSERT INTO t VALUES (?, ?, ?)"))
    local cases = {
      { "run, unique", function() return conn:run("INSERT INTO t VALUES (1, 1, NULL)") end,
        "UNIQUE constraint failed: t.k", codes.CONSTRAINT, codes.CONSTRAINT_UNIQUE },
      { "exec, not null", function() return conn:exec("INSERT INTO t VALUES (2, NULL, NULL)") end,
        "NOT NULL constraint failed: t.v", codes.CONSTRAINT, codes.CONSTRAINT_NOTNULL },
      { "first_value, check", function() return conn:first_value("INSERT INTO t VALUES (2, -1, NULL) RETURNING k") end,
        "CHECK constraint failed: v > 0", codes.CONSTRAINT, codes.CONSTRAINT_CHECK },
      { "statement run, foreign key", function() return stmt:run(3, 1, 99) end,
        "FOREIGN KEY constraint failed", codes.CONSTRAINT, codes.CONSTRAINT_FOREIGNKEY },
      { "prepare, plain error", function() return conn:prepare("SELECT nope") end,
        "no such column: nope", codes.ERROR, codes.ERROR },
      { "transaction, commit hook", function()
          assert(conn:commit_hook(function() return true end))
          return conn:transaction(function() assert(conn:run("INSERT INTO t VALUES (4, 4, NULL)")) end)
        end, "constraint failed", codes.CONSTRAINT, codes.CONSTRAINT_COMMITHOOK },
      { "open", function() return db.open("no/such/dir/x.db") end,
        "unable to open database file", codes.CANTOPEN, codes.CANTOPEN },
      { "a callback's error", function()
          assert(conn:commit_hook(nil))
          assert(conn:create_function("fails", 0, function() error("no", 0) end))
          return conn:run("SELECT fails()")
        end, "no", codes.ERROR, codes.ERROR },
    }
    for _, case in ipairs(cases) do
      assert.same({ nil, case[3], case[4], case[5] }, failure(case[2]()), case[1])
    end
    assert(stmt:finalize())
    assert(conn:close())
  end)

  it("are named alike in db.code_names and db.code_name", function()
    assert.equal("CONSTRAINT_UNIQUE", db.code_name(2067))
    assert.equal("IOERR_SHORT_READ", db.code_name(db.codes.IOERR_SHORT_READ))
    assert.is_nil(db.code_name(12345))
    for name, code in pairs(db.codes) do
      if name ~= "DENY" and name ~= "IGNORE" then
        assert.equal(name, db.code_name(code), name)
        assert.equal(name, db.code_names[code], name)
        -- An extended code's low byte is its primary code.
        assert.is_not_nil(db.code_names[code % 256], name)
      end
    end
  end)
end)

describe("rooksqlite3.db limits and extensions", function()
  it("reads and sets limits by name", function()
    local conn = f.open()
    assert.equal(8000, conn:limit("like_pattern_length"))
    assert.equal(1000, conn:limit("expr_depth", 10))
    assert.equal(10, conn:limit("expr_depth"))
    local ok, msg, code = conn:first_value("SELECT 1" .. ("+1"):rep(20))
    assert.same({ nil, "Expression tree is too large (maximum depth 10)", codes.ERROR }, { ok, msg, code })
    assert.equal(10, conn:limit("expr_depth", 1000))
    local cases = {
      { { "depth" }, "bad argument #1 to 'limit' (a limit's name expected" },
      { { "LIMIT_LENGTH" }, "bad argument #1 to 'limit' (a limit's name expected" },
      { { "column", -1 }, "bad argument #2 to 'limit' (non-negative integer expected, got number)" },
      { { "column", "5" }, "bad argument #2 to 'limit' (non-negative integer expected, got string)" },
      -- Statements compiled under a higher length limit would store NULL for a literal.
      { { "length", 10 }, "limit: the length limit cannot go down while the connection has statements" },
    }
    local held = assert(conn:prepare("SELECT 1"))
    for _, case in ipairs(cases) do
      local err = f.error_of(function() local _ = conn:limit(unpack(case[1], 1, 2)) end)
      assert.truthy(err:find(case[2], 1, true), err)
      assert.truthy(err:find("open_test.lua:%d+:"), err)
    end
    assert(held:finalize())
    -- Nor can a limit change inside a call on the connection.
    assert(conn:create_function("shrink", 0, function() return conn:limit("column", 10) end))
    local _, why = conn:first_value("SELECT shrink()")
    assert.truthy(why:find("limit: a limit cannot change inside a call on its connection", 1, true), why)
    assert.equal(2000, conn:limit("column"))
    assert(conn:close())
  end)

  it("loads extensions only on a connection opened to allow them", function()
    local file = extension()
    assert.is_not_nil(file, "fixtures/half.so not built")
    local plain = f.open()
    local err = f.error_of(plain.load_extension, plain, file)
    assert.truthy(err:find("load_extension: the connection was not opened with the option extensions = true", 1, true), err)
    assert(plain:close())
    local conn = assert(db.open(":memory:", { extensions = true }))
    local ok, msg, code = conn:load_extension("no/such/extension")
    assert.same({ nil, codes.ERROR }, { ok, code })
    assert.truthy(msg:find("no/such/extension", 1, true), msg)
    ok, msg, code = conn:load_extension(file, "no_such_entry")
    assert.same({ nil, codes.ERROR }, { ok, code })
    assert.truthy(msg:find("no_such_entry", 1, true), msg)
    assert.equal(true, conn:load_extension(file))
    assert.equal(2.5, conn:first_value("SELECT half(5)"))
    -- SQL's own load_extension() stays refused.
    assert.same({ nil, "not authorized", codes.ERROR, codes.ERROR }, { conn:first_value("SELECT load_extension(?)", file) })
    err = f.error_of(conn.load_extension, conn, 5)
    assert.truthy(err:find("bad argument #1 to 'load_extension' (file name expected, got number)", 1, true), err)
    assert(conn:close())
  end)
end)

describe("rooksqlite3.db statement facts", function()
  it("give each column's origin, the SQL, bound and expanded, and whether it writes", function()
    local conn = f.open()
    assert(conn:exec("CREATE TABLE t(a INTEGER, b VARCHAR(10), c); ATTACH ':memory:' AS side; CREATE TABLE side.s(d REAL)"))
    local text = "SELECT a AS alias, b, c, a + 1, d FROM t, side.s WHERE a = ?"
    local stmt = assert(conn:prepare(text))
    local names, info = stmt:columns()
    assert.same({ "alias", "b", "c", "a + 1", "d" }, names)
    assert.same({
      { name = "alias", decltype = "INTEGER", database = "main", table = "t", origin = "a" },
      { name = "b", decltype = "VARCHAR(10)", database = "main", table = "t", origin = "b" },
      { name = "c", database = "main", table = "t", origin = "c" },
      { name = "a + 1" },
      { name = "d", decltype = "REAL", database = "side", table = "s", origin = "d" },
    }, info)
    assert.equal(text, stmt.sql)
    assert.is_true(stmt:readonly())
    assert(stmt:bind("it's"))
    assert.equal("SELECT a AS alias, b, c, a + 1, d FROM t, side.s WHERE a = 'it''s'", stmt:expanded_sql())
    assert(stmt:finalize())
    -- After a schema change a statement is compiled again, and tells of its new shape.
    local all = assert(conn:prepare("SELECT * FROM t"))
    assert(conn:exec("ALTER TABLE t ADD COLUMN e TEXT"))
    assert.equal(db.DONE, all:step())
    assert.same({ name = "e", decltype = "TEXT", database = "main", table = "t", origin = "e" }, select(2, all:columns())[4])
    assert(all:finalize())
    local writer = assert(conn:prepare("INSERT INTO t(a) VALUES (1)"))
    assert.is_false(writer:readonly())
    assert(writer:finalize())
    for _, method in ipairs { "columns", "expanded_sql", "readonly" } do
      assert.truthy(f.error_of(writer[method], writer):find(method .. ": statement is finalized", 1, true))
    end
    assert(conn:close())
  end)
end)
