// Entry functions of the grouped attention operators: exact grouped verification of draft tokens
// (grouped_verify_paged_fwd), the E4M3 path with FP32 partials and per-row key counts
// (grouped_e4m3_fp32_paged_fwd), QSA page4 decode (grouped_sparse_page4_fwd), and their integer
// queries.
//
// Each entry checks its arguments in a fixed order (the first failure raises its literal
// message), allocates its output when the caller gave none, makes q's device current, refuses a
// device other than compute capability 7.0, and launches through the instance table of the grouped
// kernels. Checks that keep vector loads aligned come after all of the operator's own checks, so
// those keep their order.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "checks.h"
#include "env_flags.h"
#include "flash_decode_grouped_launch.h"
#include "fused_mha.h"
#include "kv_cache_dtype.h"

namespace {

// Largest number of query tokens one request may verify at batch 1. Batches of two or more
// requests instead need exactly 8 tokens each, and callers can read this limit through
// flash_attention_grouped_verify_max_query_tokens.
constexpr int64_t kGroupedVerifyMaxQueryTokens = 16;
constexpr int64_t kGroupedVerifyRequestMajorAbiVersion = 1;
constexpr int64_t kGroupedE4m3Fp32PrecisionVersion = 6;
constexpr int64_t kGroupedSparsePage4AbiVersion = 2;

// Shared-memory carveout preference, in percent, passed to each partial instance before launch on
// the verify and E4M3 FP32 paths; the page4 path does not set it.
constexpr int kPreferredCarveout = 100;
// Upper bound on block_table rows, that is requests, for the E4M3 FP32 path; batches of 2..16 must
// carry exactly 8 query rows each.
constexpr int kE4m3Fp32MaxRequests = 16;
// Bound on blocks per request times page size. For example, a page of 16 keys allows at most 16640
// blocks per row of block_table.
constexpr int64_t kE4m3Fp32MaxKeys = 266240;
// Fixed split count of the E4M3 FP32 path; it is both the grid's y extent and the second-to-last
// leading extent of both workspaces.
constexpr int kE4m3Fp32Splits = 80;
// Query rows per request tile on the E4M3 FP32 path; workspaces are always sized for 8 rows, even
// when batch 1 uses fewer.
constexpr int kE4m3Fp32Rows = 8;

// Saturates instead of wrapping, so an extent of 3,000,000,000 becomes 2147483647 rather than a
// negative int; tensor extents are never negative, so there is no lower clamp.
int narrow(int64_t extent) { return extent > INT32_MAX ? INT32_MAX : static_cast<int>(extent); }

// Looked up on every verify call that reaches a specialised page size; the result is not cached
// here.
bool dflash2_grouped_fixed_interleaved_enabled() {
    return env_flag_default_enabled_unless_leading_zero(kEnvDflash2FixedInterleaved);
}

// Only consulted once fixed_interleaved is already true, because the instance table has no entry
// with staged page ids alone.
bool dflash2_grouped_stage_page_ids_enabled() {
    return env_flag_default_enabled_unless_leading_zero(kEnvDflash2StagePageIds);
}

// Compares the full device, so two GPUs of the same type with different indices do not match.
bool same_device(const at::Tensor& t, const at::Tensor& q) { return t.device() == q.device(); }

// Whether a cache's data and its block and slot strides (in bytes) are multiples of `bytes`.
bool cache_rows_aligned(const at::Tensor& cache, int64_t bytes) {
    // Strides are in elements, so they are scaled to bytes. An fp16 cache with slot stride 256
    // gives 512 bytes, which passes a 16-byte test; a uint8 slot stride of 200 fails it.
    const int64_t element = cache.element_size();
    return data_aligned(cache, static_cast<std::size_t>(bytes)) && (cache.stride(0) * element) % bytes == 0 &&
           (cache.stride(1) * element) % bytes == 0;
}

// Fills every field the partial kernels share. masks and row_lens stay null, and the sparse and
// row-length callers set them afterwards. num_cache_blocks takes the smaller first extent so that
// a page id checked against it is in range for both caches.
tavrin::GroupedPartialParams partial_params(const at::Tensor& q, const at::Tensor& k_cache,
                                            const at::Tensor& v_cache, const at::Tensor& block_table,
                                            const at::Tensor& seq_lens, at::Tensor& partial_out,
                                            at::Tensor& partial_lse, int query_rows, int page_size,
                                            float qk_scale, float v_scale, int num_requests) {
    tavrin::GroupedPartialParams p{};
    p.q = q.data_ptr();
    p.k_cache = k_cache.data_ptr();
    p.v_cache = v_cache.data_ptr();
    p.block_table = block_table.data_ptr<int>();
    p.seq_lens = seq_lens.data_ptr<int>();
    p.partial_out = partial_out.data_ptr();
    p.partial_lse = partial_lse.data_ptr<float>();
    p.query_rows = query_rows;
    // block_table's column count becomes the per-request page limit that the kernels multiply by
    // page_size to clamp lengths.
    p.max_blocks_per_seq = narrow(block_table.size(1));
    p.page_size = page_size;
    p.k_stride_page = k_cache.stride(0);
    p.k_stride_slot = k_cache.stride(1);
    p.k_stride_head = k_cache.stride(2);
    p.v_stride_page = v_cache.stride(0);
    p.v_stride_slot = v_cache.stride(1);
    p.v_stride_head = v_cache.stride(2);
    p.qk_scale = qk_scale;
    p.v_scale = v_scale;
    p.masks = nullptr;
    p.num_requests = num_requests;
    p.row_lens = nullptr;
    p.num_cache_blocks = narrow(std::min(k_cache.size(0), v_cache.size(0)));
    return p;
}

// The key must match one of the instance table's combinations field for field; any other
// combination raises here before any launch is enqueued.
const tavrin::GroupedPartialInstance& partial_instance(const tavrin::GroupedPartialKey& key) {
    const tavrin::GroupedPartialInstance* instance = tavrin::find_grouped_partial_instance(key);
    check(instance != nullptr, "grouped attention kernel instance missing");
    return *instance;
}

}  // namespace

