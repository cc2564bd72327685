// Decode QK-score launchers for head dimension 80.
#include "../decode_qk_scores_launcher.cuh"

namespace tavrin {

template void launch_flash_attention_decode_qk_scores<80, 256, 0>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, float, float, cudaStream_t);
template void launch_flash_attention_decode_qk_scores<80, 256, 1>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, float, float, cudaStream_t);
template void launch_flash_attention_decode_qk_scores<80, 256, 2>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, float, float, cudaStream_t);
template void launch_flash_attention_decode_qk_scores<80, 512, 0>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, float, float, cudaStream_t);
template void launch_flash_attention_decode_qk_scores<80, 512, 1>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, float, float, cudaStream_t);
template void launch_flash_attention_decode_qk_scores<80, 512, 2>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, float, float, cudaStream_t);
template void launch_flash_attention_decode_qk_scores<80, 1024, 0>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, float, float, cudaStream_t);
template void launch_flash_attention_decode_qk_scores<80, 1024, 1>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, float, float, cudaStream_t);
template void launch_flash_attention_decode_qk_scores<80, 1024, 2>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, float, float, cudaStream_t);

}  // namespace tavrin
