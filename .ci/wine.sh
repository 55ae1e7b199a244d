# Wine for the Windows checks, sourced by .ci/windows.sh and
# .ci/windows-release.sh: a fresh headless 64-bit prefix of their own, its
# wine server ended afterwards, and what a PE binary imports and exports.
#
#   wine_prefix DIR     exports WINEPREFIX=DIR/prefix and the settings below,
#                       and initialises the prefix; its log is DIR/wineboot.log
#   wine_run ARGS...    runs "wine64 ARGS..." for at most WINE_TIME_LIMIT
#                       seconds (120 unless set): no wine step can hang CI
#   wine_end            ends the prefix's wine server and anything left running
#                       in it (for an EXIT trap; harmless before wine_prefix)
#   pe_dlls FILE        the DLLs FILE imports, one a line, sorted
#   pe_imports FILE DLL the names FILE imports from DLL, sorted
#   pe_exports FILE     the names FILE exports, sorted
#
# Debian 12 packages: wine64 binutils-mingw-w64-x86-64.

WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
pe_objdump=x86_64-w64-mingw32-objdump
WINE_TIME_LIMIT=${WINE_TIME_LIMIT:-120}

wine_run() { timeout "$WINE_TIME_LIMIT" "$WINE" "$@"; }

wine_prefix() {
    export WINEPREFIX=$1/prefix
    export WINEARCH=win64
    export WINELOADER=$WINE
    export WINEDEBUG=-all
    export DISPLAY=
    # No Mono or Gecko installer dialogs in a prefix nobody looks at.
    export WINEDLLOVERRIDES="mscoree,mshtml="
    if ! wine_run wineboot -i >"$1/wineboot.log" 2>&1; then
        cat "$1/wineboot.log"
        return 1
    fi
}

wine_end() {
    if [[ -n ${WINEPREFIX:-} && -d $WINEPREFIX ]]; then
        "$WINESERVER" -k >/dev/null 2>&1 || true
    fi
}

# PE tables as objdump -p prints them: "DLL Name: X" starts an import block
# and a blank line ends it; the export names follow "[Ordinal/Name Pointer] Table".
pe_dlls() { "$pe_objdump" -p "$1" | awk '/^\tDLL Name:/ {print $3}' | sort; }
pe_imports() {
    "$pe_objdump" -p "$1" |
        awk -v dll="$2" '$0 ~ "^\tDLL Name: " dll "$" {f = 1; next} f && NF == 0 {f = 0} f && NF == 3 {print $3}' |
        sort
}
pe_exports() {
    "$pe_objdump" -p "$1" | awk '/^\[Ordinal\/Name Pointer\] Table/ {f = 1; next} f && NF == 0 {f = 0} f {print $NF}' | sort
}
