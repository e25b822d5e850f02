#!/usr/bin/env bash
# Builds the release archives of the commit that is checked out:
#
#   dist/zelvar-gps-bridge-<version>-windows-x64.zip   the .exe, README.txt
#                                                      (CRLF), the notices
#   dist/zelvar-gps-bridge-<version>-linux-x64.tar.gz  the program, README.txt,
#                                                      the notices
#   dist/SHA256SUMS
#
# <version> is the project's VERSION in CMakeLists.txt. The tree must be
# clean: the archives are the commit's and nothing else. Two runs on the same
# commit give the same bytes, wherever the checkout is: the builds are
# Release builds whose files are named relative to their folders, every time
# stamp is the commit's (SOURCE_DATE_EPOCH), and the archives are written in
# a fixed order with fixed owners and modes (scripts/release-archive.py).
#
# The builds go to build/release and build/windows, the folders that the
# full test mode (and scripts/bench.sh) builds with the same options, so that
# after it this only packs; options that change the program are set here.
# Before packing it checks that the notices name every library the linker
# took in, the Windows resources, and the archives' file lists
# (scripts/check-release.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$(date +%s)

if [ -n "$(git status --porcelain --untracked-files=normal)" ]; then
  echo "release: the working tree has changes or files that are not committed:" >&2
  git status --short >&2
  echo "release: commit or remove them first; a release is built from a commit alone." >&2
  exit 1
fi

version=$(sed -n 's/^project(zelvar_gps_bridge VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no VERSION in CMakeLists.txt" >&2; exit 1; }
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
year=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y)
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
jobs=${ZELVAR_RELEASE_JOBS:-$(nproc)}
py=/usr/bin/python3

# The options of the shipped program: a Release build without sanitizers,
# with Asio in its headers and no precompiled headers (the defaults). The
# other options (tests, benchmarks, warnings as errors) leave the program's
# bytes alone and are kept as the folder has them.
opts=(-DCMAKE_BUILD_TYPE=Release -DZELVAR_SANITIZE= -DZELVAR_ASIO_LIB=OFF -DZELVAR_PCH=OFF)
cmake -S . -B build/release "${opts[@]}" >/dev/null
cmake --build build/release -j "$jobs" --target zelvar-gps-bridge
cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=toolchains/mingw-w64-x86_64-posix.cmake \
  -DZELVAR_BENCH=OFF "${opts[@]}" >/dev/null
cmake --build build/windows -j "$jobs" --target zelvar-gps-bridge

linux=build/release/zelvar-gps-bridge
exe=build/windows/zelvar-gps-bridge.exe
$py scripts/check-release.py notices "$linux" build/release/zelvar-gps-bridge.map
$py scripts/check-release.py notices "$exe" build/windows/zelvar-gps-bridge.map
$py scripts/check-release.py resources "$exe" res/windows/zelvar-gps-bridge.ico "$version" "$year"
# No folder of this checkout may be named in the programs.
for p in "$linux" "$exe"; do
  if strings -a "$p" | grep -F -e "$root" >/dev/null; then
    echo "release: $p names the folder $root" >&2
    exit 1
  fi
done

stage=build/release-stage
rm -rf "$stage" dist
mkdir -p "$stage" dist
# The Windows link strips already (cmake/WindowsResources.cmake); the Linux
# program is stripped here, so that the benchmarks' build keeps its symbols.
strip --strip-all -o "$stage/zelvar-gps-bridge" "$linux"
for os in windows linux; do
  sed "s/@VERSION@/$version/g" "packaging/README-$os.txt" >"$stage/README-$os.txt"
done
base=zelvar-gps-bridge-$version
$py scripts/release-archive.py "dist/$base-windows-x64.zip" --mtime "$SOURCE_DATE_EPOCH" \
  "zelvar-gps-bridge.exe=$exe:exec" "README.txt=$stage/README-windows.txt:crlf" \
  "THIRD-PARTY-NOTICES.txt=packaging/THIRD-PARTY-NOTICES.txt:crlf"
$py scripts/release-archive.py "dist/$base-linux-x64.tar.gz" --mtime "$SOURCE_DATE_EPOCH" --prefix "$base/" \
  "zelvar-gps-bridge=$stage/zelvar-gps-bridge:exec" "README.txt=$stage/README-linux.txt" \
  "THIRD-PARTY-NOTICES.txt=packaging/THIRD-PARTY-NOTICES.txt"
(cd dist && sha256sum "$base-windows-x64.zip" "$base-linux-x64.tar.gz" >SHA256SUMS)
$py scripts/check-release.py archives dist "$version"

echo "release: $version in $(( $(date +%s) - start )) s:"
(cd dist && ls -l --time-style=+ "$base-windows-x64.zip" "$base-linux-x64.tar.gz" | awk '{print "  " $NF ": " $5 " bytes"}' && sed 's/^/  /' SHA256SUMS)
