#!/usr/bin/env bash
# Checks that a Windows program imports only DLLs every Windows x86-64 system
# has, so that the one .exe runs with nothing installed beside it.
# Usage: check_windows_imports.sh OBJDUMP PROGRAM.exe
set -euo pipefail
objdump=$1 program=$2
system_dlls=" advapi32.dll bcrypt.dll crypt32.dll kernel32.dll msvcrt.dll normaliz.dll shell32.dll user32.dll ws2_32.dll "
imports=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
[ -n "$imports" ] || { echo "no imports found in $program" >&2; exit 1; }
bad=0
for dll in $imports; do
  case "$system_dlls" in
    *" $dll "*) echo "system: $dll" ;;
    *) echo "not a system DLL: $dll" >&2; bad=1 ;;
  esac
done
exit $bad
