// Entry functions of the tavrin attention module: one free function per Python operator.
//
// The binding table (tavrin/kernel/fused_mha_api.cpp) reaches every operator through these
// declarations; an operator is bound once its entry function is defined in one of the module's
// translation units. Tensors arrive by reference: `const at::Tensor&` for inputs,
// `at::Tensor&` for caller-provided outputs and workspaces written in place, and
// `std::optional<at::Tensor>&` for optional outputs that are allocated when absent.
#pragma once

#include <ATen/Tensor.h>
#include <ATen/core/Generator.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// ---- Dense attention -------------------------------------------------------------------------

std::vector<at::Tensor> flash_attention_forward(
    at::Tensor& q, const at::Tensor& k, const at::Tensor& v, std::optional<at::Tensor>& out,
    std::optional<at::Tensor>& alibi_slopes, float p_dropout, float softmax_scale, bool is_causal,
    int window_size_left, int window_size_right, float softcap, bool return_softmax,
    std::optional<at::Generator> gen);

// Returns the scores as a new tensor instead of writing into a caller's one, and takes no v. One
// level down, the dense score launcher writes only the visible entries and the masked entries of
// tiles it does not skip. Whoever allocates the scores tensor must therefore fill it with -1e30
// first, or the entries of skipped tiles keep whatever the buffer held.
at::Tensor flash_attention_qk_scores(const at::Tensor& q, const at::Tensor& k, float softmax_scale,
                                     bool is_causal);

// dq, dk, dv and rng_state are optional outputs, allocated when absent. softmax_lse is the [B, H,
// Sq] log-sum-exp that the dense forward launcher writes and both backward kernels read. Below
// this entry, the dq kernel runs first and the dk/dv kernel only if it succeeded. Neither kernel
// reads what the other writes.
std::vector<at::Tensor> flash_attention_backward(
    const at::Tensor& dout, const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
    const at::Tensor& out, const at::Tensor& softmax_lse, std::optional<at::Tensor>& dq,
    std::optional<at::Tensor>& dk, std::optional<at::Tensor>& dv,
    std::optional<at::Tensor>& alibi_slopes, float p_dropout, float softmax_scale, bool is_causal,
    int window_size_left, int window_size_right, float softcap, bool deterministic,
    std::optional<at::Generator> gen, std::optional<at::Tensor>& rng_state);

// ---- Split-K decode over a paged KV cache ----------------------------------------------------

at::Tensor flash_attention_decode_paged(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    at::Tensor& tmp_out, at::Tensor& max_logits, at::Tensor& exp_sums,
    const at::Tensor& active_num_partitions, float softmax_scale, int partition_size,
    int launch_num_partitions, const std::string& kv_cache_dtype, float k_scale, float v_scale,
    int window_left, int window_right, const std::optional<at::Tensor>& anchor_lens,
    int64_t anchored_window);

// Argument-free queries that return 64-bit integers. Whether the scalar-fast E4M3 kernel may be
// used is decided per call by e4m3_scalar_fast_allowed_by_env: TAVRIN_E4M3_SCALAR_FAST decides
// when set, otherwise TAVRIN_TP2_E4M3_SCALAR_FAST. Only the exact value "1", or both variables
// unset, allows the kernel.
int64_t flash_attention_tp2_e4m3_scalar_fast_version();
int64_t flash_attention_tp2_e4m3_scalar_fast_launch_count();

// The paged counterpart of flash_attention_qk_scores. It takes no v_cache, and so only k_scale
// alongside the cache dtype string. Its partitioning is given by partition_size, with no workspace
// tensors.
at::Tensor flash_attention_decode_qk_scores(const at::Tensor& q, const at::Tensor& k_cache,
                                            const at::Tensor& block_table,
                                            const at::Tensor& seq_lens, float scale,
                                            int partition_size, const std::string& kv_cache_dtype,
                                            float k_scale);

// ---- XQA tensor-core decode ------------------------------------------------------------------

at::Tensor flash_attention_decode_paged_xqa(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    at::Tensor& tmp_out, at::Tensor& max_logits, at::Tensor& exp_sums,
    const at::Tensor& active_num_partitions, float softmax_scale, int partition_size,
    int launch_num_partitions, const std::string& kv_cache_dtype, float k_scale, float v_scale,
    int window_left, int window_right, int max_seq_len);

// Same parameters as flash_attention_decode_paged_xqa, except for two differences. It adds
// online_rescales, a caller-provided workspace written in place like tmp_out, max_logits and
// exp_sums. It drops max_seq_len.
at::Tensor flash_attention_decode_paged_xqa_staged(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    at::Tensor& tmp_out, at::Tensor& max_logits, at::Tensor& exp_sums, at::Tensor& online_rescales,
    const at::Tensor& active_num_partitions, float softmax_scale, int partition_size,
    int launch_num_partitions, const std::string& kv_cache_dtype, float k_scale, float v_scale,
    int window_left, int window_right);

// ---- Grouped verification and sparse-page decode ---------------------------------------------

at::Tensor flash_attention_grouped_verify_paged(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    at::Tensor& partial_out, at::Tensor& partial_lse, float softmax_scale,
    const std::string& kv_cache_dtype, float k_scale, float v_scale, bool one_pass);

