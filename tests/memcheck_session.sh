#!/bin/sh
# Runs one long session through the program (built without sanitizers, silent back end) under
# valgrind's memcheck, and fails on any memory error or leak.
set -eu
program=$1
session() {
  awk 'BEGIN {
    for (i = 1; i <= 3000; i++) {
      printf "%d.%d %d\n", 100 + i % 900, i % 7, i % 3   # short notes, some of no length
      if (i % 10 == 0) print "not a number"             # asked again
      printf "%d\n", i % 11 == 0                         # every eleventh one rejected
      if (i % 11 != 0) printf "%d\n", i % 1000 == 0      # now and then played
    }
    printf "1e999999 -99999999999 0 0 -nan -1 0 1 "         # ends inside a number: 4
    printf "4"
  }'
}
session | valgrind --quiet --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
  "$program" > /dev/null
