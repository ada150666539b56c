#!/usr/bin/env bash
# Installs the cross toolchain, Wine, Xvfb and the sources the build needs, then
# cross-builds OpenSSL's libcrypto for MinGW into a cache outside the clone.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${CORVANE_CACHE:-/var/cache/corvane}
export DEBIAN_FRONTEND=noninteractive

sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# fonts-wine: the fonts Wine draws its own windows with (Marlett's caption buttons among
# them); a recommendation of Wine that --no-install-recommends leaves out.
need_pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
           mingw-w64-x86-64-dev wine64 wine fonts-wine xvfb xauth x11-utils cmake make perl dpkg-dev
           googletest)
missing=()
for p in "${need_pkgs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done

# deb-src entries for the machine's own Debian sources: the same URIs, suites, components and
# keyrings as its enabled binary entries of this release, in deb822 form, so that set-up uses
# whatever mirror the machine is configured for.
corvane_deb_src_entries() {
  local suite=$1 f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v rel="$suite" '
      /^[ \t]*deb[ \t]/ {
        signed = ""; i = 2
        if ($2 ~ /^\[/) {
          for (; i <= NF; i++) {
            o = $i; gsub(/[\[\]]/, "", o)
            if (o ~ /^signed-by=/) { sub(/^signed-by=/, "", o); signed = o }
            if ($i ~ /\]$/) { i++; break }
          }
        }
        uri = $i; s = $(i + 1)
        if (s != rel && index(s, rel "-") != 1) next
        comps = ""; for (j = i + 2; j <= NF; j++) comps = comps (comps ? " " : "") $j
        print "Types: deb-src\nURIs: " uri "\nSuites: " s "\nComponents: " comps
        if (signed) print "Signed-By: " signed
        print ""
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case "$f" in */corvane-src.sources) continue ;; esac
    awk -v rel="$suite" '
      function flush(   n, k, out) {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "") {
          out = ""; n = split(suites, a, " ")
          for (k = 1; k <= n; k++) if (a[k] == rel || index(a[k], rel "-") == 1) out = out (out ? " " : "") a[k]
          if (out != "") {
            print "Types: deb-src\nURIs: " uris "\nSuites: " out "\nComponents: " comps
            if (signed) print "Signed-By: " signed
            print ""
          }
        }
        types = uris = suites = comps = signed = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = tolower($1); sub(/:$/, "", key); $1 = ""; val = substr($0, 2)
        if (key == "types") types = val; else if (key == "uris") uris = val
        else if (key == "suites") suites = val; else if (key == "components") comps = val
        else if (key == "signed-by") signed = val; else if (key == "enabled") enabled = tolower(val) }
      END { flush() }' "$f"
  done
}

suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
src_list=/etc/apt/sources.list.d/corvane-src.sources
entries=$(corvane_deb_src_entries "$suite")
[ -n "$entries" ] || { echo "no Debian package source for $suite is configured on this machine" >&2; exit 1; }
updated=1
if [ ! -f "$src_list" ] || [ "$(cat "$src_list")" != "$entries" ]; then
  printf '%s\n' "$entries" | sudo_ tee "$src_list" >/dev/null
  updated=0
fi
if [ ${#missing[@]} -gt 0 ] || [ "$updated" = 0 ]; then
  sudo_ apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo_ apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# libcrypto for MinGW, keyed by the source package's version. The mirrors may not
# carry every version that the source index lists, so take the first that downloads.
mkdir -p "$cache"
have=$(find "$cache" -maxdepth 1 -name 'openssl-mingw64-*' -type d 2>/dev/null | sort -V | tail -n 1)
dest=""
if [ -n "$have" ] && [ -f "$have/lib/libcrypto.a" ]; then
  dest=$have
else
  work=$(mktemp -d)
  for ver in $(apt-cache showsrc openssl 2>/dev/null | awk '/^Version:/{print $2}' | sort -Vr); do
    if (cd "$work" && apt-get source -q "openssl=$ver" >"$work/source.log" 2>&1); then
      dest="$cache/openssl-mingw64-$ver"; break
    fi
    rm -rf "$work"/openssl*
  done
  [ -n "$dest" ] || { echo "no openssl source package could be fetched" >&2; cat "$work/source.log" >&2; exit 1; }
  srcdir=$(find "$work" -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
  (cd "$srcdir" &&
   ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
       --prefix="$dest" --libdir=lib >"$work/configure.log" 2>&1 &&
   make -j"$(nproc)" build_libs >"$work/build.log" 2>&1 &&
   make install_dev >"$work/install.log" 2>&1) || { tail -n 40 "$work"/*.log >&2; exit 1; }
  rm -rf "$work"
fi
mkdir -p "$cache"
ln -sfn "$dest" "$cache/openssl-mingw64"
echo "libcrypto ready in $dest"
