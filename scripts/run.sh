#!/usr/bin/env bash
# Sets up, builds and runs the main job: lists the layer's block, then boots
# the reference kernel with no features, with table_isolation and with
# kernel_spec_ctrl, and prints what each boot did.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

if [ -x "$build/tools/block_layout" ]; then
  "$build/tools/block_layout" "$build/harness/entry_block.elf"
fi

status=0
for features in "" table_isolation kernel_spec_ctrl; do
  echo
  echo "== boot under QEMU (TCG): ${features:-no features}"
  "$root/kernel/boot.sh" --kernel "$build/kernel/kernel.elf" $features |
    grep -E '^(features in force|patcher|  user tables map|check |user exit|panic|boot refused|boot:)' || status=1
done
exit $status
