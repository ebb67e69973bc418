#!/usr/bin/env bash
# Boots the reference kernel on a whole emulated machine and judges the boot
# by what the kernel reports on its serial port.
#
#   boot.sh [--accel tcg|kvm] [--kernel PATH] [--user-fault] [--word WORD]...
#           [--expect LINE-REGEX]... [--expect-failed CHECK-REGEX]
#           [--time-limit SECONDS] [FEATURES]
#
# FEATURES is a comma-separated list of start-up features (none by default),
# handed to the kernel as `features=FEATURES`.  --user-fault asks the user
# program to end in a general-protection fault: the boot then passes only if
# the kernel's trap report names that fault exactly.  --word adds a word to
# the kernel's command line (syscall32_refuse, no_sysenter); --expect makes
# the boot pass only if a line of the serial output matches LINE-REGEX.
# --expect-failed turns the verdict on the checks round, for a boot that
# shows a fault: it passes only if some checks failed, each failed check's
# name matches CHECK-REGEX, and the user program exited with their number.
#
# Prints the serial output, then one verdict line.  Exit status: 0 when the
# boot passed; 77 when KVM was asked for and cannot run this kernel here
# (no usable /dev/kvm, or a KVM that does not switch privilege on SYSCALL);
# 1 otherwise.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
accel=tcg
kernel="${KERNEL_ELF:-$here/../build/kernel/kernel.elf}"
user_fault=0
time_limit=60
features=""
words=()
expects=()
expect_failed=""

while (($#)); do
  case $1 in
    --accel) accel=$2; shift 2 ;;
    --kernel) kernel=$2; shift 2 ;;
    --user-fault) user_fault=1; shift ;;
    --word) words+=("$2"); shift 2 ;;
    --expect) expects+=("$2"); shift 2 ;;
    --expect-failed) expect_failed=$2; shift 2 ;;
    --time-limit) time_limit=$2; shift 2 ;;
    -h|--help) sed -n '2,22p' "${BASH_SOURCE[0]}"; exit 0 ;;
    -*) echo "boot: unknown option $1" >&2; exit 1 ;;
    *) features=$1; shift ;;
  esac
done

skip() { echo "boot: SKIPPED ($accel): $*"; exit 77; }
fail() { echo "boot: FAILED ($accel${features:+, $features}): $*"; exit 1; }

[ -f "$kernel" ] || fail "no kernel image at $kernel"
case $accel in
  tcg) machine=(-accel tcg -cpu max) ;;
  kvm)
    [ -r /dev/kvm ] && [ -w /dev/kvm ] || skip "/dev/kvm is missing or not accessible"
    machine=(-accel kvm -cpu host) ;;
  *) fail "unknown accelerator $accel" ;;
esac

cmdline="${features:+features=$features}"
((user_fault)) && cmdline="${cmdline:+$cmdline }user_fault"
for w in "${words[@]}"; do cmdline="${cmdline:+$cmdline }$w"; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
timeout "$time_limit" qemu-system-x86_64 "${machine[@]}" -m 128M -display none -no-reboot \
  -monitor none -serial "file:$work/serial" \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -kernel "$kernel" -append "$cmdline" 2>"$work/qemu.err"
status=$?

tr -d '\r' <"$work/serial" >"$work/log" 2>/dev/null || : >"$work/log"
cat "$work/log"
[ -s "$work/qemu.err" ] && sed 's/^/qemu: /' "$work/qemu.err"

if [ "$accel" = kvm ] && grep -qiE 'could not access kvm|failed to initialize kvm|kvm.*not supported' "$work/qemu.err"; then
  skip "QEMU cannot use KVM here"
fi
# This KVM cannot emulate LSL (preserving_entry's read of the 0x7b limit
# with gs_base_insns): QEMU reports an emulation failure with the faulting
# bytes 0f 03 and the machine stops.  No set-up of the guest changes that.
if [ "$accel" = kvm ] && grep -q 'KVM internal error. Suberror: 1' "$work/qemu.err" &&
   grep -q 'emulation failure' "$work/qemu.err" && grep -qE '^Code=.*<0f> 03 ' "$work/qemu.err"; then
  skip "this KVM cannot emulate LSL (KVM internal error, emulation failure at 0f 03)"
