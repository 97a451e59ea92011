# Turns Debian's Unicode Character Database (package unicode-data) into the
# lookup tables of the launcher's text.cpp. Run as:
#   awk -f gen_unicode_tables.awk UnicodeData.txt SpecialCasing.txt DerivedCoreProperties.txt
# or, for the packer's file_names.cpp (name case and display width), as:
#   awk -v tables=names -f gen_unicode_tables.awk UnicodeData.txt EastAsianWidth.txt
# Tables are generated at build time so no copy of the database is kept here.
BEGIN { FS = ";" }

function hex(s) { return sprintf("0x%s", s) }
function hexval(s,    i, n, c) {
    n = 0; s = toupper(s)
    for (i = 1; i <= length(s); i++) { c = index("0123456789ABCDEF", substr(s, i, 1)); n = n * 16 + c - 1 }
    return n
}
function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }

# UnicodeData.txt: simple case mappings and general categories.
FILENAME ~ /UnicodeData/ {
    code = $1; cat = $3; name = $2
    if ($14 != "") add_lower(hexval(code), hexval($14))
    # Windows compares names by upper-casing each UTF-16 unit on its own: only
    # mappings within the Basic Multilingual Plane apply.
    if ($13 != "" && length(code) <= 4 && length($13) <= 4) upper[++nupper] = hex(code) ", " hex($13)
    if (cat ~ /^(Mn|Me)$/ || (cat == "Cf" && code != "00AD")) add_range(zero_lo, zero_hi, "zero", hexval(code))
    # Ranges are given as a First/Last pair of lines.
    if (name ~ /, First>$/) { range_start = hexval(code); range_cat = cat; next }
    if (name ~ /, Last>$/) { add_category(range_start, hexval(code), range_cat); next }
    n = hexval(code); add_category(n, n, cat)
    next
}

# SpecialCasing.txt: unconditional lowercase mappings longer than one code point.
FILENAME ~ /SpecialCasing/ {
    sub(/#.*/, "")
    if (NF < 5 || trim($5) != "") next
    split(trim($2), lower, " ")
    if (length(lower) < 2) next
    line = hex(trim($1)) ", {"
    for (i = 1; i <= 3; i++) line = line (i > 1 ? ", " : "") (i in lower ? hex(lower[i]) : "0")
    special[++nspecial] = line "}"
    next
}

# DerivedCoreProperties.txt: Grapheme_Extend.
FILENAME ~ /DerivedCoreProperties/ {
    sub(/#.*/, "")
    if (trim($2) != "Grapheme_Extend") next
    split(trim($1), r, /\.\./)
    lo = hexval(r[1]); hi = (2 in r) ? hexval(r[2]) : lo
    if (nextend > 0 && lo == extend_hi[nextend] + 1) { extend_hi[nextend] = hi; next }
    extend_lo[++nextend] = lo; extend_hi[nextend] = hi
    next
}

# EastAsianWidth.txt: wide and fullwidth characters, two columns on a terminal.
FILENAME ~ /EastAsianWidth/ {
    sub(/#.*/, "")
    if (trim($2) != "W" && trim($2) != "F") next
    split(trim($1), r, /\.\./)
    lo = hexval(r[1]); hi = (2 in r) ? hexval(r[2]) : lo
    for (c = lo; c <= hi; c++) add_range(wide_lo, wide_hi, "wide", c)
    next
}

# Appends code point c to the list of ranges `lo`/`hi` named `key`, joining
# it to the last range when adjacent.
function add_range(lo, hi, key, c) {
    if (count[key] > 0 && c == hi[count[key]] + 1) { hi[count[key]] = c; return }
    lo[++count[key]] = c; hi[count[key]] = c
}

# Simple lowercase mappings as runs: code points `stride` apart (1 or 2, as
# in the alternating upper/lower blocks) whose lower case lies `delta` away.
function add_lower(c, l,    stride) {
    if (nrun > 0) {
        stride = run_stride[nrun] ? run_stride[nrun] : c - run_last[nrun]
        if (c - run_last[nrun] == stride && stride <= 2 && l - c == run_delta[nrun]) {
            run_last[nrun] = c; run_stride[nrun] = stride; run_count[nrun]++
            return
        }
    }
    run_first[++nrun] = c; run_last[nrun] = c; run_delta[nrun] = l - c; run_stride[nrun] = 0; run_count[nrun] = 1
}

# Printable: assigned, and not a control, format, surrogate, private-use,
# line/paragraph separator or space other than U+0020.
function add_category(lo, hi, cat,    printable) {
    printable = (cat !~ /^(Cc|Cf|Cs|Co|Zl|Zp|Zs)$/) || (lo == 32 && hi == 32)
    if (!printable) return
    if (nprint > 0 && lo == print_hi[nprint] + 1) { print_hi[nprint] = hi; return }
    print_lo[++nprint] = lo; print_hi[nprint] = hi
}

END {
    print "// Generated from the Unicode Character Database; do not edit."
    if (tables == "names") {
        print "static const uint16_t upper_simple[][2] = {"
        for (i = 1; i <= nupper; i++) print "    {" upper[i] "},"
        print "};"
        print "static const uint32_t zero_width[][2] = {"
        for (i = 1; i <= count["zero"]; i++) printf "    {0x%X, 0x%X},\n", zero_lo[i], zero_hi[i]
        print "};"
        print "static const uint32_t double_width[][2] = {"
        for (i = 1; i <= count["wide"]; i++) printf "    {0x%X, 0x%X},\n", wide_lo[i], wide_hi[i]
        print "};"
        exit
    }
    print "struct LowerRun { uint32_t first; int32_t delta; uint16_t count; uint16_t stride; };"
    print "static const LowerRun lower_simple[] = {"
    for (i = 1; i <= nrun; i++) printf "    {0x%X, %d, %d, %d},\n", run_first[i], run_delta[i], run_count[i], run_stride[i] ? run_stride[i] : 1
    print "};"
    print "struct LowerSpecial { uint32_t code; uint32_t lower[3]; };"
    print "static const LowerSpecial lower_special[] = {"
    for (i = 1; i <= nspecial; i++) print "    {" special[i] "},"
    print "};"
    print "static const uint32_t grapheme_extend[][2] = {"
    for (i = 1; i <= nextend; i++) printf "    {0x%X, 0x%X},\n", extend_lo[i], extend_hi[i]
    print "};"
    print "static const uint32_t printable[][2] = {"
    for (i = 1; i <= nprint; i++) printf "    {0x%X, 0x%X},\n", print_lo[i], print_hi[i]
    print "};"
}
