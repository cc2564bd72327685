// Python module `_tavrin_launchers_test` (host build only): calls the split-K decode launchers that
// no operator of tavrin reaches yet, on CPU tensors standing in for device tensors. These are the
// launchers that the grouped-query decode routes will call: the short-sequence E5M2 launcher
// (ROUTE -1, which serves only the sequences below a length threshold) and the reduce instances
// with length-range schedules and per-sequence partition sizes. The launcher dispatch of the
// decode entry is reachable too, so that launcher behaviour the entry never asks for (no reduce,
// anchored requests that the entry refuses earlier) can be exercised.
//
// Nothing here checks the launch status: the launchers leave a refused launch pending, and the
// tests read it through gpu_host_layer, as the callers of the launchers do.
#include <gpu/torch_module.h>

#include <gpu/numeric.h>
#include <gpu/runtime.h>
#include <gpu/torch_errors.h>

#include <cstdint>
#include <optional>

#include "flash_decode_paged_launch.h"

namespace {

using tavrin::TensorView;
using tavrin::tensor_view;

const int* optional_int_address(const std::optional<at::Tensor>& tensor) {
    return tensor.has_value() ? tensor->data_ptr<int>() : nullptr;
}

// launch_flash_attention_decode_paged<256, 256, 2, -1, __half>, with the launcher's own argument
// list (route_param0..2 as t0..t2).
void decode_paged_short_e5m2(const at::Tensor& q, const at::Tensor& k_cache,
                             const at::Tensor& v_cache, at::Tensor& out,
                             const at::Tensor& block_table, const at::Tensor& seq_lens,
                             at::Tensor& tmp_out, at::Tensor& max_logits, at::Tensor& exp_sums,
                             const at::Tensor& active_num_partitions, float scale,
                             int launch_num_partitions, float k_scale, float v_scale,
                             int window_left, int window_right, int t0, int t1, int t2,
                             bool run_reduce, const std::optional<at::Tensor>& anchor_lens,
                             int anchored_window) {
    TORCH_CHECK(k_cache.scalar_type() == at::kByte && v_cache.scalar_type() == at::kByte &&
                    tmp_out.scalar_type() == at::kHalf && q.size(2) == 256,
                "the short-sequence E5M2 launcher takes uint8 caches, fp16 tmp_out and D = 256");
    tavrin::launch_flash_attention_decode_paged<256, 256, 2, -1, __half>(
        tensor_view(q), tensor_view(k_cache), tensor_view(v_cache), tensor_view(out),
        tensor_view(block_table), tensor_view(seq_lens), tensor_view(tmp_out),
        tensor_view(max_logits), tensor_view(exp_sums), tensor_view(active_num_partitions), scale,
        launch_num_partitions, k_scale, v_scale, window_left, window_right,
        gpu::current_stream(), t0, t1, t2, run_reduce, optional_int_address(anchor_lens),
        anchored_window);
}

// The decode entry's launcher dispatch (<D, partition_size, code, 0, TmpT> with TmpT from
// tmp_out), with every launcher argument open.
void decode_paged_launch(const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
                         at::Tensor& out, const at::Tensor& block_table,
                         const at::Tensor& seq_lens, at::Tensor& tmp_out, at::Tensor& max_logits,
                         at::Tensor& exp_sums, const at::Tensor& active_num_partitions,
                         float scale, int partition_size, int launch_num_partitions,
                         int kv_cache_dtype_code, float k_scale, float v_scale, int window_left,
                         int window_right, int route_param0, int route_param1, int route_param2,
                         bool run_reduce, const std::optional<at::Tensor>& anchor_lens,
                         int anchored_window) {
    const bool launched = tavrin::dispatch_flash_attention_decode_paged(
        static_cast<int>(q.size(2)), partition_size, kv_cache_dtype_code,
        tmp_out.scalar_type() == at::kFloat, tensor_view(q), tensor_view(k_cache),
        tensor_view(v_cache), tensor_view(out), tensor_view(block_table), tensor_view(seq_lens),
        tensor_view(tmp_out), tensor_view(max_logits), tensor_view(exp_sums),
        tensor_view(active_num_partitions), scale, launch_num_partitions, k_scale, v_scale,
        window_left, window_right, gpu::current_stream(), route_param0, route_param1,
        route_param2, run_reduce, optional_int_address(anchor_lens), anchored_window);
    TORCH_CHECK(launched, "no split-K decode launcher for this configuration");
}

// The kind of error a call raises: "check error" is the tensor library's, as the operators' own
// checks raise it; Python cannot tell it from another C++ exception, both arrive as RuntimeError.
template <class... Args>
auto error_kind_of(void (*call)(Args...)) {
    return [call](Args... args) -> std::string {
        try {
            call(std::forward<Args>(args)...);
        } catch (const c10::Error&) {
            return "check error";
        } catch (const std::exception&) {
            return "other";
        }
        return "none";
    };
}

// ---- reduce instances ---------------------------------------------------------------------------

using ReduceLauncher = void (*)(const void*, const float*, const float*, const int*, const int*,
                                void*, int, int, int, int64_t, int64_t, int64_t, int64_t, int64_t,
                                int64_t, int64_t, int, int, int, int, int, cudaStream_t);

struct ReduceLauncherRow {
    int head_dim;
    int partition_size;
    int schedule;
    bool tmp_out_fp32;
    ReduceLauncher launch;
};

#define TAVRIN_TEST_REDUCE_ROW(D, P, S, T, FP32) \
    {D, P, S, FP32, &tavrin::launch_flash_attention_decode_reduce<D, P, S, T>}
#define TAVRIN_TEST_REDUCE_SCHEDULE0_ROWS(D)                                                  \
    TAVRIN_TEST_REDUCE_ROW(D, 256, 0, __half, false),                                         \
        TAVRIN_TEST_REDUCE_ROW(D, 256, 0, float, true),                                       \
        TAVRIN_TEST_REDUCE_ROW(D, 512, 0, __half, false),                                     \
        TAVRIN_TEST_REDUCE_ROW(D, 512, 0, float, true),                                       \
        TAVRIN_TEST_REDUCE_ROW(D, 1024, 0, __half, false),                                    \
        TAVRIN_TEST_REDUCE_ROW(D, 1024, 0, float, true)

// Every reduce instance of the family.
const ReduceLauncherRow kReduceLaunchers[] = {
    TAVRIN_TEST_REDUCE_SCHEDULE0_ROWS(64),
    TAVRIN_TEST_REDUCE_SCHEDULE0_ROWS(80),
    TAVRIN_TEST_REDUCE_SCHEDULE0_ROWS(96),
    TAVRIN_TEST_REDUCE_SCHEDULE0_ROWS(112),
    TAVRIN_TEST_REDUCE_SCHEDULE0_ROWS(128),
    TAVRIN_TEST_REDUCE_SCHEDULE0_ROWS(256),
    TAVRIN_TEST_REDUCE_ROW(256, 0, -1, float, true),
    TAVRIN_TEST_REDUCE_ROW(256, 0, 0, float, true),
    TAVRIN_TEST_REDUCE_ROW(256, -1, 9, float, true),
    TAVRIN_TEST_REDUCE_ROW(256, 64, 0, float, true),
    TAVRIN_TEST_REDUCE_ROW(256, 128, 0, float, true),
    TAVRIN_TEST_REDUCE_ROW(256, 256, 1, float, true),
    TAVRIN_TEST_REDUCE_ROW(256, 512, 8, float, true),
    TAVRIN_TEST_REDUCE_ROW(256, 896, 0, float, true),
    TAVRIN_TEST_REDUCE_ROW(256, 896, 8, float, true),
    TAVRIN_TEST_REDUCE_ROW(256, 1664, 0, float, true),
    TAVRIN_TEST_REDUCE_ROW(256, 1664, 1, float, true),
    TAVRIN_TEST_REDUCE_ROW(256, 256, 5, __half, false),
    TAVRIN_TEST_REDUCE_ROW(256, 256, 6, __half, false),
    TAVRIN_TEST_REDUCE_ROW(256, 1024, -1, __half, false),
    TAVRIN_TEST_REDUCE_ROW(256, 1024, 1, __half, false),
    TAVRIN_TEST_REDUCE_ROW(256, 1024, 4, __half, false),
    TAVRIN_TEST_REDUCE_ROW(256, 1024, 6, __half, false),
    TAVRIN_TEST_REDUCE_ROW(256, 1024, 7, __half, false),
};
#undef TAVRIN_TEST_REDUCE_SCHEDULE0_ROWS
#undef TAVRIN_TEST_REDUCE_ROW

// (head_dim, partition_size, schedule, tmp_out is fp32) of every reduce instance.
std::vector<std::tuple<int, int, int, bool>> reduce_instances() {
    std::vector<std::tuple<int, int, int, bool>> rows;
    for (const ReduceLauncherRow& row : kReduceLaunchers)
        rows.emplace_back(row.head_dim, row.partition_size, row.schedule, row.tmp_out_fp32);
    return rows;
}

// launch_flash_attention_decode_reduce<out.size(2), partition_size, schedule, TmpT> with TmpT from
// tmp_out, num_seqs and num_heads from out, strides from the tensors.
void decode_reduce(int partition_size, int schedule, const at::Tensor& tmp_out,
                   const at::Tensor& max_logits, const at::Tensor& exp_sums,
                   const at::Tensor& seq_lens, const at::Tensor& active_num_partitions,
                   at::Tensor& out, int launch_num_partitions, int route_threshold0,
                   int route_threshold1, int route_threshold2, int route_threshold3,
                   int kv_capacity) {
    TORCH_CHECK(tmp_out.dim() == 4 && max_logits.dim() == 3 && out.dim() == 3,
                "tmp_out [B, H, P, D], max_logits [B, H, P] and out [B, H, D] expected");
    TORCH_CHECK(out.scalar_type() == at::kHalf && max_logits.scalar_type() == at::kFloat &&
                    exp_sums.scalar_type() == at::kFloat && seq_lens.scalar_type() == at::kInt,
                "out fp16, max_logits and exp_sums fp32, seq_lens int32 expected");
    const int head_dim = static_cast<int>(out.size(2));
    const bool tmp_out_fp32 = tmp_out.scalar_type() == at::kFloat;
    for (const ReduceLauncherRow& row : kReduceLaunchers) {
        if (row.head_dim != head_dim || row.partition_size != partition_size ||
            row.schedule != schedule || row.tmp_out_fp32 != tmp_out_fp32)
            continue;
        row.launch(tmp_out.data_ptr(), max_logits.data_ptr<float>(), exp_sums.data_ptr<float>(),
                   seq_lens.data_ptr<int>(), active_num_partitions.data_ptr<int>(),
                   out.data_ptr(), static_cast<int>(out.size(0)), launch_num_partitions,
                   static_cast<int>(out.size(1)), tmp_out.stride(0), tmp_out.stride(1),
                   tmp_out.stride(2), max_logits.stride(0), max_logits.stride(1), out.stride(0),
                   out.stride(1), route_threshold0, route_threshold1, route_threshold2,
                   route_threshold3, kv_capacity, gpu::current_stream());
        return;
    }
    TORCH_CHECK(false, "no reduce instance <", head_dim, ", ", partition_size, ", ", schedule,
                ", ", tmp_out_fp32 ? "float" : "__half", ">");
}

}  // namespace

PYBIND11_MODULE(_tavrin_launchers_test, m) {
    gpu::translate_torch_errors(m);
    m.doc() = "Split-K decode launchers that no tavrin operator calls yet, for tests.";
    m.def("decode_paged_short_e5m2", &decode_paged_short_e5m2,
          "launch_flash_attention_decode_paged<256, 256, 2, -1, __half>.");
    m.def("decode_paged_launch_error_kind", error_kind_of(&decode_paged_launch));
    m.def("decode_paged_launch", &decode_paged_launch,
          "The decode entry's launcher dispatch with every launcher argument open.");
    m.def("decode_reduce", &decode_reduce,
          "launch_flash_attention_decode_reduce<out.size(2), partition_size, schedule, TmpT>.");
    // This module carries its own copy of the kernel objects, and with it its own dispatch counter.
    m.def("tp2_e4m3_scalar_fast_launch_count", &tavrin::flash_attention_tp2_e4m3_scalar_fast_launch_count,
          "Scalar-fast dispatch decisions of this module's launchers.");
    m.def("reduce_instances", &reduce_instances,
          "(head_dim, partition_size, schedule, tmp_out_fp32) of every reduce instance.");
}
