#!/usr/bin/env bash
# Builds korvane and runs the demo: WordNet noun definitions embedded offline and mapped onto the
# sphere (examples/text_demo.py). With --digits, the quick variant on scikit-learn's bundled
# handwritten digits instead (examples/demo.py). Other arguments go to the demo.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
cd "$KORVANE_ROOT"
build_korvane
if [[ "${1:-}" == "--digits" ]]; then
    shift
    python examples/demo.py "$@"
else
    install_wordnet
    python examples/text_demo.py "$@"
fi
