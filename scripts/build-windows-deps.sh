#!/usr/bin/env bash
# Cross-builds for x86_64-w64-mingw32 the libraries that Debian ships no mingw build of, from
# Debian's own source packages: expat (the Print Schema reader), OpenSSL (the device key, the
# protected history, TLS) and libcurl over that OpenSSL (downloads, callbacks, the relay).
#
# Everything goes to a cache outside the clone ($LUMAQUILL_WINDOWS_DEPS_CACHE, by default
# ~/.cache/lumaquill-windows-deps): one install prefix per source version and per recipe, so a
# second run finds them and only prints the prefix. Prints the prefix of the combined install on
# its last line; the Windows build reads it from LUMAQUILL_WINDOWS_DEPS.
#
#   scripts/build-windows-deps.sh [-j N]
set -euo pipefail
shopt -s inherit_errexit
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
jobs=2
if [[ "${1:-}" == "-j" ]]; then jobs="$2"; fi

triple=x86_64-w64-mingw32
cache="${LUMAQUILL_WINDOWS_DEPS_CACHE:-$HOME/.cache/lumaquill-windows-deps}"
toolchain="$here/../cmake/toolchains/$triple.cmake"
mkdir -p "$cache"


# apt-get source needs deb-src lines; Debian's images carry only deb lines.
ensure_deb_src() {
  if apt-get source --print-uris -qq expat/$suite >/dev/null 2>&1; then return; fi
  local sources=/etc/apt/sources.list.d/debian.sources
  [[ -f "$sources" ]] || { echo "no $sources to take the deb-src lines from" >&2; exit 1; }
  sed 's/^Types: deb$/Types: deb-src/' "$sources" > /etc/apt/sources.list.d/lumaquill-deb-src.sources
  apt-get update -qq
}

# Sources come from the release with its point updates: the security pocket's mirror does not
# always carry the source files of the binaries it serves.
suite=bookworm

# The version of a source package as apt would fetch it (from the .dsc name).
source_version() {
  apt-get source --print-uris -qq "$1/$suite" | grep -o "'[^']*\.dsc'" | head -1 | sed "s/^'.*\/$1_//; s/\.dsc'$//"
}

# Unpacks the source package $1 into $2 (a fresh folder) and prints the source tree's path.
fetch_source() {
  local pkg="$1" dir="$2"
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 755 "$dir"  # apt's download user writes there
  (cd "$dir" && apt-get source -qq "$pkg/$suite" >/dev/null 2>&1) || (cd "$dir" && apt-get source "$pkg/$suite" >&2)
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1
}

build_expat() {
  local src="$1" prefix="$2" work="$3"
  [[ -f "$src/CMakeLists.txt" ]] || src="$src/expat"  # Debian's tree holds upstream's repository
  # Debian's security patches test "#if XML_DTD == 1", which autotools' config.h satisfies but
  # the CMake template's empty definition does not compile.
  sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$src/expat_config.h.cmake"
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=ON
  cmake --build "$work/build" -j "$jobs"
  cmake --install "$work/build"
}

build_openssl() {
  local src="$1" prefix="$2"
  (cd "$src" &&
    ./Configure mingw64 --cross-compile-prefix=$triple- --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-module no-engine &&
    make -j "$jobs" build_libs &&
    make install_dev)
}

build_curl() {
  local src="$1" prefix="$2" work="$3" openssl="$4"
  # The toolchain searches only the mingw sysroot and the prefixes named here.
  LUMAQUILL_WINDOWS_DEPS="$openssl" \
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$openssl" \
    -DOPENSSL_ROOT_DIR="$openssl" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNICODE=ON
  cmake --build "$work/build" -j "$jobs"
  cmake --install "$work/build"
}

# The key of a build: the source version, and the recipe (its function and the toolchain file,
# by content), so a change to how a library is built builds it again and nothing else does.
recipe_key() {
  { declare -f "build_$1"; cat "$toolchain"; } | sha256sum | cut -c1-12
}

# Builds package $1 with build_$2 unless its prefix is in the cache; prints the prefix. The
# build's own output goes to a log, shown when it fails.
cached_build() {
  local pkg="$1" recipe="$2"; shift 2
  local version
  version="$(source_version "$pkg")"
  [[ -n "$version" ]] || { echo "no source package $pkg" >&2; exit 1; }
  local prefix="$cache/$pkg-$version-$(recipe_key "$recipe")"
  if [[ ! -f "$prefix/.complete" ]]; then
    echo "building $pkg $version for Windows (a few minutes)" >&2
    local work="$cache/work/$pkg"
    rm -rf "$work"
    local src
    src="$(fetch_source "$pkg" "$work/src")"
    rm -rf "$prefix"
    local started=$SECONDS
    # In the background and waited for, so that errexit stops the recipe at its first failure
    # (it would not inside an if).
    ("build_$recipe" "$src" "$prefix" "$work" "$@") >"$cache/$pkg.log" 2>&1 &
    if ! wait $!; then
      tail -40 "$cache/$pkg.log" >&2
      echo "building $pkg failed; the whole log: $cache/$pkg.log" >&2
      exit 1
    fi
    touch "$prefix/.complete"
    rm -rf "$work"
    echo "built $pkg in $((SECONDS - started)) s" >&2
  fi
  echo "$prefix"
}

ensure_deb_src
command -v $triple-g++-posix >/dev/null || { echo "install g++-mingw-w64-x86-64-posix first" >&2; exit 1; }

expat="$(cached_build expat expat)"
openssl="$(cached_build openssl openssl)"
curl="$(cached_build curl curl "$openssl")"

# One prefix for the Windows build: links to the three installs, made once per set of them.
combined="$cache/current-$(printf '%s\n' "$expat" "$openssl" "$curl" | sha256sum | cut -c1-12)"
if [[ ! -f "$combined/.complete" ]]; then
  rm -rf "$combined.tmp"
  mkdir -p "$combined.tmp"
  for part in "$expat" "$openssl" "$curl"; do
    cp -rs "$part/." "$combined.tmp/"
    rm -f "$combined.tmp/.complete"  # each part has its own; the next copy would collide with it
  done
  touch "$combined.tmp/.complete"
  rm -rf "$combined"
  mv "$combined.tmp" "$combined"
fi
echo "$combined"
