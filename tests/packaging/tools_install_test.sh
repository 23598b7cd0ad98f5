#!/usr/bin/env bash
# `cmake --install --component tools`: the operators' tools with their manual pages, clean
# for mandoc, and the bash completion of tesselon-publish, which completes its commands,
# options and folders and knows every command and option the tool's --help names (so do
# the manual page).
#   tools_install_test.sh CMAKE BUILD_DIR MANDOC
# Exits 77 (skipped) when mandoc is missing.
set -euo pipefail
cmake=$1 build=$2 mandoc=$3
[ -n "$mandoc" ] && [ "${mandoc%-NOTFOUND}" = "$mandoc" ] ||
  { echo "tools_install_test: mandoc is missing (scripts/setup.sh installs it); skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "tools_install_test: $*" >&2; exit 1; }

prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" --component tools >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install --component tools failed"; }
for tool in tesselon-publish logseal; do
  [ -x "$prefix/bin/$tool" ] || fail "$prefix/bin/$tool is not installed"
  page="$prefix/share/man/man1/$tool.1.gz"
  [ -f "$page" ] || fail "no manual page at $page"
  lint=$("$mandoc" -T lint -W style "$page" 2>&1 | grep -v -e 'referenced manual not found' -e 'mandoc\.db' || true)
  [ -z "$lint" ] || fail "mandoc -T lint: $lint"
done
completion=$prefix/share/bash-completion/completions/tesselon-publish
[ -f "$completion" ] || fail "no bash completion at $completion"

# complete <words...>: the completions bash offers for the last word.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tesselon_publish
           printf "%s\n" "${COMPREPLY[@]}" | sort' completion "$completion" "$@"
}
mkdir -p "$tmp/sites/site one" "$tmp/sites/site two" "$tmp/sites/other"
: >"$tmp/sites/site file"
nl=$'\n'
cases=(
  # words (| separated)                                    | offered (, separated)
  "tesselon-publish|"                                       "check,diff,gc,help,keygen,list,promote,release,resign,rollout,push"
  "tesselon-publish|resign|--k"                             "--key"
  "tesselon-publish|pro"                                    "promote"
  "tesselon-publish|--"                                     "--help,--version"
  "tesselon-publish|help|r"                                 "release,resign,rollout"
  "tesselon-publish|--site|x|r"                             "release,resign,rollout"
  "tesselon-publish|release|--co"                           "--component"
  "tesselon-publish|rollout|--w"                            "--withdraw"
  "tesselon-publish|promote|--component|launcher-c"         "launcher-core-v2"
  "tesselon-publish|promote|--version|"                     ""
  "tesselon-publish|promote|--version|1|--g"                "--group"
  "tesselon-publish|check|--site|$tmp/sites/site"           "$tmp/sites/site one,$tmp/sites/site two"
  "tesselon-publish|check|--site|=|$tmp/sites/o"            "$tmp/sites/other"
  "tesselon-publish|release|$tmp/sites/s"                   "$tmp/sites/site one,$tmp/sites/site two"
)
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  IFS='|' read -r -a words <<<"${cases[i]}"
  [[ ${cases[i]} == *'|' ]] && words+=("")
  want=$(tr ',' '\n' <<<"${cases[i + 1]}" | sort)
  got=$(complete_words "${words[@]}")
  [ "$got" = "$want" ] || fail "completing '${cases[i]}' offered [${got//$nl/, }], wanted [${want//$nl/, }]"
done

# Every command and option the tool's help names is completed and documented.
help=$("$prefix/bin/tesselon-publish" --help)
commands=$(sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\)\( .*\)\{0,1\}$/\1/p' <<<"$help")
[ -n "$commands" ] || fail "found no commands in tesselon-publish --help"
options=$(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
listed=$(bash -c 'source "$1"; declare -f _tesselon_publish' completion "$completion")
page=$(gzip -dc "$prefix/share/man/man1/tesselon-publish.1.gz")
for command in $commands; do
  grep -q "commands=\"[^\"]*\\b$command\\b" <<<"$listed" || fail "the completion lacks the command $command"
  grep -q "^\.It Cm $command\\b" <<<"$page" || fail "the manual page does not describe the command $command"
done
for option in $options; do
  grep -q -- "[\" ]$option[\" ]" <<<"$listed" || fail "the completion lacks the option $option"
  grep -q -- "Fl \\\\${option#-}\\b" <<<"$page" || fail "the manual page does not describe the option $option"
done
echo "tools_install_test: ok"
