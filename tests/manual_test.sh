#!/bin/sh
# The manual page as a reader meets it, rendered to text: it renders without a warning, lists the
# options that the program answers, tells how to stop, pause and end, gives the pitches of an
# octave as equal temperament has them and the cost of the dropped fraction rightly, and its
# example with a rest is what the program writes.
#
#   manual_test.sh PROGRAM MANUAL
#     PROGRAM is a build of tune, MANUAL the page's roff source.
set -eu

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

program=$1 manual=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

groff -man -ww -z "$manual" > "$work/warnings.txt" 2>&1 || fail "groff failed"
[ ! -s "$work/warnings.txt" ] || fail "the manual page has warnings: $(cat "$work/warnings.txt")"

# Plain text: no bold or underline, no hyphenation, and single spaces between words.
groff -man -Tascii -P-cbou -rHY=0 "$manual" | tr -s ' ' > "$work/manual.txt"

# The rendered section headed $1: its lines up to the next heading.
section() {
  awk -v heading="$1" '/^[^ ]/ { inside = ($0 == heading); next } inside' "$work/manual.txt"
}

# The options that the text on standard input lists as a table: a line that starts with an option
# or two ("-h, --help") and ends there, or goes on after two spaces or more.
listed_options() {
  grep -E '^ *-[-a-z]+(, -[-a-z]+)*( {2,}.*)?$' | sed -e 's/^ *//' -e 's/  .*//' | tr ',' '\n' |
    tr -d ' ' | sort
}

# A section's text on one line, to look for phrases a line break may split.
joined() {
  section "$1" | tr '\n' ' ' | tr -s ' '
}

stopping=$(joined 'STOPPING AND PAUSING')
[ -n "$stopping" ] || fail "no section STOPPING AND PAUSING"
for phrase in 'Ctrl-C During a play' 'whole tune kept' 'At a prompt' 'Ctrl-Z During a play' \
    ' fg ' 'Ctrl-D At the start of a line' 'status 0'; do
  case $stopping in *"$phrase"*) ;; *) fail "STOPPING AND PAUSING does not say '$phrase'" ;; esac
done

# The options: those under OPTIONS are the ones the program's help lists, each in the SYNOPSIS
# too, and the program answers each at once, on standard output alone, with status 0.
section OPTIONS | listed_options > "$work/options.txt"
[ -s "$work/options.txt" ] || fail "no options under OPTIONS"
"$program" --help < /dev/null | listed_options > "$work/help-options.txt" ||
  fail "$program --help failed"
diff -u "$work/options.txt" "$work/help-options.txt" ||
  fail "OPTIONS and the program's help list other options"
synopsis=$(joined SYNOPSIS)
while read -r option; do
  case " $synopsis " in *" $option "*) ;; *) fail "the SYNOPSIS lacks $option" ;; esac
  status=0
  "$program" "$option" < /dev/null > "$work/answer.txt" 2> "$work/errors.txt" || status=$?
  [ "$status" -eq 0 ] && [ -s "$work/answer.txt" ] && [ ! -s "$work/errors.txt" ] ||
    fail "$program $option: status $status, standard error: $(cat "$work/errors.txt")"
  ! grep -q '^Hello!' "$work/answer.txt" || fail "$program $option starts the dialogue"
done < "$work/options.txt"

# The table's rows, a note and its pitch, twice: the octave from C4 up, at A4 = 440 Hz in equal
# temperament, rounded to 0.01 Hz.
section PITCHES > "$work/pitches.txt"
[ -s "$work/pitches.txt" ] || fail "no section PITCHES"
awk '
  BEGIN { split("C C# D D# E F F# G G# A A# B", names, " ") }
  $1 ~ /^[A-G]#?4$/ { for (i = 1; i < NF; i += 2) table[$i] = $(i + 1) }
  END {
    for (n = 1; n <= 12; ++n) {
      expected = sprintf("%.2f", 440 * 2 ^ ((n - 10) / 12))
      if (table[names[n] "4"] != expected) {
        print names[n] "4 is " table[names[n] "4"] ", not " expected
        bad = 1
      }
    }
    exit bad
  }' "$work/pitches.txt" > "$work/table-errors.txt" ||
  fail "the table of pitches: $(cat "$work/table-errors.txt")"

# "X (f Hz) plays as p Hz, c cents flat": p is f without its fraction, c = 1200 log2(f / p).
joined PITCHES | grep -oE '\([0-9.]+ Hz\) (plays )?as [0-9]+ Hz, [0-9]+ cents flat' |
  tr -d '(),' > "$work/costs.txt" || true
[ "$(wc -l < "$work/costs.txt")" -ge 2 ] || fail "PITCHES gives no cost of the dropped fraction"
awk '{
    f = $1; p = $(NF - 4); c = $(NF - 2)
    if (p != int(f) || c != int(1200 * log(f / p) / log(2) + 0.5)) { print; bad = 1 }
  }
  END { exit bad }' "$work/costs.txt" > "$work/cost-errors.txt" ||
  fail "a wrong cost of the dropped fraction: $(cat "$work/cost-errors.txt")"

# The example with a rest: shown under EXAMPLES, and in the source between its markers, what is
# typed in bold and what tune writes.
examples=$(joined EXAMPLES)
case $examples in
  *'A tune with a rest'*'Note:1, pitch:0.000000, length:200'*) ;;
  *) fail "EXAMPLES shows no example with a rest" ;;
esac
sed -n '/^\.\\" rest-example-begin/,/^\.\\" rest-example-end/p' "$manual" | grep -v '^\.' |
  grep -v '^\$' | sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" > "$work/example.txt"
sed -n 's/^\\fB\(.*\)\\fP$/\1/p' "$work/example.txt" > "$work/typed.txt"
grep -v '^\\fB' "$work/example.txt" > "$work/expected.txt"
! grep -q '\\' "$work/expected.txt" || fail "a roff escape is left in: $(cat "$work/expected.txt")"
"$program" < "$work/typed.txt" > "$work/output.txt" || fail "$program failed on the example"
diff -u "$work/expected.txt" "$work/output.txt" ||
  fail "the example with a rest is not what $program writes"
