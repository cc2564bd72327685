// Gated-delta-rule decode over a draft tree (quessel): one call of the tree decode through the
// launch step the entry dispatches to for FP16 activations, an FP32 dt_bias and an FP32 pool,
// launch_gdn_decode_mixed_qkv_ddtree_state_kv<__half, float, float>, with L2-normalised q and k, and
// the column groups the case gives (what the module's rule picks for its shape).
//
// Two layouts of the index tensors. A serving step (malformed=0): `sequences` trees of up to
// `nodes` columns, each sequence's token rows following the previous one's, between nodes / 2 and
// nodes of them; every node's parent an earlier column drawn at random (so the trees branch), the
// root column num_accepted_tokens - 1 drawn from every column, every column's slot its own, drawn
// from a shuffled pool that also holds one slot per sequence that no column names. Malformed rows
// (malformed=1, 4 sequences of 4 columns over 16 token rows): a root column clamped from above
// and a parent clamped from above onto a column the walk never reaches; an invalid source slot
// (zero state), a node without a valid target, its child starting from zero, a parent clamped from
// below; a sequence longer than its columns (its last row is no node); and a last sequence whose
// offsets run from 12 to INT_MIN, skipped whole (its length does not fit in 32 bits), its rows
// belonging to no sequence.
//
// The reference walks the tree in FP64 from the same inputs, reading every node's source state
// back from the reference pool: per node the step of the pooled decode (gdn_harness.h), the output
// row written, the state stored to the node's slot when that is valid. Output rows start out as
// random finite values, so that the rows the call must leave (skipped sequences, rows past a
// sequence's columns, rows of no sequence) and the slots it must not store to are checked bit for
// bit besides the elementwise check of the whole output and pool.
//
// Arguments: sequences, nodes, q_heads, v_heads, column_groups, malformed.
#include "gdn_decode_kernel.cuh"
#include "gdn_harness.h"
#include "harness.h"

#include <climits>
#include <set>

using gdn_harness::kHead;

namespace {

// The index tensors of one call: state_indices and parent_ids [N, C], num_accepted_tokens [N],
// cu_seqlens [N + 1], and the token rows and pool slots they span.
struct Tree {
    int N = 0, C = 0, tokens = 0, slots = 0;
    std::vector<int> state_indices, parent_ids, num_accepted, cu_seqlens;

    int& slot(int n, int j) { return state_indices[static_cast<size_t>(n) * C + j]; }
    int& parent(int n, int j) { return parent_ids[static_cast<size_t>(n) * C + j]; }
    int slot(int n, int j) const { return state_indices[static_cast<size_t>(n) * C + j]; }
    int parent(int n, int j) const { return parent_ids[static_cast<size_t>(n) * C + j]; }
    bool valid(int s) const { return s >= 0 && s < slots; }