// Unlike the other grouped operators, out is caller-provided and required, not optional. The
// operator takes per-request query_lens rather than seq_lens, and no kv_cache_dtype string.
// numerator_ws and maxsum_ws are workspaces it writes in place.
at::Tensor flash_attention_grouped_e4m3_fp32_paged(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache, at::Tensor& out,
    const at::Tensor& block_table, const at::Tensor& query_lens, at::Tensor& numerator_ws,
    at::Tensor& maxsum_ws, float softmax_scale, float k_scale, float v_scale);

// Argument-free integer queries about the grouped operators, each returned as int64_t.
int64_t flash_attention_grouped_e4m3_fp32_precision_version();
int64_t flash_attention_grouped_verify_max_query_tokens();
int64_t flash_attention_grouped_verify_request_major_abi_version();

// Takes precomputed block_ids and masks in place of a block table. lse is a caller-provided tensor
// written in place, while out is allocated when absent.
at::Tensor flash_attention_grouped_sparse_page4(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_ids, const at::Tensor& masks,
    const at::Tensor& seq_lens, at::Tensor& lse, float softmax_scale,
    const std::string& kv_cache_dtype, float k_scale, float v_scale);

int64_t flash_attention_grouped_sparse_page4_abi_version();

// Returns a tensor and also writes three caller-provided outputs in place. Their names,
// block_ids_out, masks_out and seq_lens_out, pair with the block_ids, masks and seq_lens inputs of
// flash_attention_grouped_sparse_page4.
at::Tensor flash_attention_grouped_sparse_page4_plan(
    const at::Tensor& indices, const at::Tensor& block_table, const at::Tensor& request_metadata,
    const at::Tensor& visibility_metadata64, const at::Tensor& visibility_metadata32,
    at::Tensor& block_ids_out, at::Tensor& masks_out, at::Tensor& seq_lens_out, int page_size,
    int pages_per_block, int num_blocks);

// ---- Decode through the paged-prefill order --------------------------------------------------

at::Tensor flash_attention_decode_paged_wmma(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    float softmax_scale, const std::string& kv_cache_dtype, float k_scale, float v_scale);

// ---- TurboQuant decode -----------------------------------------------------------------------

at::Tensor flash_attention_turboquant_decode_paged(
    const at::Tensor& q_rot, const at::Tensor& kv_cache, std::optional<at::Tensor>& out,
    const at::Tensor& block_table, const at::Tensor& seq_lens, at::Tensor& tmp_out,
    at::Tensor& max_logits, at::Tensor& exp_sums, const at::Tensor& centroids, float softmax_scale,
    int partition_size, int mse_bits, int value_bits, bool renormalize_keys);

// ---- Paged prefill ---------------------------------------------------------------------------

at::Tensor flash_attention_prefill_paged(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    float softmax_scale, const std::string& kv_cache_dtype, float k_scale, float v_scale,
    bool is_causal, int window_left, int window_right, const std::optional<at::Tensor>& anchor_lens,
    int64_t anchored_window);

// Returns several tensors. out and softmax_lse are both optional outputs, allocated when absent.
// This variant takes no cache dtype string, no K/V scales, no causal flag and no window.
std::vector<at::Tensor> flash_attention_prefill_paged_d256_bm32_allp_pair_scratch(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, std::optional<at::Tensor>& softmax_lse,
    const at::Tensor& block_table, const at::Tensor& seq_lens, float softmax_scale);

// Adds three split workspaces (output, row max, row sum), all written in place. The key length
// arrives as the scalar actual_n rather than a seq_lens tensor.
std::vector<at::Tensor> flash_attention_prefill_paged_d256_bm32_allp_pair_scratch_splitkv3(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, std::optional<at::Tensor>& softmax_lse,
    at::Tensor& split_tmp_out, at::Tensor& split_tmp_row_max, at::Tensor& split_tmp_row_sum,
    const at::Tensor& block_table, int64_t actual_n, float softmax_scale);

// Adds a block mask tensor whose block width along the key axis is bfla_mask_block_n. The rest
// matches flash_attention_prefill_paged without the anchored-window arguments.
at::Tensor flash_attention_prefill_paged_bfla(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    const at::Tensor& bfla_block_mask, int bfla_mask_block_n, float softmax_scale,
    const std::string& kv_cache_dtype, float k_scale, float v_scale, bool is_causal,
    int window_left, int window_right);

// The split is set by the scalars split_tokens and max_kv_len. Unlike the splitkv3 variant, it
// takes no caller-provided workspaces.
at::Tensor flash_attention_prefill_paged_splitkv(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    float softmax_scale, const std::string& kv_cache_dtype, float k_scale, float v_scale,
    bool is_causal, int window_left, int window_right, int split_tokens, int max_kv_len);

// ---- FP8 paged cache expansion ---------------------------------------------------------------

void flash_attention_fp8_e5m2_paged_kv_to_fp16(const at::Tensor& k_cache, const at::Tensor& v_cache,
                                               const at::Tensor& block_table,
                                               const at::Tensor& seq_lens, at::Tensor& k_out,
                                               at::Tensor& v_out, float k_scale, float v_scale);

// Same parameters as the E5M2 expansion above: k_out and v_out are written in place and nothing is
// returned.
void flash_attention_fp8_e4m3_paged_kv_to_fp16(const at::Tensor& k_cache, const at::Tensor& v_cache,
                                               const at::Tensor& block_table,
                                               const at::Tensor& seq_lens, at::Tensor& k_out,
                                               at::Tensor& v_out, float k_scale, float v_scale);
