#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need.
# Idempotent and quick when everything is present; needs root (or sudo).
set -euo pipefail

pkgs=(
  cmake ninja-build make python3 binutils file
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 g++-mingw-w64-i686-posix
  mingw-w64-x86-64-dev
  wine64 wine32:i386
  googletest libgtest-dev libgmock-dev
  clang-14 llvm-14 libclang-rt-14-dev
  libcapstone-dev python3-capstone libzydis-dev
)

# 32-bit Wine (for the tests that start a 32-bit child) comes from the i386
# architecture, which a fresh machine does not have yet.
need_i386=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then need_i386=1; fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ] && [ $need_i386 -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if [ $need_i386 -eq 1 ]; then
  echo "install-deps: adding the i386 architecture"
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
echo "install-deps: done"
