#!/usr/bin/env bash
# The Windows build of usb_grab4, tried under wine against the emulated module.
#
# Cross-compiles usb_grab4.exe (linked against an import library made from
# windows/libusb-1.0.def) and the stand-in libusb-1.0.dll that plays the
# emulated module, checks what the two binaries import and export, then runs
# the .exe under wine64 in a fresh, headless prefix through a table of cases
# and compares its output, exit status, capture files and wire log with what a
# host-side program works out from the emulated module's description of the
# capture run (windows/host/windows_check.cpp); that program also checks the
# scripted pauses in the stand-in's wire log.  Wine itself is set up and ended
# by .ci/wine.sh.
#
# Run from the repository root.  Debian 12 packages it needs:
#   cmake make g++ g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
#   libusb-1.0-0-dev wine64
set -euo pipefail

repo=$(pwd)
if [[ ! -f "$repo/windows/CMakeLists.txt" ]]; then
    echo "run this from the repository root" >&2
    exit 2
fi

source .ci/wine.sh

started=$SECONDS
work=$(mktemp -d "${TMPDIR:-/tmp}/usb_grab4-windows.XXXXXX")
build=$work/build
expected=$work/expected
run=$work/run
mkdir -p "$expected" "$run"

finish() {
    wine_end
    rm -rf "$work"
}
trap finish EXIT

step() { printf '== %s (%ds)\n' "$*" $((SECONDS - started)); }

# --- build ---------------------------------------------------------------
step "cross-compiling usb_grab4.exe and the stand-in libusb-1.0.dll"
if ! cmake -S windows -B "$build" --toolchain mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
        >"$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    exit 1
fi
cmake --build "$build" -j2

