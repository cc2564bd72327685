/*
 * Raises a launcher's refusal through the operators' own check error.
 */
#include "launch_interface.h"

#include "checks.h"

void tavrin::refuse_launch(const char* message) {
    check(false, message);
    __builtin_unreachable();
}
