// Small pieces shared by the test hosts: a Lua state with the standard
// libraries whose package.cpath finds the module under test, and SQLite
// checks of a database file made outside any Lua state.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace hosts {

// Opens the standard libraries and points package.cpath at `module_dir`
// only, so that `require "rooksqlite3"` loads the build under test.
inline void prepare_state(lua_State* L, const char* module_dir) {
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_pushstring(L, (std::string(module_dir) + "/?.so").c_str());
    lua_setfield(L, -2, "cpath");
    lua_pop(L, 1);
}

// The error value on top of the stack as text.
inline std::string error_text(lua_State* L) {
    const char* text = lua_tostring(L, -1);
    return text ? text : "(non-string error)";
}

// Runs one query on `db` and returns its first column of the first row as
// text ("" when there is none, "error: ..." when it fails).
inline std::string query_text(sqlite3* db, const char* text) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, text, -1, &stmt, nullptr) != SQLITE_OK) {
        return std::string("error: ") + sqlite3_errmsg(db);
    }
    std::string out;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        const unsigned char* value = sqlite3_column_text(stmt, 0);
        out = value ? reinterpret_cast<const char*>(value) : "";
    } else if (rc != SQLITE_DONE) {
        out = std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    return out;
}

// "ok" when the file passes PRAGMA integrity_check (a file that does not
// exist passes too), SQLite's report otherwise.
inline std::string integrity(const char* file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const bool missing = sqlite3_errcode(db) == SQLITE_CANTOPEN;
        std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        return missing ? "ok" : "open: " + message;
    }
    std::string report = query_text(db, "PRAGMA integrity_check");
    sqlite3_close(db);
    return report;
}

inline void remove_database(const std::string& file) {
    std::remove(file.c_str());
    std::remove((file + "-journal").c_str());
    std::remove((file + "-wal").c_str());
    std::remove((file + "-shm").c_str());
}

}  // namespace hosts
