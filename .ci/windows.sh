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
# The same tool for a capture folder named in Chinese, whose parent a test
# makes: the path must reach the file system as the characters it is.
named_capture_dir="C:/users/张三/捕获/"
if ! { cmake -S windows -B "$work/build-named" --toolchain mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
           -DCAPTURE_DIR="$named_capture_dir" &&
       cmake --build "$work/build-named" -j2 --target usb_grab4; } >"$work/build-named.log" 2>&1; then
    cat "$work/build-named.log"
    exit 1
fi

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
    "$(printf '%s\n' ADVAPI32.dll KERNEL32.dll libusb-1.0.dll msvcrt.dll)" "$(pe_dlls "$build/usb_grab4.exe")"
same "the stand-in exports exactly those entry points" \
    "$def_names" "$(pe_exports "$build/libusb-1.0.dll")"
same "the stand-in needs no DLL but the system's" \
    "$(printf '%s\n' KERNEL32.dll msvcrt.dll)" "$(pe_dlls "$build/libusb-1.0.dll")"
if ((link_failures > 0)); then
    echo "0 passed, $link_failures failed"
    exit 1
fi

# The two files a Windows machine would get, side by side, for each build;
# the probe beside them.
mkdir -p "$run/default" "$run/named"
cp "$build/usb_grab4.exe" "$build/libusb-1.0.dll" "$run/default/"
cp "$work/build-named/usb_grab4.exe" "$build/libusb-1.0.dll" "$run/named/"
cp "$build/folder_probe.exe" "$run/"

# --- wine ----------------------------------------------------------------
step "initialising a fresh wine prefix"
wine_prefix "$work"

drive_c=$WINEPREFIX/drive_c
# Where wine keeps a C: path (wine's folder names are the lower-case ones).
on_drive_c() { local path=${1#[Cc]:/}; echo "$drive_c/${path%/}"; }
declare -A capture_dir
capture_dir[default]=$(sed -n 's/^CAPTURE_DIR:STRING=//p' "$build/CMakeCache.txt")
capture_dir[named]=$named_capture_dir
[[ ${capture_dir[default]} == [Cc]:/*/*/ ]] || {
    echo "the default capture folder ${capture_dir[default]} is not a folder below another on C:"
    exit 1
}
# The named build's capture folder, its parent, and a folder elsewhere that
# links on the way lead to.
captures=$(on_drive_c "$named_capture_dir")
parent=$(dirname "$captures")
elsewhere=$drive_c/users/elsewhere
capture_names=$("$checker" names | tr '\n' ' ')
capture_names=${capture_names% }

# Earlier captures of other content, each larger than the frame that replaces
# it, so a frame written over one without truncating it would show.
mkdir -p "$work/old"
for name in $capture_names; do
    (yes "earlier capture $name, CR LF follows"$'\r' || true) | head -c 60000 >"$work/old/$name"
done

# The folders of a case before the run.  The default build's capture folder
# lies in an account wine does not have, so its parent is always missing.
prepare_captures() {
    rm -rf "$parent" "$elsewhere"
    case "$1" in
    no_parent) ;;
    absent) mkdir -p "$parent" ;;
    old) mkdir -p "$captures" && cp "$work/old/"* "$captures/" ;;
    link_on_the_way)  # the parent is a link to a folder that holds a capture folder
        mkdir -p "$elsewhere/$(basename "$captures")" && cp "$work/old/"* "$elsewhere/$(basename "$captures")/"
        ln -s "$(basename "$elsewhere")" "$parent" ;;
    link_as_folder)  # the capture folder is a link to a folder that holds captures
        mkdir -p "$parent" "$elsewhere" && cp "$work/old/"* "$elsewhere/"
        ln -s "../$(basename "$elsewhere")" "$captures" ;;
    esac
}

# The capture folder (through any link) holds exactly the four files, equal to
# those in $1.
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

# Everything on drive C: but Windows' own folder, for "nothing was created".
drive_c_listing() { (cd "$drive_c" && find . -path ./windows -prune -o -print | sort); }

# The line each grab prints when the capture folder is refused.
temp_folder=$("$WINE" cmd /c 'echo %TEMP%' | tr -d '\r' | tr '\\' /)/
refusal_line() {  # refusal_line BEFORE BUILD
    local dir=${capture_dir[$2]}
    local up=${dir%/*/}/
    case "$1" in
    no_parent) echo "cannot use capture directory $dir: $up does not exist; build for this account with -DCAPTURE_DIR=$temp_folder$(basename "$dir")/" ;;
    link_on_the_way) echo "cannot use capture directory $dir: $up is a junction, a symbolic link or no folder; remove it or build with another CAPTURE_DIR" ;;
    link_as_folder) echo "cannot use capture directory $dir: $dir is a junction, a symbolic link or no folder; remove it or build with another CAPTURE_DIR" ;;
    esac
}

drop_stamps() { sed -E 's/^ *[0-9]+\.[0-9]+ ms //' "$1"; }

# build: default (the compiled-in capture folder, in an account wine lacks) or
#   named (the capture folder named in Chinese); after: what the folders hold
#   afterwards (frames_private: the frames, in a folder the tool made with an
#   access list for the operator and SYSTEM alone; nothing: nothing was made).
# name              build    scenario        captures         exit  stdout        stderr    captures        wire log
#                                            before                                         after
cases=(
    "no_module         named    no_module       old              1     no_device     empty     old             none"
    "unknown_scenario  named    no_such_module  old              1     init_failure  names_it  old             none"
    "fresh_directory   named    healthy_module  absent           0     stdout        empty     frames_private  wire"
    "over_old_files    named    healthy_module  old              0     stdout        empty     frames          wire"
    "parent_missing    default  healthy_module  no_parent        0     refused       empty     nothing         wire"
    "link_on_the_way   named    healthy_module  link_on_the_way  0     refused       empty     old             wire"
    "link_as_folder    named    healthy_module  link_as_folder   0     refused       empty     old             wire"
)

passed=0
failed=0
for row in "${cases[@]}"; do
    read -r name build_name scenario before want_status want_stdout want_stderr after want_wire <<<"$row"
    step "case $name"
    prepare_captures "$before"
    if [[ $want_stdout == refused ]]; then
        "$checker" output "$(refusal_line "$before" "$build_name")" >"$expected/$name.refused"
        want_stdout=$name.refused
    fi
    listing_before=$(drive_c_listing)
    out=$work/$name.stdout
    err=$work/$name.stderr
    wire=$work/$name.wire
    rm -f "$wire"
    case_started=$SECONDS
    set +e
    (cd "$run/$build_name" && EMULATED_MODULE_SCENARIO=$scenario EMULATED_MODULE_WIRE_LOG=$wire \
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
    frames*) why=$(captures_equal "$expected") || problems+=("captures are not the frames: $why") ;;
    nothing) [[ $(drive_c_listing) == "$listing_before" ]] ||
        problems+=("made: $(diff <(echo "$listing_before") <(drive_c_listing) | grep '^>' | tr '\n' ' ')") ;;
    esac
    if [[ $after == frames_private ]]; then
        # Run in the folder itself: its name need not cross wine's command line.
        acl=$(cd "$captures" && "$WINE" "$run/folder_probe.exe" acl . 2>&1) ||
            problems+=("the capture folder's access list is not the operator's and SYSTEM's alone")
        echo "    capture folder: $acl"
        echo "    its parent: $(cd "$parent" && "$WINE" "$run/folder_probe.exe" acl . 2>&1)"
    fi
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
