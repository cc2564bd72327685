// The non-causal FMHA kernel class: one CTA computes one query tile of one (batch, head) pair of
// FP16 [batch, sequence, heads, 128] tensors in a single pass over its key tiles, with an online
// softmax and the FP32 output accumulator in registers for the whole key loop.
//
// Per key tile: S = Q.K^T on tensor cores (CUTLASS's two-stage pipelined threadblock MMA with
// predicated global tile iterators, Volta mma.sync m8n8k4), S scaled by scale * log2(e), the row
// maximum merged through shared-memory atomics on the float bits, one rescale exponential per row,
// P = 2^(S - max) with the row sums in a fixed order, P stored as FP16 into shared memory in the
// layout of the second product's A operand, and O += P.V with the A operand read from shared
// memory. The epilogue scales each row by the reciprocal of its sum and stores FP16 rows.
//
// The routine is shared by the dense kernels (every key tile of the sequence) and the block-sparse
// kernel (the key tiles listed for the query tile), with the sequence shape either from the
// parameters or fixed at compile time. Kernels call `attend` with their own block coordinates.
//
// Shared memory, one dynamic array (Q = queries per CTA, K = keys per key tile):
//   row statistics   24 Q bytes  accum_max, running_sum, running_max, rescale [Q] and
//                                partial_sums [2 Q] (column group g of row r at r + Q g)
//   union            first use   two stages of a Q x 32 slice of Q and of a K x 32 slice of K
//                    second use  the P tile (Q x K halves), then two stages of a 32 x 128 V chunk
//                    third use   the epilogue tile, Q / 2 rows of 130 floats
#pragma once

#include <gpu/cuda.h>

#include <cstdint>

#include "cutlass/cutlass.h"
#include "cutlass/arch/arch.h"
#include "cutlass/matrix_coord.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/kernel/grouped_problem_visitor.h"
#include "cutlass/gemm/threadblock/default_mma.h"
#include "cutlass/epilogue/thread/linear_combination.h"
#include "cutlass/epilogue/threadblock/default_epilogue_volta_tensor_op.h"

#include "gemm/mma_from_smem.h"
#include "gemm_kernel_utils.h"

namespace cutlass {
namespace gemm {
namespace kernel {

namespace velk_detail {

// CUTLASS's Volta accumulator tile of one 32 x 32 warp product, the unit in which the P store of
// mma_from_smem writes accumulators into the shared-memory A operand of the second product.
using VoltaAccumulatorTile32x32 = cutlass::gemm::warp::MmaVoltaTensorOpAccumulatorTileIterator<
    cutlass::MatrixShape<32, 32>, float, cutlass::layout::RowMajor, cutlass::gemm::GemmShape<16, 16, 4>,
    cutlass::MatrixShape<1, 1>>;

// The pipelined shared-memory-A MMA of mma_from_smem, split in two so that the first V chunk's
// global loads are issued before the softmax and land while it runs: `prefetch` loads the first
// chunk into registers, `run` is the MMA's main loop starting from that chunk.
template <typename Base>
class PrefetchingMmaFromSharedMemory : public Base {
public:
    using typename Base::FragmentB;
    using typename Base::FragmentC;
    using typename Base::IteratorB;
    using typename Base::Operator;

    using Base::Base;

    CUTLASS_DEVICE static void prefetch(IteratorB& iterator_b, int gemm_k_iterations, FragmentB& first_chunk) {
        first_chunk.clear();
        iterator_b.set_residual_tile(gemm_k_iterations == 1);
        iterator_b.load(first_chunk);
        ++iterator_b;
    }

