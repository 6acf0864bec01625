#!/usr/bin/env bash
# lwip-copy.sh NM OBJCOPY IN OUT PREFIX: a copy of the merged TCP/IP engine
# object IN whose every global symbol (functions and state alike) carries
# PREFIX, so that several copies link into one program side by side. The
# symbols the engine only refers to (the C library, the program's hooks)
# keep their names.
set -euo pipefail
nm=$1 objcopy=$2 in=$3 out=$4 prefix=$5
"$nm" --defined-only --extern-only "$in" | awk -v p="$prefix" 'NF == 3 { print $3, p $3 }' > "$out.symbols"
"$objcopy" --redefine-syms="$out.symbols" "$in" "$out"
