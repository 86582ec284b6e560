#!/bin/sh
# The Debian package and the Windows archive, made with CPack and used as a user would use them.
#
#   package_test.sh deb CPACK RELEASE_BUILD VERSION WORK LICENSE
#     Makes the .deb in WORK, checks its file list and control fields, unpacks it with
#     dpkg-deb -x into WORK/root (nothing is installed), runs the program from there on a session,
#     checks that it is stripped, that its copyright file grants the licence in LICENSE and that
#     the manual page renders without a warning, that the program answers --help and --version,
#     and runs lintian on the package, failing on any error or warning (a warning that has to stay
#     would get a lintian override, with its reason).
#   package_test.sh recipe WAV_NOTES WORK README
#     After "deb": runs the WAV recipe of the unpacked manual page with the unpacked program, and
#     checks the notes in the WAV file it writes (WAV_NOTES prints them), and that README gives
#     the same recipe.
#   package_test.sh windows_zip CPACK WINDOWS_BUILD VERSION WORK WINE LICENSE
#     Makes the .zip in WORK, checks its file list, README and licence, and runs its tune.exe
#     under Wine, on a session and with --help and --version.
set -eu

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A note dropped, one kept and played, and the end after the play as the manual page says: a
# note kept, then 2 at the menu.
session='261.63 100
1
440 100
0
1
330 100
0
2
'
expected_output="Hello!
Thank you for using my tool!
let's start
Note(pitch length):
pitch:261.630005 length:100, right?(RIGHT:0, NO:1)
Note(pitch length):
pitch:440.000000 length:100, right?(RIGHT:0, NO:1)
what do you want to do?
 0.Next Note
 1.Play
 2.Over
SongLength:1
Note:0, pitch:440.000000, length:100
Note(pitch length):
pitch:330.000000 length:100, right?(RIGHT:0, NO:1)
what do you want to do?
 0.Next Note
 1.Play
 2.Over
"

# Runs the session through the command given, its output into $work/output.txt; fails unless the
# program ends with status 0 and writes exactly the expected output, with line ends as in $1
# (lf or crlf).
check_session() {
  line_ends=$1
  shift
  printf '%s' "$session" > "$work/session.txt"
  printf '%s' "$expected_output" > "$work/expected.txt"
  [ "$line_ends" = lf ] || sed -i 's/$/\r/' "$work/expected.txt"
  status=0
  "$@" < "$work/session.txt" > "$work/output.txt" 2> "$work/errors.txt" || status=$?
  [ "$status" -eq 0 ] || fail "$*: exit status $status; standard error: $(cat "$work/errors.txt")"
  cmp -s "$work/expected.txt" "$work/output.txt" ||
    fail "$*: output differs: $(diff "$work/expected.txt" "$work/output.txt" | cat -A)"
}

# Runs the command given with --help, --version and an unknown option; fails unless the first two
# answer at once on standard output, the version being $2 and the licence's holder the one that
# $3 (LICENSE) names, and the third is turned away with status 2. Line ends as in $1 (lf or crlf).
check_options() {
  line_ends=$1 version=$2 licence=$3
  shift 3
  holder=$(sed -n 's/^Copyright (c) //p' "$licence")
  printf 'tune %s\nCopyright (c) %s; free software under the MIT licence.\n' "$version" "$holder" \
    > "$work/expected.txt"
  [ "$line_ends" = lf ] || sed -i 's/$/\r/' "$work/expected.txt"
  "$@" --version < /dev/null > "$work/output.txt" || fail "$* --version: exit status $?"
  cmp -s "$work/expected.txt" "$work/output.txt" ||
    fail "$* --version: $(diff "$work/expected.txt" "$work/output.txt" | cat -A)"
  "$@" --help < /dev/null > "$work/output.txt" || fail "$* --help: exit status $?"
  head -n 1 "$work/output.txt" | grep -q '^Usage: tune' ||
    fail "$* --help: $(cat "$work/output.txt")"
  status=0
  "$@" --no-such-option < /dev/null > "$work/output.txt" 2> "$work/errors.txt" || status=$?
  [ "$status" -eq 2 ] && [ ! -s "$work/output.txt" ] ||
    fail "$* --no-such-option: exit status $status, output: $(cat "$work/output.txt")"
  grep -q "unknown option '--no-such-option'" "$work/errors.txt" ||
    fail "$* --no-such-option: standard error: $(cat "$work/errors.txt")"
}

# Fails unless the file list in $work/files.txt is the one given on standard input.
check_files() {
  sort > "$work/expected-files.txt"
  sort "$work/files.txt" | diff -u "$work/expected-files.txt" - || fail "file list differs"
}

