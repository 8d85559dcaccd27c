# Sourced by the cross builds (scripts/build-windows, scripts/build-i386),
# after common.sh: what they share to prepare their dependencies, FFTW and
# GoogleTest built from Debian's sources for the target and kept in $CACHE,
# and the header-only libraries seen through a folder of their own.
#
#   CACHE=...; . "$(dirname "$0")/lib/cross.sh"
#   cross_include_folder        sets INCLUDE
#   know_fftw_source            sets fftw_source_version (may add a deb-src entry)
#   build_fftw HOST CC [ARGS]   sets fftw_prefix (ARGS go to FFTW's configure)
#   build_gtest HOST CXX TOOLCHAIN   sets gtest_prefix

# A deb-src entry that mirrors the machine's Debian entry, for the sources
# of FFTW.
add_deb_src() {
  local list=/etc/apt/sources.list.d/varnel-deb-src.sources
  [ -f "$list" ] && return 0
  if grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources ||
     grep -qs '^deb-src .*debian' /etc/apt/sources.list; then
    return 0
  fi
  local entry=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # The first stanza (the main archive), with deb-src as its type.
    entry=$(awk 'BEGIN{RS=""} NR==1' /etc/apt/sources.list.d/debian.sources |
      sed 's/^Types:.*/Types: deb-src/')
  elif [ -f /etc/apt/sources.list ]; then
    local line
    line=$(grep -m1 -E '^deb +[^ ]*debian[^ ]* ' /etc/apt/sources.list || true)
    [ -n "$line" ] && entry="${line/deb /deb-src }"
    list=/etc/apt/sources.list.d/varnel-deb-src.list
  fi
  if [ -z "$entry" ]; then
    die "no Debian entry found in the apt sources to mirror as deb-src (FFTW's sources come from there)"
  fi
  echo "$SCRIPT: adding a deb-src entry for Debian's sources ($list)" >&2
  echo "$entry" | $SUDO tee "$list" >/dev/null || die "cannot write $list"
}

# Header-only libraries of the host, seen by the cross compiler through a
# folder that holds only their include trees (the host's /usr/include would
# bring the host's C library along).
cross_include_folder() {
  INCLUDE="$CACHE/include"
  mkdir -p "$INCLUDE"
  local d
  for d in boost nlohmann fmt CLI; do
    ln -sfn "/usr/include/$d" "$INCLUDE/$d"
  done
}

# The version of Debian's source package of FFTW, in fftw_source_version;
# adds the deb-src entry and refreshes apt's lists where it is not known (the
# one step of the FFTW build that changes the machine's apt state).
fftw_source_version=""
know_fftw_source() {
  # apt-cache fails (exit 100) where no deb-src entry exists, the normal state
  # of a fresh machine: that is an answer, and the entry is added.
  if [ -z "$fftw_source_version" ]; then
    fftw_source_version=$( (apt-cache showsrc fftw3 2>/dev/null || true) | sed -n 's/^Version: //p' |
      sort -V | tail -n1)
  fi
  if [ -z "$fftw_source_version" ]; then
    add_deb_src
    apt_refresh
    fftw_source_version=$( (apt-cache showsrc fftw3 2>/dev/null || true) | sed -n 's/^Version: //p' |
      sort -V | tail -n1)
    [ -n "$fftw_source_version" ] || die "Debian's source package fftw3 is not known to apt even with a deb-src entry"
  fi
}

# FFTW single precision for one target, from Debian's source package; sets
# fftw_prefix.
build_fftw() {
  local host="$1" cc="$2"
  shift 2
  know_fftw_source
  fftw_prefix="$CACHE/fftw-$fftw_source_version-$host-gcc$("$cc" -dumpversion)"
  [ -f "$fftw_prefix/lib/libfftw3f.a" ] && return 0
  echo "$SCRIPT: building FFTW $fftw_source_version for $host" >&2
  local work
  work=$(mktemp -d)
  (
    cd "$work"
    apt-get source -q --download-only "fftw3=$fftw_source_version" </dev/null >download.log 2>&1 || {
      tail -n 5 download.log >&2
      die "downloading Debian's source package fftw3=$fftw_source_version failed (see above)"
    }
    dpkg-source -q --no-check -x fftw3_*.dsc src >/dev/null
    cd src
    ./configure -q --host="$host" --prefix="$fftw_prefix.tmp" \
      --enable-float --enable-sse2 --disable-shared --enable-static --with-our-malloc \
      --disable-fortran --disable-doc "$@" \
      CC="$cc" CFLAGS="-O3 -mtune=generic" >/dev/null
    make -s -j"$(nproc)" >../make.log 2>&1 || {
      tail -n 20 ../make.log >&2
      die "building FFTW for $host failed (see above)"
    }
    make -s install >/dev/null
  )
  rm -rf "$work" "$fftw_prefix"
  mv "$fftw_prefix.tmp" "$fftw_prefix"
}

# GoogleTest for one target, from Debian's googletest sources; sets
# gtest_prefix.
build_gtest() {
  local host="$1" cxx="$2" toolchain="$3" version work
  version=$(dpkg-query -W -f='${Version}' googletest)
  gtest_prefix="$CACHE/googletest-$version-$host-gcc$("$cxx" -dumpversion)"
  [ -f "$gtest_prefix/lib/libgtest.a" ] && return 0
  echo "$SCRIPT: building GoogleTest $version for $host" >&2
  work=$(mktemp -d)
  cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_prefix.tmp" >/dev/null
  cmake --build "$work" >/dev/null
  cmake --install "$work" >/dev/null
  rm -rf "$work" "$gtest_prefix"
  mv "$gtest_prefix.tmp" "$gtest_prefix"
}
