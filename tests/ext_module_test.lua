-- The companion module rooksqlite3.ext: its entry and table against the
-- tests' list, handles shared with the module both ways, and refusing a
-- module of another build.
local h = require "helper"
local sql, codes, ext = h.sql, h.codes, h.ext
local api = require "ext_api"

describe("the companion's entry", function()
  it("holds exactly the functions of tests/ext_api.lua and its constant tables", function()
    local unknown, absent, tables = {}, {}, {}
    for name, v in pairs(ext) do
      if type(v) == "table" then
        tables[#tables + 1] = name
      elseif not api.signatures[name] then
        unknown[#unknown + 1] = name
      else
        assert.equal("C", debug.getinfo(v, "S").what, name)
      end
    end
    for _, f in ipairs(api.functions) do
      if type(ext[f.name]) ~= "function" then absent[#absent + 1] = f.name end
    end
    table.sort(tables)
    local want = { unpack(api.constant_tables) }
    table.sort(want)
    assert.same({}, unknown, "functions of the table that tests/ext_api.lua lacks")
    assert.same({}, absent, "functions of tests/ext_api.lua that the table lacks")
    assert.same(want, tables)
  end)

  it("names constants as SQLite does, without the prefix", function()
    local cases = {
      { "open_flags", "OPEN_READONLY", 1 }, { "open_flags", "OPEN_URI", 0x40 },
      { "codes", "CONSTRAINT_UNIQUE", 2067 }, { "codes", "IOERR_READ", 266 }, { "codes", "BUSY_TIMEOUT", 773 },
      { "codes", "ROW", 100 }, { "codes", "WARNING", 28 }, { "limits", "LIMIT_LENGTH", 0 },
      { "limits", "LIMIT_WORKER_THREADS", 11 }, { "dbconfig", "DBCONFIG_DEFENSIVE", 1010 },
      { "dbconfig", "DBCONFIG_TRUSTED_SCHEMA", 1017 }, { "dbstatus", "DBSTATUS_CACHE_USED", 1 },
      { "stmtstatus", "STMTSTATUS_VM_STEP", 4 }, { "txn_states", "TXN_WRITE", 2 }, { "actions", "DELETE", 9 },
    }
    for _, c in ipairs(cases) do assert.equal(c[3], ext[c[1]][c[2]], c[1] .. "." .. c[2]) end
    -- Every code has one name, which names it back; the module's codes agree.
    for name, code in pairs(ext.codes) do assert.equal(name, ext.code_names[code]) end
    for name, code in pairs(codes) do
      if name ~= "DENY" and name ~= "IGNORE" then assert.equal(code, ext.codes[name], name) end
    end
    -- Options that take other arguments than on/off are not in the table.
    assert.is_nil(ext.dbconfig.DBCONFIG_MAINDBNAME)
    assert.is_nil(ext.dbconfig.DBCONFIG_LOOKASIDE)
  end)

  it("loads the module itself when it is not loaded yet", function()
    local ok, out = h.child([[
      package.loaded.rooksqlite3 = nil
      debug.getregistry()["rooksqlite3.interface"] = nil
      package.loaded["rooksqlite3.ext"] = nil
      local e = require "rooksqlite3.ext"
      assert(package.loaded.rooksqlite3, "rooksqlite3 not loaded")
      local rc, db = e.open_v2(":memory:")
      assert(rc == 0 and package.loaded.rooksqlite3.close(db) == 0)
      io.write("loaded")
    ]])
    assert.is_true(ok, out)
    assert.equal("loaded", out)
  end)

  it("refuses what is not the module's interface block", function()
    local ok, out = h.child([[
      package.loaded["rooksqlite3.ext"] = nil
      package.preload.rooksqlite3 = function() return {} end
      package.loaded.rooksqlite3 = nil
      local reg = debug.getregistry()
      for _, forged in ipairs({ "rooksqlite3 interface", {}, io.stdout }) do
        reg["rooksqlite3.interface"] = forged
        local ok, err = pcall(require, "rooksqlite3.ext")
        io.write(tostring(ok), " ", tostring(err), "\n")
        package.loaded.rooksqlite3 = nil
        package.loaded["rooksqlite3.ext"] = nil
      end
    ]])
    assert.is_true(ok, out)
    local lines = 0
    for line in out:gmatch("[^\n]+") do
      lines = lines + 1
      assert.equal("false quillet: rooksqlite3.ext found no rooksqlite3 in this Lua state", line)
    end
    assert.equal(3, lines)
  end)
end)

describe("handles shared with the module", function()
  it("work both ways, with the module's checks", function()
    local rc, db = ext.open_v2(":memory:")
    assert.equal(0, rc)
    assert.equal(0, sql.exec(db, "CREATE TABLE t(a)"))
    local _, stmt = sql.prepare(db, "SELECT a FROM t")
    assert.equal("SELECT a FROM t", ext.sql(stmt))
    assert.equal("t", ext.column_table_name(stmt, 0))
    assert.equal(stmt, ext.next_stmt(db))
    assert.equal(0, sql.finalize(stmt))
    assert.equal(0, sql.close(db))
    h.bad_argument(1, "connection is closed", ext.get_autocommit, db)
    h.bad_argument(1, "connection expected, got userdata", ext.get_autocommit, stmt)
    h.bad_argument(1, "statement expected, got userdata", ext.sql, db)
    h.bad_argument(1, "connection expected, got " .. h.light_name, ext.changes64, h.light)
    h.bad_argument(1, "userdata expected, got no value", ext.changes64)
    -- A finalized statement is no statement.
    assert.is_nil(ext.sql(stmt))
  end)
end)

describe("a module of another build", function()
  -- The test build in foreign/ beside the module, made for the host versions.
  local moddir = os.getenv("ROOK_MODULE_DIR")
  local foreign = moddir and moddir .. "/foreign/rooksqlite3.so"
  local f = foreign and io.open(foreign)
  if f then f:close() end
  local test = f and it or pending

  test("is refused with both builds named", function()
    local script = h.tmpname("foreign") .. ".lua"
    local out = assert(io.open(script, "w"))
    out:write([[
      package.cpath = arg[1] .. "/foreign/?.so;" .. arg[1] .. "/?.so"
      local sql = require "rooksqlite3"
      local ok, err = pcall(require, "rooksqlite3.ext")
      io.write(tostring(ok), "\n", tostring(err), "\n")
      local rc, db = sql.open(":memory:")
      io.write("module still works: ", tostring(rc == 0 and sql.close(db) == 0), "\n")
    ]])
    out:close()
    local interp = os.getenv("ROOK_INTERPRETER") or "lua5.1"
    local pipe = assert(io.popen(interp .. " " .. script .. " " .. moddir .. " 2>&1"))
    local text = pipe:read("*a")
    pipe:close()
    os.remove(script)
    assert.truthy(text:find("^false\n"), text)
    assert.truthy(text:find("quillet: rooksqlite3.ext and the rooksqlite3 loaded are not from one build (rooksqlite3: ",
      1, true), text)
    assert.truthy(text:find("build another build", 1, true), text)
    assert.truthy(text:find("module still works: true", 1, true), text)
  end)
end)
