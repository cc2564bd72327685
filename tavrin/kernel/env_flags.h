// Environment switches of the tavrin module, read through one small set of readers.
//
// Every switch is named once, as a constant below, and read with getenv at the moment the
// decision needs it: nothing is cached, so a change of the environment between two calls is seen
// by the second. The readers never fail; every string maps to some value.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

// ---- Switches --------------------------------------------------------------------------------

// Choice of the scalar-fast E4M3 partition kernel for the TP2 decode configuration. The first
// decides when set; the second is consulted only when the first is unset.
inline constexpr const char kEnvE4m3ScalarFast[] = "TAVRIN_E4M3_SCALAR_FAST";
inline constexpr const char kEnvTp2E4m3ScalarFast[] = "TAVRIN_TP2_E4M3_SCALAR_FAST";

// Dense forward: P.V accumulated by scalar fused multiply-adds instead of tensor cores (every
// head dimension), and the D = 256 variants: Q.K^T on tensor cores (default on) and the 16-row
// tile that stays within the default 48 KB of shared memory (default off).
inline constexpr const char kEnvPrefillScalarPv[] = "TAVRIN_PREFILL_SCALAR_PV";
inline constexpr const char kEnvDenseD256WmmaQk[] = "TAVRIN_DENSE_D256_WMMA_QK";
inline constexpr const char kEnvDenseD256LowSmem[] = "TAVRIN_DENSE_D256_LOW_SMEM";
// Variant selection of paged prefill with head dimension 256 (FP16 caches). Default-on switches
// are marked; the others default off.
inline constexpr const char kEnvPrefillD256LowSmem[] = "TAVRIN_PREFILL_D256_LOW_SMEM";      // default on
inline constexpr const char kEnvPrefillD256Bm32Phase[] = "TAVRIN_PREFILL_D256_BM32_PHASE";  // default on
inline constexpr const char kEnvPrefillContigFast[] = "TAVRIN_PREFILL_CONTIG_FAST";
inline constexpr const char kEnvPrefillD256ScalarQk[] = "TAVRIN_PREFILL_D256_SCALAR_QK";
inline constexpr const char kEnvPrefillD256Bm32[] = "TAVRIN_PREFILL_D256_BM32";
// Default on for page size 784, off for other pages.
inline constexpr const char kEnvPrefillD256OutputStride268[] = "TAVRIN_PREFILL_D256_OUTPUT_STRIDE_268";
// Page size 784 only: the first forces both pipelines on; the other two default on.
inline constexpr const char kEnvPrefillD256SoftwarePipeline[] = "TAVRIN_PREFILL_D256_SOFTWARE_PIPELINE";
inline constexpr const char kEnvPrefillD256SwPipelineQk[] = "TAVRIN_PREFILL_D256_SW_PIPELINE_QK";
inline constexpr const char kEnvPrefillD256SwPipelinePv[] = "TAVRIN_PREFILL_D256_SW_PIPELINE_PV";
// Instance choice of the fixed page-784 phase path; both default on.
inline constexpr const char kEnvPrefillD256Bm32AllP[] = "TAVRIN_PREFILL_D256_BM32_ALL_P";
inline constexpr const char kEnvPrefillD256Bm32PairScratch[] = "TAVRIN_PREFILL_D256_BM32_PAIR_SCRATCH";

// Grouped verification over E5M2 caches: recognise the fixed interleaved K/V layout of pages 1648
// and 3296 and, within it, stage the page ids. Both default on and look at the first character
// only (env_flag_default_enabled_unless_leading_zero).
inline constexpr const char kEnvDflash2FixedInterleaved[] = "TAVRIN_DFLASH2_FIXED_INTERLEAVED";
inline constexpr const char kEnvDflash2StagePageIds[] = "TAVRIN_DFLASH2_STAGE_PAGE_IDS";

// ---- Readers ---------------------------------------------------------------------------------

// The variable's value, or null when it is unset.
inline const char* env_value(const char* name) { return std::getenv(name); }

// Only the one-character value "0" counts as off: the empty string, "00" and "false" are on.
inline bool env_value_is_off(const char* value) { return value[0] == '0' && value[1] == '\0'; }

// Default-off flag: on when the variable is set and its value is not exactly "0".
inline bool env_flag_enabled(const char* name) {
    const char* value = env_value(name);
    return value != nullptr && !env_value_is_off(value);
}

// Default-on flag: on when the variable is unset, otherwise as env_flag_enabled.
inline bool env_flag_default_enabled(const char* name) {
    const char* value = env_value(name);
    return value == nullptr || !env_value_is_off(value);
}

