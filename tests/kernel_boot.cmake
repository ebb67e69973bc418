# Boots of the reference kernel on a whole emulated machine (QEMU), one per
# feature combination that QEMU's TCG processor (-cpu max) offers: it has
# FSGSBASE, but neither PCID nor IA32_SPEC_CTRL.  Each passes only when the kernel reports every
# check of its user program passed; a hang is ended by boot.sh's time limit.
# The KVM boots report themselves skipped where KVM cannot run the kernel.
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/kernel/CMakeLists.txt)
  return()
endif()

set(boot ${PROJECT_SOURCE_DIR}/kernel/boot.sh)
set(configurations none table_isolation gs_base_insns table_isolation,gs_base_insns)

foreach(accel tcg kvm)
  foreach(features ${configurations})
    string(REPLACE "," "+" name ${features})
    set(arguments ${features})
    if(features STREQUAL "none")
      set(arguments "")
    endif()
    add_test(NAME kernel_boot.${accel}.${name}
      COMMAND ${boot} --accel ${accel} --kernel $<TARGET_FILE:kernel> ${arguments})
    set_tests_properties(kernel_boot.${accel}.${name} PROPERTIES
      TIMEOUT 90 SKIP_RETURN_CODE 77 LABELS kernel_boot)
  endforeach()
endforeach()

# Boots under TCG with no features and with table_isolation, named
# kernel_boot.tcg.NAME.none and kernel_boot.tcg.NAME.table_isolation; the
# arguments after NAME go to boot.sh.
function(add_tcg_boot_pair name)
  foreach(features none table_isolation)
    set(arguments ${features})
    if(features STREQUAL "none")
      set(arguments "")
    endif()
    add_test(NAME kernel_boot.tcg.${name}.${features}
      COMMAND ${boot} --accel tcg --kernel $<TARGET_FILE:kernel> ${ARGN} ${arguments})
    set_tests_properties(kernel_boot.tcg.${name}.${features} PROPERTIES TIMEOUT 90 LABELS kernel_boot)
  endforeach()
endfunction()

# The trap report: a user-mode #GP reaches its stub and is reported exactly,
# also under the user copy of the page tables.
add_tcg_boot_pair(user_fault --user-fault)

# IA32_CSTAR at syscall32_refuse_entry: every 32-bit SYSCALL answers -38.
add_tcg_boot_pair(syscall32_refuse --word syscall32_refuse --expect "^IA32_CSTAR: syscall32_refuse_entry$")

# The fault that the LdtReturnArea's second view prevents: with bit 16 of
# ldt_fix_alias_base set, the IRET to the 16-bit stack segment runs at an
# address whose bits 16-31 are not the user stack pointer's, and the
# processor leaves those bits in ESP.  Exactly the ESP checks of the returns
# to that segment must fail.
add_tcg_boot_pair(ldt_alias_skewed --word ldt_alias_skewed --expect "^ldt_fix_alias_base skewed: bit 16 set$"
  --expect-failed "on the LDT stack segment.*: (esp kept|every register kept, esp all 32 bits \\(differ: esp\\))$")

# A 32-bit entry that the processor refuses is a boot message, and the boot
# goes on without its checks.  TCG offers both; IA32_SYSENTER_CS = 0 makes
# SYSENTER fault the same way.
add_test(NAME kernel_boot.tcg.sysenter_not_offered
  COMMAND ${boot} --accel tcg --kernel $<TARGET_FILE:kernel> --word no_sysenter
    --expect "^boot message: SYSENTER from a 32-bit code segment is not offered here \\(#GP at rip 0x[0-9a-f]+\\)"
    table_isolation)
set_tests_properties(kernel_boot.tcg.sysenter_not_offered PROPERTIES TIMEOUT 90 LABELS kernel_boot)

# A feature whose needs the processor lacks stops the boot with a message.
foreach(refused "asid_tagging;table_isolation,asid_tagging;process-context identifiers \\(PCID\\)"
                "kernel_spec_ctrl;kernel_spec_ctrl;IA32_SPEC_CTRL")
  list(GET refused 0 feature)
  list(GET refused 1 arguments)
  list(GET refused 2 lacking)
  add_test(NAME kernel_boot.tcg.refuses_${feature}
    COMMAND ${boot} --accel tcg --kernel $<TARGET_FILE:kernel> ${arguments})
  set_tests_properties(kernel_boot.tcg.refuses_${feature} PROPERTIES TIMEOUT 90 LABELS kernel_boot
    PASS_REGULAR_EXPRESSION "boot refused: ${feature} needs ${lacking}, which this processor lacks")
endforeach()