    // accum += A (shared memory) . B over gemm_k_iterations chunks; iterator_b and first_chunk as
    // `prefetch` left them.
    CUTLASS_DEVICE void run(int gemm_k_iterations, FragmentC& accum, IteratorB iterator_b,
                            FragmentB const& first_chunk) {
        using WarpFragmentA = typename Operator::FragmentA;
        using WarpFragmentB = typename Operator::FragmentB;
        typename Base::TransformB transform_b;
        FragmentB tb_frag_b = first_chunk;

        this->smem_iterator_B_.store(transform_b(tb_frag_b));
        ++this->smem_iterator_B_;
        __syncthreads();

        WarpFragmentA warp_frag_a[2];
        WarpFragmentB warp_frag_b[2];
        this->warp_tile_iterator_B_.set_kgroup_index(0);
        this->warp_tile_iterator_A_.load(warp_frag_a[0]);
        this->warp_tile_iterator_B_.load(warp_frag_b[0]);
        ++this->warp_tile_iterator_A_;
        ++this->warp_tile_iterator_B_;

        Operator warp_mma;
        int smem_write_stage = 1;
        iterator_b.set_residual_tile(gemm_k_iterations == 2);
        iterator_b.clear_mask(gemm_k_iterations <= 1);

        CUTLASS_GEMM_LOOP
        for (; gemm_k_iterations > 0; --gemm_k_iterations) {
            CUTLASS_PRAGMA_UNROLL
            for (int warp_k = 0; warp_k < Base::kWarpGemmIterations; ++warp_k) {
                bool has_next = true;
                if (warp_k == Base::kWarpGemmIterations - 1) {
                    if (gemm_k_iterations > 1) this->smem_iterator_B_.store(transform_b(tb_frag_b));
                    __syncthreads();
                    ++this->smem_iterator_B_;
                    // Back to the start of the two-stage buffer (A is read straight on).
                    if (smem_write_stage == 1) {
                        this->smem_iterator_B_.add_tile_offset({-Base::kStages, 0});
                    } else {
                        this->warp_tile_iterator_B_.add_tile_offset(
                            {-Base::kStages * Base::Policy::kPartitionsK * Base::kWarpGemmIterations, 0});
                    }
                    smem_write_stage ^= 1;
                    has_next = gemm_k_iterations > 1;
                }
                if (has_next) {
                    this->warp_tile_iterator_B_.set_kgroup_index((warp_k + 1) % Base::kWarpGemmIterations);
                    this->warp_tile_iterator_A_.load(warp_frag_a[(warp_k + 1) % 2]);
                    this->warp_tile_iterator_B_.load(warp_frag_b[(warp_k + 1) % 2]);
                    ++this->warp_tile_iterator_A_;
                    ++this->warp_tile_iterator_B_;
                    if (warp_k == 0) {
                        iterator_b.load(tb_frag_b);
                        ++iterator_b;
                        iterator_b.set_residual_tile(gemm_k_iterations == 3);
                        iterator_b.clear_mask(gemm_k_iterations <= 2);
                    }
                }
                warp_mma(accum, warp_frag_a[warp_k % 2], warp_frag_b[warp_k % 2], accum);
            }
        }
    }
};

// Where the sequence shape comes from: the parameters, or constants of a fixed-shape instance
// (whose parameters' shape fields are not read).
struct RuntimeShape {
    template <typename Params>
    CUTLASS_DEVICE static int queries(Params const& p) { return p.queries; }
    template <typename Params>
    CUTLASS_DEVICE static int keys(Params const& p) { return p.keys; }
    template <typename Params>
    CUTLASS_DEVICE static int heads(Params const& p) { return p.heads; }
};

template <int kTokens, int kHeads>
struct FixedShape {
    template <typename Params>
    CUTLASS_DEVICE static constexpr int queries(Params const&) { return kTokens; }
    template <typename Params>
    CUTLASS_DEVICE static constexpr int keys(Params const&) { return kTokens; }
    template <typename Params>
    CUTLASS_DEVICE static constexpr int heads(Params const&) { return kHeads; }
};

// Merges a row maximum into the shared running maximum through its bit pattern: for values with the
// sign bit clear (+0 to +infinity) the float order is the signed integer order, for values with it
// set (-0 to -infinity) the reverse of the unsigned order, so one integer atomic per value gives the
// float maximum without a CAS loop. The route goes by the sign bit, not by value >= 0: -0 compares
// equal to +0, but as a signed integer its pattern is INT_MIN and would lose to -infinity, so a row
// whose logits all underflow to -0 would keep the -infinity it starts from. NaN takes the unsigned
// minimum whatever its sign.
CUTLASS_DEVICE void merge_row_max(float* running_max, float value) {
    if (__float_as_uint(value) <= 0x7f800000u) {
        atomicMax(reinterpret_cast<int*>(running_max), __float_as_int(value));
    } else {
        atomicMin(reinterpret_cast<unsigned*>(running_max), __float_as_uint(value));
    }
}

}  // namespace velk_detail

template <typename MM0_, typename MM1_, typename scalar_t_, typename accum_t_, typename output_t_,
          typename output_accum_t_, bool kKeepOutputInRF_, GroupScheduleMode GroupScheduleMode_>
struct VelkFMHAKernel {
    using MM0 = MM0_;
    using MM1 = MM1_;
    using scalar_t = scalar_t_;
    using accum_t = accum_t_;
    using output_t = output_t_;
    using output_accum_t = output_accum_t_;
    using ElementQ = scalar_t;
    using ElementK = scalar_t;
    using ElementV = scalar_t;
    using ElementO = output_t;

