// libFuzzer host: every input runs on a fresh Lua 5.1 state with the
// module's entry linked in and the Lua driver (driver.lua, embedded at build
// time) turning the bytes into module calls. The host adds only what pure Lua
// cannot make: light userdata at chosen addresses, userdata of another
// library, and the fuzzer's extra feedback counters. A failed clean-up (a
// connection that will not close, a damaged database file) aborts, so the
// fuzzer records the input like a crash.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/registry.h"

extern "C" {
#include <lualib.h>
}

extern "C" int luaopen_rooksqlite3(lua_State* L);
extern "C" int luaopen_rooksqlite3_ext(lua_State* L);

namespace {

const char kDriver[] = {
#include "driver.inc"
};
const char kApi[] = {
#include "api.inc"
};
const char kExtApi[] = {
#include "ext_api.inc"
};

// Feedback counters that libFuzzer reads beside its coverage counters.
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t counters[1 << 16];

char scratch[512];  // a private directory for database files
bool tracing = false;

// The driver and the API list compiled once, as Lua bytecode.
struct Bytecode {
    char* bytes = nullptr;
    size_t size = 0;
};
Bytecode driver_code, api_code, ext_api_code;

int collect_bytecode(lua_State*, const void* p, size_t n, void* user) {
    auto* code = static_cast<Bytecode*>(user);
    code->bytes = static_cast<char*>(std::realloc(code->bytes, code->size + n));
    if (code->bytes == nullptr) std::abort();
    std::memcpy(code->bytes + code->size, p, n);
    code->size += n;
    return 0;
}

// light(base, offset): a light userdata at the address of the userdata
// `base` (0 when it is none) plus `offset` bytes.
int native_light(lua_State* L) {
    const auto base = reinterpret_cast<uintptr_t>(lua_touserdata(L, 1));
    const lua_Number offset = lua_tonumber(L, 2);
    const auto shift = offset > -4096 && offset < 4096 ? static_cast<intptr_t>(offset) : 0;
    lua_pushlightuserdata(L, reinterpret_cast<void*>(base + static_cast<uintptr_t>(shift)));
    return 1;
}

// foreign(size, byte): a userdata of another library, `size` bytes of `byte`.
int native_foreign(lua_State* L) {
    const lua_Number n = lua_tonumber(L, 1);
    const size_t size = n > 0 && n < 4096 ? static_cast<size_t>(n) : 0;
    const int fill = static_cast<int>(static_cast<unsigned>(lua_tonumber(L, 2)) & 0xffu);
    std::memset(lua_newuserdata(L, size), fill, size);
    return 1;
}

// hit(n): bumps counter n. The driver derives n from call results, so it
// may be an infinity or NaN: those, like any number out of range, bump
// counter 0 instead of reaching an undefined conversion.
int native_hit(lua_State* L) {
    const lua_Number x = lua_tonumber(L, 1);
    const uint32_t n = x >= 0 && x < 4294967296.0 ? static_cast<uint32_t>(x) : 0;
    uint8_t& counter = counters[n % sizeof counters];
    if (counter != 0xff) ++counter;
    return 0;
}

void set_field(lua_State* L, const char* name, lua_CFunction f) {
    lua_pushcfunction(L, f);
    lua_setfield(L, -2, name);
}

// Pushes the table of native helpers.
void push_native(lua_State* L) {
    lua_createtable(L, 0, 5);
    set_field(L, "light", native_light);
    set_field(L, "foreign", native_foreign);
    set_field(L, "hit", native_hit);
    lua_pushstring(L, scratch);
    lua_setfield(L, -2, "dir");
    const size_t sizes[] = {sizeof(rook::ConnectionHandle), sizeof(rook::StatementHandle),
                            sizeof(rook::CallbackAnchor), sizeof(rook::ModuleState)};
    lua_createtable(L, 4, 0);
    for (int i = 0; i < 4; ++i) {
        lua_pushnumber(L, static_cast<lua_Number>(sizes[i]));
        lua_rawseti(L, -2, i + 1);
    }
    lua_setfield(L, -2, "sizes");
}

// Each input starts with an empty scratch directory.
void clear_scratch() {
    DIR* dir = opendir(scratch);
    if (dir == nullptr) return;
    char path[1024];
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::snprintf(path, sizeof path, "%s/%s", scratch, entry->d_name);
        unlink(path);
    }
    closedir(dir);
}

