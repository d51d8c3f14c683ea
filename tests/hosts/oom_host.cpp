// Allocation-failure injection.
//
//   oom_host lua|sqlite[-sticky] <module dir> <workload script> <database file> [N]
//
// Runs the script (with harness.lua from its folder, before anything can
// fail) once without failures to learn how it behaves, then once
// for every N from 1 on with the Nth allocation failing: the Nth allocation
// of the Lua state (mode "lua") or the Nth allocation SQLite makes through
// its allocator (mode "sqlite"), until a run completes without reaching N.
// Only that one allocation fails; everything after it succeeds again. With
// "-sticky", every allocation from the Nth on fails until the script has
// ended, and FINISH then runs with memory back.
//
// Every run must end with the chunk returning or raising a memory error,
// FINISH closing every connection, at most one failed part (none when the
// failure was never reached; any number when sticky), no SQLite memory left
// behind once the Lua
// state is closed, and a database file that passes PRAGMA integrity_check.
// A crash fails the test by itself; the sanitizer build adds leak checks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_support.h"

namespace {

// Counts allocations while armed and fails the one numbered `fail_at`.
struct Injector {
    bool armed = false;
    bool fired = false;
    long count = 0;
    long fail_at = 0;  // 0: never
    bool sticky = false;

    void arm(long n) {
        armed = true;
        fired = false;
        count = 0;
        fail_at = n;
    }
    bool fail_now() {
        if (!armed) return false;
        ++count;
        if (count != fail_at && !(sticky && fired)) return false;
        fired = true;
        return true;
    }
};

Injector lua_injector;
Injector sqlite_injector;

// Lua's allocator. Lua assumes that shrinking never fails, so only requests
// that grow a block count.
void* lua_allocator(void*, void* block, size_t old_size, size_t new_size) {
    if (new_size == 0) {
        std::free(block);
        return nullptr;
    }
    if (new_size > old_size && lua_injector.fail_now()) return nullptr;
    return std::realloc(block, new_size);
}

// SQLite's allocator: a size header before each block, and a count of the
// blocks alive, which must return to its resting value after every run.
constexpr size_t kHeader = 16;
long sqlite_blocks = 0;

void* sqlite_malloc(int size) {
    if (sqlite_injector.fail_now()) return nullptr;
    auto* raw = static_cast<char*>(std::malloc(kHeader + static_cast<size_t>(size)));
    if (raw == nullptr) return nullptr;
    *reinterpret_cast<size_t*>(raw) = static_cast<size_t>(size);
    ++sqlite_blocks;
    return raw + kHeader;
}

void sqlite_free(void* block) {
    if (block == nullptr) return;
    --sqlite_blocks;
    std::free(static_cast<char*>(block) - kHeader);
}

int sqlite_size(void* block) {
    return block ? static_cast<int>(*reinterpret_cast<size_t*>(static_cast<char*>(block) - kHeader)) : 0;
}

void* sqlite_realloc(void* block, int size) {
    if (size > sqlite_size(block) && sqlite_injector.fail_now()) return nullptr;
    auto* raw = static_cast<char*>(std::realloc(static_cast<char*>(block) - kHeader,
                                                kHeader + static_cast<size_t>(size)));
    if (raw == nullptr) return nullptr;
    *reinterpret_cast<size_t*>(raw) = static_cast<size_t>(size);
    return raw + kHeader;
}

int sqlite_roundup(int size) { return (size + 7) & ~7; }
int sqlite_init(void*) { return 0; }
void sqlite_shutdown(void*) {}

const sqlite3_mem_methods kSqliteMemory = {
    sqlite_malloc, sqlite_free, sqlite_realloc, sqlite_size,
    sqlite_roundup, sqlite_init, sqlite_shutdown, nullptr,
};

struct Outcome {
    bool reached = false;     // the failing allocation happened
    int status = 0;           // of the chunk
    std::string chunk_error;  // when status != 0
    bool finished = false;    // FINISH ran and returned
    std::string finish_error;
    int parts_run = 0;
    int parts_failed = 0;
    int close_failures = 0;
    std::string failures;  // the failed parts and their errors
    long allocations = 0;  // counted by the armed injector
};

std::string field(lua_State* L, int index) {
    const char* text = lua_tostring(L, index);
    return text ? text : "";
}

// One run of the workload with the injector armed at `fail_at`.
Outcome run_once(Injector& injector, long fail_at, const char* module_dir, const char* harness,
                 const char* script, const std::string& file) {
    Outcome out;
    hosts::remove_database(file);
    lua_State* L = lua_newstate(lua_allocator, nullptr);
    hosts::prepare_state(L, module_dir);
    // The harness runs before the failure is armed; the script gets its table.
    if (luaL_loadfile(L, harness) != 0 || (lua_pushstring(L, file.c_str()), lua_pcall(L, 1, 1, 0)) != 0 ||
        luaL_loadfile(L, script) != 0) {
        out.status = -1;
        out.chunk_error = hosts::error_text(L);
        lua_close(L);
        return out;
    }
    lua_insert(L, -2);

    injector.arm(fail_at);
    out.status = lua_pcall(L, 1, 0, 0);
    if (out.status != 0) {
        out.chunk_error = hosts::error_text(L);
        lua_pop(L, 1);
    }
    // The one failure may also strike FINISH itself; a second call must work.
    // Sticky failures end with the script.
    if (injector.sticky) injector.armed = false;
    for (int attempt = 0; attempt < 2 && !out.finished; ++attempt) {
        lua_getglobal(L, "FINISH");
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            out.finished = true;  // the chunk failed before it could open anything
            break;
        }
        if (lua_pcall(L, 0, 4, 0) != 0) {
            out.finish_error = hosts::error_text(L);
            lua_pop(L, 1);
            continue;
        }
        out.finished = true;
        out.parts_run = static_cast<int>(lua_tonumber(L, -4));
        out.parts_failed = static_cast<int>(lua_tonumber(L, -3));
        out.close_failures = static_cast<int>(lua_tonumber(L, -2));
        out.failures = field(L, -1);
        lua_pop(L, 4);
    }
    out.reached = injector.fired;
    out.allocations = injector.count;
    injector.armed = false;
    lua_close(L);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode_name = argc >= 2 ? argv[1] : "";
    const bool sticky = mode_name.size() > 7 && mode_name.compare(mode_name.size() - 7, 7, "-sticky") == 0;
    const std::string kind = sticky ? mode_name.substr(0, mode_name.size() - 7) : mode_name;
    if ((argc != 5 && argc != 6) || (kind != "lua" && kind != "sqlite")) {
        std::fprintf(stderr, "usage: %s lua|sqlite[-sticky] <module dir> <workload script> <database file> [N]\n",
                     argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool sqlite_mode = kind == "sqlite";
    const char* module_dir = argv[2];
    const char* script = argv[3];
    // harness.lua lies beside the script.
    std::string harness = script;
    const size_t slash = harness.rfind('/');
    harness = (slash == std::string::npos ? std::string() : harness.substr(0, slash + 1)) + "harness.lua";
    const std::string file = argv[4];
    const long only = argc == 6 ? std::atol(argv[5]) : 0;  // one run, to look at one failure point

    // Before anything initializes SQLite: every SQLite allocation goes
    // through the counting allocator, without the lookaside buffers that
    // would hide small allocations from it.
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &kSqliteMemory) != SQLITE_OK ||
        sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0) != SQLITE_OK) {
        std::fprintf(stderr, "cannot configure SQLite's allocator\n");
        return 1;
    }
    Injector& injector = sqlite_mode ? sqlite_injector : lua_injector;
    injector.sticky = sticky;
    const char* mode = argv[1];

    // The reference run: nothing fails, every part passes.
    const Outcome reference = run_once(injector, 0, module_dir, harness.c_str(), script, file);
    long resting_blocks = sqlite_blocks;
    if (reference.status != 0 || !reference.finished || reference.parts_failed != 0 ||
        reference.close_failures != 0 || reference.parts_run == 0) {
        std::fprintf(stderr, "reference run failed: status %d %s %s %s\n", reference.status,
                     reference.chunk_error.c_str(), reference.finish_error.c_str(), reference.failures.c_str());
        return 1;
    }
    std::printf("%s: reference run: %d parts, %ld allocations\n", mode, reference.parts_run,
                reference.allocations);

    long faults = 0, points = 0, chunk_errors = 0, part_failures = 0, clean = 0;
    for (long n = only ? only : 1;; ++n) {
        const Outcome out = run_once(injector, n, module_dir, harness.c_str(), script, file);
        std::string fault;
        if (out.status != 0 && out.status != LUA_ERRMEM) {
            fault = "the chunk raised a non-memory error: " + out.chunk_error;
        } else if (!out.finished) {
            fault = "FINISH failed twice: " + out.finish_error;
        } else if (out.close_failures != 0) {
            fault = "a connection could not be closed (a statement was lost) " + out.failures;
            resting_blocks = sqlite_blocks;
        } else if (out.parts_failed > (!out.reached ? 0 : sticky ? out.parts_run : 1)) {
            fault = "more parts failed than the one failure explains: " + out.failures;
        } else if (sqlite_blocks != resting_blocks) {
            fault = "SQLite memory left behind: " + std::to_string(sqlite_blocks - resting_blocks) + " blocks";
            resting_blocks = sqlite_blocks;  // report each leak once
        } else {
            const std::string report = hosts::integrity(file.c_str());
            if (report != "ok") fault = "integrity_check: " + report;
        }
        if (only != 0) {
            std::printf("%s: N=%ld: reached %d, status %d %s, %d/%d parts failed: %s\n", mode, n, out.reached,
                        out.status, out.chunk_error.c_str(), out.parts_failed, out.parts_run,
                        out.failures.c_str());
        }
        if (!fault.empty()) {
            ++faults;
            std::printf("%s: N=%ld: %s\n", mode, n, fault.c_str());
            if (faults >= 20) break;
        }
        if (only != 0) break;
        if (!out.reached) {
            if (out.parts_run != reference.parts_run) {
                ++faults;
                std::printf("%s: the final run ran %d of %d parts\n", mode, out.parts_run, reference.parts_run);
            }
            break;
        }
        ++points;
        if (out.status != 0) {
            ++chunk_errors;
        } else if (out.parts_failed != 0) {
            ++part_failures;
        } else {
            ++clean;
        }
    }
    std::printf("%s: %ld failure points exercised: %ld memory errors out of the chunk, %ld failed parts, "
                "%ld runs that absorbed the failure; %ld faults\n",
                mode, points, chunk_errors, part_failures, clean, faults);
    hosts::remove_database(file);
    sqlite3_shutdown();
    if (sqlite_blocks != 0) {
        ++faults;
        std::printf("%s: %ld SQLite blocks alive after shutdown\n", mode, sqlite_blocks);
    }
    return faults == 0 ? 0 : 1;
}
