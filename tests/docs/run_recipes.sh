#!/usr/bin/env bash
# Runs the command recipes of a document as written, so that a recipe that rots fails the suite.
#   tests/docs/run_recipes.sh SOURCE_DIR BUILD_DIR FILE...
#
# A recipe is the code block right after a marker line; in Markdown
#   <!-- recipe -->                    runs the block in a folder of its own
#   <!-- recipe: NAME... -->           runs it in each named session: a folder that the fixture
#                                      NAME of tests/docs/fixtures.sh prepared, shared by the
#                                      recipes of that name in the order the document gives them
#   <!-- recipe: not run: REASON -->   does not run it, and says why
# and in a manual page the comment line `.\" recipe...` before a .nf/.fi block, alike. Every
# ```sh, ```bash, ```shell or ```console block of a Markdown file needs a marker.
#
# A block runs with `bash -e -o pipefail` in its session's folder, which holds links to the
# checkout's top-level folders (build/linux is BUILD_DIR), so `build/linux/bin/quillhost
# examples/demo.js` works as written while the files a recipe writes stay in the folder. PATH
# starts with BUILD_DIR/bin; QUILLMARK_HOME and HOME are the session's own; standard input is
# the session's .stdin when the fixture made one, else empty.
set -uo pipefail
src=$(cd "${1:?usage: run_recipes.sh SOURCE_DIR BUILD_DIR FILE...}" && pwd)
build=$(cd "${2:?usage: run_recipes.sh SOURCE_DIR BUILD_DIR FILE...}" && pwd)
shift 2
here="$src/tests/docs"
work=$(mktemp -d "${TMPDIR:-/tmp}/quill-recipes-XXXXXX")
trap 'rm -rf "$work"' EXIT

export QUILLCERT="$build/bin/quillcert" QUILLHOST="$build/bin/quillhost"
export QUILL_MODULE="$build/bin/rizezuvired-orven_x64.so" QUILL_PLATFORM=linux
export QUILL_SCENARIO_DIR="$src/tests/scenarios" QUILL_LIB="$src/tests/scenarios/lib.sh"
export PATH="$build/bin:$PATH"

passed=0 failed=0 skipped=0 n=0

# session NAME: the session's folder, made (and its fixture prepared) on first use; fails when the
# fixture does.
session() {
  local name=$1 dir="$work/s-$1"
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir/build" "$dir/.home" "$dir/.user"
    chmod 700 "$dir/.home"
    local entry
    for entry in "$src"/*; do
      case "$(basename "$entry")" in build) continue ;; esac
      ln -s "$entry" "$dir/$(basename "$entry")"
    done
    ln -s "$build" "$dir/build/linux"
    if [[ $name != plain-* ]] && ! QUILLMARK_HOME="$dir/.home" "$here/fixtures.sh" "$name" "$dir" >"$dir/.fixture.log" 2>&1; then
      sed 's/^/     /' "$dir/.fixture.log" >&2
      touch "$dir/.broken"
    fi
  fi
  [ ! -e "$dir/.broken" ] && echo "$dir"
}

# run FILE LINE SESSION SCRIPT: one recipe in one session.
run() {
  local file=$1 line=$2 name=$3 script=$4 dir
  local where="${file#"$src"/}:$line${name:+ ($name)}"
  if ! dir=$(session "${name:-plain-$n}"); then
    failed=$((failed + 1)); echo "FAIL $where: the fixture '$name' could not be made"
    return
  fi
  local input=/dev/null
  [ ! -f "$dir/.stdin" ] || input="$dir/.stdin"
  if (cd "$dir" && QUILLMARK_HOME="$dir/.home" HOME="$dir/.user" XDG_DATA_HOME="$dir/.user/data" \
    bash -e -o pipefail "$script" <"$input" >"$work/out.txt" 2>&1); then
    passed=$((passed + 1)); echo "ok   $where"
  else
    failed=$((failed + 1)); echo "FAIL $where:"
    sed 's/^/     > /' "$script"
    sed 's/^/     /' "$work/out.txt" | tail -n 40
  fi
}

# The recipes of a file as "LINE<TAB>MARKER-WORDS<TAB>SCRIPT-FILE" lines, and "LINE<TAB>!unmarked"
# for a shell block without a marker.
extract() { # file
  awk -v out="$work/recipe" -v roff="$([[ $1 == *.[1-9] ]] && echo 1 || echo 0)" '
    function marker(text) {
      sub(/^[ \t]*/, "", text)
      if (roff) { if (text !~ /^\.\\" recipe(:|$)/) return ""; sub(/^\.\\" recipe:?/, "", text) }
      else { if (text !~ /^<!-- recipe(:.*)? -->[ \t]*$/) return ""; sub(/^<!-- recipe:?/, "", text); sub(/-->[ \t]*$/, "", text) }
      gsub(/^[ \t]+|[ \t]+$/, "", text)
      return text == "" ? "-" : text
    }
    inblock {
      if ((!roff && $0 ~ /^[ \t]*```[ \t]*$/) || (roff && $0 ~ /^\.fi/)) {
        inblock = 0; close(file)
        if (words != "") print start "\t" words "\t" file
        else if (shell) print start "\t!unmarked"
        words = ""
        next
      }
      line = $0
      if (roff) { gsub(/\\-/, "-", line); gsub(/\\e/, "\\", line); gsub(/\\\(aq/, "\047", line); gsub(/\\&/, "", line) }
      if (words != "") print line > file
      next
    }
    {
      m = marker($0)
      if (m != "") { words = m; at = NR; next }
      if ((!roff && $0 ~ /^[ \t]*```/) || (roff && $0 ~ /^\.nf/)) {
        inblock = 1; start = NR + 1; count++
        file = out "-" count ".sh"
        shell = (!roff && $0 ~ /^[ \t]*```[ \t]*(sh|bash|shell|console)[ \t]*$/)
        if (words != "") printf "" > file
        next
      }
      if ($0 !~ /^[ \t]*$/ && words != "") { print at "\t!orphan"; words = "" }
    }' "$1"
}

for file in "$@"; do
  [ -f "$file" ] || { failed=$((failed + 1)); echo "FAIL $file: no such file"; continue; }
  file=$(cd "$(dirname "$file")" && pwd)/$(basename "$file")
  while IFS=$'\t' read -r line words script; do
    n=$((n + 1))
    where="${file#"$src"/}:$line"
    case "$words" in
      '!unmarked')
        failed=$((failed + 1))
        echo "FAIL $where: a shell block without a marker; put <!-- recipe --> (or <!-- recipe: FIXTURE -->, or <!-- recipe: not run: REASON -->) on the line before it"
        ;;
      '!orphan')
        failed=$((failed + 1)); echo "FAIL $where: a recipe marker that no code block follows" ;;
      'not run:'*)
        skipped=$((skipped + 1)); echo "SKIP $where:${words#not run:}" ;;
      -) run "$file" "$line" "" "$script" ;;
      *)
        for name in $words; do run "$file" "$line" "$name" "$script"; done ;;
    esac
  done < <(extract "$file")
done
echo "recipes: $passed passed, $failed failed, $skipped not run"
[ "$failed" -eq 0 ]