    // The nodes sequence n walks: none when its offsets leave [0, tokens] or hold no row, else
    // its rows up to C.
    int nodes(int n) const {
        const int64_t first = cu_seqlens[n], end = cu_seqlens[n + 1];
        if (first < 0 || end > tokens || end - first < 1) return 0;
        return static_cast<int>(std::min<int64_t>(end - first, C));
    }
    int column(int value) const { return std::min(std::max(value, 0), C - 1); }
    // The slot node j of sequence n starts from: the root column's for node 0, its parent's after.
    int source(int n, int j) const { return slot(n, column(j == 0 ? num_accepted[n] - 1 : parent(n, j))); }
};

Tree serving_step(harness::Random& random, int N, int C) {
    Tree tree;
    tree.N = N;
    tree.C = C;
    tree.slots = N * C + N;
    tree.state_indices.assign(static_cast<size_t>(N) * C, 0);
    tree.parent_ids.assign(static_cast<size_t>(N) * C, -1);
    tree.num_accepted.assign(N, 1);
    tree.cu_seqlens.assign(N + 1, 0);
    std::vector<int> slots(tree.slots);
    for (int s = 0; s < tree.slots; ++s) slots[s] = s;
    std::shuffle(slots.begin(), slots.end(), random.engine());
    for (int n = 0; n < N; ++n) {
        tree.cu_seqlens[n + 1] = tree.cu_seqlens[n] + C / 2 + static_cast<int>(random.below(C - C / 2 + 1));
        tree.num_accepted[n] = 1 + static_cast<int>(random.below(C));
        for (int j = 0; j < C; ++j) {
            tree.slot(n, j) = slots[static_cast<size_t>(n) * C + j];
            if (j > 0) tree.parent(n, j) = static_cast<int>(random.below(j));
        }
    }
    tree.tokens = tree.cu_seqlens[N];
    return tree;
}

// The malformed rows (see the top of the file), slots shuffled over a pool of 18.
Tree malformed_rows(harness::Random& random) {
    Tree tree;
    tree.N = 4;
    tree.C = 4;
    tree.tokens = 16;
    tree.slots = 18;
    std::vector<int> slots(tree.slots);
    for (int s = 0; s < tree.slots; ++s) slots[s] = s;
    std::shuffle(slots.begin(), slots.end(), random.engine());
    tree.state_indices.assign(slots.begin(), slots.begin() + 16);
    // Rows 0-2, 3-6, 7-11 (five rows, four columns), then 12 to INT_MIN.
    tree.cu_seqlens = {0, 3, 7, 12, INT_MIN};
    // Sequence 0: the root column 7 - 1 lowered to 3, a column it never walks; node 2's parent 9
    // lowered to 3 too; both read that slot's content from before the call.
    tree.num_accepted = {7, 2, 0, 1};
    tree.parent_ids = {-1, 0, 9, 0,
                       // Sequence 1: root column 1 has no slot (-1), so node 0 starts from zero and
                       // node 1 (column 1) stores nothing; node 2 continues from column 1, from zero
                       // again, and its target (the pool's size) is invalid; node 3's parent -5 is
                       // raised to column 0.
                       -1, 0, 1, -5,
                       // Sequence 2: a chain whose root is its own column 0 (num_accepted 0).
                       -1, 0, 1, 2,
                       // Sequence 3: skipped.
                       -1, 0, 1, 2};
    tree.slot(1, 1) = -1;
    tree.slot(1, 2) = tree.slots;
    return tree;
}

// Appends the bit patterns of from[begin, begin + count) to `to`.
template <class Bits, class T>
void append_bits(std::vector<Bits>& to, const std::vector<T>& from, size_t begin, size_t count) {
    static_assert(sizeof(Bits) == sizeof(T), "one pattern per element");
    const size_t at = to.size();
    to.resize(at + count);
    std::memcpy(&to[at], &from[begin], count * sizeof(T));
}

}  // namespace

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int H = static_cast<int>(args.integer("q_heads", 16));
    const int HV = static_cast<int>(args.integer("v_heads", 32));
    const int cg = static_cast<int>(args.integer("column_groups", 4));
    const float scale = 1.0f / std::sqrt(static_cast<float>(kHead));
    const size_t page = gdn_harness::page_elements(HV);

    harness::Random random(59);
    const Tree tree = args.integer("malformed", 0) != 0
                          ? malformed_rows(random)
                          : serving_step(random, static_cast<int>(args.integer("sequences", 16)),
                                         static_cast<int>(args.integer("nodes", 8)));
    const int N = tree.N, C = tree.C, tokens = tree.tokens;
    const gdn_harness::DecodeInputs in(random, tokens, H, HV);
    const std::vector<float> pool = gdn_harness::random_pool(random, tree.slots, page);
    const std::vector<uint16_t> out_before =
        harness::random_halves(random, static_cast<size_t>(tokens) * HV * kHead, -1.0, 1.0);

    void* d_pool = harness::to_device(pool);
    void* d_indices = harness::to_device(tree.state_indices);
    void* d_parents = harness::to_device(tree.parent_ids);
    void* d_accepted = harness::to_device(tree.num_accepted);
    void* d_cu_seqlens = harness::to_device(tree.cu_seqlens);
    void* d_out = harness::to_device(out_before);

    std::printf("harness: %d sequences of up to %d nodes, %d token rows, %d slots, H %d, HV %d, %d column groups: "
                "grid %d x %d x %d of %d threads\n",
                N, C, tokens, tree.slots, H, HV, cg, HV, N, (2 * cg + 31) / (2 * cg), 32 * cg);
    quessel::launch_gdn_decode_mixed_qkv_ddtree_state_kv<__half, float, float>(
        in.mixed_qkv_ptr(), in.a_ptr(), in.b_ptr(), in.A_log_ptr(), in.dt_bias_ptr(), static_cast<float*>(d_pool),
        static_cast<const int*>(d_indices), static_cast<const int*>(d_parents), static_cast<const int*>(d_accepted),
        static_cast<const int*>(d_cu_seqlens), static_cast<__half*>(d_out), N, C, tokens, tree.slots,
        static_cast<int64_t>(page), H, HV, kHead, kHead, in.W, scale, /*l2_normalize_qk=*/true, cg, /*stream=*/0);
    harness::finish("gdn tree decode");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, out_before.size());
    const std::vector<float> pool_after = harness::to_host<float>(d_pool, pool.size());

    // The walk in FP64, and what it cannot avoid moving: each walked node's row read and output row
    // written, every page whose content from before the call a node starts from read once, every
    // page a node stores to written once. A page stored earlier in the same walk and read back by a
    // child is not counted: the kernel reads it back, but a parent's state could stay on chip or in
    // L2 until its children have run.
    std::vector<double> expected_out = harness::halves_as_double(out_before);
    std::vector<double> expected_pool(pool.begin(), pool.end());
    std::vector<bool> row_walked(tokens, false);
    std::set<int> pages_read, pages_stored;
    int steps = 0;
    std::vector<double> S(static_cast<size_t>(kHead) * kHead);
    for (int n = 0; n < N; ++n) {
        const int nodes = tree.nodes(n);
        for (int j = 0; j < nodes; ++j) {
            const int source = tree.source(n, j), target = tree.slot(n, j);
            if (tree.valid(source) && !pages_stored.count(source)) pages_read.insert(source);
            if (tree.valid(target)) pages_stored.insert(target);
            row_walked[tree.cu_seqlens[n] + j] = true;
            ++steps;
        }
        for (int h = 0; h < HV; ++h) {
            for (int j = 0; j < nodes; ++j) {
                const int source = tree.source(n, j), target = tree.slot(n, j), t = tree.cu_seqlens[n] + j;
                if (tree.valid(source)) gdn_harness::load_state(&expected_pool[source * page], h, S);
                else std::fill(S.begin(), S.end(), 0.0);
                in.step(t, h, S, scale, &expected_out[(static_cast<size_t>(t) * HV + h) * kHead]);
                if (tree.valid(target)) gdn_harness::store_state(S, h, &expected_pool[target * page]);
            }
        }
    }
    const double index_bytes = 4.0 * (2 * static_cast<double>(N) * C + 2 * N + 1);
    harness::report_work(in.row_bytes(steps) + index_bytes +
                             4.0 * page * static_cast<double>(pages_read.size() + pages_stored.size()),
                         6.0 * kHead * kHead * static_cast<double>(steps) * HV);
    std::printf("harness: %d nodes walked of %d rows; %zu pages read from before the call, %zu stored\n", steps,
                tokens, pages_read.size(), pages_stored.size());

    bool ok = gdn_harness::compare_decode(out, expected_out, pool_after, expected_pool);
    // What the call must leave as it was, bit for bit: the rows no node owns and the pages no node
    // stores to.
    std::vector<uint16_t> kept_rows, kept_rows_before;
    const size_t row_elements = static_cast<size_t>(HV) * kHead;
    for (int t = 0; t < tokens; ++t) {
        if (row_walked[t]) continue;
        append_bits(kept_rows, out, t * row_elements, row_elements);
        append_bits(kept_rows_before, out_before, t * row_elements, row_elements);
    }
    std::vector<uint32_t> kept_pages, kept_pages_before;
    for (int s = 0; s < tree.slots; ++s) {
        if (pages_stored.count(s)) continue;
        append_bits(kept_pages, pool_after, s * page, page);
        append_bits(kept_pages_before, pool, s * page, page);
    }
    ok = harness::compare_exact("kept_output_rows", kept_rows, kept_rows_before) && ok;
    ok = harness::compare_exact("kept_pool_pages", kept_pages, kept_pages_before) && ok;
    harness::report_digest("output", out);
    harness::report_digest("pool", pool_after);
    return harness::conclude(ok);
}
