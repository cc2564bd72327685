// run: one step of the exact reduce-scatter of FP32 values across four ranks. The checks in their
// fixed order, the device guard and stream, the copy of this rank's input into its shared buffer,
// then the launch of reduce_rows on the same stream; nothing waits for the device.
#include <gpu/cuda_check.h>
#include <gpu/runtime.h>

#include "checks.h"
#include "exact_row_reduce.h"
#include "own_buffers.h"
#include "reduce_rows_launch.h"

namespace pomrel {

void run(at::Tensor input, at::Tensor codes, at::Tensor output, std::vector<int64_t> pointers,
         std::vector<int64_t> flags, int rank, unsigned int epoch) {
    expect(gpu::is_device_tensor(input) && input.scalar_type() == at::kFloat && input.is_contiguous(),
           "input.is_cuda() && input.scalar_type() == torch::kFloat32 && input.is_contiguous()");
    expect(gpu::is_device_tensor(codes) && codes.scalar_type() == at::kByte && codes.is_contiguous(),
           "codes.is_cuda() && codes.scalar_type() == torch::kUInt8 && codes.is_contiguous()");
    expect(gpu::is_device_tensor(output) && output.scalar_type() == at::kFloat && output.is_contiguous(),
           "output.is_cuda() && output.scalar_type() == torch::kFloat32 && output.is_contiguous()");
    expect(input.device() == codes.device() && input.device() == output.device(),
           "input.device() == codes.device() && input.device() == output.device()");
    expect(rank >= 0 && rank < kRanks && pointers.size() == kRanks && flags.size() == kRanks && epoch > 0,
           "rank >= 0 && rank < 4 && pointers.size() == 4 && flags.size() == 4 && epoch > 0");
    const int64_t n = output.numel();
    expect(input.numel() == n * kRanks && codes.numel() == n,
           "input.numel() == output.numel() * 4 && codes.numel() == output.numel()");

    gpu::OptionalDeviceGuard guard(input.device());
    const cudaStream_t stream = gpu::current_stream();
    const cudaDeviceProp& properties = gpu::device_properties();
    refuse_unless(properties.major == 7 && properties.minor == 0 && properties.multiProcessorCount >= GRID,
                  "Exact peer reduction requires an SM70 device with at least 80 SMs");

    Peers peers{};
    for (int i = 0; i < kRanks; ++i) {
        expect(pointers[i] && flags[i], "pointers[i] && flags[i]");
        peers.data[i] = reinterpret_cast<float*>(pointers[i]);
        peers.flags[i] = reinterpret_cast<unsigned int*>(flags[i]);
    }
    // This rank's own buffers must be its own allocations, large enough for the copy below (the
    // whole input) and for the flag words its peers write; its peers check theirs. A repeated
    // epoch would let both barriers pass on the previous call's flag values.
    const auto own_data = static_cast<uintptr_t>(pointers[rank]);
    const auto own_flags = static_cast<uintptr_t>(flags[rank]);
    const int64_t input_bytes = input.numel() * static_cast<int64_t>(sizeof(float));
    refuse_unless(own_buffers::holds(own_data, input_bytes),
                  "pointers[rank] must lie in a buffer this process allocated, with at least 16 * n bytes from it "
                  "to the buffer's end");
    refuse_unless(own_buffers::holds(own_flags, kFlagBytes),
                  "flags[rank] must lie in a buffer this process allocated, with at least 2560 bytes from it to "
                  "the buffer's end");
    refuse_unless(!own_buffers::last_epoch_is(own_flags, epoch),
                  "epoch must differ from the epoch of the previous call with the same flags[rank]");

    GPU_CUDA_CHECK(cudaMemcpyAsync(peers.data[rank], input.data_ptr(), static_cast<size_t>(input_bytes),
                                   cudaMemcpyDeviceToDevice, stream));
    launch_reduce_rows(peers, codes.data_ptr<uint8_t>(), output.data_ptr<float>(), n,
                       static_cast<int64_t>(rank) * n, rank, epoch, stream);
    GPU_CUDA_CHECK(cudaGetLastError());
    // Only an enqueued call uses up its epoch: a retry after a refused launch may use it again.
    own_buffers::record_epoch(own_flags, epoch);
}

}  // namespace pomrel
