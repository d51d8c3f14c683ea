// Counts the Lua allocator's calls for a script.
//
//   alloc_host <module dir> <script>
//
// The Lua state's allocator counts every call that obtains memory (a new
// block or a block grown in place of the old one); the script reads the
// count with the global function allocations() and checks the module's hot
// paths against it.
#include "host_support.h"

#include <cstdlib>

namespace {

double allocating_calls = 0;

void* counting_allocator(void*, void* block, size_t old_size, size_t new_size) {
    if (new_size == 0) {
        std::free(block);
        return nullptr;
    }
    if (block == nullptr || new_size > old_size) ++allocating_calls;
    return std::realloc(block, new_size);
}

int l_allocations(lua_State* L) {
    lua_pushnumber(L, allocating_calls);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <module dir> <script>\n", argv[0]);
        return 2;
    }
    lua_State* L = lua_newstate(counting_allocator, nullptr);
    hosts::prepare_state(L, argv[1]);
    lua_register(L, "allocations", l_allocations);
    int status = luaL_loadfile(L, argv[2]);
    if (status == 0) status = lua_pcall(L, 0, 0, 0);
    if (status != 0) std::fprintf(stderr, "%s\n", hosts::error_text(L).c_str());
    lua_close(L);
    return status == 0 ? 0 : 1;
}
