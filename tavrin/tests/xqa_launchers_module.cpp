// Python module `_tavrin_xqa_launchers_test` (host build only): the XQA tensor-core decode pieces
// that the operator reaches only through routes this build does not carry yet, on CPU tensors
// standing in for device tensors: every wide launcher instance (by its template arguments), every
// split-reduce instance, and the environment readers of the subsystem.
#include <gpu/torch_module.h>

#include <gpu/numeric.h>
#include <gpu/runtime.h>
#include <gpu/torch_errors.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "flash_decode_xqa_env.h"
#include "flash_decode_xqa_launch.h"
#include "flash_decode_xqa_routes.h"

namespace {

using tavrin::tensor_view;
using WideKey = std::tuple<int, int, bool, int, int, int, bool, bool, int, bool, bool, bool, int, bool, bool>;

// Copies the fifteen tuple fields into the instance in order; this works only because the tuple
// order, which wide_instances emits, matches the member order of XqaWideInstance, so a key listed
// by wide_instances finds its own launcher.
tavrin::XqaWideInstance instance_of(const WideKey& k) {
    return {std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k),  std::get<4>(k),
            std::get<5>(k), std::get<6>(k), std::get<7>(k), std::get<8>(k),  std::get<9>(k),
            std::get<10>(k), std::get<11>(k), std::get<12>(k), std::get<13>(k), std::get<14>(k)};
}

// (PARTITION_SIZE, Q_PER_KV, PADDED_SMEM, CTA_THREADS, MIN_CTAS_PER_SM, PAGE_SIZE, FIXED_LAYOUT,
// ALIGNED_SMEM, SCHEDULE, QK_PIPELINE, PAGE_IDS, PAIR_LOAD, KV_DTYPE, SHARED_LUT, TmpT is float)
// of every wide launcher instance, in table order.
std::vector<WideKey> wide_instances() {
    // xqa_wide_launchers reports the table length through count; rows is read only for indices
    // below it.
    int count = 0;
    const tavrin::XqaWideRow* rows = tavrin::xqa_wide_launchers(&count);
    std::vector<WideKey> keys;
    for (int i = 0; i < count; ++i) {
        const tavrin::XqaWideInstance& s = rows[i].instance;
        // The field order here must stay the same as in instance_of, or keys from this list would
        // not find their launchers.
        keys.emplace_back(s.partition_size, s.q_per_kv, s.padded_smem, s.cta_threads, s.min_ctas_per_sm,
                          s.page_size, s.fixed_layout, s.aligned_smem, s.schedule, s.qk_pipeline, s.page_ids,
                          s.pair_load, s.kv_dtype, s.shared_lut, s.tmp_out_fp32);
    }
    return keys;
}

// Only uint8 and fp16 caches have their own storage values; every other dtype maps to kOther.
tavrin::KvCacheStorage storage_of(const at::Tensor& cache) {
    if (cache.scalar_type() == at::kByte) return tavrin::KvCacheStorage::kUint8;
    if (cache.scalar_type() == at::kHalf) return tavrin::KvCacheStorage::kHalf;
    return tavrin::KvCacheStorage::kOther;
}

// The wide launcher of `instance`, with the launcher's own argument list.
void wide_launch(const WideKey& instance, const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
                 at::Tensor& out, const at::Tensor& block_table, const at::Tensor& seq_lens, at::Tensor& tmp_out,
                 at::Tensor& max_logits, at::Tensor& exp_sums, const at::Tensor& active_num_partitions, float scale,
                 float k_scale, float v_scale, int launch_num_partitions, bool split_reduce, int split_reduce_d_tile,
                 int t0, int t1, int t2, bool run_reduce) {
    // The full fifteen-field key must match one table row; otherwise nothing is launched and a
    // check error is raised.
    const tavrin::XqaWideLauncher launch = tavrin::find_xqa_wide_launcher(instance_of(instance));
    TORCH_CHECK(launch != nullptr, "no such wide launcher instance");
    // The storage kind comes from k_cache alone; v_cache's dtype is not consulted.
    launch(tensor_view(q), tensor_view(k_cache), tensor_view(v_cache), tensor_view(out), tensor_view(block_table),
           tensor_view(seq_lens), tensor_view(tmp_out), tensor_view(max_logits), tensor_view(exp_sums),
           tensor_view(active_num_partitions), scale, k_scale, v_scale, launch_num_partitions, split_reduce,
           split_reduce_d_tile, gpu::current_stream(), t0, t1, t2, run_reduce, storage_of(k_cache));
}

