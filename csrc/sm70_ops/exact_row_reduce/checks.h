// The module's argument checks: `expect(condition, "text")` raises the tensor library's check
// error (Python sees RuntimeError) with the message its unadorned check gives for a condition
// written as `text`, so that every message reads literally, in order, at its call site; `refuse`
// raises with the message given.
#pragma once

#include <c10/util/Exception.h>

namespace pomrel {

inline void expect(bool condition, const char* text) {
    if (C10_UNLIKELY(!condition)) {
        TORCH_CHECK(false, "Expected ", text,
                    " to be true, but got false.  (Could this error message be improved?  If so, please report an "
                    "enhancement request to PyTorch.)");
    }
}

inline void refuse_unless(bool condition, const char* message) {
    if (C10_UNLIKELY(!condition)) TORCH_CHECK(false, message);
}

}  // namespace pomrel
