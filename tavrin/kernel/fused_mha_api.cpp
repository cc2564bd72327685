// The tavrin module: its docstring, its operator table and its one attribute. The module macro
// defines it with multi-phase initialisation: the interpreter version check, a cached creation
// slot (importing again after the module left sys.modules gives the same module object), the
// execution slot `pybind11_exec_tavrin`, and no support for multiple interpreters.
//
// Every operator is a row of the table below, in definition order, with its Python name and
// docstring. A row whose `bind` is empty names an operator whose entry function is not part of
// the module yet; it is skipped at import, so the module never exposes an operator that cannot
// run. An operator is switched on by defining its entry function (declared in fused_mha.h) and
// setting its row's `bind` to `&bind_entry<&the_entry_function>`.
//
// Bindings declare no argument names and no defaults: pybind11 then refuses keyword arguments,
// so every operator takes its arguments by position only, and each name is bound exactly once.
//
// Warnings an operator issues (the one-shot traces of XQA decode) reach Python's warnings module
// while the operator runs, as the tensor library's own bindings deliver them: a user warning whose
// text is followed by the place it was triggered. A warning that the warnings filter turns into an
// error raises out of the operator at that point.

#include <gpu/torch_module.h>

#include <c10/util/Exception.h>

#include <string>
#include <utility>
#include <variant>

#include <gpu/torch_errors.h>

#include "fused_mha.h"

namespace py = pybind11;