// ---- grouped verification -------------------------------------------------------------------------

at::Tensor flash_attention_grouped_verify_paged(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    at::Tensor& partial_out, at::Tensor& partial_lse, float softmax_scale,
    const std::string& kv_cache_dtype, float k_scale, float v_scale, bool one_pass) {
    // Checks run in a fixed order, and the first failing one raises its own message. Placement and
    // dtype come first, then shapes, contiguity, workspaces, scales, the output, same-device, the
    // architecture and finally alignment.
    check(gpu::is_device_tensor(q) && gpu::is_device_tensor(k_cache) && gpu::is_device_tensor(v_cache),
          "grouped verify q/K/V must be CUDA tensors");
    check(gpu::is_device_tensor(block_table) && gpu::is_device_tensor(seq_lens),
          "grouped verify metadata must be CUDA tensors");
    check(gpu::is_device_tensor(partial_out) && gpu::is_device_tensor(partial_lse),
          "grouped verify workspaces must be CUDA tensors");
    check(q.scalar_type() == at::kHalf, "grouped verify q must be fp16");
    // Only these exact strings are accepted; the page4 path also takes "fp8", but this one does
    // not.
    const bool e5m2 = kv_cache_dtype == "fp8_e5m2";
    const bool e4m3 = kv_cache_dtype == "fp8_e4m3";
    check(e5m2 || e4m3, "grouped verify requires E5M2 or E4M3 KV");
    if (e4m3) {
        // A tensor without a first dimension has no 8 rows.
        check(q.dim() >= 1 && q.size(0) == 8 && one_pass, "E4M3 grouped verify requires q=8 and one_pass=true");
        // Strides are read only where the dimensions exist; a cache of lower rank is refused by the
        // shape check below.
        const auto strides_aligned = [](const at::Tensor& cache) {
            // Strides are in elements, which equal bytes once the uint8 storage check below
            // passes.
            return cache.dim() < 2 || (cache.stride(0) % 16 == 0 && cache.stride(1) % 16 == 0);
        };
        check(strides_aligned(k_cache) && strides_aligned(v_cache),
              "E4M3 grouped verify requires 16-byte-aligned KV strides");
    }
    check(k_cache.scalar_type() == at::kByte && v_cache.scalar_type() == at::kByte,
          "grouped verify FP8 cache must use uint8 storage");
    check(block_table.scalar_type() == at::kInt && seq_lens.scalar_type() == at::kInt,
          "grouped verify block_table/seq_lens must be int32");
    check(partial_out.scalar_type() == at::kHalf && partial_lse.scalar_type() == at::kFloat,
          "grouped verify workspaces must be fp16/fp32");
    check(block_table.dim() == 2 && block_table.size(0) >= 1,
          "grouped verify block_table must have shape [batch, blocks]");
    // The request count comes from block_table, and q's first extent must divide evenly into it.
    const int64_t batch = block_table.size(0);
    check(q.dim() == 3 && q.size(0) >= 1 && q.size(0) % batch == 0 && q.size(1) == 6 && q.size(2) == 256,
          "grouped verify q must have shape [batch * query, 6, 256]");
    const int64_t query = q.size(0) / batch;
    // For example, 5 rows with batch 1 gives query 5, which is accepted; 24 rows with batch 3
    // gives query 8, which is accepted; 12 rows with batch 2 gives query 6, which is refused.
    check((batch == 1 && query <= kGroupedVerifyMaxQueryTokens) || (batch >= 2 && query == 8),
          "grouped verify requires q1..q16 for B1 or request-major q8 for batches");
    // Queries 1..8 use a tile of 8 rows and 9..16 a tile of 16, so splits is 640/8 = 80 or 640/16
    // = 40.
    const int qtile = query <= 8 ? 8 : 16;
    const int splits = tavrin::grouped_split_cap(qtile);
    check(k_cache.dim() == 4 && v_cache.dim() == 4 && k_cache.sizes() == v_cache.sizes() && k_cache.size(1) >= 1 &&
              k_cache.size(2) == 1 && k_cache.size(3) == 256,
          "grouped verify KV must have shape [blocks, page, 1, 256]");
    check(seq_lens.dim() == 1 && seq_lens.size(0) == batch, "grouped verify seq_lens must cover every request");
    check(q.is_contiguous(), "grouped verify q must be contiguous [M, H, D]");
    check(block_table.is_contiguous() && seq_lens.is_contiguous(), "grouped verify metadata must be contiguous");
    check(k_cache.stride(3) == 1 && v_cache.stride(3) == 1, "grouped verify KV head dimension must be contiguous");
    check(partial_out.is_contiguous() && partial_lse.is_contiguous(), "grouped verify workspaces must be contiguous");
    const bool single = batch == 1;
    // Workspaces are sized by the tile, not the query count. Batch 1 with query 3 still needs [80,
    // 8, 6, 256].
    check(single ? partial_out.sizes() == at::IntArrayRef({splits, qtile, 6, 256})
                 : partial_out.sizes() == at::IntArrayRef({batch, splits, qtile, 6, 256}),
          "partial_out must be [splits, query, 6, 256] for B1 or [batch, splits, query, 6, 256]");
    check(single ? partial_lse.sizes() == at::IntArrayRef({splits, qtile, 6})
                 : partial_lse.sizes() == at::IntArrayRef({batch, splits, qtile, 6}),
          "partial_lse must be [splits, query, 6] for B1 or [batch, splits, query, 6]");
    // The message names E5M2, but both KV formats reach this check.
    check(k_scale > 0.f && v_scale > 0.f, "grouped verify E5M2 K/V scales must be positive");

    // A caller-supplied out is written in place and returned; otherwise a fresh tensor shaped like
    // q is allocated.
    at::Tensor result = out.has_value() ? *out : at::empty_like(q, at::MemoryFormat::Contiguous);
    check(gpu::is_device_tensor(result) && same_device(result, q) && result.scalar_type() == at::kHalf &&
              result.sizes() == q.sizes() && result.is_contiguous(),
          "grouped verify out must be contiguous fp16 and q-shaped");
    check(same_device(k_cache, q) && same_device(v_cache, q) && same_device(block_table, q) &&
              same_device(seq_lens, q) && same_device(partial_out, q) && same_device(partial_lse, q) &&
              same_device(result, q),
          "all grouped verify tensors must be on the same device");

    // The guard switches to q's device for the rest of the call and restores the previous device
    // on return. The stream below is that device's current stream.
    gpu::OptionalDeviceGuard device_guard(q.device());
    check(current_device_is_volta(), "grouped verify prototype supports SM70 only");
    const cudaStream_t stream = gpu::current_stream();

    // The kernels read query, key and value rows as 16-byte vectors.
    check(data_aligned(q, 16), "grouped verify q must be 16-byte aligned");
    check(cache_rows_aligned(k_cache, 16) && cache_rows_aligned(v_cache, 16),
          "grouped verify KV data and block/slot strides must be 16-byte aligned");

    const int page = narrow(k_cache.size(1));
    tavrin::GroupedPartialKey key{};
    key.qtile = qtile;
    key.kv = e4m3 ? kKvCacheDtypeFp8E4m3 : kKvCacheDtypeFp8E5m2;
    // E4M3 leaves every other key field zero, which matches the single E4M3 verifier instance.
    if (e5m2) {
        key.two_pass = !one_pass;
        key.single_query = query == 1;
        const bool interleaved_allowed = dflash2_grouped_fixed_interleaved_enabled();
        // Only page sizes 1648 and 3296 have specialised instances; any other page size uses the
        // generic PAGE 0 variant.
        key.page = (page == 1648 || page == 3296) ? page : 0;
        if (key.page != 0 && interleaved_allowed) {
            // Each cache block of page x 256 bytes is followed by a gap of the same size, so key and
            // value blocks can alternate in one allocation.
            const int64_t block_stride = static_cast<int64_t>(page) * 512;
            // For page 1648 the block stride is 1648 * 512 = 843776 bytes. The slot and head
            // strides of 256 mean one 256-byte head per slot.
            key.fixed_interleaved = k_cache.stride(0) == block_stride && v_cache.stride(0) == block_stride &&
                                    k_cache.stride(1) == 256 && v_cache.stride(1) == 256 &&
                                    k_cache.stride(2) == 256 && v_cache.stride(2) == 256;
        }
        // Staging is only ever requested on top of the interleaved layout, so the key stays inside
        // the table's three page variants.
        if (key.fixed_interleaved) key.stage_page_ids = dflash2_grouped_stage_page_ids_enabled();
    }
    const tavrin::GroupedPartialInstance& instance = partial_instance(key);

    // Attribute failures raise with these prefixes followed by the runtime's error text.
    check_runtime_call(instance.set_max_dynamic_shared_memory(),
                       "Failed to set packed grouped-verifier shared memory: ");
    check_runtime_call(instance.set_preferred_carveout(kPreferredCarveout),
                       "Failed to set packed grouped-verifier shared carveout: ");

    // k_scale is folded into the softmax scale, so the kernel applies one factor to raw key dot
    // products, while v_scale stays separate for values.
    const tavrin::GroupedPartialParams params =
        partial_params(q, k_cache, v_cache, block_table, seq_lens, partial_out, partial_lse,
                       static_cast<int>(query), page, softmax_scale * k_scale, v_scale, static_cast<int>(batch));
    // Grid x is qtile/8 (1 or 2), y is one block per split, and z is one block per request.
    instance.launch(params, dim3(static_cast<unsigned>(qtile / 8), static_cast<unsigned>(splits),
                                 static_cast<unsigned>(batch)),
                    stream);
    // Enqueued even when the partial launch was refused; the error check below reports it.
    tavrin::GroupedCombineParams combine{};
    combine.partial_out = partial_out.data_ptr();
    combine.partial_lse = partial_lse.data_ptr<float>();
    combine.seq_lens = seq_lens.data_ptr<int>();
    combine.out = result.data_ptr();
    combine.query_rows = static_cast<int>(query);
    combine.row_lens = nullptr;
    // This must equal the capacity the partial kernel clamped lengths to. For example, page 1648
    // with 3 blocks per request gives 4944 keys, so the combine only merges splits that were
    // written.
    combine.kv_capacity = tavrin::paged_table_capacity(page, block_table.size(1));
    // single_query is true only when query is 1, so the tile is 8; the three combinations used
    // here all have combine instances.
    tavrin::launch_grouped_combine(qtile, key.single_query, false, combine, static_cast<int>(batch), stream);
    // A single check after both launches reports a launch failure from either of them.
    check_cuda_status(cudaGetLastError());
    return result;
}

