// Page4 table planner: one call of the planner entry (the shared-memory attribute call, then the
// planner launch: grid (groups), 512 threads, 96 KiB of dynamic shared memory) for a serving step
// of QSA page4 decode: `groups` requests of mixed lengths, each verifying 8 draft tokens, one group
// of 8 query rows per request. Output tables of the smallest capacity the entry accepts (4160).
//
// Request q has length L uniform in [min_context, max_context] (its 8 draft tokens included); row r
// of its group is the draft token at position L - 8 + r, so it sees V = L - 7 + r tokens. Every
// 16th request has 6 drafts: rows 6 and 7 of its group name no request (-1). A row's 2051 index
// columns hold:
//  * V <= 2048: every visible token in order (dense), -1 after;
//  * otherwise 512 quads in ascending order: the 4 sink page4s, the 64 page4s before the row's
//    partial last one, page4s of the middle of the sequence (a pool of up to 500 shared by the
//    group, each taken by a row with probability 0.85, topped up from the rest of the pool and
//    then from other page4s), 16 quads of 4 scattered single tokens and 4 empty quads (-1); then
//    the tail column (column 2048) holds the start of the partial last page4.
// The cache's blocks are a random permutation over the requests' pages; 4 page4s per 16-token block.
//
// The reference plans every group on the CPU from the same rules (page4 ids, masks, first-reference
// keys, runs by tile set padded to multiples of 8, token slots in use); the three tables are
// compared exactly, entries the planner must leave alone included.
//
// Arguments: groups, min_context, max_context, page (tokens per cache block, a multiple of 4).
#include "flash_decode_grouped_launch.h"
#include "harness.h"

#include <array>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr int kRows = 8;
constexpr int kColumns = tavrin::kPage4PlanIndexColumns;  // 2051
constexpr int kQuads = kColumns / 4;                        // 512
constexpr int kCapacity = tavrin::kPage4PlanMinTableCapacity;

// Tile set of a mask: bit 0 when rows 0-2 see a slot, bit 1 for rows 2-5, bit 2 for rows 5-7.
uint32_t tile_set(uint32_t mask) {
    return ((mask & 0x00000fffu) ? 1u : 0u) | ((mask & 0x00ffff00u) ? 2u : 0u) | ((mask & 0xfff00000u) ? 4u : 0u);
}

