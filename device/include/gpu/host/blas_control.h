// Controls of the host backend's cuBLAS / cuBLASLt stand-in for tests (Python module
// `gpu_host_blas`): injected failures, the heuristic's scripted answer, the handle's math mode, the
// record of calls and the count of live cuBLASLt objects. Nothing here exists in the CUDA backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gpu/host/blas_api.h>

namespace gpu::host::blas {

// Forgets injected failures, the heuristic script and the call record, and puts the calling
// thread's cuBLAS handle back in the default math mode. Live objects stay counted.
void reset();

// The call of `function` (a library function's name, e.g. "cublasLtMatmul") after the next `skip`
// successful ones returns `status` instead of doing its work (once).
void fail_call(const std::string& function, cublasStatus_t status, int skip = 0);

// One candidate of the heuristic's answer: its result state and workspace, and the configuration
// its algorithm reports.
struct HeuristicEntry {
    cublasStatus_t state = CUBLAS_STATUS_SUCCESS;
    size_t workspace = 0;
    int32_t id = 21;
    int32_t tile = CUBLASLT_MATMUL_TILE_256x128;
    int32_t split = 1;
    int32_t reduction = 0;
};
// Every later heuristic query answers with these candidates (up to the count requested), or, for
// script_heuristic_status, with this status and no candidate. Until scripted (and after reset) it
// answers with one default HeuristicEntry.
void script_heuristic(const std::vector<HeuristicEntry>& entries);
void script_heuristic_status(cublasStatus_t status);

// The calling thread's handle.
cublasMath_t math_mode();
void set_math_mode(cublasMath_t mode);

// Every call since the last reset, in order: the function and its arguments by name (pointers and
// objects as integers: cuBLASLt objects by the serial number their creation recorded as "object").
using Value = std::variant<int64_t, double>;
struct CallRecord {
    std::string function;
    cublasStatus_t status;
    std::vector<std::pair<std::string, Value>> arguments;
};
std::vector<CallRecord> calls();

// cuBLASLt objects created and not yet destroyed, by kind: "desc", "layout", "preference".
std::map<std::string, int64_t> live_objects();

}  // namespace gpu::host::blas
