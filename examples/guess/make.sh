#!/usr/bin/env bash
# Regenerates the worked example of `trolvane-copybook --guess` (README):
# a file of 300 records of a random layout (bench/guessgen.py, seed 31), the
# draft guessed from it, and the CSV the draft's own command line decodes.
#   examples/guess/make.sh build/trolvane-copybook
set -euo pipefail
prog=$(realpath "${1:-build/trolvane-copybook}")
cd "$(dirname "$0")"
python3 ../../bench/guessgen.py 31 sample.dat 300      # writes sample.dat and sample.dat.json (the layout)
"$prog" --guess sample.dat -o draft.cpy
# The command the draft's header gives, as it gives it.
cmd=$(sed -n '/Decode the file with this draft/,/^       01/p' draft.cpy | sed '1d;$d' | sed 's/^      \*  *//; s/ *\\$//' | tr '\n' ' ')
eval "\"$prog\" ${cmd#trolvane-copybook } -o sample.csv"
