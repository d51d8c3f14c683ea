# Shared by run-example, run-tests and bench/run: make sure the Debian
# packages they need are there, then configure and build the module.
# What building the module and running the examples needs; run-tests adds
# what the test suite needs (ROOK_EXTRA_PACKAGES).
# Every Lua the module is built and tested for: the interpreters, and the
# headers the module is built against (which bring the libraries the test
# hosts embed).
ROOK_PACKAGES="cmake make g++ pkg-config libsqlite3-dev luajit lua5.1 liblua5.1-0-dev
  lua5.2 liblua5.2-dev lua5.3 liblua5.3-dev lua5.4 liblua5.4-dev"
# For the whole suite: busted, the LuaRocks install check, the fuzzer (clang
# and its libFuzzer runtime), valgrind, and the peer bindings that bench/
# compares with (bench/run can do without them).
ROOK_TEST_PACKAGES="lua-busted luarocks clang libclang-rt-14-dev valgrind"
ROOK_PEER_PACKAGES="lua-sql-sqlite3 lua-dbi-sqlite3"

rook_missing_packages() {
  missing=
  for p in $ROOK_PACKAGES ${ROOK_EXTRA_PACKAGES:-}; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing="$missing $p"
  done
  echo "$missing"
}

# rook_ensure_packages DIR: as root, installs the missing packages, with
# apt's output in DIR/packages.log and one line on the terminal; otherwise
# names the command to run as root and fails.
rook_ensure_packages() {
  missing=$(rook_missing_packages)
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$1"
    log="$1/packages.log"
    echo "Installing Debian packages (apt's output: $log):$missing"
    if ! { DEBIAN_FRONTEND=noninteractive apt-get update -q &&
           DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
         } >"$log" 2>&1; then
      tail -n 20 "$log"
      echo "Installing the packages failed; the whole output is in $log"
      exit 1
    fi
  else
    echo "Missing Debian packages. Install them as root with:"
    echo "  apt-get update && apt-get install -y$missing"
    exit 1
  fi
}

# rook_configure DIR [CMAKE OPTIONS...]: configure into DIR, with CMake's
# output in DIR/configure.log (shown if it fails).
rook_configure() {
  dir=$1
  shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" "$@" >"$dir/configure.log" 2>&1 || {
    cat "$dir/configure.log" >&2; exit 1; }
}

# rook_build [DIR [CMAKE OPTIONS...]]: configure and build into DIR (build/).
rook_build() {
  dir=${1:-build}
  [ $# -gt 0 ] && shift
  rook_configure "$dir" "$@"
  cmake --build "$dir" -j "$(nproc)"
}