# Fails unless the Debian copyright file $1 grants the MIT licence (Expat, as Debian calls it) in
# the words of $2, to the holder that $2 names.
check_copyright() {
  copyright=$1 licence=$2
  head -n 1 "$copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in Debian's machine-readable format"
  grep -qx 'License: Expat' "$copyright" || fail "the copyright file names no Expat licence"
  holder=$(sed -n 's/^Copyright (c) //p' "$licence")
  grep -qx "Copyright: $holder" "$copyright" || fail "the copyright file's holder is not '$holder'"
  # The licence's text is the paragraph's continuation lines, with " ." for an empty line.
  sed -n '/^License: Expat$/,/^$/{/^ /p}' "$copyright" | sed -e 's/^ //' -e 's/^\.$//' \
    > "$work/licence-text.txt"
  sed -n '/^Permission/,$p' "$licence" | diff -u - "$work/licence-text.txt" ||
    fail "the copyright file's licence text is not the one in $licence"
}

# The Debian packages of the shared libraries that program $1 names as needed.
needed_packages() {
  loaded=$(ldd "$1")
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r soname; do
    path=$(echo "$loaded" | awk -v soname="$soname" '
      { name = $1; sub(".*/", "", name) }
      name == soname { print ($2 == "=>" ? $3 : $1) }')
    # With /usr merged, dpkg knows a library by one of its two paths.
    { [ -n "$path" ] && dpkg -S "$path" "/usr$path" 2>/dev/null | sed 's/:.*//' | grep .; } ||
      echo "no-package-has-$soname"
  done
}

deb() {
  cpack=$1 build=$2 version=$3 work=$4 licence=$5
  rm -rf "$work" && mkdir -p "$work"
  "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack -G DEB"; }
  arch=$(dpkg --print-architecture)
  package=$work/cpack/tune_${version}_${arch}.deb
  [ -f "$package" ] || fail "no $package; cpack made: $(ls "$work/cpack")"

  dpkg-deb -c "$package" | awk '{ print $1, $2, $6 }' > "$work/files.txt"
  check_files << 'EOF'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/tune
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/tune/
-rw-r--r-- root/root ./usr/share/doc/tune/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tune/copyright
drwxr-xr-x root/root ./usr/share/doc/tune/examples/
-rw-r--r-- root/root ./usr/share/doc/tune/examples/ode_to_joy.txt
-rw-r--r-- root/root ./usr/share/doc/tune/examples/scale.txt
-rw-r--r-- root/root ./usr/share/doc/tune/examples/twinkle.txt
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/tune.1.gz
EOF

  field() { dpkg-deb -f "$package" "$1"; }
  for expected in "Package: tune" "Version: $version" "Architecture: $arch" "Section: sound" \
      "Priority: optional" "Recommends: libasound2-plugins | pipewire-alsa" \
      "Maintainer: tune maintainers <maintainers@users.noreply.c-seed-198cd401.example>"; do
    name=${expected%%: *}
    [ "$name: $(field "$name")" = "$expected" ] || fail "$name is '$(field "$name")'"
  done
  summary=$(field Description | head -n 1)
  [ "$summary" = "compose a tune note by note at the console and hear it played" ] ||
    fail "Description's summary is '$summary'"
  [ "$(field Description | grep -c '^ ')" -ge 5 ] || fail "no long description"

  dpkg-deb -x "$package" "$work/root"
  program=$work/root/usr/bin/tune
  depends=$(field Depends)  # worked out by dpkg-shlibdeps, with versions
  for library in libasound2 libc6 $(needed_packages "$program"); do
    case ", $depends" in *", $library ("*) ;; *) fail "Depends ($depends) lacks $library" ;; esac
  done
  ! readelf -S --wide "$program" | grep -Eq ' \.(symtab|debug_[a-z]+) ' || fail "not stripped"
  check_copyright "$work/root/usr/share/doc/tune/copyright" "$licence"

  # Sound to ALSA's null device, whatever this machine's sound server.
  mkdir "$work/home"
  echo 'pcm.!default { type null }' > "$work/home/.asoundrc"
  check_session lf env HOME="$work/home" XDG_CONFIG_HOME="$work/home" \
    PULSE_SERVER=unix:/nonexistent "$program"
  [ ! -s "$work/errors.txt" ] || fail "standard error: $(cat "$work/errors.txt")"
  check_options lf "$version" "$licence" "$program"

  # The version is the same everywhere.
  zcat "$work/root/usr/share/doc/tune/changelog.gz" | head -n 1 | grep -q "^tune ($version) " ||
    fail "the changelog's top entry is not version $version"
  manual=$work/root/usr/share/man/man1/tune.1.gz
  zcat "$manual" | grep -q "^\.TH TUNE 1 [0-9-]* \"tune $version\" " ||
    fail "the manual page's .TH line is not for version $version"

  zcat "$manual" | groff -man -ww -z > "$work/groff.txt" 2>&1 || fail "groff failed"
  [ ! -s "$work/groff.txt" ] || fail "the manual page has warnings: $(cat "$work/groff.txt")"

  status=0
  lintian --fail-on error,warning "$package" > "$work/lintian.txt" 2>&1 || status=$?
  echo "lintian $package:"
  cat "$work/lintian.txt"
  [ "$status" -eq 0 ] || fail "lintian found errors or warnings (status $status)"
}

