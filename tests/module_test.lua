-- The entry and its four tables.
local h = require "helper"

local api = require "api"
local FUNCTION_NAMES = {}
for i, f in ipairs(api.functions) do FUNCTION_NAMES[i] = f.name end

local RESULT_CODES = {
  OK = 0, ERROR = 1, INTERNAL = 2, PERM = 3, ABORT = 4, BUSY = 5, LOCKED = 6, NOMEM = 7,
  READONLY = 8, INTERRUPT = 9, IOERR = 10, CORRUPT = 11, NOTFOUND = 12, FULL = 13,
  CANTOPEN = 14, PROTOCOL = 15, EMPTY = 16, SCHEMA = 17, TOOBIG = 18, CONSTRAINT = 19,
  MISMATCH = 20, MISUSE = 21, NOLFS = 22, AUTH = 23, ROW = 100, DONE = 101, DENY = 1, IGNORE = 2,
}
local TYPE_CODES = { INTEGER = 1, INT = 1, FLOAT = 2, DOUBLE = 2, TEXT = 3, BLOB = 4, NULL = 5 }
local ACTION_CODES = {
  CREATE_INDEX = 1, CREATE_TABLE = 2, CREATE_TRIGGER = 7, CREATE_VIEW = 8,
  CREATE_TEMP_INDEX = 3, CREATE_TEMP_TABLE = 4, CREATE_TEMP_TRIGGER = 5, CREATE_TEMP_VIEW = 6,
  DROP_INDEX = 10, DROP_TABLE = 11, DROP_TRIGGER = 16, DROP_VIEW = 17, DROP_TEMP_INDEX = 12,
  DROP_TEMP_TABLE = 13, DROP_TEMP_TRIGGER = 14, DROP_TEMP_VIEW = 15, INSERT = 18, PRAGMA = 19,
  READ = 20, SELECT = 21, TRANSACTION = 22, UPDATE = 23, ATTACH = 24, DETACH = 25,
}

local function count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

describe("the entry", function()
  it("returns exactly four tables", function()
    assert.equal(4, select("#", h.entry()))
    assert.equal(4, select("#", h.entry("host", "arguments")))
    for i = 1, 4 do assert.equal("table", type((select(i, h.entry())))) end
  end)

  it("holds exactly the 66 functions, each its own C function", function()
    local names = {}
    for name in pairs(h.sql) do names[#names + 1] = name end
    table.sort(names)
    local want = { unpack(FUNCTION_NAMES) }
    table.sort(want)
    assert.same(want, names)
  end)

  it("matches the tests' list of the API both ways", function()
    local unknown = {}
    for name in pairs(h.sql) do
      if not api.signatures[name] then unknown[#unknown + 1] = name end
    end
    local absent = {}
    for _, f in ipairs(api.functions) do
      if h.sql[f.name] == nil then absent[#absent + 1] = f.name end
    end
    assert.same({}, unknown, "functions of the table that tests/api.lua lacks")
    assert.same({}, absent, "functions of tests/api.lua that the table lacks")
    assert.equal(66, #api.functions)
  end)

  it("binds only known names, each to its own C function", function()
    local known, seen = {}, {}
    for _, name in ipairs(FUNCTION_NAMES) do known[name] = true end
    assert.equal(66, count(known))
    for name, f in pairs(h.sql) do
      assert.is_true(known[name], name)
      assert.equal("C", debug.getinfo(f, "S").what, name)
      assert.is_nil(seen[f], name .. " shares its function")
      seen[f] = true
    end
  end)

  it("holds the constant tables exactly", function()
    assert.same(RESULT_CODES, h.codes)
    assert.same(TYPE_CODES, h.types)
    assert.same(ACTION_CODES, h.actions)
    assert.equal(28, count(h.codes))
    assert.equal(7, count(h.types))
    assert.equal(24, count(h.actions))
    assert.is_nil(h.actions.DELETE)
    for _, v in pairs(h.codes) do assert.is_true(v < 24 or v > 26) end
  end)

  it("builds new independent tables on every call", function()
    local a = h.entry()
    local b, codes = h.entry()
    assert.are_not.equal(a, b)
    a.open = nil
    codes.OK = 99
    assert.is_function(b.open)
    local rc, db = b.open(":memory:")
    assert.equal(0, rc)
    assert.equal(0, b.close(db))
    assert.equal(0, select(2, h.entry()).OK)
  end)

  it("changes no global variable", function()
    local before = {}
    for k, v in pairs(_G) do before[k] = v end
    h.entry()
    local after = {}
    for k, v in pairs(_G) do after[k] = v end
    assert.same(before, after)
  end)

  it("gives require the function table alone", function()
    package.loaded.rooksqlite3 = nil
    local t = require "rooksqlite3"
    assert.is_function(t.open)
    assert.equal(t, package.loaded.rooksqlite3)
  end)
end)
