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
# scripted pauses in the stand-in's wire log.  Wine keeps no access list on a
# folder (it shows one made from the Unix mode), so the cases about access
# lists run where wine can hold the list and say "NOT SHOWN" where it cannot;
# windows/access_list_check.cpp judges those lists in memory, as the tool
# judges what it reads from a folder.  Wine itself is set up and ended by
# .ci/wine.sh.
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
# The wine prefix, and with it drive C and the capture folders, in memory where
# the machine has /dev/shm: the scripted pauses are held to 50 ms, and on a
# shared disk one flush of a stored frame has been seen to stall a store by
# more than that under wine.
scratch=${TMPDIR:-/tmp}
[[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]] && scratch=/dev/shm
work=$(mktemp -d "$scratch/usb_grab4-windows.XXXXXX")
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

# The DLLs usb_grab4.exe may import: Windows' own and libusb's.
exe_dlls="ADVAPI32.dll KERNEL32.dll WINMM.dll libusb-1.0.dll msvcrt.dll ntdll.dll"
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
    "$(printf '%s\n' $exe_dlls | sort)" "$(pe_dlls "$build/usb_grab4.exe")"
same "usb_grab4.exe asks for 1 ms timer ticks for the run and gives them back" \
    "$(printf '%s\n' timeBeginPeriod timeEndPeriod)" "$(pe_imports "$build/usb_grab4.exe" WINMM.dll)"
same "usb_grab4.exe opens its files relative to the held capture folder" \
    NtCreateFile "$(pe_imports "$build/usb_grab4.exe" ntdll.dll | grep -x NtCreateFile)"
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
mkdir -p "$run/checks"
cp "$build/access_list_check.exe" "$build/libusb-1.0.dll" "$run/checks/"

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

# This account's own Temp folder under wine, and a build of the tool whose
# capture folder lies in it: the folders of a profile must pass.
temp_folder=$(wine_run cmd /c 'echo %TEMP%' | tr -d '\r' | tr '\\' /)/
capture_dir[profile]=${temp_folder}gristmill/
step "cross-compiling usb_grab4.exe for ${capture_dir[profile]}"
if ! { cmake -S windows -B "$work/build-profile" --toolchain mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
           -DCAPTURE_DIR="${capture_dir[profile]}" &&
       cmake --build "$work/build-profile" -j2 --target usb_grab4; } >"$work/build-profile.log" 2>&1; then
    cat "$work/build-profile.log"
    exit 1
fi
mkdir -p "$run/profile"
cp "$work/build-profile/usb_grab4.exe" "$build/libusb-1.0.dll" "$run/profile/"

# A case's capture folder and its parent (set for each case from its build),
# and a folder elsewhere that links on the way lead to.
captures=
parent=
elsewhere=$drive_c/users/elsewhere
capture_names=$("$checker" names | tr '\n' ' ')
capture_names=${capture_names% }

# Earlier captures of other content, each larger than the frame that replaces
# it, so a frame written over one without truncating it would show.
mkdir -p "$work/old"
for name in $capture_names; do
    (yes "earlier capture $name, CR LF follows"$'\r' || true) | head -c 60000 >"$work/old/$name"
done

# A leftover of an earlier store that never finished, at a temporary name.
(yes "a store killed half-way" || true) | head -c 5000 >"$work/leftover"
leftover_name=hand1.bin.tmp
# A Unix account other than the one wine runs as: wine shows the files it
# owns as another account's.
other_uid=54321

# Wine keeps no access list of its own: it shows one made from the Unix mode
# (the owner and SYSTEM with full control, Everyone with what the mode gives
# others).  A list that Windows' call cannot set under wine is set through
# the mode that shows it, where there is one; a case whose list wine cannot
# hold at all is not run, and says so.
declare -A mode_showing=([operator_system]=700 [everyone_read]=755 [everyone_change]=777)
not_shown=""
give_acl() {  # give_acl FOLDER LIST
    local said
    if said=$(cd "$1" && wine_run "$run/folder_probe.exe" set-acl . "$2"); then
        echo "    $said (through Windows' call)"
        return
    fi
    if [[ -n ${mode_showing[$2]:-} ]]; then
        chmod "${mode_showing[$2]}" "$1"
        if said=$(cd "$1" && wine_run "$run/folder_probe.exe" has-acl . "$2"); then
            echo "    $said (through the Unix mode ${mode_showing[$2]})"
            return
        fi
    fi
    not_shown="wine cannot hold the access list $2 ($said)"
}