    static constexpr bool kKeepOutputInRF = kKeepOutputInRF_;
    static constexpr GroupScheduleMode kGroupScheduleMode = GroupScheduleMode_;
    static constexpr int kQueriesPerBlock = MM0::ThreadblockShape::kM;
    static constexpr int kKeysPerBlock = MM0::ThreadblockShape::kN;
    static constexpr int kHeadDim = MM1::ThreadblockShape::kN;
    static constexpr int kThreadsPerWarp = 32;
    static constexpr int kNumWarpsPerBlock = kQueriesPerBlock / 16;
    static constexpr int kThreadCount = kThreadsPerWarp * kNumWarpsPerBlock;
    // Warps of the first product: kRowGroups groups of 32 query rows by two key-column groups.
    static constexpr int kRowGroups = kNumWarpsPerBlock / 2;

    static_assert(platform::is_same<accum_t, float>::value && platform::is_same<output_accum_t, float>::value,
                  "S, the softmax statistics and O are FP32");
    static_assert(kKeepOutputInRF, "the output accumulator stays in registers for the whole key loop");
    static_assert(kQueriesPerBlock == 64 || kQueriesPerBlock == 128, "64 or 128 queries per CTA");
    static_assert(kKeysPerBlock == 64 || kKeysPerBlock == 128, "64 or 128 keys per key tile");
    static_assert(kHeadDim == 128 && MM0::ThreadblockShape::kK == 32 && MM1::ThreadblockShape::kK == 32,
                  "D128 in slices of 32 for S, keys in chunks of 32 for O");
    static_assert(MM0::Mma::WarpCount::kM == kRowGroups && MM0::Mma::WarpCount::kN == 2 &&
                      MM0::Mma::WarpCount::kK == 1,
                  "first product: row groups of 32 query rows by two key-column groups");
    static_assert(MM1::Mma::WarpCount::kCount == kNumWarpsPerBlock && MM1::Mma::WarpCount::kM == kRowGroups,
                  "second product: the first product's warps and row groups");

    // The only kernel argument, passed by value.
    struct DirectParams {
        ElementQ* q;
        ElementK* k;
        ElementV* v;
        ElementO* output;
        int32_t queries;
        int32_t keys;
        int32_t heads;
        float scale;
        const int32_t* block_indices;
        const int32_t* block_counts;
        const int32_t* block_sizes;
        int32_t blocks;
    };

    struct RowStatistics {
        float accum_max[kQueriesPerBlock];     // the maximum O and running_sum are expressed against
        float running_sum[kQueriesPerBlock];
        float running_max[kQueriesPerBlock];   // including the key tile in progress
        float rescale[kQueriesPerBlock];       // factor for O
        float partial_sums[2 * kQueriesPerBlock];
    };

    struct AfterFirstProduct {
        typename MM0::AccumulatorSharedStorage p_tile;
        typename MM1::Mma::SharedStorage v_stages;
    };

