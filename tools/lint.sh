#!/usr/bin/env bash
# Format and lint, as the test command runs them: the folders of the loader
# include one another one way only (see check_layers), clang-format must
# find nothing to change in any C or C++ file of ours (the style is
# .clang-format), clang-tidy (the checks of .clang-tidy) must find nothing
# in the loader's sources and tests, and README's table of log lines must
# match the lines the code can print (tools/log_lines.pl).
#
#   tools/lint.sh BUILD_DIR   a configured build (it has compile_commands.json)
#   tools/lint.sh --layers    only the include layers, no build needed
#
# To apply the format instead of checking it:
#   git ls-files '*.cc' '*.h' '*.c' ':!third_party' | xargs clang-format -i
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"

# The folders of scripts/suricata stack one way, each including only those
# below it: util <- json <- store <- ingest, alerts <- main.cc. ingest and
# alerts stand side by side and never include each other; serve (the
# metrics listener) stands on util alone, beside them; tests/support
# (test helpers) is for tests only; nothing includes main.cc. Includes name
# their folder ("store/database.h"), so the folder is the include's layer.
# Reads the files of the working tree, committed or not.
check_layers() {
  local files=() f
  while IFS= read -r -d '' f; do
    [ -f "$f" ] && files+=("$f")  # a deleted file is still in the index
  done < <(git ls-files -z --cached --others --exclude-standard -- '*.cc' '*.h' '*.c' ':!third_party')
  awk '
    BEGIN {
      allowed["util"] = " util "
      allowed["json"] = " util json "
      allowed["store"] = " util json store "
      allowed["ingest"] = " util json store ingest "
      allowed["alerts"] = " util json store alerts "
      allowed["serve"] = " util serve "
      allowed["main.cc"] = " util json store ingest alerts serve "
      bad = 0
    }
    FNR == 1 {
      layer = ""
      if (FILENAME ~ /^scripts\/suricata\//) {
        layer = substr(FILENAME, length("scripts/suricata/") + 1)
        sub(/\/.*/, "", layer)
        if (!(layer in allowed)) {
          printf "%s: a file outside the folders util, json, store, ingest, alerts, serve\n", FILENAME
          bad = 1
          layer = ""
        }
      }
      is_test = (FILENAME ~ /_test\.cc$|_testing\.h$/)
    }
    /^[ \t]*#[ \t]*include[ \t]*["<]/ {
      target = $0
      sub(/^[ \t]*#[ \t]*include[ \t]*["<]/, "", target)
      sub(/[">].*/, "", target)
      if (target ~ /(^|\/)main\.(cc|h)$/) {
        printf "%s:%d: includes \"%s\": nothing includes main\n", FILENAME, FNR, target
        bad = 1
        next
      }
      if (layer == "") next
      folder = target
      if (folder !~ /\//) folder = ""
      sub(/\/.*/, "", folder)
      quoted = ($0 ~ /include[ \t]*"/)
      if (folder == "support" && is_test) next
      if (folder == "support") {
        printf "%s:%d: includes \"%s\": tests/support is for tests only\n", FILENAME, FNR, target
        bad = 1
      } else if (folder == "util" || folder == "json" || folder == "store" || folder == "ingest" || folder == "alerts" || folder == "serve") {
        if (index(allowed[layer], " " folder " ") == 0) {
          list = allowed[layer]
          gsub(/^ | $/, "", list)
          printf "%s:%d: includes \"%s\": %s may include only %s\n", FILENAME, FNR, target,
                 layer, list
          bad = 1
        }
      } else if (quoted) {
        printf "%s:%d: includes \"%s\": name the folder (util/, json/, store/, ingest/, alerts/, serve/)\n",
               FILENAME, FNR, target
        bad = 1
      }
    }
    END { exit bad }
  ' "${files[@]}" >&2
}

echo "-- include layers"
check_layers || {
  echo "lint: an include crosses the layers util <- json <- store <- ingest, alerts (serve) <- main.cc" >&2
  exit 1
}
[ "${1:-}" = --layers ] && exit 0

build=$(cd "${1:?usage: $0 BUILD_DIR | --layers}" && pwd)

echo "-- README's log lines"
perl "$here/log_lines.pl" "$root" || {
  echo "lint: README's table of log lines and the code disagree" >&2
  exit 1
}

echo "-- clang-format"
git ls-files -z '*.cc' '*.h' '*.c' ':!third_party' | xargs -0 clang-format --dry-run -Werror

echo "-- clang-tidy"
# Only our own translation units; the headers come along through
# HeaderFilterRegex.
run-clang-tidy -quiet -p "$build" -j "$(nproc)" "$root/(scripts|tests)/.*\.cc$" >"$build/clang-tidy.log" 2>&1 || {
  # run-clang-tidy always asks for colours; the findings are read without.
  sed 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -E "(warning|error): " | sort -u >&2 ||
    cat "$build/clang-tidy.log" >&2
  exit 1
}
echo "lint: clean"
