-- The SQL logic test runner's pieces: MD5, the rendering of values,
-- the parser, and whole records run in both modes.
local h = require "helper"
local md5 = require "slt.md5"
local render = require "slt.render"
local parse = require "slt.parse"
local run = require "slt.run"
local sql = h.sql

describe("md5", function()
  local vectors = {
    { "", "d41d8cd98f00b204e9800998ecf8427e" },
    { "a", "0cc175b9c0f1b6a831c399e269772661" },
    { "abc", "900150983cd24fb0d6963f7d28e17f72" },
    { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
    { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
    { string.rep("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a" },
    -- Lengths around the padding boundary and across blocks.
    { string.rep("a", 55), "ef1772b6dff9a122358552954ad0df65" },
    { string.rep("a", 56), "3b0c8ac703f828b04c6c197006d17218" },
    { string.rep("a", 63), "b06521f39153d618550606be297466d5" },
    { string.rep("a", 64), "014842d480b571495a4a0363793f7367" },
    { string.rep("a", 65), "c743a45e0d2e6a95cb859adae0248435" },
    { string.rep("a", 119), "8a7bd0732ed6a28ce75f6dabc90e1613" },
    { string.rep("a", 120), "5f61c0ccad4cac44c75ff505e1f1e537" },
    { string.rep("a", 1000), "cabe45dcc9ae5b66ba86600cca6b8ba8" },
    -- Every byte value, so high bytes reach each position of a word.
    { (function()
        local t = {}
        for i = 0, 255 do t[#t + 1] = string.char(i) end
        return string.rep(table.concat(t), 4)
      end)(), "b2ea9f7fcea831a4a63b213f41a8855b" },
    -- The form the harness hashes: each value followed by a newline.
    { "1\n2\n3\n", "c0710d6b4f15dfa88f600b0e6b624077" },
  }
  for name in pairs(md5.backends) do
    it("gives the known digests with the " .. name .. " back end", function()
      for _, v in ipairs(vectors) do
        assert.equal(v[2], md5.sum_with(name, v[1]), "length " .. #v[1])
      end
    end)
  end

  it("uses LuaJIT's bit library where there is one", function()
    assert.equal(rawget(_G, "jit") and "bit" or "arith", md5.backend)
  end)
end)

-- One value through SQLite: the text of `expr` with ? bound to `v`.
local db
before_each(function() db = h.open() end)
after_each(function() assert.equal(0, sql.close(db)) end)

local function sqlite(expr, bind, v, reader)
  local rc, stmt = sql.prepare(db, "SELECT " .. expr)
  assert.equal(0, rc, sql.errmsg(db))
  sql[bind](stmt, 1, v)
  assert.equal(100, sql.step(stmt))
  local out = sql[reader or "column_text"](stmt, 0)
  sql.finalize(stmt)
  return out
end

describe("reals", function()
  it("round exact ties away from zero, as SQLite's printf does", function()
    -- lua5.1's string.format gives 0.062 here, LuaJIT's 0.063.
    for _, v in ipairs { 0.0625, -0.0625, 0.1875, 2.0625, 1.0625, 0.0005, 0.0015, 0.9995 } do
      assert.equal(sqlite("printf('%.3f', ?)", "bind_double", v), render.real3(v), v)
    end
    assert.equal("0.063", render.real3(0.0625))
    assert.equal("-1.063", render.real3(-1.0625))
  end)

  it("keep 16 significant digits and fill the rest with zeros", function()
    local cases = {
      { 2 ^ 63, "9223372036854776000.000" },
      { -2 ^ 63, "-9223372036854776000.000" },
      { -2 ^ 64, "-18446744073709550000.000" },
      { 1e20, "100000000000000000000.000" },
      { 2 ^ 53, "9007199254740992.000" },
      { 1234567890123456.7, "1234567890123457.000" },
      { 123456789012.3456, "123456789012.346" },
      { 1.7976931348623157e308, "1797693134862316" .. string.rep("0", 293) .. ".000" },
    }
    for _, c in ipairs(cases) do assert.equal(c[2], render.real3(c[1])) end
  end)

  it("round the exact binary value, so a value just below a tie goes down", function()
    -- 1.0005 is 1.000499999999999989...; SQLite 3.43 on prints 1.000 too.
    assert.equal("1.000", render.real3(1.0005))
    assert.equal("9.999", render.real3(9.9995))
    assert.equal("99.999", render.real3(99.9995))
    assert.equal("1000000.000", render.real3(999999.9995))
  end)

  it("handle zero, tiny values and the infinities", function()
    assert.equal("0.000", render.real3(0))
    assert.equal("0.000", render.real3(-0.0))
    assert.equal("-0.000", render.real3(-0.0001))
    assert.equal("0.000", render.real3(5e-324))
    assert.equal("0.001", render.real3(0.000500001))
    assert.equal("Inf", render.real3(1 / 0))
    assert.equal("-Inf", render.real3(-1 / 0))
  end)

  it("render as SQLite's column_text renders a REAL", function()
    local values = {
      0.1, 0.1 + 0.2, 1 / 3, -2 / 3, 1.5, -2.5, 100, 1e14, 123456789012345, 1e15, 1e16,
      1e-4, 1e-5, 1.5e-7, 1e100, 1e-100, 2 ^ 63, -2 ^ 64, 1.7976931348623157e308, 5e-324,
      0.30000000000000004, 123.456, 9.999999999999999, 99999999999999.99, 1 / 0, -1 / 0,
    }
    for _, v in ipairs(values) do
      assert.equal(sqlite("?", "bind_double", v), render.real_text(v), string.format("%.17g", v))
    end
  end)

  it("give digits and point of the exact value", function()
    assert.same({ "625", -1 }, { render.decimal(0.0625) })
    assert.same({ "1", 3 }, { render.decimal(100) })
    local digits, point = render.decimal(5e-324)  -- 2^-1074 = 4.94...e-324
    assert.same({ "49406564584124654", 751, -323 }, { digits:sub(1, 17), #digits, point })
    assert.same({ "1000000000000000055511151231257827021181583404541015625", 0 }, { render.decimal(0.1) })
    assert.same({ "1", 1 }, { render.round("95", 0, 1) })
    assert.same({ "", -2 }, { render.round("4", -2, -1) })
  end)
end)

describe("conversions of Lua values", function()
  it("match column_int and column_double for texts", function()
    local texts = {
      "12abc", " 7", "\t\n-8x", "1e3", "3.9", "-0x10", "+5", "", "abc", "000123",
      "4294967301", "-4294967301", "2147483648", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "99999999999999999999", "1.5e3xyz", ".5",
      "5.", "-.5e-2", "1e", "1e+", " 1E+2 ", "\v3", "1_000", "- 5",
    }
    for _, s in ipairs(texts) do
      assert.equal(sqlite("?", "bind_text", s, "column_int"), render.int_of_text(s), string.format("%q", s))
      assert.equal(sqlite("?", "bind_text", s, "column_double"), render.real_of_text(s), string.format("%q", s))
    end
  end)

  it("match column_int for reals and 64-bit integers", function()
    for _, v in ipairs { 2.9, -2.9, 0.5, -0.5, 2 ^ 31, 2 ^ 32 + 5, -2 ^ 31 - 1, 1e18 + 4096, 2 ^ 63, -2 ^ 63, 1e300, -1e300 } do
      assert.equal(sqlite("?", "bind_double", v, "column_int"), render.int_of_number(v), v)
    end
    -- An INTEGER read as a Lua number keeps its 64-bit value; %d shows its low 32 bits.
    assert.equal(sqlite("4294967301", "bind_null", nil, "column_int"), render.int_of_number(4294967301))
  end)

  -- From Lua 5.3 on a float is REAL text whatever its value, as SQLite
  -- shows the REAL it binds as; before, an integral number is an integer.
  it("show integers as integers and others as REAL text", function()
    assert.equal("42", render.text_of_number(42))
    assert.equal("-4294967301", render.text_of_number(-4294967301))
    assert.equal(h.integers and sqlite("?", "bind", -0.0) or "0", render.text_of_number(-0.0))
    assert.equal(h.integers and "42.0" or "42", render.text_of_number(42.0))
    assert.equal("2.5", render.text_of_number(2.5))
    assert.equal("1.0e+20", render.text_of_number(1e20))
    assert.equal(sqlite("?", "bind", 9223372036854775807), render.text_of_number(9223372036854775807))
  end)

  it("list texts as the harness does", function()
    assert.equal("(empty)", render.text(""))
    assert.equal("a@b@c@@@ ~", render.text("a\0b\tc\127\195\169 ~"))
    assert.equal("NULL", render.text("NULL"))
  end)
end)

describe("parser", function()
  local script = table.concat({
    "# a comment",
    "hash-threshold 8",
    "",
    "statement ok",
    "CREATE TABLE t(a, b)",
    "",
    "skipif mysql # a reason",
    "onlyif sqlite",
    "statement error",
    "SELECT * FROM missing",
    "",
    "query IT rowsort label-1",
    "SELECT a,",
    "  b FROM t",
    "----",
    "1",
    "x y",
    "",
    "query I",
    "SELECT 1",
    "----",
    "30 values hashing to 3C13DEE48D9356AE19AF2515E05E6B54",
    "",
    "halt",
  }, "\r\n")

  it("reads each kind of record with its conditions", function()
    local records = assert(parse.parse(script, "s.test"))
    assert.equal(6, #records)
    assert.same({ "hash-threshold", 8, 2 }, { records[1].kind, records[1].threshold, records[1].line })
    assert.same({ "statement", "ok", "CREATE TABLE t(a, b)" }, { records[2].kind, records[2].expect, records[2].sql })
    assert.same({ { "skipif", "mysql" }, { "onlyif", "sqlite" } }, records[3].conditions)
    assert.equal("error", records[3].expect)
    local q = records[4]
    assert.same({ "IT", "rowsort", "label-1", "SELECT a,\n  b FROM t" }, { q.types, q.sort, q.label, q.sql })
    assert.same({ "1", "x y" }, q.values)
    assert.same({ count = 30, md5 = "3c13dee48d9356ae19af2515e05e6b54" }, records[5].hash)
    assert.equal("nosort", records[5].sort)
    assert.equal("halt", records[6].kind)
  end)

  it("names the file and line of a malformed record", function()
    local cases = {
      { "statement maybe\nSELECT 1\n", "x.test:1: statement must be ok or error" },
      { "\n\nquery I\nSELECT 1\n", "x.test:3: query without a ---- line" },
      { "query IX\nSELECT 1\n----\n1\n", "x.test:1: query types must be letters I, T and R" },
      { "query I sideways\nSELECT 1\n----\n1\n", "x.test:1: unknown sort mode sideways" },
      { "select 1\n", "x.test:1: unknown record: select 1" },
    }
    for _, c in ipairs(cases) do
      local records, err = parse.parse(c[1], "x.test")
      assert.is_nil(records)
      assert.equal(c[2], err)
    end
  end)
end)

describe("records", function()
  -- Runs a script in one mode on a fresh database; returns the stats.
  local function run_script(text, mode)
    local records = assert(parse.parse(text, "t.test"))
    local stats = run.new_stats()
    local rc, conn = sql.open(":memory:")
    assert.equal(0, rc)
    run.run_records(sql, conn, records, "t.test", mode, stats)
    assert.equal(0, sql.close(conn))
    return stats
  end

  local setup = [[
statement ok
CREATE TABLE t(i INTEGER, r REAL, s TEXT)

statement ok
INSERT INTO t VALUES(1, 2.5, 'b'); INSERT INTO t VALUES(10, -0.0625, ''); INSERT INTO t VALUES(9, NULL, 'tab' || char(9) || 'x')
]]

  for _, mode in ipairs { "typed", "values" } do
    describe("in " .. mode .. " mode", function()
      it("pass what SQLite gives, sorted as asked", function()
        local stats = run_script(setup .. [[

query IRT nosort
SELECT i, r, s FROM t ORDER BY i
----
1
2.500
b
9
NULL
tab@x
10
-0.063
(empty)

query I rowsort
SELECT i FROM t
----
1
10
9

query T valuesort
SELECT i || '' FROM t UNION ALL SELECT s FROM t WHERE s = 'b'
----
1
10
9
b

query I nosort
SELECT r FROM t ORDER BY i
----
2
NULL
0

query T nosort
SELECT 2147483648 * 2 + 5
----
4294967301

query I nosort
SELECT 2147483648 * 2 + 5
----
5

query R nosort
SELECT '7.25abc'
----
7.250

query II nosort label-a
SELECT i, i * 2 FROM t WHERE i < 5
----
2 values hashing to 6ddb4095eb719e2a9f0a3f95677d24e0

query II nosort label-a
SELECT 1, 2
----
1
2

skipif sqlite
query I nosort
SELECT 'not run'
----
0

onlyif postgresql
statement ok
NOT SQL AT ALL

statement error
INSERT INTO missing VALUES(1)
]], mode)
        assert.same({}, stats.failures)
        assert.equal(12, stats.run)
        assert.equal(12, stats.passed)
        assert.same({ ["skipif sqlite"] = 1, ["onlyif postgresql"] = 1 }, stats.skipped)
      end)

      it("fail what does not match, and say why", function()
        local stats = run_script(setup .. [[

query I nosort
SELECT i FROM t ORDER BY i
----
1
9
11

query I nosort
SELECT i FROM t
----
3 values hashing to 00000000000000000000000000000000

query II nosort
SELECT 1
----
1

statement ok
INSERT INTO missing VALUES(1)

statement error
SELECT 1

query I nosort label-b
SELECT 1
----
1

query I nosort label-b
SELECT 2
----
2

query I nosort
SELECT * FROM missing
----

halt

statement ok
NOT SQL AT ALL
]], mode)
        assert.equal(10, stats.run)
        assert.equal(3, stats.passed)
        local expected = {
          "t.test:7: expected 1 | 9 | 11; got 1 | 9 | 10",
          "t.test:14: expected 3 values hashing to 00000000000000000000000000000000, got 3 values hashing to",
          "t.test:19: 1 columns, but 2 type letters",
          "t.test:24: code 1: no such table: missing",
          "t.test:27: statement succeeded, an error was expected",
          "t.test:35: label label-b: differs from the query at line 30",
          "t.test:40: prepare failed, code 1: no such table: missing",
        }
        assert.equal(#expected, #stats.failures)
        for i, want in ipairs(expected) do
          assert.equal(want, stats.failures[i]:sub(1, #want))
        end
        assert.same({ ["after halt"] = 1 }, stats.skipped)
      end)
    end)
  end

  it("end a query's rows at a run-time error, keeping those before it", function()
    local stats = run_script([[
statement ok
CREATE TABLE t(x INTEGER)

statement ok
INSERT INTO t VALUES(9223372036854775807); INSERT INTO t VALUES(1)

query I nosort
SELECT sum(x) FROM t
----
]], "typed")
    assert.same({}, stats.failures)
    assert.same({ "t.test:7: code 1: integer overflow (0 rows before it)" }, stats.step_errors)
  end)
end)