    struct SharedStorage {
        RowStatistics stats;
        union {
            typename MM0::Mma::SharedStorage first_product;
            AfterFirstProduct second_product;
            typename MM1::Epilogue::SharedStorage epilogue;
        };
    };

    static constexpr int kSharedStorageBytes = int(sizeof(SharedStorage));
    static_assert(sizeof(RowStatistics) == 24 * kQueriesPerBlock, "row statistics: 24 bytes a query row");
    static_assert(sizeof(typename MM0::Mma::SharedStorage) == 128 * (kQueriesPerBlock + kKeysPerBlock),
                  "S: two stages of a 32-wide Q slice and K slice");
    static_assert(sizeof(AfterFirstProduct) == 2 * kQueriesPerBlock * kKeysPerBlock + 16384,
                  "O: the FP16 P tile and two stages of a 32 x 128 V chunk");
    static_assert(sizeof(typename MM1::Epilogue::SharedStorage) == 260 * kQueriesPerBlock,
                  "epilogue: half the rows at a time, 130 floats each");

    CUTLASS_DEVICE static int thread_id() { return static_cast<int>(threadIdx.x); }
    // CUTLASS's own warp index helpers read 0 off the GPU, so the kernel derives its warp and lane.
    CUTLASS_DEVICE static int warp_id() { return static_cast<int>(threadIdx.x) / kThreadsPerWarp; }
    CUTLASS_DEVICE static int lane_id() { return static_cast<int>(threadIdx.x) % kThreadsPerWarp; }

