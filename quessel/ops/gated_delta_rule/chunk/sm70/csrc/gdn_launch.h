// Host-side interface of the gated-delta-rule kernels: what an entry function hands to the launch
// steps, in plain C++ and CUDA-runtime types only. Entry files (.cpp, with torch) and the dispatch
// and instance files (.cu, without torch) both include it.
//
// ------------------------------------------------------------------------------------------------
// What the entry functions guarantee before calling in (the kernels rely on it):
//  * q, k, v, gate, beta, output (forward) and a, b, A_log, dt_bias, state_indices, parent_ids,
//    num_accepted_tokens, cu_seqlens (decode) are dense row-major arrays of the stated sizes; the
//    initial state is a dense [B, Hv, K, V] (dense forward) or [N, Hv, V, K] (varlen) array;
//  * mixed_qkv has unit column stride and a row stride of at least 2 * H * K + HV * V elements;
//    every state page [HV, V, K] is dense and pages of different slots do not overlap;
//  * Hq >= 1 and Hv is a multiple of Hq (decode: H >= 1 divides HV); every size fits 32 bits.
// What the kernels guard themselves, so that index tensors never move an access outside the
// tensors: varlen offsets are clamped to [0, T]; decode slots outside [0, num_slots) touch no page;
// tree offsets outside [0, tokens] skip their sequence, root and parent columns are clamped to
// [0, C - 1].
// What stays the caller's contract (a check would need a device read): the sequences of a varlen
// batch do not overlap (overlapping ranges race on their own output rows), and no valid slot is
// named twice in one decode call (the blocks would race on its page).
//
// Launch geometry of every kernel (gdn_block, gdn_grid in gdn_numerics.cuh): block (32, cg, 1), grid
// (Hv, rows, (2 * cg + 31) / (2 * cg)), no dynamic shared memory. A launch the runtime refuses
// (an empty grid, more than 65535 rows) is left as the runtime's last error for the entry's
// launch check.
// ------------------------------------------------------------------------------------------------
#pragma once

#include <cstdint>

// Only the runtime API (cudaStream_t): no kernel vocabulary in entry files.
#ifdef GPU_HOST_BACKEND
#include <gpu/host/runtime_api.h>
#else
#include <cuda_runtime_api.h>
#endif

namespace quessel {

// Element types of activations, gates, biases and states.
enum class GdnDtype : int { kHalf = 0, kBFloat16 = 1, kFloat = 2 };

// One forward launch (dense or varlen). Dense: rows = B, the sequence b owns tokens [b*T, b*T+T)
// and the state is [B, Hv, K, V]. Varlen: rows = N, cu_seqlens holds N + 1 offsets into the T
// tokens and the state is [N, Hv, V, K].
struct GdnForwardArgs {
    const void* q = nullptr;
    const void* k = nullptr;
    const void* v = nullptr;
    const void* gate = nullptr;
    const void* beta = nullptr;
    const void* initial_state = nullptr;  // null: every state starts at zero
    const int* cu_seqlens = nullptr;      // varlen only
    void* output = nullptr;
    float* final_state = nullptr;         // null: not stored
    GdnDtype activation = GdnDtype::kFloat;
    GdnDtype gate_dtype = GdnDtype::kFloat;
    GdnDtype beta_dtype = GdnDtype::kFloat;
    GdnDtype state_dtype = GdnDtype::kFloat;  // of initial_state; kFloat when it is absent
    int rows = 0;  // B (dense) or N (varlen)
    int T = 0;     // tokens per sequence (dense) or flattened token count (varlen)
    int Hq = 0;
    int Hv = 0;
    int K = 0;
    int V = 0;
    float scale = 0.0f;
    bool gate_is_linear = false;
    int column_groups = 1;
};

// One decode launch. Pooled-state decode: one grid row per token, state_indices [tokens]. Tree
// decode: one grid row per sequence, state_indices and parent_ids [N, C].
struct GdnDecodeArgs {
    const void* mixed_qkv = nullptr;
    const void* a = nullptr;
    const void* b = nullptr;
    const float* A_log = nullptr;
    const void* dt_bias = nullptr;
    void* state = nullptr;
    const int* state_indices = nullptr;
    const int* parent_ids = nullptr;           // tree only
    const int* num_accepted_tokens = nullptr;  // tree only
    const int* cu_seqlens = nullptr;           // tree only
    void* output = nullptr;
    GdnDtype activation = GdnDtype::kFloat;
    GdnDtype dt_bias_dtype = GdnDtype::kFloat;
    GdnDtype state_dtype = GdnDtype::kFloat;
    int tokens = 0;
    int N = 0;  // tree only
    int C = 0;  // tree only
    int num_slots = 0;
    int64_t slot_stride = 0;  // elements
    int H = 0;
    int HV = 0;
    int K = 0;
    int V = 0;
    int qkv_row_stride = 0;  // elements
    float scale = 0.0f;
    bool l2_normalize_qk = false;
    int column_groups = 1;
};

// The launch steps of the four operators, chosen from the argument's element types (every
// combination is instantiated). Each enqueues one kernel on `stream` and checks nothing after the
// launch; a head size other than 128 is refused through refuse_launch before anything is enqueued.
// By activation type (gdn_dispatch.cpp), then by the other types within one instance file.
void dispatch_gdn_forward(const GdnForwardArgs& args, cudaStream_t stream);
void dispatch_gdn_forward_vlk_varlen(const GdnForwardArgs& args, cudaStream_t stream);
void dispatch_gdn_decode_mixed_qkv_global_state(const GdnDecodeArgs& args, cudaStream_t stream);
void dispatch_gdn_decode_mixed_qkv_ddtree_state(const GdnDecodeArgs& args, cudaStream_t stream);

// The part of each table for one activation type: the forward steps of ACTIVATION with every gate
// and beta type (instances/gdn_forward_<type>.cu), the decode steps with every dt_bias and state
// type (instances/gdn_decode.cu).
template <GdnDtype ACTIVATION>
void dispatch_gdn_forward_for(const GdnForwardArgs& args, cudaStream_t stream);
template <GdnDtype ACTIVATION>
void dispatch_gdn_forward_vlk_varlen_for(const GdnForwardArgs& args, cudaStream_t stream);
template <GdnDtype ACTIVATION>
void dispatch_gdn_decode_mixed_qkv_global_state_for(const GdnDecodeArgs& args, cudaStream_t stream);
template <GdnDtype ACTIVATION>
void dispatch_gdn_decode_mixed_qkv_ddtree_state_for(const GdnDecodeArgs& args, cudaStream_t stream);

// A launch step that refuses its arguments raises the tensor library's check error with exactly
// this message (Python sees RuntimeError); defined by the entry files' library.
[[noreturn]] void refuse_launch(const char* message);

}  // namespace quessel
