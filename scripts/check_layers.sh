#!/usr/bin/env bash
# Checks that the server library's includes point one way between its layers:
#   api -> transport, media, hub, storage, core;  transport, media -> hub, core;
#   hub -> storage, core;  storage -> core.  Only src/server.* may include everything.
# Prints each include that points the wrong way and exits 1 when there is one.
set -euo pipefail
src="${1:-$(dirname "$0")/../kestrum-server/src}"
cd "$src"

allowed() {  # allowed <layer of the including file> <layer of the included header>
  case "$1:$2" in
    core:core) return 0 ;;
    storage:core | storage:storage) return 0 ;;
    hub:core | hub:storage | hub:hub) return 0 ;;
    transport:core | transport:hub | transport:transport) return 0 ;;
    media:core | media:hub | media:transport | media:media) return 0 ;;
    api:core | api:storage | api:hub | api:transport | api:media | api:api) return 0 ;;
  esac
  return 1
}

bad=0
while IFS= read -r file; do
  layer="${file%%/*}"
  while IFS= read -r inc; do
    target="${inc%%/*}"
    if [ "$target" = "$inc" ]; then
      echo "$file: includes \"$inc\" without its layer folder"
      bad=1
    elif ! allowed "$layer" "$target"; then
      echo "$file: layer $layer must not include \"$inc\""
      bad=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find . -mindepth 2 -name '*.[ch]pp' -printf '%P\n' | sort)

[ "$bad" -eq 0 ] && echo "layers: every include points one way"
exit "$bad"