    // The CTA of query tile `query_tile` and (batch, head) `batch_head`. Block-sparse: the key
    // tiles listed for the query tile, query and key rows bounded by block_sizes; dense: every key
    // tile of the sequence.
    template <bool kBlockSparse, typename ShapeSource>
    CUTLASS_DEVICE static void attend(DirectParams const& p, int query_tile, int batch_head) {
        SharedStorage& shared = *gpu::dynamic_shared<SharedStorage>();
        RowStatistics& stats = shared.stats;
        const int thread = thread_id();
        const int warp = warp_id();
        const int lane = lane_id();
        const int warp_m = warp % kRowGroups;
        const int warp_n = warp / kRowGroups;

        const int queries = ShapeSource::queries(p);
        const int keys = ShapeSource::keys(p);
        const int heads = ShapeSource::heads(p);
        const int head = batch_head % heads;
        const int batch = batch_head / heads;
        const int first_query = query_tile * kQueriesPerBlock;
        const int64_t row_stride = int64_t(heads) * kHeadDim;
        const int64_t head_offset = int64_t(head) * kHeadDim;

        if (thread < kQueriesPerBlock) {
            stats.accum_max[thread] = -platform::numeric_limits<float>::infinity();
            stats.running_sum[thread] = 0.0f;
            stats.running_max[thread] = -platform::numeric_limits<float>::infinity();
            stats.rescale[thread] = 1.0f;
        }
        typename MM1::Mma::FragmentC output_accum;
        output_accum.clear();

        int query_rows;
        int key_tiles;
        int64_t map_row = 0;
        if constexpr (kBlockSparse) {
            query_rows = min(p.block_sizes[query_tile], kQueriesPerBlock);
            map_row = int64_t(batch_head) * p.blocks + query_tile;
            key_tiles = p.block_counts[map_row];
        } else {
            query_rows = min(queries - first_query, kQueriesPerBlock);
            key_tiles = keys > 0 ? (keys + kKeysPerBlock - 1) / kKeysPerBlock : 0;
        }
        query_rows = max(query_rows, 0);

        ElementQ* q_tile = p.q + (int64_t(batch) * queries + first_query) * row_stride + head_offset;
        const float log2_scale = p.scale * 1.44269502f;
        cutlass::MatrixCoord first_lane_offset = MM0::AccumLambdaIterator::get_lane_offset(
            int8_t(lane), int8_t(warp), {warp_m, warp_n});
        cutlass::MatrixCoord second_lane_offset = MM1::AccumLambdaIterator::get_lane_offset(
            int8_t(lane), int8_t(warp), {warp_m, warp_n});

        for (int iteration = 0; iteration < key_tiles; ++iteration) {
            int key_start;
            int valid_keys;
            if constexpr (kBlockSparse) {
                const int key_block = p.block_indices[map_row * p.blocks + iteration];
                key_start = key_block * kKeysPerBlock;
                valid_keys = p.block_sizes[key_block];
            } else {
                key_start = iteration * kKeysPerBlock;
                valid_keys = keys - key_start;
            }
            const int loaded_keys = max(min(valid_keys, kKeysPerBlock), 0);
            const bool all_columns = valid_keys > kKeysPerBlock - 1;
            const int64_t key_offset = (int64_t(batch) * keys + key_start) * row_stride + head_offset;

            // The previous tile's second product is done with the shared memory S reuses.
            __syncthreads();
            typename MM0::Mma::FragmentC s;
            {
                typename MM0::Mma::IteratorA iterator_q(
                    typename MM0::Mma::IteratorA::Params(typename MM0::Mma::IteratorA::Layout(row_stride)), q_tile,
                    {query_rows, kHeadDim}, thread, {0, 0});
                typename MM0::Mma::IteratorB iterator_k(
                    typename MM0::Mma::IteratorB::Params(typename MM0::Mma::IteratorB::Layout(row_stride)),
                    p.k + key_offset, {kHeadDim, loaded_keys}, thread, {0, 0});
                typename MM0::Mma mma(shared.first_product, thread, warp, lane);
                s.clear();
                mma(kHeadDim / MM0::ThreadblockShape::kK, s, iterator_q, iterator_k, s);
            }

            // The first V chunk is loaded while the softmax runs.
            const int value_chunks = (loaded_keys + MM1::ThreadblockShape::kK - 1) / MM1::ThreadblockShape::kK;
            typename MM1::Mma::IteratorB iterator_v(
                typename MM1::Mma::IteratorB::Params(typename MM1::Mma::IteratorB::Layout(row_stride)),
                p.v + key_offset, {loaded_keys, kHeadDim}, thread, {0, 0});
            typename MM1::Mma::FragmentB first_value_chunk;
            MM1::Mma::prefetch(iterator_v, value_chunks, first_value_chunk);

            CUTLASS_PRAGMA_UNROLL
            for (int i = 0; i < int(MM0::Mma::FragmentC::kElements); ++i) s[i] = log2_scale * s[i];

            // Row maximum of this thread's valid columns, merged into running_max.
            {
                float row_max = 0.0f;
                MM0::AccumLambdaIterator::iterateRows(
                    first_lane_offset,
                    [&](int) { row_max = -platform::numeric_limits<float>::infinity(); },
                    [&](int, int column, int idx) {
                        if (all_columns || column < valid_keys) row_max = fmaxf(row_max, s[idx]);
                    },
                    [&](int row) { velk_detail::merge_row_max(&stats.running_max[row], row_max); });
            }
            __syncthreads();
            // One exponential per row: the factor that brings O and running_sum to the new maximum.
            if (lane < 16) {
                const int row = 16 * warp + lane;
                if (stats.accum_max[row] < stats.running_max[row]) {
                    const float factor = gpu::ex2_approx_nonftz(stats.accum_max[row] - stats.running_max[row]);
                    stats.rescale[row] = factor;
                    stats.running_sum[row] = stats.running_sum[row] * factor;
                } else {
                    stats.rescale[row] = 1.0f;
                }
            }
            __syncthreads();
            if (iteration > 0) {
                MM1::AccumLambdaIterator::iterateRows(
                    second_lane_offset, [](int) {},
                    [&](int row, int, int idx) { output_accum[idx] = output_accum[idx] * stats.rescale[row]; },
                    [](int) {});
            }

            // P, and this thread's share of each row sum in its fragment order; the four lanes of a
            // row within the warp's column group add their shares in a fixed order.
            {
                float row_max = 0.0f;
                float row_sum = 0.0f;
                MM0::AccumLambdaIterator::iterateRows(
                    first_lane_offset,
                    [&](int row) {
                        row_max = stats.running_max[row];
                        row_sum = 0.0f;
                    },
                    [&](int, int column, int idx) {
                        const float probability = (all_columns || column < valid_keys)
                                                      ? gpu::ex2_approx_nonftz(s[idx] - row_max)
                                                      : 0.0f;
                        s[idx] = probability;
                        row_sum = row_sum + probability;
                    },
                    [&](int row) {
                        if (MM0::AccumLambdaIterator::reduceSameRow(
                                lane, row_sum, [](float a, float b) { return a + b; })) {
                            stats.partial_sums[row + kQueriesPerBlock * warp_n] = row_sum;
                        }
                    });
            }
            __syncthreads();
            if (lane < 16) {
                const int row = 16 * warp + lane;
                stats.accum_max[row] = stats.running_max[row];
                stats.running_sum[row] = (stats.running_sum[row] + stats.partial_sums[row]) +
                                         stats.partial_sums[row + kQueriesPerBlock];
            }

            store_probabilities(shared.second_product.p_tile, s, lane, warp_m, warp_n);

            {
                typename MM1::Mma mma(shared.second_product.p_tile.accum_ref(),
                                      shared.second_product.v_stages.operand_B_ref(), thread, warp, lane);
                mma.run(value_chunks, output_accum, iterator_v, first_value_chunk);
            }
            __syncthreads();
        }

        // Epilogue: every row scaled by the reciprocal of its sum, stored as FP16 for the rows the
        // CTA owns.
        __syncthreads();
        MM1::AccumLambdaIterator::iterateRows(
            second_lane_offset, [](int) {},
            [&](int row, int, int idx) { output_accum[idx] = __frcp_rn(stats.running_sum[row]) * output_accum[idx]; },
            [](int) {});
        int stored_rows;
        if constexpr (kBlockSparse) {
            stored_rows = min(p.block_sizes[query_tile], kQueriesPerBlock);
        } else {
            stored_rows = min(queries - first_query, kQueriesPerBlock);
        }
        stored_rows = max(stored_rows, 0);
        ElementO* o_tile = p.output + (int64_t(batch) * queries + first_query) * row_stride + head_offset;
        typename MM1::Epilogue::OutputTileIterator destination(
            typename MM1::Epilogue::OutputTileIterator::Params(cutlass::layout::RowMajor(int(row_stride))), o_tile,
            {stored_rows, kHeadDim}, thread);
        typename MM1::Epilogue epilogue(shared.epilogue, thread, warp, lane);
        epilogue(typename MM1::OutputOp(typename MM1::OutputOp::Params()), destination, output_accum);
    }

private:
    // P as FP16 (round to nearest even) into the shared-memory A operand of the second product,
    // through mma_from_smem's store of 32 x 32 Volta accumulator tiles; a 32 x 64 warp tile is two
    // of them side by side in its fragment.
    CUTLASS_DEVICE static void store_probabilities(typename MM0::AccumulatorSharedStorage& p_tile,
                                                   typename MM0::Mma::FragmentC const& s, int lane, int warp_m,
                                                   int warp_n) {
        using Store = typename MM0::ProbabilityStore;
        constexpr int kTiles = MM0::WarpShape::kN / 32;
        constexpr int kPerTile = Store::FragmentC::kElements;
        static_assert(kTiles * kPerTile == MM0::Mma::FragmentC::kElements, "whole 32 x 32 tiles");
        CUTLASS_PRAGMA_UNROLL
        for (int tile = 0; tile < kTiles; ++tile) {
            typename Store::FragmentC part;
            CUTLASS_PRAGMA_UNROLL
            for (int i = 0; i < kPerTile; ++i) part[i] = s[tile * kPerTile + i];
            Store::accumToSmem(p_tile, part, lane, {warp_m, warp_n * kTiles + tile});
        }
    }
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
