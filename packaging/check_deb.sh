#!/usr/bin/env bash
# Checks the built Debian package of corvane-waiter:
#   check_deb.sh CHECK DEB VERSION PACKAGING_DIR
# CHECK is one of
#   fields    the control fields (section utils, Recommends ca-certificates),
#             Depends from the binary's libraries, and the changelog's latest
#             entry against the package
#   contents  exactly the expected files, owned by root, modes 0755 and 0644
#   docs      the README in /usr/share/doc is the user README of
#             PACKAGING_DIR, not the developer one, and points to the manual page
#   runs      unpacked into a temporary folder, the program prints its usage
#   hardening the program is position independent, with full RELRO, stack
#             protection and fortified libc calls
#   manpage   the installed manual page renders without a warning and has every
#             section
#   lintian   Debian's package checker reports no error and no warning
# Prints what is wrong and exits 1 on the first failed expectation.
set -euo pipefail

check=$1
deb=$2
version=$3
packaging=${4:-}

fail() {
  echo "check_deb $check: $*" >&2
  exit 1
}

[ -f "$deb" ] || fail "no package at $deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

field() { dpkg-deb --field "$deb" "$1"; }

# expect_field NAME EXTENDED-REGEX: the whole field value must match.
expect_field() {
  local value
  value=$(field "$1")
  [[ $value =~ ^$2$ ]] || fail "field $1 is '$value', expected /$2/"
}

case $check in
  fields)
    dpkg-deb --info "$deb"
    expect_field Package 'corvane-waiter'
    expect_field Version "${version//./\\.}"
    expect_field Architecture "$(dpkg --print-architecture)"
    expect_field Section 'utils'
    expect_field Recommends 'ca-certificates'
    expect_field Priority 'optional'
    expect_field Maintainer '[^<>]+ <[^<>@ ]+@[^<>@ ]+>'
    # One synopsis line, then an extended description.
    description=$(field Description)
    synopsis=$(head -n 1 <<<"$description")
    [ -n "$synopsis" ] && [ "${#synopsis}" -le 80 ] || fail "synopsis '$synopsis'"
    [ "$(wc -l <<<"$description")" -ge 3 ] || fail "no extended description"
    # Depends is computed from the binary's shared libraries.
    depends=$(field Depends)
    for lib in libc6 libcurl4 libstdc++6 libutf8proc2; do
      [[ ", $depends," == *", $lib "* ]] || fail "Depends lacks $lib: $depends"
    done
    # The changelog's latest entry names this version and this maintainer.
    dpkg-deb -x "$deb" "$work/root"
    gzip -dc "$work/root/usr/share/doc/corvane-waiter/changelog.gz" >"$work/changelog"
    logged=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
    [ "$logged" = "$version" ] || fail "changelog's latest version is $logged, the package's $version"
    logged=$(dpkg-parsechangelog -l "$work/changelog" -S Maintainer)
    [ "$logged" = "$(field Maintainer)" ] || fail "changelog's maintainer is $logged"
    ;;

  contents)
    # Each line: mode owner/group path (directories end in /).
    dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }' >"$work/list"
    cat >"$work/want" <<'EOF'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/corvane-waiter
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/corvane-waiter/
-rw-r--r-- root/root ./usr/share/doc/corvane-waiter/README.md
-rw-r--r-- root/root ./usr/share/doc/corvane-waiter/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/corvane-waiter/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/corvane-waiter.1.gz
EOF
    sort -k3 "$work/list" >"$work/got"
    diff -u "$work/want" "$work/got" || fail "unexpected contents (- expected, + packaged)"
    ;;

  docs)
    [ -n "$packaging" ] && [ -f "$packaging/README.user.md" ] || fail "no user README in '$packaging'"
    dpkg-deb -x "$deb" "$work/root"
    readme=$work/root/usr/share/doc/corvane-waiter/README.md
    [ -f "$readme" ] || fail "no README in /usr/share/doc/corvane-waiter"
    cmp -s "$readme" "$packaging/README.user.md" || fail "the packaged README is not $packaging/README.user.md"
    grep -q 'man corvane-waiter' "$readme" || fail "the README does not point to the manual page"
    # What a user needs, and nothing of the developer's tools.
    for topic in '## The state file' '## Real servers' '## Logs' '## Troubleshooting'; do
      grep -qx "$topic" "$readme" || fail "the README lacks the section '$topic'"
    done
    for tool in scripts/demo scripts/test scripts/fuzz corvane-sim; do
      ! grep -q "$tool" "$readme" || fail "the README names the developer tool $tool"
    done
    ;;

  runs)
    dpkg-deb -x "$deb" "$work/root"
    program=$work/root/usr/bin/corvane-waiter
    set +e
    "$program" -h >"$work/out" 2>"$work/err" </dev/null
    code=$?
    set -e
    [ "$code" -eq 0 ] || fail "-h exited with $code: $(cat "$work/err")"
    [ ! -s "$work/out" ] || fail "-h wrote to standard output: $(cat "$work/out")"
    [ "$(head -n 1 "$work/err")" = "Usage of $program:" ] || fail "usage starts with '$(head -n 1 "$work/err")'"
    grep -qx '  --stage string' "$work/err" || fail "usage lacks --stage: $(cat "$work/err")"
    ;;

  hardening)
    dpkg-deb -x "$deb" "$work/root"
    program=$work/root/usr/bin/corvane-waiter
    readelf --file-header "$program" | grep -Eq 'Type: +DYN' || fail "not a position-independent executable"
    readelf --program-headers --wide "$program" | grep -q GNU_RELRO || fail "no RELRO segment"
    readelf --dynamic "$program" | grep -q BIND_NOW || fail "not linked with -z now"
    symbols=$(readelf --dyn-syms --wide "$program")
    grep -q ' __stack_chk_fail' <<<"$symbols" || fail "no stack protection"
    grep -Ev '__stack_chk_fail' <<<"$symbols" | grep -Eq ' __[a-z0-9_]+_chk@' || fail "no fortified libc call"
    ;;

  manpage)
    dpkg-deb -x "$deb" "$work/root"
    page=$work/root/usr/share/man/man1/corvane-waiter.1.gz
    gzip -t "$page" || fail "manual page is not gzip data"
    # Every groff warning category on; any line on standard error fails.
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -E UTF-8 -l "$page" >"$work/text" 2>"$work/err" \
      || fail "man failed: $(cat "$work/err")"
    [ ! -s "$work/err" ] || fail "man warned: $(cat "$work/err")"
    head -n 1 "$work/text" | grep -q '^CORVANE-WAITER(1) ' || fail "no title line: $(head -n 1 "$work/text")"
    tail -n 1 "$work/text" | grep -q "corvane-waiter $version " || fail "footer lacks the version $version"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' 'THE STATE FILE' LOG ENVIRONMENT \
      LIMITS SIGNALS FILES EXAMPLES 'SEE ALSO'; do
      grep -qx "$section" "$work/text" || fail "no section $section"
    done
    ;;

  lintian)
    # Root may run lintian only with --allow-root; every tag is shown.
    lintian --allow-root --fail-on error,warning --display-info --no-cfg "$deb" \
      || fail "lintian found errors or warnings"
    ;;

  *)
    fail "unknown check (fields, contents, docs, runs, hardening, manpage, lintian)"
    ;;
esac
echo "check_deb $check: ok"