step "building the host-side checker and the expected results"
if ! { cmake -S windows/host -B "$work/host" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$work/host" -j2; } >"$work/host.log" 2>&1; then
    cat "$work/host.log"
    exit 1
fi
checker=$work/host/windows_check
"$checker" expected "$expected"
printf 'no device\n' >"$expected/no_device"
printf 'cannot initialise libusb: LIBUSB_ERROR_OTHER\n' >"$expected/init_failure"

# --- what the binaries import and export ---------------------------------
step "checking imports and exports"
def_names=$(sed -e 's/;.*//' windows/libusb-1.0.def | awk 'done && NF {print $1} /^EXPORTS/ {done = 1}' | sort)
# dlltool does not fail on a .def it misreads, so the library itself is read.
import_names=$(x86_64-w64-mingw32-nm "$build/import/libusb-1.0.dll.a" | awk '$2 == "T" {print $3}' | sort)

link_failures=0
same() {  # same WHAT EXPECTED ACTUAL
    if [[ "$2" == "$3" ]]; then
        echo "ok: $1"
    else
        echo "FAIL: $1"
        diff <(echo "$2") <(echo "$3") | sed 's/^/    /' || true
        link_failures=$((link_failures + 1))
    fi
}
same "the import library defines exactly the entry points of libusb-1.0.def" \
    "$def_names" "$import_names"
same "usb_grab4.exe imports exactly those entry points from libusb-1.0.dll" \
    "$def_names" "$(pe_imports "$build/usb_grab4.exe" libusb-1.0.dll)"
same "usb_grab4.exe needs no DLL but the system's and libusb-1.0.dll" \
    "$(printf '%s\n' KERNEL32.dll libusb-1.0.dll msvcrt.dll)" "$(pe_dlls "$build/usb_grab4.exe")"
same "the stand-in exports exactly those entry points" \
    "$def_names" "$(pe_exports "$build/libusb-1.0.dll")"
same "the stand-in needs no DLL but the system's" \
    "$(printf '%s\n' KERNEL32.dll msvcrt.dll)" "$(pe_dlls "$build/libusb-1.0.dll")"
if ((link_failures > 0)); then
    echo "0 passed, $link_failures failed"
    exit 1
fi

# The two files a Windows machine would get, side by side.
cp "$build/usb_grab4.exe" "$build/libusb-1.0.dll" "$run/"

# --- wine ----------------------------------------------------------------
step "initialising a fresh wine prefix"
wine_prefix "$work"

capture_dir=$(sed -n 's/^CAPTURE_DIR:STRING=//p' "$build/CMakeCache.txt")
captures=$("$WINE" winepath -u "$capture_dir")
captures=${captures%/}
[[ -n "$captures" && "$captures" == "$WINEPREFIX"/* ]] || {
    echo "cannot place $capture_dir inside $WINEPREFIX (got '$captures')"
    exit 1
}
capture_names=$("$checker" names | tr '\n' ' ')
capture_names=${capture_names% }

# Earlier captures of other content, each larger than the frame that replaces
# it, so a frame written over one without truncating it would show.
mkdir -p "$work/old"
for name in $capture_names; do
    (yes "earlier capture $name, CR LF follows"$'\r' || true) | head -c 60000 >"$work/old/$name"
done

# The outermost directory on the way to the captures that a fresh prefix
# lacks: removing it gives the tool the whole chain to create.
fresh_root=$captures
while [[ ! -e "$(dirname "$fresh_root")" ]]; do
    fresh_root=$(dirname "$fresh_root")
done

prepare_captures() {
    rm -rf "$fresh_root"
    case "$1" in
    absent) ;;
    old) mkdir -p "$captures" && cp "$work/old/"* "$captures/" ;;
    esac
}

# The capture directory holds exactly the four files, equal to those in $1.
captures_equal() {
    local listing
    listing=$(cd "$captures" 2>/dev/null && ls -A | tr '\n' ' ')
    if [[ "$listing" != "$capture_names " ]]; then
        echo "capture directory holds [${listing% }], not [$capture_names]"
        return 1
    fi
    local name
    for name in $capture_names; do
        cmp "$1/$name" "$captures/$name" 2>&1 || return 1
    done
}

drop_stamps() { sed -E 's/^ *[0-9]+\.[0-9]+ ms //' "$1"; }

# name              scenario        captures  exit  stdout        stderr       captures  wire log
#                                   before                                     after
cases=(
    "no_module         no_module       old       1     no_device     empty        old       none"
    "unknown_scenario  no_such_module  old       1     init_failure  names_it     old       none"
    "fresh_directory   healthy_module  absent    0     stdout        empty        frames    wire"
    "over_old_files    healthy_module  old       0     stdout        empty        frames    wire"
)

passed=0
failed=0
for row in "${cases[@]}"; do
    read -r name scenario before want_status want_stdout want_stderr after want_wire <<<"$row"
    step "case $name"
    prepare_captures "$before"
    out=$work/$name.stdout
    err=$work/$name.stderr
    wire=$work/$name.wire
    rm -f "$wire"
    case_started=$SECONDS
    set +e
    (cd "$run" && EMULATED_MODULE_SCENARIO=$scenario EMULATED_MODULE_WIRE_LOG=$wire \
        timeout 90 "$WINE" ./usb_grab4.exe </dev/null >"$out" 2>"$err")
    status=$?
    set -e

    problems=()
    [[ "$status" == "$want_status" ]] || problems+=("exit status $status, wanted $want_status")
    cmp -s "$expected/$want_stdout" "$out" ||
        problems+=("stdout differs: $(cmp "$expected/$want_stdout" "$out" 2>&1 | head -1 || true)")
    case "$want_stderr" in
    empty) [[ ! -s "$err" ]] || problems+=("stderr not empty") ;;
    names_it) grep -qF "no scenario called \"$scenario\"" "$err" ||
        problems+=("stderr does not name the unknown scenario") ;;
    esac
    case "$after" in
    old) why=$(captures_equal "$work/old") || problems+=("earlier captures not left as they were: $why") ;;
    frames) why=$(captures_equal "$expected") || problems+=("captures are not the frames: $why") ;;
    esac
    case "$want_wire" in
    none) [[ ! -s "$wire" ]] || problems+=("the module was opened") ;;
    wire)
        if ! diff <(drop_stamps "$expected/wire") <(drop_stamps "$wire") >"$work/$name.wire.diff"; then
            problems+=("wire log differs from the expected one: $(head -4 "$work/$name.wire.diff" | tr '\n' '|')")
        fi
        if ! pauses=$("$checker" pauses "$wire"); then
            problems+=("scripted pauses: $(tail -n +2 <<<"$pauses" | tr '\n' '|')")
        fi
        echo "    $(head -1 <<<"$pauses")"
        ;;
    esac

    if ((${#problems[@]} == 0)); then
        echo "PASS $name ($((SECONDS - case_started)) s)"
        passed=$((passed + 1))
    else
        echo "FAIL $name"
        printf '    %s\n' "${problems[@]}"
        echo "    --- stdout:"; sed 's/^/    /' "$out"
        echo "    --- stderr:"; sed 's/^/    /' "$err"
        failed=$((failed + 1))
    fi
done

step "done"
echo "windows: $passed passed, $failed failed"
((failed == 0))
