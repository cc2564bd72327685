// KvCacheDtypeCode: the small integer that names the encoding of a paged KV cache, and the
// parser that turns an operator's kv_cache_dtype string into it.
//
// The code is also the KV_DTYPE template argument of the decode kernels. The parser only
// classifies: each operator decides which codes it supports and words its own refusal.
#pragma once

#include <string>

enum KvCacheDtypeCode : int {
    kKvCacheDtypeUnsupported = -1,
    kKvCacheDtypeFp16 = 0,     // FP16 elements ("bfloat16" also maps here: the tensors stay FP16)
    kKvCacheDtypeFp8E4m3 = 1,  // UINT8 holding FP8 E4M3 codes
    kKvCacheDtypeFp8E5m2 = 2,  // UINT8 holding FP8 E5M2 codes
};

inline bool is_fp8_kv_cache(int code) {
    return code == kKvCacheDtypeFp8E4m3 || code == kKvCacheDtypeFp8E5m2;
}

// Exact, case-sensitive match of the whole string, without trimming: "auto", "float16" and
// "bfloat16" give 0; "fp8" and "fp8_e4m3" give 1; "fp8_e5m2" gives 2; anything else gives -1.
// Never raises.
inline int kv_cache_dtype_code_from_string(const std::string& kv_cache_dtype) {
    struct Spelling {
        const char* text;
        int code;
    };
    static constexpr Spelling kSpellings[] = {
        {"auto", kKvCacheDtypeFp16},         {"float16", kKvCacheDtypeFp16},
        {"bfloat16", kKvCacheDtypeFp16},     {"fp8", kKvCacheDtypeFp8E4m3},
        {"fp8_e4m3", kKvCacheDtypeFp8E4m3},  {"fp8_e5m2", kKvCacheDtypeFp8E5m2},
    };
    for (const Spelling& spelling : kSpellings) {
        if (kv_cache_dtype == spelling.text) {
            return spelling.code;
        }
    }
    return kKvCacheDtypeUnsupported;
}
