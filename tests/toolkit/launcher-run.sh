# Sourced by the toolkit tests: failing with a message, and running a launcher
# under Wine with a Local AppData folder of the caller's choosing.
#
# The launcher runs through cmake/wine-run in a Wine prefix of these tests'
# own (TOOLKIT_WINEPREFIX, made on first use), as the caller: the tests look at
# what was extracted, not at file permissions. ctest runs one of them at a time
# (they share the prefix's registry value), and apart from the e2e tests'
# prefix.
: "${TOOLKIT_WINEPREFIX:?set TOOLKIT_WINEPREFIX to the Wine prefix for the toolkit tests}"

# What `tarnwick-pack --version` says after the version, on either host.
licence='(MIT licence; every launcher goes out with the notices of share/doc/tarnwick/NOTICES-launcher.txt)'

fail() {
    echo "$(basename "$0"): FAILED: $*" >&2
    exit 1
}

# set_local_app_data LOCAL_APP_DATA: points the prefix's Local AppData at
# LOCAL_APP_DATA (made when missing).
set_local_app_data() {
    local local_app_data=$1
    mkdir -p "$local_app_data"
    local windows_path="Z:${local_app_data//\//\\}"
    TARNWICK_WINEPREFIX=$TOOLKIT_WINEPREFIX "$TOOLKIT_SOURCE_DIR/cmake/wine-run" reg add \
        'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
        /v 'Local AppData' /t REG_EXPAND_SZ /d "$windows_path" /f >/dev/null ||
        fail "cannot set Local AppData in $TOOLKIT_WINEPREFIX"
}

# run_launcher LAUNCHER LOCAL_APP_DATA OUT ERR [ARGUMENT...]
# Points the prefix's Local AppData at LOCAL_APP_DATA (made when missing),
# runs LAUNCHER with the arguments, its output to the files OUT and ERR (a
# pipe can be held open by a Wine service), and returns its exit status.
run_launcher() {
    local launcher=$1 local_app_data=$2 out=$3 err=$4
    shift 4
    set_local_app_data "$local_app_data"
    local status=0
    TARNWICK_WINEPREFIX=$TOOLKIT_WINEPREFIX "$TOOLKIT_SOURCE_DIR/cmake/wine-run" "$launcher" "$@" \
        </dev/null >"$out" 2>"$err" || status=$?
    return "$status"
}

# expect_extracted APP_DIR FOLDER: the files under FOLDER are exactly those
# of APP_DIR, byte for byte.
expect_extracted() {
    [ -d "$2" ] || fail "nothing was extracted to $2"
    diff -r "$1" "$2" >&2 || fail "$2 differs from $1"
}

# expect_docs PREFIX PACKER: PREFIX/share/doc/tarnwick holds the README, the
# licence, the launcher notices and every file of docs/ (the README's links
# resolving there), and every documentation path (docs/..., share/doc/...)
# that PACKER's help texts or --version name is a file of PREFIX.
expect_docs() {
    local prefix=$1 packer=$2 doc=$1/share/doc/tarnwick file link named command
    for file in "$TOOLKIT_SOURCE_DIR"/{LICENSE,NOTICES-launcher.txt} "$TOOLKIT_SOURCE_DIR"/docs/*; do
        cmp -s "$file" "$doc/$(basename "$file")" || fail "$doc lacks $(basename "$file") of the source tree"
    done
    sed 's|](docs/|](|g' "$TOOLKIT_SOURCE_DIR/README.md" | cmp -s - "$doc/README.md" ||
        fail "$doc/README.md is not the source tree's README with its links to docs/ beside it"
    while read -r link; do
        [ -e "$doc/$link" ] || fail "$doc/README.md links to $link, which is not there"
    done < <(grep -o '](\([^)#:]*\))' "$doc/README.md" | sed 's/^](\(.*\))$/\1/')
    named=$({
        "$packer" --help; "$packer" --version
        for command in $("$packer" --help | sed -n '/^Commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }'); do
            "$packer" help "$command"
        done
    } | tr -d '\r' | grep -oE '(^|[ (])(docs|share/doc)/[A-Za-z0-9_./-]*[A-Za-z0-9]' | tr -d ' (' | sort -u)
    [ -n "$named" ] || fail "$packer's help names no documentation file"
    for file in $named; do
        [ -f "$prefix/$file" ] || fail "the help names $file, which $prefix lacks"
    done
}
