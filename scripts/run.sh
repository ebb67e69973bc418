#!/usr/bin/env bash
# Sets up, builds and runs the main job.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
"$build/tools/block_layout" "$build/harness/entry_block.elf"
