// Split-K decode launchers and their reduce instances for head dimension 112.
#include "../flash_decode_paged_launcher.cuh"

namespace tavrin {

template void launch_flash_attention_decode_paged<112, 256, 0, 0, __half>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, float, int, float, float, int, int, cudaStream_t,
    int, int, int, bool, const int*, int);
template void launch_flash_attention_decode_paged<112, 256, 1, 0, float>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, float, int, float, float, int, int, cudaStream_t,
    int, int, int, bool, const int*, int);
template void launch_flash_attention_decode_paged<112, 256, 1, 0, __half>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, float, int, float, float, int, int, cudaStream_t,
    int, int, int, bool, const int*, int);
template void launch_flash_attention_decode_paged<112, 256, 2, 0, __half>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, float, int, float, float, int, int, cudaStream_t,
    int, int, int, bool, const int*, int);
template void launch_flash_attention_decode_paged<112, 512, 0, 0, __half>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, float, int, float, float, int, int, cudaStream_t,
    int, int, int, bool, const int*, int);
template void launch_flash_attention_decode_paged<112, 512, 1, 0, float>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, float, int, float, float, int, int, cudaStream_t,
    int, int, int, bool, const int*, int);
template void launch_flash_attention_decode_paged<112, 512, 1, 0, __half>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, float, int, float, float, int, int, cudaStream_t,
    int, int, int, bool, const int*, int);
template void launch_flash_attention_decode_paged<112, 512, 2, 0, __half>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, float, int, float, float, int, int, cudaStream_t,
    int, int, int, bool, const int*, int);
template void launch_flash_attention_decode_paged<112, 1024, 0, 0, __half>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, float, int, float, float, int, int, cudaStream_t,
    int, int, int, bool, const int*, int);
template void launch_flash_attention_decode_paged<112, 1024, 1, 0, float>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, float, int, float, float, int, int, cudaStream_t,
    int, int, int, bool, const int*, int);
template void launch_flash_attention_decode_paged<112, 1024, 1, 0, __half>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, float, int, float, float, int, int, cudaStream_t,
    int, int, int, bool, const int*, int);
template void launch_flash_attention_decode_paged<112, 1024, 2, 0, __half>(
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, const TensorView&, const TensorView&,
    const TensorView&, const TensorView&, float, int, float, float, int, int, cudaStream_t,
    int, int, int, bool, const int*, int);

template void launch_flash_attention_decode_reduce<112, 256, 0, __half>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<112, 256, 0, float>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<112, 512, 0, __half>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<112, 512, 0, float>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<112, 1024, 0, __half>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<112, 1024, 0, float>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);

}  // namespace tavrin
