/* Kernel code for the preserving pair's tests: a caller of
 * set_user_gs_selector with DI as the selector, for an event inside it; a
 * UD2 after the call ends the run.  The stubs themselves are the layer's. */
#include "entry/frame.h"

#include "snippet.inc"

    .section .snippet.kernel, "ax"

SNIPPET test_gs_selector_caller
    call set_user_gs_selector
AT test_gs_selector_caller_end
    ud2
END test_gs_selector_caller
