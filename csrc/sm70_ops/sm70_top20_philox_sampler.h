// The three top-20 Philox sampling operators, registered under `_C` by
// sm70_top20_philox_fragment.cpp: each writes its outputs in place, asynchronously, on the current
// stream of the device of its logits, and advances the generator as a full-vocabulary draw would.
#pragma once

#include <ATen/core/Generator.h>
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>

void sm70_sample_sorted_top20_philox_out(at::Tensor sampled_token_out, at::Tensor sparse_ids_out,
                                         at::Tensor sparse_probs_out, at::Tensor top_values, at::Tensor top_indices,
                                         const std::optional<at::Generator>& generator, int64_t vocab_size,
                                         double top_p);

void sm70_sample_sorted_top20_philox_token_out(at::Tensor sampled_token_out, at::Tensor top_values,
                                               at::Tensor top_indices, const std::optional<at::Generator>& generator,
                                               int64_t vocab_size, double top_p);

void sm70_sample_chunked_top20_philox_token_out(at::Tensor sampled_token_out, at::Tensor global_values,
                                                at::Tensor local_indices, at::Tensor global_positions,
                                                const std::optional<at::Generator>& generator, int64_t vocab_size,
                                                double top_p, int64_t chunk_size);
