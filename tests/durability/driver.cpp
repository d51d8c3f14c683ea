// Durability under SIGKILL. Runs the writer (writer.lua, a Lua script that
// uses the module) on a database file, kills it with SIGKILL after a random
// delay, and checks the file after every kill:
//   - PRAGMA integrity_check answers "ok";
//   - the transactions present are exactly 1..m, each with all its rows and
//     their payloads, and `last` holds m;
//   - m is at least every transaction whose COMMIT the writer reported as
//     returned 0 (and at least what an earlier check saw), and at most the
//     last transaction it reported as begun: none that was never attempted.
// A transaction the kill caught between "begin" and "ok" (inside its commit,
// say) may or may not be there; both are counted and reported.
//
// usage: durability_driver <interpreter> <writer.lua> <module dir> <kills per journal mode> [seed]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRows = 4;  // rows per transaction, as in writer.lua

struct Options {
    std::string interpreter, writer, module_dir;
    int kills = 0;
    unsigned seed = 0;
};

// What one writer run reported before it died.
struct Report {
    long begun = 0;  // the last "begin N", 0 for none
    long acked = 0;  // the last "ok N", 0 for none
    std::string output;
    bool killed = false;
};

struct Totals {
    int kills = 0;
    long acked = 0;
    int in_flight_present = 0;
    int in_flight_absent = 0;
};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "durability: %s\n", message.c_str());
    std::exit(1);
}

std::string payload(long n, long seq) {
    const std::string unit = std::to_string(n) + ":" + std::to_string(seq) + ";";
    std::string out;
    for (long i = 0; i < 1 + n % 97; ++i) out += unit;
    return out;
}

// Starts the writer, lets it run for `delay`, kills it and collects what it
// printed.
Report run_writer(const Options& options, const std::string& db, const char* mode,
                  std::chrono::microseconds delay) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        const std::string cpath = options.module_dir + "/?.so;;";
        setenv("LUA_CPATH", cpath.c_str(), 1);
        execlp(options.interpreter.c_str(), options.interpreter.c_str(), options.writer.c_str(), db.c_str(), mode,
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);

    Report report;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + delay;
    bool open = true;
    while (open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) open = false;  // the writer ended by itself
        else report.output.append(buffer, static_cast<size_t>(got));
    }
    report.killed = kill(pid, SIGKILL) == 0;
    int status = 0;
    waitpid(pid, &status, 0);
    report.killed = report.killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) report.output.append(buffer, static_cast<size_t>(got));
    close(fds[0]);

    size_t start = 0;
    while (start < report.output.size()) {
        size_t end = report.output.find('\n', start);
        if (end == std::string::npos) break;  // a torn last line is ignored
        const std::string line = report.output.substr(start, end - start);
        long n = 0;
        if (std::sscanf(line.c_str(), "begin %ld", &n) == 1) report.begun = n;
        else if (std::sscanf(line.c_str(), "ok %ld", &n) == 1) report.acked = n;
        else die("writer said: " + line);
        start = end + 1;
    }
    return report;
}