# The folders of a case before the run.  The default build's capture folder
# lies in an account wine does not have, so its parent is always missing.
# A capture folder made here is the operator's alone (mode 0700), unless the
# case gives it (acl:LIST) or its parent (parent_acl:LIST) another list.
prepare_captures() {
    not_shown=""
    if [[ $1 == in_profile ]]; then
        # The profile's folders stay as wine made them; its Temp folder is
        # made if wine has not made it yet.
        rm -rf "$captures"
        mkdir -p "$parent"
        return
    fi
    rm -rf "$parent" "$elsewhere"
    case "$1" in
    no_parent) ;;
    absent) mkdir -p "$parent" ;;
    old | acl:* | parent_acl:* | leftover_*)
        mkdir -p "$captures" && cp "$work/old/"* "$captures/" && chmod 700 "$captures" ;;
    esac
    case "$1" in
    acl:*) give_acl "$captures" "${1#acl:}" ;;
    parent_acl:*) give_acl "$parent" "${1#parent_acl:}" ;;
    leftover_own)
        cp "$work/leftover" "$captures/$leftover_name"
        cp "$work/leftover" "$captures/bg2.bin.tmp7" ;;
    leftover_other)
        cp "$work/leftover" "$captures/$leftover_name"
        chown "$other_uid" "$captures/$leftover_name"
        local said
        if said=$(cd "$captures" && wine_run "$run/folder_probe.exe" owner "$leftover_name"); then
            not_shown="wine shows the leftover as the operator's ($said)"
        else
            echo "    leftover: $said"
        fi ;;
    link_on_the_way)  # the parent is a link to a folder that holds a capture folder
        mkdir -p "$elsewhere/$(basename "$captures")" && cp "$work/old/"* "$elsewhere/$(basename "$captures")/"
        ln -s "$(basename "$elsewhere")" "$parent" ;;
    link_as_folder)  # the capture folder is a link to a folder that holds captures
        mkdir -p "$parent" "$elsewhere" && cp "$work/old/"* "$elsewhere/"
        ln -s "../$(basename "$elsewhere")" "$captures" ;;
    esac
}

# The capture folder (through any link) holds exactly the four files, equal to
# those in $1, and the leftover when $2 is "and_leftover".
captures_equal() {
    local listing wanted=$capture_names
    [[ ${2:-} == and_leftover ]] && wanted+=" $leftover_name"
    listing=$(cd "$captures" 2>/dev/null && ls -A | tr '\n' ' ')
    if [[ "$listing" != "$wanted " ]]; then
        echo "capture directory holds [${listing% }], not [$wanted]"
        return 1
    fi
    local name
    for name in $capture_names; do
        cmp "$1/$name" "$captures/$name" 2>&1 || return 1
    done
    if [[ ${2:-} == and_leftover ]]; then
        cmp "$work/leftover" "$captures/$leftover_name" 2>&1 || return 1
    fi
}

# Everything on drive C: but Windows' own folder, for "nothing was created".
drive_c_listing() { (cd "$drive_c" && find . -path ./windows -prune -o -print | sort); }

