#!/usr/bin/env bash
# Writes a C source that embeds folders into the program as GResources:
#   embed_resources.sh OUT.c C_NAME PREFIX=DIR [PREFIX=DIR ...]
# Every file under DIR becomes PREFIX/<relative path>; text files are stored compressed.
set -euo pipefail
out=$1
cname=$2
shift 2

xml="$out.gresource.xml"
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<gresources>'
  for entry in "$@"; do
    prefix=${entry%%=*}
    dir=$(cd "${entry#*=}" && pwd)
    echo "  <gresource prefix=\"$prefix\">"
    while IFS= read -r -d '' file; do
      rel=${file#"$dir"/}
      case "$rel" in
        *[\&\<\>\"]*) echo "embed_resources.sh: unsupported file name: $rel" >&2; exit 1 ;;
      esac
      case "$rel" in
        *.html | *.js | *.mjs | *.css | *.svg | *.json | *.map | *.txt) attrs=' compressed="true"' ;;
        *) attrs='' ;;
      esac
      echo "    <file alias=\"$rel\"$attrs>$file</file>"
    done < <(find "$dir" -type f -print0 | sort -z)
    echo '  </gresource>'
  done
  echo '</gresources>'
} >"$xml.tmp"
mv "$xml.tmp" "$xml"
glib-compile-resources --generate-source --c-name "$cname" --target="$out" "$xml"