// Checks the database; returns m, the number of transactions it holds.
long check_database(const std::string& db) {
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        die("cannot open " + db);
    sqlite3_stmt* stmt = nullptr;
    auto prepare = [&](const char* text) {
        if (sqlite3_prepare_v2(conn, text, -1, &stmt, nullptr) != SQLITE_OK)
            die(std::string("prepare ") + text + ": " + sqlite3_errmsg(conn));
    };

    prepare("PRAGMA integrity_check");
    std::string verdict;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        verdict += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        verdict += "\n";
    }
    sqlite3_finalize(stmt);
    if (verdict != "ok\n") die("integrity_check: " + verdict);

    long m = 0;
    // The tables are missing when the first run died before creating them.
    bool has_tables = false;
    prepare("SELECT count(*) FROM sqlite_master WHERE name IN ('tx', 'last')");
    if (sqlite3_step(stmt) == SQLITE_ROW) has_tables = sqlite3_column_int(stmt, 0) == 2;
    sqlite3_finalize(stmt);
    if (has_tables) {
        prepare("SELECT n, seq, payload FROM tx ORDER BY n, seq");
        long expected_seq = 1;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const long n = sqlite3_column_int64(stmt, 0);
            const long seq = sqlite3_column_int64(stmt, 1);
            const std::string text(static_cast<const char*>(sqlite3_column_blob(stmt, 2)),
                                   static_cast<size_t>(sqlite3_column_bytes(stmt, 2)));
            if (expected_seq > kRows) {
                ++m;
                expected_seq = 1;
            }
            if (n != m + 1 || seq != expected_seq)
                die("transaction rows out of order at n=" + std::to_string(n) + " seq=" + std::to_string(seq));
            if (text != payload(n, seq)) die("wrong payload at n=" + std::to_string(n));
            ++expected_seq;
        }
        sqlite3_finalize(stmt);
        if (expected_seq == kRows + 1) ++m;
        else if (expected_seq != 1) die("transaction " + std::to_string(m + 1) + " is partly there");

        prepare("SELECT n FROM last");
        const long last = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
        sqlite3_finalize(stmt);
        if (last != m) die("last holds " + std::to_string(last) + " but tx holds 1.." + std::to_string(m));
    }
    sqlite3_close(conn);
    return m;
}

void run_mode(const Options& options, const std::string& dir, const char* mode, std::mt19937& random,
              Totals& totals) {
    const std::string db = dir + "/" + mode + ".db";
    long m = 0;
    long acked = 0;  // every acknowledged transaction so far
    std::uniform_int_distribution<int> short_delay(0, 40000), long_delay(40000, 400000);
    for (int k = 0; k < options.kills; ++k) {
        // Most kills come within 40 ms of the start, every tenth later.
        const std::chrono::microseconds delay(k % 10 == 9 ? long_delay(random) : short_delay(random));
        const Report report = run_writer(options, db, mode, delay);
        if (!report.killed) die("the writer ended before it was killed:\n" + report.output);
        const long before = m;
        m = check_database(db);
        acked = std::max(acked, report.acked);
        const long attempted = std::max(before, report.begun);
        if (m < acked || m < before)
            die(std::string(mode) + ": transaction " + std::to_string(std::max(acked, before)) +
                " was committed but the database holds only 1.." + std::to_string(m));
        if (m > attempted)
            die(std::string(mode) + ": the database holds 1.." + std::to_string(m) + " but only 1.." +
                std::to_string(attempted) + " were attempted");
        if (report.begun > report.acked && report.begun > before) {
            if (m == report.begun) ++totals.in_flight_present;
            else ++totals.in_flight_absent;
        }
        ++totals.kills;
    }
    totals.acked += acked;
    std::printf("durability: journal_mode=%s: %d kills, %ld transactions committed\n", mode, options.kills, m);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <interpreter> <writer.lua> <module dir> <kills per mode> [seed]\n", argv[0]);
        return 2;
    }
    Options options;
    options.interpreter = argv[1];
    options.writer = argv[2];
    options.module_dir = argv[3];
    options.kills = std::atoi(argv[4]);
    options.seed = argc > 5 ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10))
                            : static_cast<unsigned>(std::random_device{}());
    std::printf("durability: seed %u\n", options.seed);
    std::fflush(stdout);

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/rooksqlite3-durability.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");

    std::mt19937 random(options.seed);
    Totals totals;
    for (const char* mode : {"DELETE", "WAL"}) run_mode(options, pattern, mode, random, totals);
    std::filesystem::remove_all(pattern);

    std::printf("durability: %d kills survived; %ld commits acknowledged; %d kills between a transaction's "
                "begin and its acknowledgement (%d found committed, %d rolled back)\n",
                totals.kills, totals.acked, totals.in_flight_present + totals.in_flight_absent,
                totals.in_flight_present, totals.in_flight_absent);
    return 0;
}