namespace {

using OperatorBinder = void (*)(py::module_& module, const char* name, const char* doc);

struct OperatorRow {
    const char* name;
    const char* doc;
    OperatorBinder bind;  // empty until the operator's entry function exists
};

// Hands each warning to Python's warnings module at once (the interpreter lock is held during a
// call); a warning turned into an error leaves as that Python error.
class PythonWarnings final : public c10::WarningHandler {
public:
    void process(const c10::Warning& warning) override {
        std::string text = warning.msg();
        if (!warning.verbatim()) {
            const c10::SourceLocation& where = warning.source_location();
            text += " (Triggered internally at " + std::string(where.file) + ":" + std::to_string(where.line) + ".)";
        }
        PyObject* category = std::holds_alternative<c10::DeprecationWarning>(warning.type())
                                 ? PyExc_DeprecationWarning
                                 : PyExc_UserWarning;
        if (PyErr_WarnEx(category, text.c_str(), 1) < 0) throw py::error_already_set();
    }
};

// The entry function `Entry` with PythonWarnings in force for the call.
template <auto Entry, class Signature = decltype(Entry)>
struct WithPythonWarnings;

template <auto Entry, class Result, class... Args>
struct WithPythonWarnings<Entry, Result (*)(Args...)> {
    static Result call(Args... args) {
        PythonWarnings handler;
        c10::WarningUtils::WarningHandlerGuard guard(&handler);
        return Entry(std::forward<Args>(args)...);
    }
};

// A function object scoped to the module, stored as its attribute `name` (replacing any attribute
// of that name: no overload chain is ever formed).
template <auto Entry>
void bind_entry(py::module_& module, const char* name, const char* doc) {
    py::cpp_function function(&WithPythonWarnings<Entry>::call, py::name(name), py::scope(module), py::doc(doc));
    module.add_object(name, function, /*overwrite=*/true);
}

// Operators defined before the attribute `grouped_verify_e4m3`; the entry function each row
// binds is named in its comment.
constexpr OperatorRow kOperatorsBeforeCapabilityFlag[] = {
    {"fwd", "FlashAttention-2 Forward Pass (Volta)", &bind_entry<&flash_attention_forward>},
    {"qk_scores_fwd", "Debug FlashAttention QK score dump before softmax (Volta)",
     &bind_entry<&flash_attention_qk_scores>},
    {"bwd", "FlashAttention-2 Backward Pass (Volta)", &bind_entry<&flash_attention_backward>},
    {"decode_paged_fwd", "FlashAttention decode over paged KV cache (Volta)",
     &bind_entry<&flash_attention_decode_paged>},
    {"decode_paged_xqa_fwd", "FlashAttention XQA decode over paged KV cache (Volta)",
     &bind_entry<&flash_attention_decode_paged_xqa>},
    {"decode_paged_xqa_staged_fwd", "Staged FlashAttention XQA decode over paged KV cache (Volta)",
     &bind_entry<&flash_attention_decode_paged_xqa_staged>},
    {"grouped_verify_paged_fwd", "Exact grouped DFlash2 verification over paged KV cache (Volta)",
     &bind_entry<&flash_attention_grouped_verify_paged>},
    {"grouped_e4m3_fp32_paged_fwd",
     "Opt-in E4M3 small-query attention with FP32 partials and explicit row lengths",
     &bind_entry<&flash_attention_grouped_e4m3_fp32_paged>},
    {"grouped_e4m3_fp32_precision_version", "E4M3 grouped FP32 numerical implementation revision",
     &bind_entry<&flash_attention_grouped_e4m3_fp32_precision_version>},
    {"tp2_e4m3_scalar_fast_version", "Capability for the opt-in TP2 E4M3 scalar decoder",
     &bind_entry<&flash_attention_tp2_e4m3_scalar_fast_version>},
    {"tp2_e4m3_scalar_fast_launch_count",
     "TP2 E4M3 scalar host dispatch count, including graph capture",
     &bind_entry<&flash_attention_tp2_e4m3_scalar_fast_launch_count>},
};

// Operators defined after the attribute.
constexpr OperatorRow kOperatorsAfterCapabilityFlag[] = {
    {"grouped_verify_max_query_tokens",
     "Maximum query length supported by grouped DFlash2 verification",
     &bind_entry<&flash_attention_grouped_verify_max_query_tokens>},
    {"grouped_verify_request_major_abi_version",
     "Request-major grouped DFlash2 forward ABI version",
     &bind_entry<&flash_attention_grouped_verify_request_major_abi_version>},
    {"grouped_sparse_page4_fwd", "Grouped exact QSA page4 attention over paged KV cache (Volta)",
     &bind_entry<&flash_attention_grouped_sparse_page4>},
    {"grouped_sparse_page4_abi_version", "Grouped sparse page4 forward ABI version",
     &bind_entry<&flash_attention_grouped_sparse_page4_abi_version>},
    {"grouped_sparse_page4_plan_fwd",
     "Build grouped exact QSA page4 tables over paged KV cache (Volta)",
     &bind_entry<&flash_attention_grouped_sparse_page4_plan>},
    {"decode_paged_wmma_fwd",
     "FlashAttention single-query decode through paged-prefill WMMA order (Volta)",
     &bind_entry<&flash_attention_decode_paged_wmma>},
    {"decode_qk_scores_fwd", "Debug scalar paged decode QK score dump before softmax (Volta)",
     &bind_entry<&flash_attention_decode_qk_scores>},
    {"decode_turboquant_paged_fwd", "FlashAttention decode over TurboQuant paged KV cache (Volta)",
     &bind_entry<&flash_attention_turboquant_decode_paged>},
    {"prefill_paged_fwd", "FlashAttention prefill over paged KV cache (Volta)",
     &bind_entry<&flash_attention_prefill_paged>},
    {"prefill_paged_d256_bm32_allp_pair_scratch_fwd",
     "Fixed causal D256 BM32 ALL_P pair-scratch paged prefill (SM70)",
     &bind_entry<&flash_attention_prefill_paged_d256_bm32_allp_pair_scratch>},
    {"prefill_paged_d256_bm32_allp_pair_scratch_splitkv3_fwd",
     "Fixed causal D256 BM32 ALL_P pair-scratch three-way split-KV paged prefill (SM70)",
     &bind_entry<&flash_attention_prefill_paged_d256_bm32_allp_pair_scratch_splitkv3>},
    {"prefill_paged_bfla_fwd", "BFLA sparse FlashAttention prefill over paged KV cache (Volta)",
     &bind_entry<&flash_attention_prefill_paged_bfla>},
    {"prefill_paged_splitkv_fwd", "FlashAttention split-KV prefill over paged KV cache (Volta)",
     &bind_entry<&flash_attention_prefill_paged_splitkv>},
    {"fp8_e5m2_paged_kv_to_fp16",
     "Expand paged FP8 E5M2 K/V into a preallocated FP16 paged workspace",
     &bind_entry<&flash_attention_fp8_e5m2_paged_kv_to_fp16>},
    {"fp8_e4m3_paged_kv_to_fp16",
     "Expand paged FP8 E4M3 K/V into a preallocated FP16 paged workspace",
     &bind_entry<&flash_attention_fp8_e4m3_paged_kv_to_fp16>},
};

template <std::size_t N>
void bind_operators(py::module_& module, const OperatorRow (&rows)[N]) {
    for (const OperatorRow& row : rows) {
        if (row.bind != nullptr) {
            row.bind(module, row.name, row.doc);
        }
    }
}

}  // namespace

PYBIND11_MODULE(tavrin, module) {
    gpu::translate_torch_errors(module);
    module.doc() = "FlashAttention-2 implementation optimized for Volta";
    bind_operators(module, kOperatorsBeforeCapabilityFlag);
    // Tells callers that grouped_verify_paged_fwd accepts the "fp8_e4m3" cache encoding.
    module.attr("grouped_verify_e4m3") = true;
    bind_operators(module, kOperatorsAfterCapabilityFlag);
}
