// Reduce instances with head dimension 256 that only the grouped-query decode routes launch:
// length-range schedules and per-sequence partition sizes.
#include "../flash_decode_paged_launcher.cuh"

namespace tavrin {

template void launch_flash_attention_decode_reduce<256, 0, -1, float>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 0, 0, float>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, -1, 9, float>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 64, 0, float>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 128, 0, float>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 256, 1, float>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 512, 8, float>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 896, 0, float>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 896, 8, float>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 1664, 0, float>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 1664, 1, float>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 256, 5, __half>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 256, 6, __half>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 1024, -1, __half>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 1024, 1, __half>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 1024, 4, __half>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 1024, 6, __half>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);
template void launch_flash_attention_decode_reduce<256, 1024, 7, __half>(
    const void*, const float*, const float*, const int*, const int*, void*, int, int, int,
    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int,
    cudaStream_t);

}  // namespace tavrin
