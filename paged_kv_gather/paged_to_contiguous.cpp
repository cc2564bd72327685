// The module fennix: the entry functions of the paged cache gather, paged_to_contiguous and
// paged_kv_to_contiguous, and the module's definition (in one file, so that the tensor library's
// headers are compiled once).
//
// Each reads its sizes and strides (the tensor library refuses a missing dimension), allocates its
// zero-filled outputs, takes the data addresses through the tensor library's typed accessors (which
// refuse another dtype), and only then runs its own checks, in a fixed order (the first failure
// raises its literal message), all from metadata: the host never reads the block table or the
// lengths, which the kernels guard themselves. The outputs' zero fill and the kernel are ordered
// by running both on the tensor library's current stream of the cache's device, under a device
// guard; a launch the runtime refuses raises with the CUDA error string. An output without
// elements (no sequences, for one) is returned without a launch.

#include <ATen/ATen.h>
#include <gpu/checks.h>
#include <gpu/runtime.h>
#include <gpu/torch_errors.h>
#include <torch/csrc/utils/pybind.h>

#include <cstdint>
#include <vector>

#include "paged_to_contiguous_launch.h"

namespace {

// The extents the operators read, in the order read: block_table's two sizes, then the cache's
// sizes of dimensions 1 to 3.
struct GatherShape {
    int64_t num_seqs;
    int64_t max_blocks_per_seq;
    int64_t block_size;
    int64_t num_heads;
    int64_t head_dim;
};

GatherShape read_shape(const at::Tensor& block_table, const at::Tensor& cache) {
    GatherShape shape;
    shape.num_seqs = block_table.size(0);
    shape.max_blocks_per_seq = block_table.size(1);
    shape.block_size = cache.size(1);
    shape.num_heads = cache.size(2);
    shape.head_dim = cache.size(3);
    return shape;
}

fennix::GatherSource read_strides(const at::Tensor& cache) {
    fennix::GatherSource source{};
    for (int i = 0; i < 3; ++i) source.stride[i] = cache.stride(i);
    return source;
}

// The output's row count, num_seqs * max_blocks_per_seq * block_size, or -1 when it or the output's
// element count (the end of its last row) does not fit in 32 bits, where the kernels count rows and
// element offsets.
int64_t output_rows(const GatherShape& s) {
    int64_t rows = 0, elements = 0;
    if (__builtin_mul_overflow(s.num_seqs, s.max_blocks_per_seq, &rows) ||
        __builtin_mul_overflow(rows, s.block_size, &rows) || rows > INT32_MAX ||
        __builtin_mul_overflow(rows, s.num_heads, &elements) ||
        __builtin_mul_overflow(elements, s.head_dim, &elements) || elements > INT32_MAX) {
        return -1;
    }
    return rows;
}

// An output filled with zeros, with the cache's dtype and device. A row count that does not fit
// (-1) is refused after the tensor library's dtype refusals, which take the outputs' addresses
// first: until then an output of no rows stands in, so that nothing of that size is allocated.
at::Tensor zero_output(int64_t rows, const GatherShape& s, const at::Tensor& cache) {
    return at::zeros({rows < 0 ? 0 : rows, s.num_heads, s.head_dim},
                     at::TensorOptions().dtype(cache.scalar_type()).device(cache.device()));
}

// The data address through the tensor library's typed accessor, which refuses another dtype. A
// tensor without data (a meta tensor, on no device) has its dtype tested the same way on an empty
// view of itself; the device check that follows refuses it.
template <class T>
const T* typed_data(const at::Tensor& t) {
    if (t.is_meta()) return t.as_strided({0}, {1}).const_data_ptr<T>();
    return t.const_data_ptr<T>();
}

at::Half* typed_output(const at::Tensor& out) {
    if (out.is_meta()) return out.as_strided({0}, {1}).mutable_data_ptr<at::Half>();
    return out.mutable_data_ptr<at::Half>();
}

bool on_device(const at::Tensor& t, const at::Device& device) {
    return gpu::is_device_tensor(t) && t.device() == device;
}

// The kernels read dimension 3 as contiguous (its stride matters only with two elements or more).
// A v_cache without a dimension 3 is left to the size check that follows.
bool unit_last_stride(const at::Tensor& cache) {
    return cache.dim() < 4 || cache.stride(3) == 1 || cache.size(3) <= 1;
}

// The launch on the current stream of the cache's device, and its check. Nothing is launched for
// an output without elements: there is nothing to write.
void launch_gather(fennix::PagedGatherArgs& args, const GatherShape& s, const at::Tensor& cache,
                   const at::Tensor& out) {
    if (out.numel() == 0) return;
    // Every extent fits in 32 bits now: the output's element count does.
    args.num_seqs = static_cast<int>(s.num_seqs);
    args.block_size = static_cast<int>(s.block_size);
    args.num_heads = static_cast<int>(s.num_heads);
    args.head_dim = static_cast<int>(s.head_dim);
    args.max_blocks_per_seq = static_cast<int>(s.max_blocks_per_seq);
    args.num_blocks = cache.size(0);
    gpu::OptionalDeviceGuard device_guard(cache.device());
    check_cuda_status(fennix::dispatch_paged_gather(args, gpu::current_stream()));
}

// A paged FP16 cache [num_blocks, block_size, num_heads, head_dim] gathered into packed rows
// [num_seqs * max_blocks_per_seq * block_size, num_heads, head_dim], sequence after sequence.
at::Tensor paged_to_contiguous(at::Tensor cache, at::Tensor block_table, at::Tensor seq_lens) {
    const GatherShape shape = read_shape(block_table, cache);
    fennix::PagedGatherArgs args{};
    args.num_caches = 1;
    args.cache[0] = read_strides(cache);
    const int64_t rows = output_rows(shape);
    at::Tensor out = zero_output(rows, shape, cache);

    // Addresses in this order: a non-FP16 cache is refused through out, which has its dtype.
    args.out[0] = typed_output(out);
    args.seq_lens = typed_data<int>(seq_lens);
    args.block_table = typed_data<int>(block_table);
    args.cache[0].data = typed_data<at::Half>(cache);

    const at::Device device = cache.device();
    check(on_device(cache, device) && on_device(block_table, device) && on_device(seq_lens, device),
          "cache, block_table and seq_lens must be CUDA tensors on cache's device");
    check(unit_last_stride(cache), "cache's last dimension must have stride 1");
    check(block_table.is_contiguous() && seq_lens.is_contiguous(), "block_table and seq_lens must be contiguous");
    check(seq_lens.numel() >= shape.num_seqs, "seq_lens must have an entry for every row of block_table");
    check(shape.block_size >= 1, "block_size must be positive");
    check(rows >= 0, "output row count and row offsets must fit in int32");

    launch_gather(args, shape, cache, out);
    return out;
}

// The same for a key/value pair sharing one block table: [keys, values].
std::vector<at::Tensor> paged_kv_to_contiguous(at::Tensor k_cache, at::Tensor v_cache, at::Tensor block_table,
                                               at::Tensor seq_lens) {
    const GatherShape shape = read_shape(block_table, k_cache);
    fennix::PagedGatherArgs args{};
    args.num_caches = 2;
    args.cache[0] = read_strides(k_cache);
    args.cache[1] = read_strides(v_cache);
    const int64_t rows = output_rows(shape);
    at::Tensor k_out = zero_output(rows, shape, k_cache);
    at::Tensor v_out = zero_output(rows, shape, k_cache);

    // Addresses in this order: a non-FP16 k_cache is refused through the outputs, which have its dtype.
    args.out[1] = typed_output(v_out);
    args.out[0] = typed_output(k_out);
    args.seq_lens = typed_data<int>(seq_lens);
    args.block_table = typed_data<int>(block_table);
    args.cache[1].data = typed_data<at::Half>(v_cache);
    args.cache[0].data = typed_data<at::Half>(k_cache);

    const at::Device device = k_cache.device();
    check(on_device(k_cache, device) && on_device(v_cache, device) && on_device(block_table, device) &&
              on_device(seq_lens, device),
          "k_cache, v_cache, block_table and seq_lens must be CUDA tensors on k_cache's device");
    check(unit_last_stride(k_cache) && unit_last_stride(v_cache), "k_cache's and v_cache's last dimensions must have stride 1");
    check(block_table.is_contiguous() && seq_lens.is_contiguous(), "block_table and seq_lens must be contiguous");
    check(seq_lens.numel() >= shape.num_seqs, "seq_lens must have an entry for every row of block_table");
    check(v_cache.sizes() == k_cache.sizes(), "v_cache must have the sizes of k_cache");
    check(shape.block_size >= 1, "block_size must be positive");
    check(rows >= 0, "output row count and row offsets must fit in int32");

    launch_gather(args, shape, k_cache, k_out);
    return {k_out, v_out};
}

}  // namespace

// The two functions, in this order, with their docstrings. The module macro defines the module
// with multi-phase initialisation: the interpreter version check, a cached creation slot, the
// execution slot and no support for multiple interpreters. No device is touched at import. The
// functions declare no argument names: pybind11 then refuses keyword arguments, so both take their
// tensors by position only.
PYBIND11_MODULE(fennix, module) {
    gpu::translate_torch_errors(module);
    module.def("paged_to_contiguous", &paged_to_contiguous, "Paged KV Cache to Contiguous (Stride-Aware)");
    module.def("paged_kv_to_contiguous", &paged_kv_to_contiguous,
               "Paged KV Cache to Contiguous K/V Pair (Stride-Aware)");
}