recipe() {
  wav_notes=$1 work=$2 readme=$3
  root=$work/root
  [ -x "$root/usr/bin/tune" ] || fail "no unpacked package in $root"
  dir=$work/recipe
  rm -rf "$dir" && mkdir -p "$dir"
  # The lines between the manual page's markers, with the roff escapes they use undone.
  zcat "$root/usr/share/man/man1/tune.1.gz" |
    sed -n '/^\.\\" recipe-begin/,/^\.\\" recipe-end/p' | grep -v '^\.' |
    sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" > "$dir/recipe.sh"
  grep -q '^HOME=.* tune < scale.txt$' "$dir/recipe.sh" || fail "no recipe in the manual page"
  ! grep -q '\\' "$dir/recipe.sh" || fail "a roff escape is left in: $(cat "$dir/recipe.sh")"
  awk '/^<!-- wav-recipe/ { found = 1; next }
       found && /^```sh$/ { copying = 1; next }
       copying && /^```$/ { exit }
       copying { print }' "$readme" | diff -u "$dir/recipe.sh" - ||
    fail "the README's WAV recipe is not the manual page's"
  cp "$root/usr/share/doc/tune/examples/scale.txt" "$dir/"
  (cd "$dir" && unset XDG_CONFIG_HOME && PATH="$root/usr/bin:$PATH" sh -eu recipe.sh \
    > output.txt 2> errors.txt) || fail "the recipe failed: $(cat "$dir/errors.txt")"
  [ ! -s "$dir/errors.txt" ] || fail "standard error: $(cat "$dir/errors.txt")"
  grep -qx 'SongLength:8' "$dir/output.txt" || fail "the scale was not played"

  "$wav_notes" "$dir/tune.wav" > "$dir/notes.txt"
  echo "heard in tune.wav:"
  cat "$dir/notes.txt"
  # examples/scale.txt: 261.63, 293.66, 329.63, 349.23, 392, 440, 493.88, 523.25 Hz, played at
  # the whole hertz below, for 400 ms each and 800 ms the last.
  awk -v expected="261 400 293 400 329 400 349 400 392 400 440 400 493 400 523 800" '
    BEGIN { count = split(expected, e, " ") / 2 }
    NR == 1 { if ($0 != "channels 1 rate 48000") bad = 1; next }
    {
      n = NR - 1
      if (n > count || $1 < e[2 * n - 1] - 0.5 || $1 > e[2 * n - 1] + 0.5 ||
          $2 < e[2 * n] - 1 || $2 > e[2 * n] + 1) bad = 1
    }
    END { exit bad || NR - 1 != count }' "$dir/notes.txt" ||
    fail "tune.wav does not hold the notes of scale.txt"
}

windows_zip() {
  cpack=$1 build=$2 version=$3 work=$4 wine=$5 licence=$6
  rm -rf "$work" && mkdir -p "$work"
  "$cpack" -G ZIP --config "$build/CPackConfig.cmake" -B "$work/cpack" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack -G ZIP"; }
  archive=$work/cpack/tune-$version-win64.zip
  [ -f "$archive" ] || fail "no $archive; cpack made: $(ls "$work/cpack")"

  unzip -Z1 "$archive" > "$work/files.txt"
  sed "s/VERSION/$version/" << 'EOF' | check_files
tune-VERSION-win64/LICENSE.txt
tune-VERSION-win64/README.txt
tune-VERSION-win64/examples/
tune-VERSION-win64/examples/ode_to_joy.txt
tune-VERSION-win64/examples/scale.txt
tune-VERSION-win64/examples/twinkle.txt
tune-VERSION-win64/tune.exe
EOF
  unzip -q "$archive" -d "$work/unzipped"
  top=$work/unzipped/tune-$version-win64
  awk '!/\r$/ { exit 1 }' "$top/README.txt" || fail "README.txt has a line without CR LF"
  grep -q "^tune $version for 64-bit Windows" "$top/README.txt" || fail "README.txt's version"
  sed 's/$/\r/' "$licence" | cmp -s - "$top/LICENSE.txt" ||
    fail "LICENSE.txt is not $licence with CR LF line ends"

  check_session crlf "$wine" "$top/tune.exe"
  check_options crlf "$version" "$licence" "$wine" "$top/tune.exe"
}

case ${1:-} in
  deb | recipe | windows_zip) "$@" ;;
  *) fail "usage: package_test.sh deb|recipe|windows_zip ARGUMENTS" ;;
esac
