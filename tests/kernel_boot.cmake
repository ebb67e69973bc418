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

# The trap report: a user-mode #GP reaches its stub and is reported exactly,
# also under the user copy of the page tables.
foreach(features none table_isolation)
  set(arguments ${features})
  if(features STREQUAL "none")
    set(arguments "")
  endif()
  add_test(NAME kernel_boot.tcg.user_fault.${features}
    COMMAND ${boot} --accel tcg --kernel $<TARGET_FILE:kernel> --user-fault ${arguments})
  set_tests_properties(kernel_boot.tcg.user_fault.${features} PROPERTIES TIMEOUT 90 LABELS kernel_boot)
endforeach()

# IA32_CSTAR at syscall32_refuse_entry: every 32-bit SYSCALL answers -38.
foreach(features none table_isolation)
  set(arguments ${features})
  if(features STREQUAL "none")
    set(arguments "")
  endif()
  add_test(NAME kernel_boot.tcg.syscall32_refuse.${features}
    COMMAND ${boot} --accel tcg --kernel $<TARGET_FILE:kernel> --word syscall32_refuse
      --expect "^IA32_CSTAR: syscall32_refuse_entry$" ${arguments})
  set_tests_properties(kernel_boot.tcg.syscall32_refuse.${features} PROPERTIES TIMEOUT 90 LABELS kernel_boot)
endforeach()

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