fi
# This KVM cannot emulate the INT3 with which nmi_handler ends the NMI hold
# in the kernel's nested-NMI check: QEMU reports an emulation failure at that
# INT3 (cc) and the machine stops.
if [ "$accel" = kvm ] && grep -q 'KVM internal error. Suberror: 1' "$work/qemu.err" &&
   grep -q 'emulation failure' "$work/qemu.err" && grep -qE '^Code=.*<cc> ' "$work/qemu.err"; then
  resume=$(nm "$kernel" | awk '$3 == "nmi_breakpoint_resume" { print $1 }')
  breakpoint=$(printf '%016x' $((0x$resume - 1)))
  if grep -qE "^RIP=$breakpoint " "$work/qemu.err"; then
    skip "this KVM cannot emulate the INT3 in nmi_handler (KVM internal error, emulation failure at cc)"
  fi
fi
((status == 124)) && fail "no verdict within ${time_limit}s (the machine hung)"

# The isa-debug-exit device ends QEMU with (status << 1) | 1.  A triple
# fault under -no-reboot ends it with 0.
case $status in
  0) fail "the machine reset itself (triple fault?) before reporting" ;;
  225) verdict=panic ;;    # kStatusPanic 0x70
  227) verdict=refused ;;  # kStatusRefused 0x71
  *) if ((status % 2 == 1)); then verdict=exit; else fail "QEMU ended with status $status"; fi ;;
esac

[ "$verdict" = refused ] && fail "$(grep -m1 '^boot refused' "$work/log")"
if [ "$verdict" = panic ] && [ "$accel" = kvm ]; then
  # A SYSCALL that reaches syscall64_entry still at privilege level 3 (user
  # CS, user-mode instruction fetch) is the hypervisor's doing: no kernel
  # set-up can produce it.
  entry=$(nm "$kernel" | awk '$3 == "syscall64_entry" { print $1 }' | sed 's/^0*/0x/')
  if grep -qE "^panic: vector 0xe \(#PF\) error 0x15 rip $entry cs 0x33 " "$work/log"; then
    skip "this KVM enters syscall64_entry without leaving privilege level 3 (SYSCALL does not switch CS/CPL)"
  fi
fi
# The features in force must be those asked for, in any order.
in_force=$(sed -n 's/^features in force: //p' "$work/log")
[ -n "$in_force" ] || fail "the kernel did not report its features"
asked=$(tr ',' '\n' <<<"${features:-none}" | sort | xargs)
got=$(tr ' ' '\n' <<<"$in_force" | sort | xargs)
[ "$asked" = "$got" ] || fail "features in force '$in_force', asked for '${features:-none}'"

for e in "${expects[@]}"; do
  grep -qE "$e" "$work/log" || fail "no line of the serial output matches '$e'"
done

checks=$(grep -c '^check .*: pass$' "$work/log")
failed=$(grep -c '^check .*: FAIL$' "$work/log")
if [ -n "$expect_failed" ]; then
  ((failed > 0)) || fail "no check failed, where checks matching '$expect_failed' were to fail"
  other=$(sed -n 's/^check \(.*\): FAIL$/\1/p' "$work/log" | grep -vE -- "$expect_failed")
  [ -z "$other" ] || fail "checks failed that do not match '$expect_failed': $other"
  [ "$verdict" = exit ] || fail "the kernel ended in a $verdict"
  grep -q "^user exit status $failed\$" "$work/log" || fail "the user program did not exit with status $failed"
  echo "boot: PASSED ($accel${features:+, $features}): the $failed checks matching '$expect_failed' failed, $checks passed"
  exit 0
fi
((failed == 0)) || fail "$failed of $((checks + failed)) checks failed"
((checks > 0)) || fail "the user program reported no checks"

if ((user_fault)); then
  [ "$verdict" = panic ] || fail "expected the trap report of the user program's fault"
  user_elf="$(dirname "$kernel")/user/user_program.elf"
  rip=$(nm "$user_elf" | awk '$3 == "user_fault_instruction" { print $1 }' | sed 's/^0*/0x/')
  [ -n "$rip" ] || fail "no user_fault_instruction in $user_elf"
  # INT 0x80 through a privilege-level-0 gate: the error code names IDT
  # entry 0x80, 0x80 * 8 + 2 = 0x402.  QEMU 7.2's TCG reports 0x80 * 16 + 2.
  expected="^panic: vector 0xd \(#GP\) error (0x402|0x802) rip $rip cs 0x33 "
  grep -qE "$expected" "$work/log" || fail "expected a line matching '$expected'"
  echo "boot: PASSED ($accel${features:+, $features}): $checks checks passed, then the user fault was reported"
  exit 0
fi

[ "$verdict" = exit ] || fail "the kernel ended in a $verdict"
grep -q '^user exit status 0$' "$work/log" || fail "the user program did not exit with status 0"
((status == 1)) || fail "QEMU ended with status $status"
echo "boot: PASSED ($accel${features:+, $features}): $checks checks passed"
