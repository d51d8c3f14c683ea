/* The limit: every benchmark workload done by C code calling SQLite
 * directly, with the same SQL, the same data and the same result line as
 * the Lua cells (cell.lua).
 *
 *   bench-limit WORKLOAD SIZE REPS
 *
 * prints "<median seconds> <result>" where the time is the median process
 * CPU time of REPS repetitions and the result is what the last repetition
 * computed. Texts and blobs are bound with SQLITE_TRANSIENT, as a binding
 * for a garbage-collected language must. */
#define _POSIX_C_SOURCE 200809L
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Under bench/profile, callgrind counts only the timed part. */
#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
/* Each use flips the collection state, so the calls must stay paired around the timed part: the
   first turns counting on, the second off. */
#define PROFILE_TOGGLE() CALLGRIND_TOGGLE_COLLECT
#endif
#endif
#ifndef PROFILE_TOGGLE
/* An expression of type void keeps PROFILE_TOGGLE(); a valid statement where the callgrind header
   is absent. */
#define PROFILE_TOGGLE() ((void)0)
#endif

/* The SQL in fill_table and check_inserted spells this number out as 65536, so the three must
   change together. */
#define POOL 65536
/* Sizes the times array in main, which cuts REPS down to it. */
#define MAX_REPS 64

static sqlite3 *db;
/* Twenty digits and the terminating zero that snprintf writes. */
static char texts[POOL][21];
/* Sixteen hex digits and the terminator; only the digits are bound as the blob. */
static char blobs[POOL][17];

/* Ends the process with status 1, while bad arguments give 2. A null db means no connection exists
   to ask for a message. */
static void die(const char *what) {
    fprintf(stderr, "bench-limit: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no connection");
    exit(1);
}

static void run(const char *text) {
    if (sqlite3_exec(db, text, NULL, NULL, NULL) != SQLITE_OK) die(text);
}

/* CPU time of the process, so time spent waiting is not counted. Only the difference of two
   readings means anything. */
static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Comparing twice instead of subtracting keeps small differences: 0.2 - 0.1 converted to int would
   be 0, which qsort would take as equal. */
