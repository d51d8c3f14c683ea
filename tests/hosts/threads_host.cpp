// Threads: several threads, each with its own Lua state and connections,
// run the thread script at the same time: transactions into one shared file
// (with a busy time-out) and into a file of their own, with Lua SQL
// functions, aggregates, collations and commit hooks on every connection.
//
//   threads_host <module dir> <thread script> <threads> <transactions> <rows per transaction>
//
// Afterwards the shared file must hold exactly the rows the threads
// committed, each once, and every file must pass PRAGMA integrity_check.
// Built with ThreadSanitizer, which fails the run on any data race.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"

namespace {

struct Start {
    std::mutex mutex;
    std::condition_variable ready;
    int waiting = 0;
    int expected = 0;

    // Every thread waits here until all have loaded their script.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        if (++waiting == expected) {
            ready.notify_all();
        } else {
            ready.wait(lock, [this] { return waiting == expected; });
        }
    }
};

struct Worker {
    int id = 0;
    std::string own_file;
    std::string error;
    long written = 0;
    long shared_commits = 0;
    long own_commits = 0;
};

void run_worker(Worker& worker, Start& start, const char* module_dir, const char* script,
                const std::string& shared_file, int transactions, int per_transaction) {
    lua_State* L = luaL_newstate();
    hosts::prepare_state(L, module_dir);
    if (luaL_loadfile(L, script) != 0) {
        worker.error = hosts::error_text(L);
        start.wait();
        lua_close(L);
        return;
    }
    // Integers, so that under Lua 5.3 and later the values the script
    // computes from them stay integers (SQL INTEGER, not REAL).
    lua_pushinteger(L, worker.id);
    lua_pushstring(L, shared_file.c_str());
    lua_pushstring(L, worker.own_file.c_str());
    lua_pushinteger(L, transactions);
    lua_pushinteger(L, per_transaction);
    start.wait();
    if (lua_pcall(L, 5, 3, 0) != 0) {
        worker.error = hosts::error_text(L);
    } else {
        worker.written = static_cast<long>(lua_tonumber(L, -3));
        worker.shared_commits = static_cast<long>(lua_tonumber(L, -2));
        worker.own_commits = static_cast<long>(lua_tonumber(L, -1));
    }
    lua_close(L);
}

std::string count_of(sqlite3* db, const std::string& where) {
    return hosts::query_text(db, ("SELECT count(*) || ',' || count(DISTINCT seq) || ',' || min(seq) || ',' || "
                                  "max(seq) || ',' || sum(value) FROM rows " + where).c_str());
}

// What a thread's rows must look like: count, distinct seqs, first and
// last seq, and the sum of the values the Lua function computed.
std::string expected_rows(int id, long written) {
    const long long seq_sum = static_cast<long long>(written) * (written + 1) / 2;
    return std::to_string(written) + "," + std::to_string(written) + ",1," + std::to_string(written) + "," +
           std::to_string(static_cast<long long>(id) * 100000 * written + seq_sum);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <module dir> <thread script> <threads> <transactions> <rows per transaction>\n",
                     argv[0]);
        return 2;
    }
    const char* module_dir = argv[1];
    const char* script = argv[2];
    const int threads = std::atoi(argv[3]);
    const int transactions = std::atoi(argv[4]);
    const int per_transaction = std::atoi(argv[5]);
    const std::string shared_file = "threads-shared.db";

    hosts::remove_database(shared_file);
    {
        sqlite3* db = nullptr;
        sqlite3_open(shared_file.c_str(), &db);
        const int rc = sqlite3_exec(db, "CREATE TABLE rows(thread, seq, value, PRIMARY KEY(thread, seq))",
                                    nullptr, nullptr, nullptr);
        sqlite3_close(db);
        if (rc != SQLITE_OK) {
            std::fprintf(stderr, "cannot create the shared file\n");
            return 1;
        }
    }

    std::vector<Worker> workers(static_cast<size_t>(threads));
    Start start;
    start.expected = threads;
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        Worker& worker = workers[static_cast<size_t>(i)];
        worker.id = i + 1;
        worker.own_file = "threads-" + std::to_string(worker.id) + ".db";
        hosts::remove_database(worker.own_file);
        running.emplace_back(run_worker, std::ref(worker), std::ref(start), module_dir, script,
                             std::cref(shared_file), transactions, per_transaction);
    }
    for (std::thread& thread : running) thread.join();

    int faults = 0;
    const long expected = static_cast<long>(transactions) * per_transaction;
    sqlite3* shared = nullptr;
    sqlite3_open(shared_file.c_str(), &shared);
    for (const Worker& worker : workers) {
        if (!worker.error.empty()) {
            ++faults;
            std::printf("thread %d: %s\n", worker.id, worker.error.c_str());
            continue;
        }
        if (worker.written != expected || worker.shared_commits != transactions ||
            worker.own_commits != transactions + 1) {
            ++faults;
            std::printf("thread %d: wrote %ld rows, commit hooks saw %ld and %ld commits\n", worker.id, worker.written,
                        worker.shared_commits, worker.own_commits);
        }
        const std::string want = expected_rows(worker.id, expected);
        const std::string in_shared = count_of(shared, "WHERE thread = " + std::to_string(worker.id));
        if (in_shared != want) {
            ++faults;
            std::printf("thread %d: shared file holds %s, expected %s\n", worker.id, in_shared.c_str(), want.c_str());
        }
        sqlite3* own = nullptr;
        sqlite3_open(worker.own_file.c_str(), &own);
        const std::string in_own = count_of(own, "");
        sqlite3_close(own);
        if (in_own != want) {
            ++faults;
            std::printf("thread %d: own file holds %s, expected %s\n", worker.id, in_own.c_str(), want.c_str());
        }
        const std::string report = hosts::integrity(worker.own_file.c_str());
        if (report != "ok") {
            ++faults;
            std::printf("thread %d: own file: integrity_check: %s\n", worker.id, report.c_str());
        }
    }
    const std::string total = hosts::query_text(shared, "SELECT count(*) FROM rows");
    sqlite3_close(shared);
    if (total != std::to_string(expected * threads)) {
        ++faults;
        std::printf("the shared file holds %s rows, expected %ld\n", total.c_str(), expected * threads);
    }
    const std::string report = hosts::integrity(shared_file.c_str());
    if (report != "ok") {
        ++faults;
        std::printf("shared file: integrity_check: %s\n", report.c_str());
    }
    std::printf("threads: %d threads, each %d transactions of %d rows into the shared file and its own: "
                "%s rows in the shared file, %ld in each own file; %d faults\n",
                threads, transactions, per_transaction, total.c_str(), expected, faults);
    if (faults == 0) {
        hosts::remove_database(shared_file);
        for (const Worker& worker : workers) hosts::remove_database(worker.own_file);
    }
    return faults == 0 ? 0 : 1;
}