# The line each grab prints when the capture folder is refused.
# The icacls line that closes the capture folder $1, as the tool names it.
icacls_line() {
    local folder=${1%/}
    echo "icacls \"${folder//\//\\}\" /inheritance:r /grant:r \"%USERNAME%:(OI)(CI)F\" \"*S-1-5-18:(OI)(CI)F\""
}
refusal_line() {  # refusal_line BEFORE BUILD
    local dir=${capture_dir[$2]}
    local up=${dir%/*/}/
    local opened="delete, rename or re-permission what it holds; take that right away or build with another CAPTURE_DIR"
    case "$1" in
    acl:everyone_read | acl:everyone_change)
        echo "cannot use capture directory $dir: its access list lets Everyone in; run $(icacls_line "$dir") /remove:g *S-1-1-0" ;;
    acl:authenticated_users_modify)
        echo "cannot use capture directory $dir: its access list lets NT AUTHORITY\\Authenticated Users in; run $(icacls_line "$dir") /remove:g *S-1-5-11" ;;
    acl:none)
        echo "cannot use capture directory $dir: it has no access list, so every account may read, replace or delete the frames; run $(icacls_line "$dir")" ;;
    parent_acl:users_full_control) echo "cannot use capture directory $dir: $up lets BUILTIN\\Users $opened" ;;
    parent_acl:everyone_change) echo "cannot use capture directory $dir: $up lets Everyone $opened" ;;
    no_parent) echo "cannot use capture directory $dir: $up does not exist; build for this account with -DCAPTURE_DIR=$temp_folder$(basename "$dir")/" ;;
    link_on_the_way) echo "cannot use capture directory $dir: $up is a junction, a symbolic link or no folder; remove it or build with another CAPTURE_DIR" ;;
    link_as_folder) echo "cannot use capture directory $dir: $dir is a junction, a symbolic link or no folder; remove it or build with another CAPTURE_DIR" ;;
    esac
}

drop_stamps() { sed -E 's/^ *[0-9]+\.[0-9]+ ms //' "$1"; }

# The table of cases, one a line (windows/check_cases.txt says what each
# column holds).
mapfile -t cases < <(grep -v -e '^#' -e '^[[:space:]]*$' windows/check_cases.txt)
((${#cases[@]} > 0)) || { echo "windows/check_cases.txt holds no case"; exit 1; }

passed=0
failed=0
unshown=0

# The access lists a real Windows disk holds but wine cannot keep on a
# folder, judged as the tool judges what it reads from a held folder.
step "case access_lists (owners and access lists built in memory)"
if (cd "$run/checks" && wine_run ./access_list_check.exe >"$work/access_lists.out" 2>&1); then
    sed 's/^/    /' "$work/access_lists.out"
    echo "PASS access_lists"
    passed=$((passed + 1))
else
    sed 's/^/    /' "$work/access_lists.out"
    echo "FAIL access_lists"
    failed=$((failed + 1))
fi
for row in "${cases[@]}"; do
    read -r name build_name scenario before want_status want_stdout want_stderr after want_wire <<<"$row"
    step "case $name"
    captures=$(on_drive_c "${capture_dir[$build_name]}")
    parent=$(dirname "$captures")
    prepare_captures "$before"
    if [[ -n $not_shown ]]; then
        echo "NOT SHOWN $name: $not_shown"
        unshown=$((unshown + 1))
        continue
    fi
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
        wine_run ./usb_grab4.exe </dev/null >"$out" 2>"$err")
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
    frames_and_leftover) why=$(captures_equal "$expected" and_leftover) ||
        problems+=("captures are not the frames and the other account's leftover: $why") ;;
    frames*) why=$(captures_equal "$expected") || problems+=("captures are not the frames: $why") ;;
    nothing) [[ $(drive_c_listing) == "$listing_before" ]] ||
        problems+=("made: $(diff <(echo "$listing_before") <(drive_c_listing) | grep '^>' | tr '\n' ' ')") ;;
    esac
    if [[ $after == frames_private ]]; then
        # Run in the folder itself: its name need not cross wine's command line.
        acl=$(cd "$captures" && wine_run "$run/folder_probe.exe" acl . 2>&1) ||
            problems+=("the capture folder's access list is not the operator's and SYSTEM's alone")
        echo "    capture folder: $acl"
        echo "    its parent: $(cd "$parent" && wine_run "$run/folder_probe.exe" acl . 2>&1)"
    fi
    # Files opened or renamed by a name relative to the working folder rather
    # than to the capture folder would land beside the tool.
    beside=$(ls -A "$run/$build_name" | tr '\n' ' ')
    [[ $beside == "libusb-1.0.dll usb_grab4.exe " ]] || problems+=("files beside the tool: $beside")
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
echo "windows: $passed passed, $failed failed, $unshown not shown by wine"
((failed == 0))
