// Paged cache gather (fennix): one call of the single-cache or the key/value pair gather through
// the dispatch the entry functions call (the widest access the caches' layout allows), with the
// arguments the entry functions build for dense FP16 caches [num_blocks, page, heads, head_dim].
//
// The sequences have mixed lengths (uniform in [3/4, 1] x max_context, mostly not multiples of the
// page), their pages scattered over the cache by a shuffled block table. The outputs are filled
// with 0xff bytes before the launch, so that the check also shows that nothing but the packed
// rows is written (the operators' outputs are zero-filled by the tensor library instead).
//
// The reference is exact: row start(s) + t of each output is the bits of token t of sequence s.
//
// Compile-time: CASE_PAIR (0: paged_to_contiguous, 1: paged_kv_to_contiguous).
// Arguments: sequences, heads, head_dim, max_context (tokens a block-table row addresses), page,
// misalign (1: each cache starts one element past its allocation, so only single-element accesses
// are aligned), v_transposed (1: the value cache stored with heads and slots swapped, read through
// its strides).
#include "harness.h"
#include "paged_to_contiguous_launch.h"

#ifndef CASE_PAIR
#define CASE_PAIR 1
#endif

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int sequences = static_cast<int>(args.integer("sequences", 240));
    const int heads = static_cast<int>(args.integer("heads", 2));
    const int head_dim = static_cast<int>(args.integer("head_dim", 128));
    const int max_context = static_cast<int>(args.integer("max_context", 40));
    const int page = static_cast<int>(args.integer("page", 16));
    const bool misalign = args.integer("misalign", 0) != 0;
    const bool v_transposed = args.integer("v_transposed", 0) != 0;
    const int caches = CASE_PAIR ? 2 : 1;

    const int max_blocks = (max_context + page - 1) / page;
    const int num_blocks = sequences * max_blocks;
    const size_t token_elements = static_cast<size_t>(heads) * head_dim;
    const size_t cache_elements = static_cast<size_t>(num_blocks) * page * token_elements;

    harness::Random random(1618);
    std::vector<int> seq_lens(sequences);
    for (auto& len : seq_lens) len = static_cast<int>(max_context * 3 / 4 + random.below(max_context / 4 + 1));
    std::vector<uint16_t> cache_bits[2];
    for (int c = 0; c < caches; ++c) {
        // Any bit pattern: the gather copies bits.
        cache_bits[c].resize(cache_elements + 1);
        for (auto& bits : cache_bits[c]) bits = static_cast<uint16_t>(random.below(65536));
    }
    const std::vector<int> block_table = harness::scattered_block_table(random, num_blocks);

    // Element strides of each cache: [block, slot, head, d], or for a transposed value cache
    // stored as [block, head, slot, d], its view in [block, slot, head, d] order.
    int64_t strides[2][3];
    for (int c = 0; c < caches; ++c) {
        const bool transposed = c == 1 && v_transposed;
        strides[c][0] = static_cast<int64_t>(page) * token_elements;
        strides[c][1] = transposed ? head_dim : static_cast<int64_t>(token_elements);
        strides[c][2] = transposed ? static_cast<int64_t>(page) * head_dim : head_dim;
    }

    long long tokens = 0;
    for (int len : seq_lens) tokens += len;
    const size_t out_elements = static_cast<size_t>(sequences) * max_blocks * page * token_elements;
    void* d_cache[2] = {nullptr, nullptr};
    void* d_out[2] = {nullptr, nullptr};
    for (int c = 0; c < caches; ++c) {
        d_cache[c] = harness::to_device(cache_bits[c]);
        d_out[c] = harness::device_filled(out_elements * 2, 0xff);
    }
    void* d_table = harness::to_device(block_table);
    void* d_lens = harness::to_device(seq_lens);

    fennix::PagedGatherArgs params{};
    params.num_caches = caches;
    for (int c = 0; c < caches; ++c) {
        params.cache[c].data = static_cast<const uint16_t*>(d_cache[c]) + (misalign ? 1 : 0);
        for (int i = 0; i < 3; ++i) params.cache[c].stride[i] = strides[c][i];
        params.out[c] = d_out[c];
    }
    params.block_table = static_cast<const int*>(d_table);
    params.seq_lens = static_cast<const int*>(d_lens);
    params.num_seqs = sequences;
    params.block_size = page;
    params.num_heads = heads;
    params.head_dim = head_dim;
    params.max_blocks_per_seq = max_blocks;
    params.num_blocks = num_blocks;
    harness::check_cuda(fennix::dispatch_paged_gather(params, /*stream=*/0), "launch");
    harness::finish("paged gather");

    // Read: each token's rows of every cache, the block-table entries its sequence uses and the
    // lengths; written: the same rows, packed.
    const double row_bytes = 2.0 * static_cast<double>(token_elements) * caches;
    double table_bytes = 4.0 * sequences;
    for (int len : seq_lens) table_bytes += 4.0 * ((len + page - 1) / page);
    std::printf("harness: %d sequences, %lld tokens (lengths %d .. %d), %d cache%s of %d heads x %d, %.2f MB "
                "gathered%s%s\n", sequences, tokens, *std::min_element(seq_lens.begin(), seq_lens.end()),
                *std::max_element(seq_lens.begin(), seq_lens.end()), caches, caches > 1 ? "s" : "", heads,
                head_dim, row_bytes * tokens / 1e6, misalign ? ", caches misaligned" : "",
                v_transposed ? ", values transposed" : "");
    harness::report_work(2.0 * row_bytes * static_cast<double>(tokens) + table_bytes, 0.0);

    bool ok = true;
    for (int c = 0; c < caches; ++c) {
        const std::vector<uint16_t> got = harness::to_host<uint16_t>(d_out[c], out_elements);
        std::vector<uint16_t> expected(out_elements, 0xffff);
        const uint16_t* source = cache_bits[c].data() + (misalign ? 1 : 0);
        size_t row = 0;
        for (int s = 0; s < sequences; ++s) {
            for (int t = 0; t < seq_lens[s]; ++t, ++row) {
                const int64_t block = block_table[static_cast<size_t>(s) * max_blocks + t / page];
                for (int h = 0; h < heads; ++h) {
                    const int64_t at = block * strides[c][0] + (t % page) * strides[c][1] + h * strides[c][2];
                    std::copy(source + at, source + at + head_dim,
                              expected.begin() + static_cast<std::ptrdiff_t>((row * heads + h) * head_dim));
                }
            }
        }
        ok = harness::compare_exact(c == 0 ? "out (keys)" : "values", got, expected) && ok;
    }
    return harness::conclude(ok);
}
