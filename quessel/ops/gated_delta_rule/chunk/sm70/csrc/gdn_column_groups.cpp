// The column-group rule: how many warps (column groups of 8 value columns) one block of any
// kernel of the module holds, from the token and head counts or from an environment override.
#include <cstdint>
#include <cstdlib>

#include "gdn_checks.h"
#include "quessel_ops.h"

namespace quessel {

namespace {

constexpr char kEnvColumnGroups[] = "QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK";
constexpr char kEnvDdtreeColumnGroups[] = "QUESSEL_SM70_DDTREE_COLUMN_GROUPS_PER_BLOCK";

// The override of `name`, or 0 when it is unset or empty. The value is parsed by strtol (leading
// blanks and a sign accepted, parsing stops at the first non-digit, no digits give 0) and its low
// 32 bits are taken; only 1, 2, 4 and 8 are accepted.
int read_override(const char* name, const char* message) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') return 0;
    const long parsed = std::strtol(value, nullptr, 10);
    const int groups = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(parsed)));
    check(groups == 1 || groups == 2 || groups == 4 || groups == 8, message);
    return groups;
}

// The tuning table, tested in order. T = 1024 counts as short except for Hv = 12.
int tuned_column_groups(int T, int Hq, int Hv) {
    if (Hv == 24 || Hv == 48) return 2;
    if (Hv == 32) {
        if (Hq == 16) return T <= 1024 ? 4 : 2;
        return Hq == 8 && T <= 1024 ? 2 : 1;
    }
    if (Hv >= 64) return 1;
    if (Hv == 16) return T <= 1024 || Hq == 8 ? 2 : 1;
    if (Hv == 12) return T >= 1024 ? 2 : 1;
    if (Hv == 8) return T > 1024 ? 4 : 1;
    return 2;
}

}  // namespace

int get_column_groups_per_block(int T, int Hq, int Hv) {
    const int groups =
        read_override(kEnvColumnGroups, "QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK must be one of 1, 2, 4, 8");
    return groups != 0 ? groups : tuned_column_groups(T, Hq, Hv);
}

int get_ddtree_column_groups_per_block(int T, int Hq, int Hv) {
    const int groups =
        read_override(kEnvDdtreeColumnGroups, "QUESSEL_SM70_DDTREE_COLUMN_GROUPS_PER_BLOCK must be one of 1, 2, 4, 8");
    return groups != 0 ? groups : get_column_groups_per_block(T, Hq, Hv);
}

}  // namespace quessel

int resolve_column_groups_per_block(int T, int Hq, int Hv) { return quessel::get_column_groups_per_block(T, Hq, Hv); }