static int by_time(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Row k's text and blob come from slot (k - 1) % POOL, as in the SQL
 * generator of cell.lua; W1 inserts rows 1 to `rows`, which use the first
 * `rows` slots. */
static void fill_pool(int rows) {
    for (uint64_t j = 1; j <= POOL && j <= (uint64_t)rows; ++j) {
        /* The product is computed in 64 bits and then reduced. Slot 0 (j = 1) gets h = 2654435761,
           so its text is 00000000002654435761 and its blob 9e3779b100009e37. The largest j *
           40503, 2654404608, still fits eight hex digits, so the blob is always 16 characters. */
        const uint64_t h = j * 2654435761u % 4294967296u;
        snprintf(texts[j - 1], sizeof texts[0], "%020llu", (unsigned long long)h);
        snprintf(blobs[j - 1], sizeof blobs[0], "%08llx%08llx", (unsigned long long)h,
                 (unsigned long long)(j * 40503));
    }
}

static void create_table(void) {
    /* Dropping first lets main call this before each repetition of W1, which then starts from an
       empty table. */
    run("DROP TABLE IF EXISTS bench");
    run("CREATE TABLE bench(i INTEGER, r REAL, t TEXT, b BLOB)");
}

static void fill_table(int rows) {
    char text[1024];
    create_table();
    /* snprintf turns each %% into one %, so SQLite sees printf('%020d', ...) and the modulo
       operator; only the %d for `rows` is filled in here. */
    snprintf(text, sizeof text,
             "INSERT INTO bench(i, r, t, b) WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c "
             "WHERE k < %d) SELECT k, k + 0.5, printf('%%020d', ((k - 1) %% 65536 + 1) * 2654435761 %% "
             "4294967296), CAST(printf('%%08x%%08x', ((k - 1) %% 65536 + 1) * 2654435761 %% 4294967296, "
             "((k - 1) %% 65536 + 1) * 40503) AS BLOB) FROM c",
             rows);
    run(text);
}

static sqlite3_stmt *prepare(const char *text) {
    sqlite3_stmt *stmt = NULL;
    if (sqlite3_prepare_v2(db, text, -1, &stmt, NULL) != SQLITE_OK) die(text);
    return stmt;
}

/* --- The workloads: each runs once and writes its result line. -------- */

static void w1_insert(int rows, char *out, size_t size) {
    run("BEGIN");
    sqlite3_stmt *stmt = prepare("INSERT INTO bench VALUES (?, ?, ?, ?)");
    for (int k = 1; k <= rows; ++k) {
        /* Row 65536 uses slot 65535 and row 65537 starts again at slot 0. */
        const int j = (k - 1) % POOL;
        sqlite3_bind_int(stmt, 1, k);
        sqlite3_bind_double(stmt, 2, k + 0.5);
        sqlite3_bind_text(stmt, 3, texts[j], 20, SQLITE_TRANSIENT);
        sqlite3_bind_blob(stmt, 4, blobs[j], 16, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) != SQLITE_DONE) die("insert");
        /* The statement must be reset before it can be bound again. Reset keeps the old bindings,
           but the next round replaces all four. */
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    run("COMMIT");
    (void)out;
    (void)size;
}

/* W2: every column of every row; the five Lua ways share this limit. */
static void w2_scan(int rows, char *out, size_t size) {
    /* With a table of one row the result line is "1 2.5 36 00000000002654435761 9e3779b100009e37":
       the sum is 1 + 1.5 and the length 20 + 16. */
    sqlite3_stmt *stmt = prepare("SELECT i, r, t, b FROM bench");
    double sum = 0;
    long long length = 0, count = 0;
    char last_text[64] = "", last_blob[64] = "";
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        sum += (double)sqlite3_column_int64(stmt, 0);
        sum += sqlite3_column_double(stmt, 1);
        const unsigned char *t = sqlite3_column_text(stmt, 2);
        /* Asked after sqlite3_column_text, so it is the byte length of that UTF-8 text. */
        const int tn = sqlite3_column_bytes(stmt, 2);
        const void *b = sqlite3_column_blob(stmt, 3);
        const int bn = sqlite3_column_bytes(stmt, 3);
        length += tn + bn;
        /* The column pointers die at the next step, so the row is copied now. At most 63 bytes go
           in, which leaves the buffer's last zero in place, and the table's texts all have one
           length, so each copy covers the one before. */
        memcpy(last_text, t, (size_t)tn < sizeof last_text ? (size_t)tn : sizeof last_text - 1);
        memcpy(last_blob, b, (size_t)bn < sizeof last_blob ? (size_t)bn : sizeof last_blob - 1);
        ++count;
    }
    sqlite3_finalize(stmt);
    snprintf(out, size, "%lld %.17g %lld %s %s", count, sum, length, last_text, last_blob);
    (void)rows;
}

static void twice(sqlite3_context *context, int count, sqlite3_value **args) {
    (void)count;
    sqlite3_result_int64(context, sqlite3_value_int64(args[0]) * 2);
}

static void sum_step(sqlite3_context *context, int count, sqlite3_value **args) {
    (void)count;
    /* SQLite hands out a zeroed block at the first call for a group and the same block afterwards,
       so the sum needs no initialisation. Null means out of memory. */
    double *sum = sqlite3_aggregate_context(context, sizeof *sum);
    if (sum) *sum += (double)sqlite3_value_int64(args[0]);
}

static void sum_final(sqlite3_context *context) {
    double *sum = sqlite3_aggregate_context(context, sizeof *sum);
    /* Over an empty table the answer is 0. */
    sqlite3_result_double(context, sum ? *sum : 0);
}

/* One row with one number: the result line of W3 and W4. */
static void single_number(const char *text, char *out, size_t size) {
    sqlite3_stmt *stmt = prepare(text);
    if (sqlite3_step(stmt) != SQLITE_ROW) die(text);
    /* 17 significant digits identify a double exactly. The column is read before finalize, which
       ends its life. */
    snprintf(out, size, "%.17g", sqlite3_column_double(stmt, 0));
    sqlite3_finalize(stmt);
}