// Integer queries let callers check the token limit and the request-major layout before building
// their tensors.
int64_t flash_attention_grouped_verify_max_query_tokens() { return kGroupedVerifyMaxQueryTokens; }

int64_t flash_attention_grouped_verify_request_major_abi_version() {
    return kGroupedVerifyRequestMajorAbiVersion;
}

// ---- E4M3 with FP32 partials ------------------------------------------------------------------------

at::Tensor flash_attention_grouped_e4m3_fp32_paged(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache, at::Tensor& out,
    const at::Tensor& block_table, const at::Tensor& query_lens, at::Tensor& numerator_ws,
    at::Tensor& maxsum_ws, float softmax_scale, float k_scale, float v_scale) {
    // Rows start at 2, so a single-row batch-1 call is refused. Head count is any multiple of 6,
    // one KV head per 6 query heads.
    check(gpu::is_device_tensor(q) && q.scalar_type() == at::kHalf && q.is_contiguous() && q.dim() == 3 &&
              q.size(0) >= 2 && q.size(1) >= 1 && q.size(1) % 6 == 0 && q.size(2) == 256,
          "E4M3 grouped FP32 requires CUDA FP16 Q [rows,6*Hkv,256]");
    // The 6 * Hkv equality ties q's head count to the cache: q with 12 heads needs 2 KV heads.
    check(k_cache.dim() == 4 && 6 * k_cache.size(2) == q.size(1) && k_cache.size(3) == 256 &&
              k_cache.size(1) >= 1 && k_cache.size(1) % 16 == 0 && k_cache.scalar_type() == at::kByte &&
              v_cache.scalar_type() == at::kByte && v_cache.sizes() == k_cache.sizes(),
          "E4M3 grouped FP32 requires uint8 KV [pages,16-aligned-page,Hkv,256]");
    const int64_t rows = q.size(0);
    // Evaluated before batch is used, so an invalid table makes batch 1 rather than dividing by
    // zero or reading a missing extent; the check below still fails on table_ok.
    const bool table_ok = block_table.dim() == 2 && block_table.size(0) >= 1 &&
                          block_table.size(0) <= kE4m3Fp32MaxRequests && block_table.is_contiguous() &&
                          block_table.scalar_type() == at::kInt && block_table.size(1) >= 1 &&
                          block_table.size(1) * k_cache.size(1) <= kE4m3Fp32MaxKeys;
    const int64_t batch = table_ok ? block_table.size(0) : 1;
    // For example, batch 1 accepts 2..8 rows, while batch 4 needs exactly 32 rows. query_lens
    // carries one length per row, not per request.
    check(table_ok && rows % batch == 0 && (batch == 1 ? rows <= kE4m3Fp32Rows : rows == kE4m3Fp32Rows * batch) &&
              query_lens.dim() == 1 && query_lens.size(0) == rows && query_lens.scalar_type() == at::kInt &&
              query_lens.is_contiguous(),
          "E4M3 grouped FP32 requires q2..8/B1 or request-major q8/B2..16 and per-query int32 lengths");
    check(out.sizes() == q.sizes() && out.is_contiguous() && out.scalar_type() == at::kHalf,
          "E4M3 grouped FP32 output must be contiguous FP16 and Q-shaped");
    const bool single = batch == 1;
    // Workspaces are always 80 splits by 8 rows. The max/sum workspace keeps two floats per row
    // and head.
    const bool workspaces_ok =
        (single ? numerator_ws.sizes() == at::IntArrayRef({kE4m3Fp32Splits, kE4m3Fp32Rows, 6, 256}) &&
                      maxsum_ws.sizes() == at::IntArrayRef({kE4m3Fp32Splits, kE4m3Fp32Rows, 6, 2})
                : numerator_ws.sizes() == at::IntArrayRef({batch, kE4m3Fp32Splits, kE4m3Fp32Rows, 6, 256}) &&
                      maxsum_ws.sizes() == at::IntArrayRef({batch, kE4m3Fp32Splits, kE4m3Fp32Rows, 6, 2})) &&
        numerator_ws.is_contiguous() && maxsum_ws.is_contiguous() && numerator_ws.scalar_type() == at::kFloat &&
        maxsum_ws.scalar_type() == at::kFloat;
    check(workspaces_ok, "E4M3 grouped FP32 requires request-major FP32 numerator and max/sum workspaces");
    check(std::isfinite(softmax_scale) && std::isfinite(k_scale) && std::isfinite(v_scale) && k_scale > 0.f &&
              v_scale > 0.f,
          "E4M3 grouped FP32 requires finite scale and positive finite KV scales");
    check(same_device(k_cache, q) && same_device(v_cache, q) && same_device(out, q) && same_device(block_table, q) &&
              same_device(query_lens, q) && same_device(numerator_ws, q) && same_device(maxsum_ws, q),
          "E4M3 grouped tensors must share device");
    // Strides here are in bytes because storage is uint8; multiples of 8 keep the 8-byte vector
    // loads of the FP32 instance aligned.
    for (const at::Tensor* cache : {&k_cache, &v_cache}) {
        check(cache->stride(3) == 1 && data_aligned(*cache, 16),
              "E4M3 grouped KV requires aligned contiguous head dimension");
        check(cache->stride(0) % 8 == 0 && cache->stride(1) % 8 == 0 && cache->stride(2) % 8 == 0,
              "E4M3 grouped KV strides must be multiples of 8");
    }
    gpu::OptionalDeviceGuard device_guard(q.device());
    check(current_device_is_volta(), "E4M3 grouped FP32 supports SM70 only");

    const int64_t kv_heads = k_cache.size(2);
    // Each pass re-enters this function with a one-head view, so the recursion ends in the
    // single-head path below. All heads reuse the same two workspaces.
    if (kv_heads >= 2) {
        // One pass of the single-head path per KV head and its six query heads; each repeats the
        // checks for its own views.
        for (int64_t head = 0; head < kv_heads; ++head) {
            // Narrowing heads leaves a strided view, so it is copied to the dense [rows, 6, 256]
            // layout the kernel needs. The KV views keep their strides, and their data pointer
            // moves to the chosen head.
            const at::Tensor q_head = q.narrow(1, 6 * head, 6).contiguous();
            const at::Tensor k_head = k_cache.narrow(2, head, 1);
            const at::Tensor v_head = v_cache.narrow(2, head, 1);
            at::Tensor out_head = at::empty_like(q_head);
            flash_attention_grouped_e4m3_fp32_paged(q_head, k_head, v_head, out_head, block_table, query_lens,
                                                    numerator_ws, maxsum_ws, softmax_scale, k_scale, v_scale);
            // The head's result is written back into its six-head slice of the caller's out.
            out.narrow(1, 6 * head, 6).copy_(out_head);
        }
        return out;
    }

    // Query rows are read as 16-byte vectors.
    const at::Tensor q_aligned = data_aligned(q, 16) ? q : q.clone(at::MemoryFormat::Contiguous);
    const cudaStream_t stream = gpu::current_stream();
    tavrin::GroupedPartialKey key{};
    key.qtile = 8;
    key.kv = kKvCacheDtypeFp8E4m3;
    key.fp32_workspace = true;
    key.row_lens = true;
    const tavrin::GroupedPartialInstance& instance = partial_instance(key);
    // Attribute failures here raise with the plain runtime status and no operator-specific prefix.
    check_cuda_status(instance.set_max_dynamic_shared_memory());
    check_cuda_status(instance.set_preferred_carveout(kPreferredCarveout));

    // Batch 1 with 5 rows gives 5 query rows, and batch 3 gives 8.
    const int query_rows = static_cast<int>(rows / batch);
    const int page = narrow(k_cache.size(1));
    tavrin::GroupedPartialParams params =
        partial_params(q_aligned, k_cache, v_cache, block_table, query_lens, numerator_ws, maxsum_ws, query_rows,
                       page, softmax_scale * k_scale, v_scale, static_cast<int>(batch));
    // query_lens fills both the seq_lens slot and the per-row lengths, so the kernel uses each
    // row's own key count.
    params.row_lens = query_lens.data_ptr<int>();
    // A single tile of 8 rows needs one block in x; there is one block in y per split.
    instance.launch(params, dim3(1, kE4m3Fp32Splits, static_cast<unsigned>(batch)), stream);
    tavrin::GroupedCombineParams combine{};
    combine.partial_out = numerator_ws.data_ptr();
    combine.partial_lse = maxsum_ws.data_ptr<float>();
    combine.seq_lens = query_lens.data_ptr<int>();
    combine.out = out.data_ptr();
    combine.query_rows = query_rows;
    combine.row_lens = query_lens.data_ptr<int>();
    combine.kv_capacity = tavrin::paged_table_capacity(page, block_table.size(1));
    // Tile 8, not single-query, with FP32 workspace selects the float combine instance.
    tavrin::launch_grouped_combine(8, false, true, combine, static_cast<int>(batch), stream);
    check_cuda_status(cudaGetLastError());
    return out;
}

