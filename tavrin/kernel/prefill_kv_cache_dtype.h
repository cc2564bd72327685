// The paged prefill operators' own reading of the kv_cache_dtype string. It knows the codes of
// KvCacheDtypeCode but accepts one spelling fewer than the decode parser: "float16" is refused
// here, as the prefill operators have always refused it.
#pragma once

#include <string>

#include "kv_cache_dtype.h"

namespace tavrin {
namespace prefill {

// Exact, case-sensitive match of the whole string: "auto" and "bfloat16" give 0 (FP16 cache
// tensors in both cases), "fp8" and "fp8_e4m3" give 1, "fp8_e5m2" gives 2, anything else -1.
// Never raises.
inline int kv_cache_dtype_code_from_string(const std::string& kv_cache_dtype) {
    struct Spelling {
        const char* text;
        int code;
    };
    static constexpr Spelling kSpellings[] = {
        {"auto", kKvCacheDtypeFp16},        {"bfloat16", kKvCacheDtypeFp16},
        {"fp8", kKvCacheDtypeFp8E4m3},      {"fp8_e4m3", kKvCacheDtypeFp8E4m3},
        {"fp8_e5m2", kKvCacheDtypeFp8E5m2},
    };
    for (const Spelling& spelling : kSpellings) {
        if (kv_cache_dtype == spelling.text) return spelling.code;
    }
    return kKvCacheDtypeUnsupported;
}

}  // namespace prefill
}  // namespace tavrin