static void w3_function(int rows, char *out, size_t size) {
    /* Rows 1 to 3 give 2 + 4 + 6 = 12; SQLite's own sum adds up what the C function returns. */
    single_number("SELECT sum(twice(i)) FROM bench", out, size);
    (void)rows;
}

static void w4_aggregate(int rows, char *out, size_t size) {
    /* Here the adding itself happens in sum_step, as a double: rows 1 to 3 give 6. */
    single_number("SELECT lua_sum(i) FROM bench", out, size);
    (void)rows;
}

static int compare(void *user, int n1, const void *s1, int n2, const void *s2) {
    (void)user;
    /* The strings come with lengths and need not end in a zero, so only the shorter length is
       compared. */
    const int c = memcmp(s1, s2, (size_t)(n1 < n2 ? n1 : n2));
    if (c != 0) return c < 0 ? -1 : 1;
    /* With an equal prefix the shorter string sorts first: lengths 2 and 3 give -1, 3 and 2 give
       1, equal lengths 0. */
    return n1 < n2 ? -1 : n1 > n2;
}

static void w5_collation(int rows, char *out, size_t size) {
    char text[128];
    /* SIZE can be smaller than TABLE_ROWS, so that only the first rows are sorted. */
    snprintf(text, sizeof text, "SELECT i FROM bench WHERE rowid <= %d ORDER BY t COLLATE lua_order", rows);
    sqlite3_stmt *stmt = prepare(text);
    uint64_t hash = 0;
    long long count = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        /* The hash depends on the order of the rows. For two rows, row 2 has the smaller text
           (1013904226), so the ids arrive as 2, 1 and give 2 * 31 + 1 = 63; the other order would
           give 33. */
        hash = (hash * 31 + (uint64_t)sqlite3_column_int64(stmt, 0)) % 4294967296u;
        ++count;
    }
    sqlite3_finalize(stmt);
    snprintf(out, size, "%lld %llu", count, (unsigned long long)hash);
}

struct exec_sum {
    long long count, length;
};

static int exec_row(void *user, int n, char **values, char **names) {
    struct exec_sum *sum = user;
    (void)names;
    ++sum->count;
    /* sqlite3_exec passes values as text and SQL NULL as a null pointer, counted as 0. Row 1 adds
       1 + 3 + 20 + 16 = 40. */
    for (int i = 0; i < n; ++i) sum->length += values[i] ? (long long)strlen(values[i]) : 0;
    /* Anything but 0 would make sqlite3_exec stop with an error, and w6_exec would then exit. */
    return 0;
}

static void w6_exec(int rows, char *out, size_t size) {
    struct exec_sum sum = {0, 0};
    if (sqlite3_exec(db, "SELECT i, r, t, b FROM bench", exec_row, &sum, NULL) != SQLITE_OK) die("exec");
    snprintf(out, size, "%lld %lld", sum.count, sum.length);
    (void)rows;
}

static void w7_lifecycle(int times, char *out, size_t size) {
    double sum = 0;
    /* Preparing inside the loop is the point: each round pays for compiling, one step and
       finalizing. 1000 rounds give 42000. */
    for (int n = 0; n < times; ++n) {
        sqlite3_stmt *stmt = NULL;
        if (sqlite3_prepare_v2(db, "SELECT 42", -1, &stmt, NULL) != SQLITE_OK) die("prepare");
        if (sqlite3_step(stmt) != SQLITE_ROW) die("step");
        sum += (double)sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    snprintf(out, size, "%.17g", sum);
}

/* The check of W1, on the table it built: the number of rows and the
 * number that equal the generator's rows in every column. */
static void check_inserted(int rows, char *out, size_t size) {
    char text[1024];
    /* The join pairs row k with rowid k, so both numbers equal `rows` when the insert was right.
       It recomputes the values in SQL instead of reading the pool that the insert used. */
    snprintf(text, sizeof text,
             "WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < %d) "
             "SELECT (SELECT count(*) FROM bench), count(*) FROM c JOIN bench ON bench.rowid = c.k "
             "WHERE bench.i = k AND bench.r = k + 0.5 AND bench.t = printf('%%020d', ((k - 1) %% 65536 + 1) "
             "* 2654435761 %% 4294967296) AND CAST(bench.b AS BLOB) = CAST(printf('%%08x%%08x', ((k - 1) "
             "%% 65536 + 1) * 2654435761 %% 4294967296, ((k - 1) %% 65536 + 1) * 40503) AS BLOB)",
             rows);
    sqlite3_stmt *stmt = prepare(text);
    if (sqlite3_step(stmt) != SQLITE_ROW) die("check");
    snprintf(out, size, "%lld %lld", sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1));
    sqlite3_finalize(stmt);
}

