# Shared by run-example, run-tests and bench/run: check that the build
# directory can be written, make sure the Debian packages they need are
# there, then configure and build the module.
# What building the module and running the examples needs, every Lua the
# module is built and tested for included: the interpreters and the headers
# the module is built against (which bring the libraries the test hosts
# embed); each script names what it needs beyond that.
ROOK_PACKAGES="cmake make g++ pkg-config libsqlite3-dev luajit lua5.1 liblua5.1-0-dev
  lua5.2 liblua5.2-dev lua5.3 liblua5.3-dev lua5.4 liblua5.4-dev"
# For the whole suite: busted, the LuaRocks install check, the fuzzer (clang
# and its libFuzzer runtime), valgrind, and the peer bindings that bench/
# compares with (bench/run can do without them).
ROOK_TEST_PACKAGES="lua-busted luarocks clang libclang-rt-14-dev valgrind"
ROOK_PEER_PACKAGES="lua-sql-sqlite3 lua-dbi-sqlite3"

# rook_missing_packages PACKAGE...: those of them that are not installed.
rook_missing_packages() {
  missing=
  for p in "$@"; do
    case " $missing " in
      *" $p "*) continue ;;
    esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing="$missing $p"
  done
  echo "$missing"
}

# rook_check_build_dir DIR: fails, saying what to do, when this user cannot
# write DIR or something in it, as after a run as root in a user's clone.
rook_check_build_dir() {
  [ -e "$1" ] || return 0
  # Root writes everything, and a file that a running test removes between
  # find's listing and its test would read as not writable.
  [ "$(id -u)" = 0 ] && return 0
  blocked=$(find "$1" ! -writable -exec test -e {} \; -print -quit 2>/dev/null) || true
  if [ -z "$blocked" ]; then
    [ -w "$1" ] && return 0
    blocked=$1
  fi
  case $1 in
    /*) abs=$1 ;;
    *) abs=$PWD/$1 ;;
  esac
  owner=$(stat -c %U "$blocked")
  if [ "$owner" != "$(id -un)" ]; then
    if [ "$blocked" = "$1" ]; then
      echo "$1/ belongs to $owner from an earlier run: remove it (as $owner: rm -rf '$abs'), then run this again." >&2
    else
      echo "$1/ holds files of $owner from an earlier run ($blocked): remove it (as $owner: rm -rf '$abs'), then run this again." >&2
    fi
  else
    echo "$blocked is not writable: make it writable (chmod -R u+w '$abs') or remove $1/, then run this again." >&2
  fi
  exit 1
}

# rook_empty_log FILE: empties FILE for the output of the step about to run,
# so that it never shows an earlier step's.
rook_empty_log() {
  ( : >"$1" ) 2>/dev/null || { echo "Cannot write $1." >&2; exit 1; }
}

# rook_ensure_packages DIR [PACKAGE...]: makes sure ROOK_PACKAGES and the
# given packages are installed. As root, installs the missing ones, with
# apt's output in DIR/packages.log and one line on the terminal; otherwise
# names the command to run as root and fails.
rook_ensure_packages() {
  dir=$1
  shift
  missing=$(rook_missing_packages $ROOK_PACKAGES "$@")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$dir"
    log="$dir/packages.log"
    rook_empty_log "$log"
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
    echo "then run this again as yourself."
    exit 1
  fi
}

# rook_configure DIR [CMAKE OPTIONS...]: configure into DIR, with CMake's
# output in DIR/configure.log (shown if it fails).
rook_configure() {
  dir=$1
  shift
  mkdir -p "$dir"
  rook_empty_log "$dir/configure.log"
  cmake -S . -B "$dir" "$@" >"$dir/configure.log" 2>&1 || {
    cat "$dir/configure.log" >&2; exit 1; }
}

# rook_build DIR [CMAKE OPTIONS...]: configure and build into DIR.
rook_build() {
  dir=$1
  shift
  rook_configure "$dir" "$@"
  cmake --build "$dir" -j "$(nproc)"
}