// Gives one (partition_size, schedule, tmp_out_fp32) tuple per table row, in table order, so
// Python can iterate the keys split_reduce accepts.
std::vector<std::tuple<int, int, bool>> split_reduce_instances() {
    int count = 0;
    const tavrin::XqaSplitReduceRow* rows = tavrin::xqa_split_reduce_launchers(&count);
    std::vector<std::tuple<int, int, bool>> keys;
    for (int i = 0; i < count; ++i) keys.emplace_back(rows[i].partition_size, rows[i].schedule, rows[i].tmp_out_fp32);
    return keys;
}

// launch_flash_attention_decode_xqa_split_reduce<partition_size, schedule, TmpT> with TmpT from
// tmp_out.
void split_reduce(int partition_size, int schedule, at::Tensor& out, const at::Tensor& seq_lens,
                  const at::Tensor& tmp_out, at::Tensor& max_logits, at::Tensor& exp_sums, int launch_num_partitions,
                  int d_tile, int t0, int t1, int t2, int kv_capacity) {
    // TmpT is float only when tmp_out is fp32; any other dtype matches the __half rows.
    const bool fp32 = tmp_out.scalar_type() == at::kFloat;
    int count = 0;
    const tavrin::XqaSplitReduceRow* rows = tavrin::xqa_split_reduce_launchers(&count);
    // This is a linear scan in which the first matching row wins; a key with no row falls through
    // to the check error that names the key.
    for (int i = 0; i < count; ++i) {
        if (rows[i].partition_size != partition_size || rows[i].schedule != schedule || rows[i].tmp_out_fp32 != fp32)
            continue;
        // d_tile, the thresholds t0 to t2 and kv_capacity go to the launcher unchecked.
        rows[i].launch(tensor_view(out), tensor_view(seq_lens), tensor_view(tmp_out), tensor_view(max_logits),
                       tensor_view(exp_sums), launch_num_partitions, d_tile, gpu::current_stream(), t0, t1, t2,
                       kv_capacity);
        return;
    }
    TORCH_CHECK(false, "no split-reduce instance <", partition_size, ", ", schedule, ", ", fp32 ? "float" : "__half",
                ">");
}

// ---- environment ----------------------------------------------------------------------------------

const char* rule_name(EnvRule rule) {
    // The switch has no default, so a value outside the six enumerators reaches the "?" after it.
    switch (rule) {
        case EnvRule::kFirstCharDefaultOn: return "default_on";
        case EnvRule::kFirstCharDefaultOff: return "default_off";
        case EnvRule::kUnsetOrFirstCharOne: return "unset_or_one";
        case EnvRule::kPresence: return "presence";
        case EnvRule::kClampedInt: return "int";
        case EnvRule::kEnumeration: return "enum";
    }
    return "?";
}

// (variable, rule, default) of every setting of the subsystem.
std::vector<std::tuple<std::string, std::string, int>> env_settings() {
    std::vector<std::tuple<std::string, std::string, int>> rows;
    // Each setting gives its variable name, the short name of its rule and its fallback value.
    for (const EnvSetting* s : tavrin::xqa_env::kAll) rows.emplace_back(s->name, rule_name(s->rule), s->fallback);
    return rows;
}