/* `size` is the number of rows for W1 and W5 and of rounds for W7; the others ignore it and read
   the whole table. `needs_table` asks main for fill_table before the timing starts. */
struct workload {
    const char *name;
    void (*run)(int size, char *out, size_t out_size);
    int needs_table;
};

static const struct workload workloads[] = {
    {"W1", w1_insert, 0},        {"W1stmt", w1_insert, 0}, {"W2col", w2_scan, 1},   {"W2drow", w2_scan, 1},
    {"W2irow", w2_scan, 1},      {"W2fill", w2_scan, 1},  {"W2arow", w2_scan, 1},
    {"W3", w3_function, 1},      {"W4", w4_aggregate, 1}, {"W5", w5_collation, 1},
    {"W6", w6_exec, 1},          {"W7", w7_lifecycle, 0},
};

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: bench-limit WORKLOAD SIZE TABLE_ROWS REPS\n");
        return 2;
    }
    const struct workload *w = NULL;
    for (size_t i = 0; i < sizeof workloads / sizeof workloads[0]; ++i) {
        if (strcmp(argv[1], workloads[i].name) == 0) w = &workloads[i];
    }
    const int size = atoi(argv[2]), table_rows = atoi(argv[3]);
    int reps = atoi(argv[4]);
    /* atoi gives 0 for text that is no number, so that is refused here too. */
    if (w == NULL || size <= 0 || table_rows <= 0 || reps <= 0) {
        fprintf(stderr, "bench-limit: bad arguments\n");
        return 2;
    }
    if (reps > MAX_REPS) reps = MAX_REPS;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) die("open");
    /* Registered before any workload runs, because preparing SQL that names an unknown function or
       collation fails. */
    if (sqlite3_create_function(db, "twice", 1, SQLITE_UTF8, NULL, twice, NULL, NULL) != SQLITE_OK ||
        sqlite3_create_function(db, "lua_sum", 1, SQLITE_UTF8, NULL, NULL, sum_step, sum_final) != SQLITE_OK ||
        sqlite3_create_collation(db, "lua_order", SQLITE_UTF8, NULL, compare) != SQLITE_OK) {
        die("register");
    }
    if (w->run == w1_insert) fill_pool(size);
    if (w->needs_table) fill_table(table_rows);

    double times[MAX_REPS];
    char result[256] = "";
    for (int r = 0; r < reps; ++r) {
        /* Outside the timed part; without it, rows of earlier repetitions would stay and spoil the
           count in check_inserted. */
        if (w->run == w1_insert) create_table();
        const double start = now();
        PROFILE_TOGGLE();
        w->run(size, result, sizeof result);
        PROFILE_TOGGLE();
        times[r] = now() - start;
    }
    /* w1_insert writes no result, so its line comes from here, untimed, on the table of the last
       repetition. */
    if (w->run == w1_insert) check_inserted(size, result, sizeof result);
    qsort(times, (size_t)reps, sizeof times[0], by_time);
    /* Five repetitions take the third smallest time; an even number takes the upper of the middle
       two, for four also index 2. */
    printf("%.9f %s\n", times[reps / 2], result);
    sqlite3_close(db);
    return 0;
}
