#!/usr/bin/env bash
# Builds the Debian package from a build directory, installs it with apt-get,
# runs the installed engine's benchmark from /usr/bin/torvex, removes the
# package and checks that nothing it installed is left behind. Needs root.
# Usage: scripts/check-package.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)

if dpkg -s torvex >/dev/null 2>&1; then
  echo "A torvex package is already installed; remove it first (apt-get remove torvex)" >&2
  exit 1
fi

(cd "$build" && cpack -G DEB)
package=$(ls -t "$build"/torvex_*.deb | head -n 1)
echo "package: $package"
dpkg-deb --field "$package" Depends

# Every path of the package that does not exist yet: files and the folders
# the package creates must all be gone after removal.
new_paths=$(dpkg-deb --fsys-tarfile "$package" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' |
  while read -r path; do [ -n "$path" ] && [ ! -e "$path" ] && echo "$path"; done)

echo "$(echo "$new_paths" | grep -c .) paths of the package are new on this machine"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "$package"
trap 'apt-get remove -y -qq torvex >/dev/null 2>&1 || true' EXIT

/usr/bin/torvex --version
# From a folder unrelated to the build, so that only the installed network
# can be found.
(cd / && /usr/bin/torvex benchmark --nodes=2000)

apt-get remove -y -qq torvex
trap - EXIT
left=""
for path in $new_paths; do
  [ -e "$path" ] && left="$left $path"
done
if [ -n "$left" ]; then
  echo "left behind after apt-get remove:$left" >&2
  exit 1
fi
echo "package installed, ran and was removed without leftovers"