// Default-on flag decided by the first character: off exactly when the value begins with "0"
// ("0", "00", "0x"); unset, the empty string, "1" and "false" are on.
inline bool env_flag_default_enabled_unless_leading_zero(const char* name) {
    const char* value = env_value(name);
    return value == nullptr || value[0] != '0';
}

// First-character flag: on when the variable is set and its first character is neither "0" nor
// the end of the string. Unlike env_flag_enabled, the empty string and "00" are off here, while
// "false" is on.
inline bool env_flag_first_char_enabled(const char* name) {
    const char* value = env_value(name);
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

// Integer setting: the default when unset; otherwise the value parsed as decimal by strtol
// (leading blanks and a sign accepted, parsing stops at the first non-digit, no digits give 0,
// out-of-range values saturate), its low 32 bits taken as a signed int, and clamped below at 1.
// A set but empty or non-numeric value therefore gives 1, not the default.
inline int env_int_clamped(const char* name, int default_value) {
    const char* value = env_value(name);
    if (value == nullptr) {
        return default_value;
    }
    const long parsed = std::strtol(value, nullptr, 10);
    const int low_bits = static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(parsed)));
    return low_bits <= 0 ? 1 : low_bits;
}

// A switch that allows its feature only when the deciding value is exactly "1" or when neither
// variable is set; the deciding value is `primary`'s, or `fallback`'s when `primary` is unset.
// Any other value, the empty string included, disallows it.
inline bool env_exactly_one_or_unset(const char* primary, const char* fallback) {
    const char* value = env_value(primary);
    if (value == nullptr) {
        value = env_value(fallback);
    }
    return value == nullptr || std::strcmp(value, "1") == 0;
}

// Whether the environment allows the scalar-fast E4M3 kernel of the TP2 decode configuration.
inline bool e4m3_scalar_fast_allowed_by_env() {
    return env_exactly_one_or_unset(kEnvE4m3ScalarFast, kEnvTp2E4m3ScalarFast);
}

// The dense forward switches, as the forward entry and the D = 256 variant chooser read them.
inline bool dense_scalar_pv_enabled_by_env() { return env_flag_first_char_enabled(kEnvPrefillScalarPv); }
inline bool dense_d256_wmma_qk_enabled_by_env() { return env_flag_default_enabled(kEnvDenseD256WmmaQk); }
inline bool dense_d256_low_smem_enabled_by_env() { return env_flag_enabled(kEnvDenseD256LowSmem); }

// ---- Table-driven settings ---------------------------------------------------------------------
//
// A setting is one row: its variable, its parse rule and its default. Families of switches that
// share rules (the XQA decode switches among them) declare their rows as constants and read them
// all through read_env_setting, so each rule is written once.

enum class EnvRule {
    // On unless set with '0' as the first character: "00", "0abc" are off; "", "false", " 0" on.
    kFirstCharDefaultOn,
    // Off unless set with '1' as the first character: "10", "1abc" are on; "", "true", " 1" off.
    kFirstCharDefaultOff,
    // On when unset; when set, on only with '1' as the first character (so "" is off).
    kUnsetOrFirstCharOne,
    // True when set to anything, the empty string included; the value is never parsed.
    kPresence,
    // env_int_clamped: the default when unset, else the low 32 bits of strtol, at least 1.
    kClampedInt,
    // The low 32 bits of strtol when they equal one of the allowed values; the default otherwise,
    // unset, empty and non-numeric values included.
    kEnumeration,
};

struct EnvSetting {
    const char* name;
    EnvRule rule;
    int fallback;        // kClampedInt, kEnumeration: the default value
    int allowed[2];      // kEnumeration: the accepted values (repeat one when only one is allowed)
};

// The low 32 bits of strtol(value, 10) as a signed int, as the integer rules take them.
inline int env_low_int_bits(const char* value) {
    const long parsed = std::strtol(value, nullptr, 10);
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(parsed)));
}

// The setting's value under its rule: 0 or 1 for the switch rules, the integer otherwise.
inline int read_env_setting(const EnvSetting& setting) {
    const char* value = env_value(setting.name);
    switch (setting.rule) {
        case EnvRule::kFirstCharDefaultOn:
            return value == nullptr || value[0] != '0';
        case EnvRule::kFirstCharDefaultOff:
            return value != nullptr && value[0] == '1';
        case EnvRule::kUnsetOrFirstCharOne:
            return value == nullptr || value[0] == '1';
        case EnvRule::kPresence:
            return value != nullptr;
        case EnvRule::kClampedInt:
            return env_int_clamped(setting.name, setting.fallback);
        case EnvRule::kEnumeration: {
            if (value == nullptr) return setting.fallback;
            const int parsed = env_low_int_bits(value);
            return parsed == setting.allowed[0] || parsed == setting.allowed[1] ? parsed : setting.fallback;
        }
    }
    return setting.fallback;
}
