// Small C stacks: runs a script on a thread whose stack is a given size, so
// that the module's stack check is measured against a host thread's real
// bounds rather than the main thread's 8 MB.
//
//   stack_host <module dir> <script> <stack KiB>
//
// The script gets the stack size in KiB as its argument and must end with
// no error; a stack overflow kills the process, which fails the test. As a
// host that also uses SQLite's C interface would, the host offers the
// script set_limit(id, value): sqlite3_limit on the connection opened last.
#include <pthread.h>

#include <cstdlib>
#include <string>

#include "host_support.h"

namespace {

// The connection SQLite opened last in this process, seen by an automatic
// extension, which SQLite runs for every connection it opens.
sqlite3* last_opened = nullptr;

int remember_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    last_opened = db;
    return SQLITE_OK;
}

int set_limit(lua_State* L) {
    if (last_opened == nullptr) return luaL_error(L, "no connection opened yet");
    lua_pushnumber(L, sqlite3_limit(last_opened, static_cast<int>(luaL_checknumber(L, 1)),
                                    static_cast<int>(luaL_checknumber(L, 2))));
    return 1;
}

struct Job {
    const char* module_dir;
    const char* script;
    double stack_kib;
    std::string error;
};

void* run(void* argument) {
    auto* job = static_cast<Job*>(argument);
    lua_State* L = luaL_newstate();
    hosts::prepare_state(L, job->module_dir);
    lua_register(L, "set_limit", set_limit);
    if (luaL_loadfile(L, job->script) != 0) {
        job->error = hosts::error_text(L);
    } else {
        lua_pushnumber(L, job->stack_kib);
        if (lua_pcall(L, 1, 0, 0) != 0) job->error = hosts::error_text(L);
    }
    lua_close(L);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: stack_host <module dir> <script> <stack KiB>\n");
        return 2;
    }
    Job job{argv[1], argv[2], std::strtod(argv[3], nullptr), {}};
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(remember_connection));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, static_cast<size_t>(job.stack_kib) * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attr, run, &job) != 0) {
        std::fprintf(stderr, "stack_host: cannot create the thread\n");
        return 2;
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    if (!job.error.empty()) {
        std::fprintf(stderr, "stack_host: %s\n", job.error.c_str());
        return 1;
    }
    std::printf("stack_host: ok\n");
    return 0;
}
