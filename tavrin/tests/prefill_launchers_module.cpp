// Python module `_tavrin_prefill_launchers_test` (host build only): reaches the paged prefill
// launchers with arguments that the operators never pass, on CPU tensors standing in for device
// tensors: the variant selection with a block-sparse mask of any extents, a launcher instance
// called directly, the split-partial kernel instances with any split count, and the split-KV
// launcher with caller-given workspaces.
//
// Nothing here checks the launch status: the launchers leave a refused launch pending, and the
// tests read it through gpu_host_layer, as the callers of the launchers do.
#include <gpu/torch_module.h>

#include <gpu/runtime.h>
#include <gpu/torch_errors.h>

#include <cstdint>
#include <optional>

#include "fused_mha_forward_paged_launch.h"
#include "kv_cache_dtype.h"

namespace {

using tavrin::TensorView;
using tavrin::tensor_view;

// Returns nullptr when the tensor is absent; a present tensor goes through data_ptr<int>, which
// raises a check error unless it holds int32.
const int* optional_int_address(const std::optional<at::Tensor>& tensor) {
    return tensor.has_value() ? tensor->data_ptr<int>() : nullptr;
}

// launcher_flash_attention_forward_paged<q.size(3), kv_code> with every argument open; the mask
// strides are those of `mask` (any rank up to 4, missing dimensions stride 0) and its query-tile
// and key-tile extents its sizes 2 and 3 (0 when it has fewer dimensions).
void forward_paged(const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
                   at::Tensor& out, at::Tensor& softmax_lse, const at::Tensor& block_table,
                   const at::Tensor& seq_lens, float softmax_scale, bool is_causal, float k_scale,
                   float v_scale, int window_left, int window_right, int kv_code,
                   const std::optional<at::Tensor>& mask, int mask_block_n,
                   const std::optional<at::Tensor>& anchor_lens, int anchored_window) {
    // These are zero-filled, so no mask, or a mask with fewer than four dimensions, passes stride
    // 0 and extent 0 for each missing dimension; a 2-D mask [a, b] gives its two strides and
    // extents 0 and 0.
    int64_t strides[4] = {0, 0, 0, 0};
    int64_t sizes[4] = {0, 0, 0, 0};
    // Dimensions past the fourth are not read.
    if (mask.has_value())
        for (int64_t i = 0; i < mask->dim() && i < 4; ++i) {
            strides[i] = mask->stride(i);
            sizes[i] = mask->size(i);
        }
    // The dispatcher is chosen at run time by head dimension and cache code; a combination with no
    // instance gives nullptr and is refused before any launch.
    const tavrin::PrefillDispatcher launch = tavrin::prefill_paged_dispatcher(q.size(3), kv_code);
    TORCH_CHECK(launch != nullptr, "no paged prefill dispatcher for this head dimension and cache code");
    launch(tensor_view(q), tensor_view(k_cache), tensor_view(v_cache), tensor_view(out),
           tensor_view(softmax_lse), tensor_view(block_table), tensor_view(seq_lens), softmax_scale,
           is_causal, k_scale, v_scale, window_left, window_right, gpu::current_stream(),
           optional_int_address(mask), mask_block_n, strides[0], strides[1], strides[2], strides[3],
           static_cast<int>(sizes[2]), static_cast<int>(sizes[3]), optional_int_address(anchor_lens),
           anchored_window);
}

// launcher_flash_attention_forward_paged_impl<q.size(3), kv_code, false x 7> called directly.
void forward_paged_generic_launcher(const at::Tensor& q, const at::Tensor& k_cache,
                                    const at::Tensor& v_cache, at::Tensor& out,
                                    at::Tensor& softmax_lse, const at::Tensor& block_table,
                                    const at::Tensor& seq_lens, float softmax_scale,
                                    bool is_causal, float k_scale, float v_scale, int kv_code,
                                    const std::optional<at::Tensor>& anchor_lens,
                                    int anchored_window) {
    // The macro below hard-codes head dimension 64 as a template argument, so any other D is
    // refused here instead of reaching an instance built for 64.
    TORCH_CHECK(q.size(3) == 64, "the direct launcher calls of the tests use D = 64");
// Each expansion passes no mask (nullptr, zero strides and extents) and windows -1 and -1, so only
// the cache code differs between the three instances.
#define TAVRIN_TEST_LAUNCH(KV)                                                                    \
    tavrin::launcher_flash_attention_forward_paged_impl<64, KV, false, false, false, false, false, \
                                                        false, false>(                            \
        tensor_view(q), tensor_view(k_cache), tensor_view(v_cache), tensor_view(out),             \
        tensor_view(softmax_lse), tensor_view(block_table), tensor_view(seq_lens), nullptr, 0, 0, \
        0, 0, 0, 0, 0, softmax_scale, is_causal, k_scale, v_scale, -1, -1,                        \
        gpu::current_stream(),                                                                    \
        optional_int_address(anchor_lens), anchored_window)
    // Codes 0 and 1 pick their own instances; every other value goes to instance 2.
    if (kv_code == 0) TAVRIN_TEST_LAUNCH(0);
    else if (kv_code == 1) TAVRIN_TEST_LAUNCH(1);
    else TAVRIN_TEST_LAUNCH(2);
#undef TAVRIN_TEST_LAUNCH
}

// One split-partial kernel instance: <256, false x 4, true, causal, 2, false x 4> for an E5M2
// cache, <256, true, contig_fast, scalar_qk, false, true, causal, 0, false x 4> for FP16.
void split_partial(const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
                   const at::Tensor& block_table, const at::Tensor& seq_lens,
                   at::Tensor& split_tmp_out, at::Tensor& split_tmp_row_max,
                   at::Tensor& split_tmp_row_sum, float softmax_scale, bool is_causal,
                   float k_scale, float v_scale, int window_left, int window_right,
                   int tiles_per_split, int num_splits, int kv_code, bool contig_fast,
                   bool scalar_qk) {
    // The parameter builder takes out and lse views, so empty tensors fill those slots; of the
    // outputs, only the split workspaces get real storage here.
    at::Tensor unused_out = at::empty({0}, q.options());
    at::Tensor unused_lse = at::empty({0}, q.options().dtype(at::kFloat));
    // The builder fills the geometry from the views; the assignments that follow set the scalars
    // and workspace pointers, which the builder does not take as arguments.
    tavrin::PrefillPagedParams params = tavrin::prefill_paged_params(
        tensor_view(q), tensor_view(k_cache), tensor_view(v_cache), tensor_view(unused_out),
        tensor_view(unused_lse), tensor_view(block_table), tensor_view(seq_lens));
    params.softmax_scale = softmax_scale;
    params.k_scale = k_scale;
    params.v_scale = v_scale;
    params.window_left = window_left;
    params.window_right = window_right;
    // data_ptr<float> requires all three workspaces to be fp32, or a check error is raised before
    // the launch.
    params.split_tmp_out = split_tmp_out.data_ptr<float>();
    params.split_tmp_row_max = split_tmp_row_max.data_ptr<float>();
    params.split_tmp_row_sum = split_tmp_row_sum.data_ptr<float>();
    // tiles_per_split, and num_splits below, come straight from the caller with no check against
    // the sequence lengths.
    params.tiles_per_split = tiles_per_split;
    // The stream is read once and shared by whichever instance the branches below launch.
    const cudaStream_t stream = gpu::current_stream();
// Head dimension 256 and the fifth and sixth template arguments (false, true) are fixed; the other
// flags come from the caller's runtime values.
#define TAVRIN_TEST_SPLIT(LOW, CF, SQ, CAUSAL, KV)                                                  \
    tavrin::launch_flash_attention_forward_kernel_paged<256, LOW, CF, SQ, false, true, CAUSAL, KV,   \
                                                         false, false, false, false>(params,       \
                                                                                     num_splits,   \
                                                                                     stream)
// Turns the runtime causal flag into the compile-time argument, so each variant has a causal and a
// non-causal instance.
#define TAVRIN_TEST_SPLIT_CAUSAL(LOW, CF, SQ, KV)                                   \
    if (is_causal) TAVRIN_TEST_SPLIT(LOW, CF, SQ, true, KV);                        \
    else TAVRIN_TEST_SPLIT(LOW, CF, SQ, false, KV);
    // The E5M2 path has a single configuration; contig_fast and scalar_qk are ignored for it.
    if (kv_code == kKvCacheDtypeFp8E5m2) {
        TAVRIN_TEST_SPLIT_CAUSAL(false, false, false, 2)
    } else if (kv_code == kKvCacheDtypeFp16) {
        // For FP16 the two flags select one of four instances, each with the second template
        // argument true and cache code 0.
        if (contig_fast && scalar_qk) { TAVRIN_TEST_SPLIT_CAUSAL(true, true, true, 0) }
        else if (contig_fast) { TAVRIN_TEST_SPLIT_CAUSAL(true, true, false, 0) }
        else if (scalar_qk) { TAVRIN_TEST_SPLIT_CAUSAL(true, false, true, 0) }
        else { TAVRIN_TEST_SPLIT_CAUSAL(true, false, false, 0) }
    } else {
        // Any other cache code is refused without a launch.
        TORCH_CHECK(false, "split partials exist for FP16 and E5M2 caches");
    }
#undef TAVRIN_TEST_SPLIT_CAUSAL
#undef TAVRIN_TEST_SPLIT
}

// The split-KV launcher of a variant (splitkv_dispatch) with caller-given workspaces.
void splitkv_launcher(const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
                      at::Tensor& out, at::Tensor& softmax_lse, at::Tensor& split_tmp_out,
                      at::Tensor& split_tmp_row_max, at::Tensor& split_tmp_row_sum,
                      const at::Tensor& block_table, const at::Tensor& seq_lens,
                      float softmax_scale, bool is_causal, float k_scale, float v_scale,
                      int window_left, int window_right, int split_tokens, int max_kv_len,
                      int kv_code, bool contig_fast, bool scalar_qk) {
    // The dispatch is looked up by (kv_code, contig_fast, scalar_qk); a key with no split-KV
    // launcher gives a null launch pointer.
    const tavrin::SplitKvDispatch split = tavrin::splitkv_dispatch({kv_code, contig_fast, scalar_qk});
    TORCH_CHECK(split.launch != nullptr, "split-KV launchers exist for FP16 and E5M2 caches");
    // Workspace sizes are not checked here; split_tokens and max_kv_len go straight to the
    // launcher.
    split.launch(tensor_view(q), tensor_view(k_cache), tensor_view(v_cache), tensor_view(out),
                 tensor_view(softmax_lse), tensor_view(split_tmp_out), tensor_view(split_tmp_row_max),
                 tensor_view(split_tmp_row_sum), tensor_view(block_table), tensor_view(seq_lens),
                 softmax_scale, is_causal, k_scale, v_scale, window_left, window_right, split_tokens,
                 max_kv_len, gpu::current_stream());
}

}  // namespace

PYBIND11_MODULE(_tavrin_prefill_launchers_test, m) {
    gpu::translate_torch_errors(m);
    m.doc() = "Paged prefill launchers with arguments no tavrin operator passes, for tests.";
    // The Python names match the C++ function names, and each binding keeps the C++ argument
    // order.
    m.def("forward_paged", &forward_paged,
          "launcher_flash_attention_forward_paged<D, kv_code> with mask and anchors open.");
    m.def("forward_paged_generic_launcher", &forward_paged_generic_launcher,
          "launcher_flash_attention_forward_paged_impl<64, kv_code, false x 7> called directly.");
    m.def("split_partial", &split_partial, "One split-partial instance of the paged prefill kernel.");
    m.def("splitkv_launcher", &splitkv_launcher,
          "launcher_flash_attention_forward_paged_splitkv_impl of a variant, workspaces given.");
}
