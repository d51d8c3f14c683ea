-- Connection functions: open, close and the connection-wide queries.
local h = require "helper"
local sql, codes = h.sql, h.codes

local CONNECTION_FUNCTIONS = {
  "close", "errcode", "errmsg", "changes", "total_changes", "last_insert_rowid", "interrupt",
}

describe("open and close", function()
  it("opens a database file, creating it", function()
    local name = h.tmpname()
    local rc, db = sql.open(name)
    assert.equal(0, rc)
    assert.equal("userdata", type(db))
    assert.equal(0, sql.errcode(db))
    assert.equal("not an error", sql.errmsg(db))
    assert.equal(0, sql.close(db))
    assert.truthy(io.open(name))
  end)

  it("hands back a handle for a file it cannot open", function()
    local rc, db = sql.open("no/such/dir/x.db")
    assert.equal(codes.CANTOPEN, rc)
    assert.equal(14, sql.errcode(db))
    assert.equal("unable to open database file", sql.errmsg(db))
    assert.equal(0, sql.close(db))
  end)

  it("takes a number as the file name's string form", function()
    local rc, db = sql.open(12345)
    assert.equal(0, rc)
    assert.equal(0, sql.close(db))
    assert.truthy(io.open("12345"))
  end)

  it("refuses a file name with a zero byte and opens nothing", function()
    local err = h.error_of(sql.open, "abc\0def")
    h.bad_argument(1, "file name contains a zero byte", err)
    assert.is_nil(io.open("abc"))
  end)

  it("raises for a missing or non-string name", function()
    assert.matches("string expected, got no value", h.error_of(sql.open))
    assert.matches("string expected, got table", h.error_of(sql.open, {}))
  end)

  it("closes a closed connection again as a no-op", function()
    local db = h.open()
    assert.equal(0, sql.close(db))
    assert.equal(0, sql.close(db))
  end)

  it("refuses every other function on a closed connection", function()
    local db = h.open()
    sql.close(db)
    for _, name in ipairs(CONNECTION_FUNCTIONS) do
      if name ~= "close" then
        h.bad_argument(1, "connection is closed", sql[name], db)
      end
    end
  end)

  it("keeps an open connection reachable until it is closed", function()
    local weak = setmetatable({}, { __mode = "v" })
    weak[1] = h.open()
    collectgarbage("collect")
    assert.is_userdata(weak[1])
    assert.equal(0, sql.close(weak[1]))
    collectgarbage("collect")
    collectgarbage("collect")
    assert.is_nil(weak[1])
  end)
end)

describe("handle checks", function()
  local cases = {
    { "nil", nil, "userdata expected, got nil" },
    { "a number", 42, "userdata expected, got number" },
    { "a string", "db", "userdata expected, got string" },
    { "a table", {}, "userdata expected, got table" },
    { "a foreign userdata", io.stdout, "connection expected, got " .. h.file_name },
    { "an empty userdata", h.bare_userdata(), "connection expected, got userdata" },
  }
  for _, name in ipairs(CONNECTION_FUNCTIONS) do
    for _, case in ipairs(cases) do
      it(name .. " refuses " .. case[1], function()
        local err = h.error_of(sql[name], case[2])
        h.bad_argument(1, case[3], err)
      end)
    end
  end
end)

describe("connection queries", function()
  it("report a fresh connection's counters", function()
    local db = h.open()
    assert.equal(0, sql.changes(db))
    assert.equal(0, sql.total_changes(db))
    assert.equal(0, sql.last_insert_rowid(db))
    sql.close(db)
  end)

  it("interrupt returns no values", function()
    local db = h.open()
    assert.equal(0, select("#", sql.interrupt(db)))
    sql.close(db)
  end)

  it("complete tells whether SQL text ends a statement", function()
    assert.is_false(sql.complete("SELECT 1"))
    assert.is_true(sql.complete("SELECT 1;"))
    assert.is_true(sql.complete("SELECT 1; -- done"))
    assert.is_false(sql.complete("CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;"))
    assert.is_false(sql.complete(12))
    assert.matches("string expected, got nil", h.error_of(sql.complete, nil))
  end)

  it("libversion gives SQLite's version with or without arguments", function()
    local v = sql.libversion()
    assert.matches("^3%.%d+%.%d+", v)
    assert.equal(v, sql.libversion(1, {}, nil))
  end)
end)

-- The two-argument fts3_tokenizer() takes a C pointer from SQL; a planted
-- pointer made the next FTS3 table jump to it. Run in a child: on a module
-- that leaves the form on, the last statement crashes.
describe("fts3_tokenizer", function()
  it("refuses a pointer from SQL on every connection that open makes", function()
    local ok, out = h.child([[
      local rc, db = sql.open(":memory:")
      local answers = {}
      local function run(text, ...)
        local rc, stmt = sql.prepare(db, text)
        for i = 1, select("#", ...) do sql.bind_blob(stmt, i, (select(i, ...))) end
        if rc == 0 then rc = sql.step(stmt) end
        answers[#answers + 1] = rc
        if rc ~= 100 then answers[#answers + 1] = sql.finalize(stmt) .. " " .. sql.errmsg(db) end
        sql.finalize(stmt)
      end
      run("SELECT fts3_tokenizer('simple', x'4141414141414141')")
      run("SELECT fts3_tokenizer('porter', ?)", ("B"):rep(8))
      run("SELECT fts3_tokenizer('simple')")
      assert(sql.exec(db, "CREATE VIRTUAL TABLE docs USING fts3(body); INSERT INTO docs VALUES ('hello')") == 0)
      assert(sql.exec(db, "CREATE VIRTUAL TABLE d2 USING fts3(body, tokenize=porter); INSERT INTO d2 VALUES ('x')") == 0)
      assert(sql.close(db) == 0)
      print(table.concat(answers, "\n"))
    ]])
    assert.is_true(ok, out)
    assert.equal(table.concat({ "1", "1 quillet: fts3_tokenizer does not take a tokenizer pointer",
      "1", "1 quillet: fts3_tokenizer does not take a tokenizer pointer", "100" }, "\n"), (out:gsub("%s+$", "")))
  end)
end)