int64_t flash_attention_grouped_e4m3_fp32_precision_version() { return kGroupedE4m3Fp32PrecisionVersion; }

// ---- QSA page4 decode -------------------------------------------------------------------------------

at::Tensor flash_attention_grouped_sparse_page4(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_ids, const at::Tensor& masks,
    const at::Tensor& seq_lens, at::Tensor& lse, float softmax_scale,
    const std::string& kv_cache_dtype, float k_scale, float v_scale) {
    check(gpu::is_device_tensor(q) && gpu::is_device_tensor(k_cache) && gpu::is_device_tensor(v_cache),
          "grouped sparse page4 q/K/V must be CUDA tensors");
    check(gpu::is_device_tensor(block_ids) && gpu::is_device_tensor(masks) && gpu::is_device_tensor(seq_lens) &&
              gpu::is_device_tensor(lse),
          "grouped sparse page4 metadata must be CUDA tensors");
    // "fp8" and "fp8_e4m3" both mean E4M3. Any other string takes the fp16 branch, where the
    // storage check runs first, so an unknown dtype with uint8 storage reports a storage mismatch.
    const bool e4m3 = kv_cache_dtype == "fp8" || kv_cache_dtype == "fp8_e4m3";
    check(q.scalar_type() == at::kHalf, "grouped sparse page4 requires fp16 queries");
    if (e4m3) {
        check(k_cache.scalar_type() == at::kByte && v_cache.scalar_type() == at::kByte,
              "grouped sparse page4 KV storage does not match kv_cache_dtype");
        const auto finite_positive = [](float s) { return std::isfinite(s) && s > 0.f; };
        check(finite_positive(k_scale) && finite_positive(v_scale),
              "grouped sparse page4 E4M3 scales must be finite and positive");
    } else {
        check(k_cache.scalar_type() == at::kHalf && v_cache.scalar_type() == at::kHalf,
              "grouped sparse page4 KV storage does not match kv_cache_dtype");
        check(kv_cache_dtype == "auto" || kv_cache_dtype == "float16",
              "grouped sparse page4 supports fp16 and fp8_e4m3 KV only");
    }
    check(block_ids.scalar_type() == at::kInt && seq_lens.scalar_type() == at::kInt &&
              masks.scalar_type() == at::kUInt32,
          "grouped sparse page4 tables must be int32/uint32");
    // Each group of 8 consecutive rows is one request; 24 rows give 3 groups.
    check(q.dim() == 3 && q.size(0) > 0 && q.size(0) % 8 == 0 && q.size(1) == 6 && q.size(2) == 256,
          "grouped sparse page4 q must have shape [8*N, 6, 256]");
    const int64_t groups = q.size(0) / 8;
    // Exactly four slots per cache block and one KV head of 256 values.
    check(k_cache.dim() == 4 && v_cache.dim() == 4 && k_cache.sizes() == v_cache.sizes() && k_cache.size(1) == 4 &&
              k_cache.size(2) == 1 && k_cache.size(3) == 256,
          "grouped sparse page4 KV must have shape [blocks, 4, 1, 256]");
    // Each page id has a same-position uint32 mask, and the column count becomes the per-group
    // page limit.
    check(block_ids.dim() == 2 && block_ids.size(0) == groups && masks.sizes() == block_ids.sizes(),
          "grouped sparse page4 block IDs/masks must be [groups, pages]");
    check(seq_lens.dim() == 1 && seq_lens.size(0) == groups, "grouped sparse page4 seq_lens must have shape [groups]");
    check(q.is_contiguous() && block_ids.is_contiguous() && masks.is_contiguous() && seq_lens.is_contiguous(),
          "grouped sparse page4 q/metadata must be contiguous");
    check(k_cache.stride(3) == 1 && v_cache.stride(3) == 1, "grouped sparse page4 KV head dimension must be contiguous");
    // One float per row and head, with no split dimension, because this path has a single pass and
    // no combine.
    check(lse.sizes() == at::IntArrayRef({q.size(0), 6}) && lse.scalar_type() == at::kFloat && lse.is_contiguous(),
          "grouped sparse page4 lse must be contiguous [rows, 6] fp32");
    at::Tensor result = out.has_value() ? *out : at::empty_like(q, at::MemoryFormat::Contiguous);
    check(gpu::is_device_tensor(result) && same_device(result, q) && result.scalar_type() == at::kHalf &&
              result.sizes() == q.sizes() && result.is_contiguous(),
          "grouped sparse page4 out must be contiguous fp16 and q-shaped");
    check(same_device(k_cache, q) && same_device(v_cache, q) && same_device(block_ids, q) && same_device(masks, q) &&
              same_device(seq_lens, q) && same_device(lse, q) && same_device(result, q),
          "all grouped sparse page4 tensors must be on the same device");
    gpu::OptionalDeviceGuard device_guard(q.device());
    check(current_device_is_volta(), "grouped sparse page4 supports SM70 only");
    const cudaStream_t stream = gpu::current_stream();

    // The kernel reads query, key and value rows as 16-byte vectors.
    check(data_aligned(q, 16), "grouped sparse page4 q must be 16-byte aligned");
    check(cache_rows_aligned(k_cache, 16) && cache_rows_aligned(v_cache, 16),
          "grouped sparse page4 KV data and block/slot strides must be 16-byte aligned");

    tavrin::GroupedPartialKey key{};
    key.qtile = 8;
    key.page = 4;
    key.kv = e4m3 ? kKvCacheDtypeFp8E4m3 : kKvCacheDtypeFp16;
    key.sparse4 = true;
    const tavrin::GroupedPartialInstance& instance = partial_instance(key);
    // No carveout preference is set on this path.
    check_runtime_call(instance.set_max_dynamic_shared_memory(),
                       "Failed to set grouped sparse page4 shared memory: ");

    // result and lse take the partial_out and partial_lse slots, so the kernel writes final values
    // directly. fp16 KV uses the bare softmax scale with a value scale of 1.
    tavrin::GroupedPartialParams params =
        partial_params(q, k_cache, v_cache, block_ids, seq_lens, result, lse, 8, 4,
                       e4m3 ? softmax_scale * k_scale : softmax_scale, e4m3 ? v_scale : 1.0f, narrow(groups));
    params.masks = static_cast<const uint32_t*>(masks.data_ptr());
    // One block per group and no combine launch; the error check covers this single launch.
    instance.launch(params, dim3(1, 1, static_cast<unsigned>(groups)), stream);
    check_cuda_status(cudaGetLastError());
    return result;
}

// Lets callers confirm the block id, mask and lse layout this entry expects.
int64_t flash_attention_grouped_sparse_page4_abi_version() { return kGroupedSparsePage4AbiVersion; }
