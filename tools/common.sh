# common.sh: what the tools that work in Debian roots share; sourced (from the project's folder)
# by test-matrix, test-free-threaded and build-wheels.

# The Debian sid root of `make test-matrix` and what it holds: CPython 3.14 and 3.15 and GCC to
# build and test kelmor under them. The free-threaded build and the wheels' build use it too.
sid_root=build/debian-sid
sid_packages="python3.14-dev python3.14-venv python3.15-dev python3.15-venv g++ cmake ninja-build
              make git ca-certificates libgtest-dev liblzma-dev binutils"

# CPython 3.13.5 as Debian packages it: the upstream tarball in Debian's pool, checked.
cpython_version=3.13.5
cpython_tarball=python3.13_$cpython_version.orig.tar.xz
cpython_sha256=93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640

# Runs a command in a Debian root that sees this project at its own path, so that the paths of
# the tools, the caches and the sources are the same inside and out. pip inside runs with the
# root's CA bundle, which debian-root copies from this machine: the pip of an interpreter built
# from source would otherwise trust only its own bundle (certifi).
in_debian_root() {  # root suite arch command...
  local root=$1 suite=$2 arch=$3
  shift 3
  tools/debian-root --suite "$suite" --arch "$arch" --bind "$PWD:$PWD" "$root" -- \
    env PIP_CERT=/etc/ssl/certs/ca-certificates.crt "$@"
}

# Builds CPython $cpython_version from its tarball in ROOT (a root of SUITE with a compiler and
# the headers of the modules' libraries) into PREFIX, checks that PYTHON (the interpreter's name
# in PREFIX/bin) imports the modules that need those libraries, and packs PREFIX into the
# tarball CACHE. Further arguments go to configure.
build_cpython() {  # root suite prefix cache python [configure option...]
  local root=$1 suite=$2 prefix=$3 cache=$4 python=$5
  shift 5
  local src mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
  src=$PWD/build/cpython-src-$(basename "$cache" .tar.gz)
  command -v curl >/dev/null || tools/apt-install curl
  rm -rf "$src" && mkdir -p "$src"
  curl -fsSL -o "$src/$cpython_tarball" "$mirror/pool/main/p/python3.13/$cpython_tarball"
  echo "$cpython_sha256  $src/$cpython_tarball" | sha256sum -c -
  tar -xJf "$src/$cpython_tarball" -C "$src"
  in_debian_root "$root" "$suite" "$(dpkg --print-architecture)" sh -c "rm -rf '$prefix' &&
    cd '$src'/Python-$cpython_version &&
    ./configure -q --prefix='$prefix' --with-ensurepip=install $* >'$src/configure.log' &&
    make -j2 >'$src/make.log' 2>&1 && make install >'$src/install.log' 2>&1 &&
    '$prefix/bin/$python' -c 'import ssl, ctypes, lzma, bz2, sqlite3, _testcapi'"
  tar -C "$root" -czf "$cache.part" "${prefix#/}"
  mv "$cache.part" "$cache"
  rm -rf "$src"
}
