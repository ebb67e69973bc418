#!/usr/bin/env bash
# Sets up, builds and runs the main job: lists the layer's block, then boots
# the reference kernel with no features, with table_isolation, with
# gs_base_insns and with kernel_spec_ctrl, and prints what each boot did:
# every check of the user program with its result.  Then the boot that shows
# the fault the LdtReturnArea's second view prevents (ldt_alias_skewed), which
# passes only when exactly the ESP checks of the returns to the LDT stack
# segment fail.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

if [ -x "$build/tools/block_layout" ]; then
  "$build/tools/block_layout" "$build/harness/entry_block.elf"
fi

status=0
for features in "" table_isolation gs_base_insns kernel_spec_ctrl; do
  echo
  echo "== boot under QEMU (TCG): ${features:-no features}"
  # A feature that this processor does not offer is refused at boot: said,
  # not counted as a failure.
  if out=$("$root/kernel/boot.sh" --kernel "$build/kernel/kernel.elf" $features); then
    grep -E '^(features in force|patcher|  user tables map|check |user exit|panic|boot:)' <<<"$out"
  elif refusal=$(grep -E '^boot refused: .* which this processor lacks$' <<<"$out"); then
    echo "$refusal"
    echo "boot: REFUSED (tcg, $features): the processor does not offer it"
  else
    grep -E '^(features in force|patcher|  user tables map|check |user exit|panic|boot refused|boot:)' <<<"$out"
    status=1
  fi
done
echo
echo "== boot under QEMU (TCG): table_isolation, ldt_fix_alias_base skewed (the fault the second view prevents)"
"$root/kernel/boot.sh" --kernel "$build/kernel/kernel.elf" --word ldt_alias_skewed \
  --expect-failed 'on the LDT stack segment.*: (esp kept|every register kept, esp all 32 bits \(differ: esp\))$' \
  table_isolation | grep -E '^(ldt_fix_alias_base|check .*FAIL$|user exit|panic|boot:)' || status=1
exit $status