void remove_scratch() {
    clear_scratch();
    rmdir(scratch);
}

[[noreturn]] void fail(lua_State* L, const char* what) {
    const char* message = lua_tostring(L, -1);
    std::fprintf(stderr, "fuzz host: %s: %s\n", what, message ? message : "(no message)");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::snprintf(scratch, sizeof scratch, "%s/rooksqlite3-fuzz.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(scratch) == nullptr) {
        std::perror("fuzz host: mkdtemp");
        std::exit(1);
    }
    std::atexit(remove_scratch);
    const char* trace = std::getenv("ROOK_FUZZ_TRACE");
    tracing = trace != nullptr && *trace != '\0' && *trace != '0';
    if (tracing) std::setvbuf(stdout, nullptr, _IONBF, 0);  // all of it, up to a crash

    lua_State* L = luaL_newstate();
    if (L == nullptr) std::abort();
    if (luaL_loadbuffer(L, kDriver, sizeof kDriver - 1, "=driver") != 0) fail(L, "loading the driver");
    lua_dump(L, collect_bytecode, &driver_code);
    if (luaL_loadbuffer(L, kApi, sizeof kApi - 1, "=api") != 0) fail(L, "loading the API list");
    lua_dump(L, collect_bytecode, &api_code);
    if (luaL_loadbuffer(L, kExtApi, sizeof kExtApi - 1, "=ext_api") != 0) fail(L, "loading the companion's API list");
    lua_dump(L, collect_bytecode, &ext_api_code);
    lua_close(L);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    clear_scratch();
    lua_State* L = luaL_newstate();
    if (L == nullptr) std::abort();
    luaL_openlibs(L);

    // driver(sql, native, tracing, api, ext, ext_api) -> main, cleanup
    if (luaL_loadbuffer(L, driver_code.bytes, driver_code.size, "=driver") != 0) fail(L, "loading the driver");
    lua_pushcfunction(L, luaopen_rooksqlite3);
    if (lua_pcall(L, 0, 1, 0) != 0) fail(L, "opening the module");
    push_native(L);
    lua_pushboolean(L, tracing);
    if (luaL_loadbuffer(L, api_code.bytes, api_code.size, "=api") != 0) fail(L, "loading the API list");
    if (lua_pcall(L, 0, 1, 0) != 0) fail(L, "running the API list");
    // The companion's list builds on the module's, which it requires.
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "loaded");
    lua_pushvalue(L, -3);
    lua_setfield(L, -2, "api");
    lua_pop(L, 2);
    lua_pushcfunction(L, luaopen_rooksqlite3_ext);
    if (lua_pcall(L, 0, 1, 0) != 0) fail(L, "opening the companion");
    if (luaL_loadbuffer(L, ext_api_code.bytes, ext_api_code.size, "=ext_api") != 0) {
        fail(L, "loading the companion's API list");
    }
    if (lua_pcall(L, 0, 1, 0) != 0) fail(L, "running the companion's API list");
    if (lua_pcall(L, 6, 2, 0) != 0) fail(L, "running the driver chunk");

    // Errors that leave main (a finalizer's, say) only end the program.
    lua_pushvalue(L, -2);
    lua_pushlstring(L, reinterpret_cast<const char*>(data), size);
    if (lua_pcall(L, 1, 0, 0) != 0) {
        const char* message = lua_tostring(L, -1);
        if (tracing) std::printf("main ended with: %s\n", message ? message : "(not a string)");
        lua_pop(L, 1);
    }
    if (lua_pcall(L, 0, 0, 0) != 0) fail(L, "clean-up");
    lua_close(L);
    return 0;
}
