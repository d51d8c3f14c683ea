# Shared by run-example and run-tests: make sure the Debian packages the
# build needs are there, then configure and build the module.
# What building the module and running busted needs; run-tests adds what the
# rest of the suite needs (ROOK_EXTRA_PACKAGES).
ROOK_PACKAGES="cmake make g++ pkg-config lua5.1 liblua5.1-0-dev luajit libsqlite3-dev lua-busted"
# For the whole suite: the LuaRocks install check, the fuzzer (clang and its
# libFuzzer runtime), valgrind, and the peer bindings that bench/ compares
# with (bench/run can do without them).
ROOK_TEST_PACKAGES="luarocks clang libclang-rt-14-dev valgrind"
ROOK_PEER_PACKAGES="lua-sql-sqlite3 lua-dbi-sqlite3"

rook_missing_packages() {
  missing=
  for p in $ROOK_PACKAGES ${ROOK_EXTRA_PACKAGES:-}; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing="$missing $p"
  done
  echo "$missing"
}

rook_ensure_packages() {
  missing=$(rook_missing_packages)
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing:$missing"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
  else
    echo "Missing Debian packages. Install them with:"
    echo "  sudo apt-get install -y$missing"
    exit 1
  fi
}

# rook_build [DIR [CMAKE OPTIONS...]]: configure and build into DIR (build/).
rook_build() {
  dir=${1:-build}
  [ $# -gt 0 ] && shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}