// The named readers, as the routes call them.
struct Reader {
    const char* name;
    int (*read)();
};
// #fn turns the reader's name into a string, so the name Python passes is the C++ function name;
// whatever type each reader returns is cast to int.
#define TAVRIN_TEST_READER(fn) {#fn, [] { return static_cast<int>(tavrin::fn()); }}
// The table order does not affect lookup; it is only the order env_reader_names reports.
const Reader kReaders[] = {
    TAVRIN_TEST_READER(xqa_padded_smem_enabled), TAVRIN_TEST_READER(xqa_e4m3_batch_enabled),
    TAVRIN_TEST_READER(xqa_e4m3_batch_optimized_enabled), TAVRIN_TEST_READER(xqa_e4m3_page800_fastpath_enabled),
    TAVRIN_TEST_READER(xqa_e5m2_g6_dual_cta_enabled), TAVRIN_TEST_READER(xqa_e5m2_g6_split_reduce_enabled),
    TAVRIN_TEST_READER(xqa_e5m2_partition_page_ids_enabled), TAVRIN_TEST_READER(xqa_e5m2_pair_load_enabled),
    TAVRIN_TEST_READER(xqa_e5m2_batch_wide_load_enabled), TAVRIN_TEST_READER(xqa_g6_p1024_auto_enabled),
    TAVRIN_TEST_READER(xqa_g6_p1024_sawtooth_enabled), TAVRIN_TEST_READER(xqa_g6_qk_pipeline_enabled),
    TAVRIN_TEST_READER(xqa_e4m3_g6_p64_p256_auto_enabled), TAVRIN_TEST_READER(xqa_e4m3_g6_wave_partitions_enabled),
    TAVRIN_TEST_READER(xqa_e4m3_g6_merged_wave_launch_enabled),
    TAVRIN_TEST_READER(xqa_batch_context_routing_enabled), TAVRIN_TEST_READER(xqa_block784_index_enabled),
    TAVRIN_TEST_READER(xqa_g6_dual_cta_enabled), TAVRIN_TEST_READER(xqa_g6_dual_cta_dense_enabled),
    TAVRIN_TEST_READER(xqa_split_reduce_enabled), TAVRIN_TEST_READER(xqa_block16_layout_required),
    TAVRIN_TEST_READER(xqa_aligned_padded_smem_enabled), TAVRIN_TEST_READER(xqa_e4m3_page800_fastpath_trace_enabled),
    TAVRIN_TEST_READER(xqa_batch_context_routing_trace_enabled), TAVRIN_TEST_READER(xqa_mtp5_dual_cta_enabled),
    TAVRIN_TEST_READER(decode_partition_size_overridden), TAVRIN_TEST_READER(xqa_e5m2_p1024_begin),
    TAVRIN_TEST_READER(xqa_e5m2_scalar_xqa_seq_len), TAVRIN_TEST_READER(xqa_e4m3_g6_p256_begin),
    TAVRIN_TEST_READER(xqa_e4m3_g6_dual_cta_begin), TAVRIN_TEST_READER(xqa_e4m3_g6_p512_begin),
    TAVRIN_TEST_READER(xqa_e4m3_g6_p896_begin), TAVRIN_TEST_READER(xqa_e4m3_g6_p1664_begin),
    TAVRIN_TEST_READER(xqa_g6_p1024_sawtooth_p1024_mid_seq_len),
    TAVRIN_TEST_READER(xqa_g6_p1024_sawtooth_p256_long_seq_len),
    TAVRIN_TEST_READER(xqa_g6_p1024_sawtooth_p1024_final_seq_len), TAVRIN_TEST_READER(xqa_g6_qk_pipeline_warps),
    TAVRIN_TEST_READER(xqa_split_reduce_dim_tile), TAVRIN_TEST_READER(xqa_block16_layout_mode),
    TAVRIN_TEST_READER(xqa_e5m2_g6_dual_cta_trace_enabled), TAVRIN_TEST_READER(xqa_g6_p1024_auto_trace_enabled),
    TAVRIN_TEST_READER(xqa_e4m3_g6_p64_p256_auto_trace_enabled), TAVRIN_TEST_READER(xqa_g6_qk_pipeline_trace_enabled),
    TAVRIN_TEST_READER(xqa_g6_p1024_sawtooth_trace_enabled), TAVRIN_TEST_READER(xqa_block16_layout_trace_enabled),
    TAVRIN_TEST_READER(xqa_block784_index_trace_enabled), TAVRIN_TEST_READER(xqa_aligned_padded_smem_trace_enabled),
};
#undef TAVRIN_TEST_READER

// Matches the exact string over the table; an unknown name raises a check error, so the end of the
// function is never reached normally.
int env_reader(const std::string& name) {
    for (const Reader& reader : kReaders)
        if (name == reader.name) return reader.read();
    TORCH_CHECK(false, "no reader ", name);
}

// Returns the names in table order, which are exactly the names env_reader accepts.
std::vector<std::string> env_reader_names() {
    std::vector<std::string> names;
    for (const Reader& reader : kReaders) names.emplace_back(reader.name);
    return names;
}

}  // namespace

PYBIND11_MODULE(_tavrin_xqa_launchers_test, m) {
    gpu::translate_torch_errors(m);
    m.doc() = "XQA decode launchers and environment readers, for tests.";
    // Each tuple wide_instances returns is a key wide_launch accepts as its first argument.
    m.def("wide_instances", &wide_instances, "Template arguments of every wide launcher instance.");
    m.def("wide_launch", &wide_launch, "The wide launcher of one instance.");
    m.def("split_reduce_instances", &split_reduce_instances, "(partition_size, schedule, tmp_out_fp32) of each.");
    // split_reduce resolves the same keys that split_reduce_instances lists.
    m.def("split_reduce", &split_reduce, "launch_flash_attention_decode_xqa_split_reduce<P, S, TmpT>.");
    m.def("env_settings", &env_settings, "(variable, rule, default) of every XQA setting.");
    m.def("env_reader", &env_reader, "The value a named reader gives now.");
    m.def("env_reader_names", &env_reader_names, "The named readers.");
    // The route enum is returned as an int; xqa_batch_context_route_name maps such a value back to
    // its name.
    m.def(
        "select_xqa_batch_context_route",
        [](int batch, int max_seq_len, int partition_size) {
            return static_cast<int>(tavrin::select_xqa_batch_context_route(batch, max_seq_len, partition_size));
        },
        "The batch/context route of a batched call, as an int.");
    m.def("xqa_batch_context_route_name", &tavrin::xqa_batch_context_route_name, "The name of a route value.");
}