// The index row of a row that sees `visible` tokens (more than 2048): see the top.
std::vector<int> sparse_row(harness::Random& random, int visible, const std::vector<int>& pool,
                            const std::vector<int>& middle) {
    const int full = visible / 4;  // page4s wholly visible: 0 .. full - 1
    std::vector<std::array<int, 4>> quads;
    auto whole = [](int n) { return std::array<int, 4>{4 * n, 4 * n + 1, 4 * n + 2, 4 * n + 3}; };
    for (int n = 0; n < 4; ++n) quads.push_back(whole(n));
    for (int n = full - 64; n < full; ++n) quads.push_back(whole(n));
    constexpr int kScattered = 16, kEmpty = 4;
    const int wanted = kQuads - static_cast<int>(quads.size()) - kScattered - kEmpty;
    // Pool page4s first (each kept with probability 0.85), then the pool's others, then the rest.
    std::vector<int> taken, skipped;
    for (int n : pool) (random.uniform(0.0, 1.0) < 0.85 ? taken : skipped).push_back(n);
    taken.insert(taken.end(), skipped.begin(), skipped.end());
    const std::unordered_set<int> in_pool(pool.begin(), pool.end());
    for (int n : middle)
        if (!in_pool.count(n)) taken.push_back(n);
    for (int i = 0; i < wanted && i < static_cast<int>(taken.size()); ++i) quads.push_back(whole(taken[i]));
    for (int i = 0; i < kScattered; ++i) {
        std::array<int, 4> tokens;
        for (int& t : tokens) t = static_cast<int>(random.below(visible));
        quads.push_back(tokens);
    }
    std::sort(quads.begin(), quads.end());
    while (static_cast<int>(quads.size()) < kQuads) quads.push_back({-1, -1, -1, -1});
    std::vector<int> row(kColumns, -1);
    for (int k = 0; k < kQuads; ++k)
        for (int i = 0; i < 4; ++i) row[4 * k + i] = quads[k][i];
    row[4 * kQuads] = 4 * full;  // the tail
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int groups = static_cast<int>(args.integer("groups", 128));
    const int min_context = static_cast<int>(args.integer("min_context", 256));
    const int max_context = static_cast<int>(args.integer("max_context", 32768));
    const int page = static_cast<int>(args.integer("page", 16));
    const int pages_per_block = page / 4;
    const int rows = groups * kRows;
    const int requests = groups;
    const int max_blocks = (max_context + page - 1) / page;

    harness::Random random(3141);
    std::vector<int> lengths(requests);
    for (auto& len : lengths) len = static_cast<int>(min_context + random.below(max_context - min_context + 1));
    // The cache holds exactly the requests' pages, in a random order; table entries past a
    // request's pages name no block.
    int num_blocks = 0;
    for (int len : lengths) num_blocks += (len + page - 1) / page;
    const std::vector<int> permutation = harness::scattered_block_table(random, num_blocks);
    std::vector<int> block_table(static_cast<size_t>(requests) * max_blocks, -1);
    for (int q = 0, next = 0; q < requests; ++q)
        for (int j = 0; j < (lengths[q] + page - 1) / page; ++j)
            block_table[static_cast<size_t>(q) * max_blocks + j] = permutation[next++];

    std::vector<int> request_metadata(rows), indices(static_cast<size_t>(rows) * kColumns, -1);
    std::vector<int64_t> positions(rows);
    for (int g = 0; g < groups; ++g) {
        const int q = g, length = lengths[q];
        // The group's middle page4s (visible to every row, below every row's window) and its pool.
        std::vector<int> middle;
        for (int n = 4; n < (length - 8) / 4 - 64; ++n) middle.push_back(n);
        std::shuffle(middle.begin(), middle.end(), random.engine());
        const std::vector<int> pool(middle.begin(), middle.begin() + std::min<size_t>(500, middle.size()));
        for (int r = 0; r < kRows; ++r) {
            const int x = g * kRows + r;
            const bool drafted = g % 16 != 15 || r < 6;
            request_metadata[x] = drafted ? q : -1;
            positions[x] = length - 8 + r;
            const int visible = length - 7 + r;
            int* row = &indices[static_cast<size_t>(x) * kColumns];
            if (!drafted) continue;
            if (visible <= 4 * kQuads) {
                for (int j = 0; j < visible; ++j) row[j] = j;
            } else {
                const std::vector<int> sparse = sparse_row(random, visible, pool, middle);
                std::copy(sparse.begin(), sparse.end(), row);
            }
        }
    }

    void* d_indices = harness::to_device(indices);
    void* d_table = harness::to_device(block_table);
    void* d_requests = harness::to_device(request_metadata);
    void* d_positions = harness::to_device(positions);
    void* d_lengths = harness::to_device(lengths);
    const size_t table_elements = static_cast<size_t>(groups) * kCapacity;
    void* d_ids = harness::device_filled(table_elements * 4, 0xff);
    void* d_masks = harness::device_filled(table_elements * 4, 0xff);
    void* d_slots = harness::device_filled(static_cast<size_t>(groups) * 4, 0xff);

    harness::check_cuda(tavrin::set_grouped_sparse_page4_plan_max_dynamic_shared_memory(), "planner shared memory");
    tavrin::Page4PlanParams params{};
    params.indices = static_cast<const int*>(d_indices);
    params.block_table = static_cast<const int*>(d_table);
    params.request_metadata = static_cast<const int*>(d_requests);
    params.visibility_metadata64 = static_cast<const int64_t*>(d_positions);
    params.visibility_metadata32 = static_cast<const int*>(d_lengths);
    params.block_ids_out = static_cast<int*>(d_ids);
    params.masks_out = static_cast<uint32_t*>(d_masks);
    params.seq_lens_out = static_cast<int*>(d_slots);
    params.index_columns = kColumns;
    params.indices_row_stride = kColumns;
    params.block_table_row_stride = max_blocks;
    params.num_requests = requests;
    params.max_blocks = max_blocks;
    params.table_capacity = kCapacity;
    params.page_size = page;
    params.pages_per_block = pages_per_block;
    params.num_blocks = num_blocks;
    tavrin::launch_grouped_sparse_page4_plan(params, groups, /*stream=*/0);
    harness::finish("page4 planner");
    const std::vector<int> ids = harness::to_host<int>(d_ids, table_elements);
    const std::vector<uint32_t> masks = harness::to_host<uint32_t>(d_masks, table_elements);
    const std::vector<int> slots = harness::to_host<int>(d_slots, groups);

    // Reference, counting on the way what the plan must read: every row's request, the position
    // and length of a valid row's request, the index columns that decide the plan (the first of
    // each quad below the full-quad count, the other three when the first is not negative, the
    // tail column when there is a tail), each block-table entry once; and what it must write: the
    // entries in use and each group's slot count.
    std::vector<int> expected_ids(table_elements, -1);
    std::vector<uint32_t> expected_masks(table_elements, 0xffffffffu);
    std::vector<int> expected_slots(groups);
    double read_bytes = 4.0 * rows + 4.0 * requests, written_bytes = 4.0 * groups;
    std::unordered_set<int64_t> table_reads;
    size_t most_entries = 0, total_entries = 0;
    for (int g = 0; g < groups; ++g) {
        struct Slot {
            uint32_t mask = 0, key = 0xffffffffu;
        };
        std::unordered_map<int, Slot> table;
        for (int r = 0; r < kRows; ++r) {
            const int x = g * kRows + r;
            const int q = request_metadata[x];
            if (q < 0 || q >= requests) continue;
            read_bytes += 8.0;
            const int length = lengths[q];
            const int64_t p = positions[x];
            const int visible = p < 0 ? 0 : p < static_cast<int64_t>(length) - 1 ? static_cast<int>(p + 1)
                                                                                 : std::max(length, 0);
            const int full_quads = std::min({kQuads, length / 4, visible / 4});
            const int* row = &indices[static_cast<size_t>(x) * kColumns];
            auto resolve = [&](int token) -> int {
                const int logical = token / page;
                if (logical >= max_blocks) return -1;
                table_reads.insert(static_cast<int64_t>(q) * max_blocks + logical);
                const int block = block_table[static_cast<size_t>(q) * max_blocks + logical];
                if (block < 0 || block >= num_blocks) return -1;
                const int64_t id = static_cast<int64_t>(block) * pages_per_block + (token - logical * page) / 4;
                return id <= INT32_MAX ? static_cast<int>(id) : -1;
            };
            auto insert = [&](int token, uint32_t bits) {
                const int id = resolve(token);
                if (id < 0) return;
                Slot& slot = table[id];
                slot.mask |= bits;
                slot.key = std::min(slot.key, (static_cast<uint32_t>(r) << 29) + static_cast<uint32_t>(token / 4));
            };
            for (int k = 0; k < full_quads; ++k) {
                const int* c = row + 4 * k;
                read_bytes += 4.0;
                if (c[0] < 0) continue;
                read_bytes += 12.0;
                if (c[0] % 4 == 0 && c[1] == c[0] + 1 && c[2] == c[0] + 2 && c[3] == c[0] + 3 &&
                    static_cast<int64_t>(c[0]) + 3 < length) {
                    insert(c[0], 0xfu << (4 * r));
                    continue;
                }
                for (int i = 0; i < 4; ++i)
                    if (c[i] >= 0 && c[i] < length) insert(c[i], 1u << (4 * r + c[i] % 4));
            }
            const int remainder = visible % 4, base = visible - remainder;
            if (remainder > 0 && 4 * full_quads < kColumns) {
                read_bytes += 4.0;
                const int token = row[4 * full_quads];
                if (token == base && token < length) insert(token, ((1u << remainder) - 1u) << (4 * r));
            }
        }
        if (table.size() > 8192) std::printf("harness: group %d references %zu page4s, more than the planner holds\n",
                                            g, table.size());
        // Runs by tile set 1..7, each in ascending key order and padded to a multiple of 8.
        std::vector<std::array<uint32_t, 4>> entries;  // tile set, key, id, mask
        for (const auto& [id, slot] : table) entries.push_back({tile_set(slot.mask), slot.key, static_cast<uint32_t>(id), slot.mask});
        std::sort(entries.begin(), entries.end());
        size_t position = 0, e = 0;
        for (uint32_t set = 1; set < 8; ++set) {
            size_t n = 0;
            for (; e < entries.size() && entries[e][0] == set; ++e, ++n, ++position) {
                if (position >= static_cast<size_t>(kCapacity)) continue;
                expected_ids[static_cast<size_t>(g) * kCapacity + position] = static_cast<int>(entries[e][2]);
                expected_masks[static_cast<size_t>(g) * kCapacity + position] = entries[e][3];
            }
            for (; n % 8 != 0; ++n, ++position) {
                if (position >= static_cast<size_t>(kCapacity)) continue;
                expected_ids[static_cast<size_t>(g) * kCapacity + position] = 0;
                expected_masks[static_cast<size_t>(g) * kCapacity + position] = 0;
            }
        }
        const size_t used = std::min(position, static_cast<size_t>(kCapacity));
        expected_slots[g] = static_cast<int>(4 * used);
        written_bytes += 8.0 * used;
        most_entries = std::max(most_entries, used);
        total_entries += used;
    }
    read_bytes += 4.0 * table_reads.size();
    std::printf("harness: %d groups, lengths %d .. %d, %zu table entries in use (at most %zu in a group), %.2f MB "
                "read and %.2f MB written at the least\n", groups,
                *std::min_element(lengths.begin(), lengths.end()), *std::max_element(lengths.begin(), lengths.end()),
                total_entries, most_entries, read_bytes / 1e6, written_bytes / 1e6);
    harness::report_work(read_bytes + written_bytes, 0.0);

    const bool ids_ok = harness::compare_exact("block_ids_out", ids, expected_ids);
    const bool masks_ok = harness::compare_exact("masks_out", masks, expected_masks);
    const bool slots_ok = harness::compare_exact("seq_lens_out", slots, expected_slots);
    return harness::conclude(ids_ok && masks_ok && slots_ok);
}
