# Boots of the reference kernel on a whole emulated machine (QEMU), one per
# feature configuration.  Each passes only when the kernel reports every
# check of its user program passed; a hang is ended by boot.sh's time limit.
# The KVM boots report themselves skipped where KVM cannot run the kernel.
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/kernel/CMakeLists.txt)
  return()
endif()

set(boot ${PROJECT_SOURCE_DIR}/kernel/boot.sh)
set(configurations none table_isolation kernel_spec_ctrl table_isolation,kernel_spec_ctrl)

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

# A feature the kernel cannot honour stops the boot with a message.
add_test(NAME kernel_boot.tcg.refuses_asid_tagging
  COMMAND ${boot} --accel tcg --kernel $<TARGET_FILE:kernel> table_isolation,asid_tagging)
set_tests_properties(kernel_boot.tcg.refuses_asid_tagging PROPERTIES TIMEOUT 90 LABELS kernel_boot
  PASS_REGULAR_EXPRESSION "boot refused: asid_tagging is not supported by this kernel")
