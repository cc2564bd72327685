// Python module `gpu_host_blas`: the controls of the host backend's cuBLAS / cuBLASLt stand-in for
// tests (gpu/host/blas_control.h).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <gpu/host/blas_control.h>

namespace py = pybind11;
namespace blas = gpu::host::blas;

namespace {

// A heuristic candidate from a dict with any of the keys state, workspace, id, tile, split and
// reduction (the others keep the default candidate's values).
blas::HeuristicEntry entry_from(const py::dict& d) {
    // Starts from the default candidate, so every key the dict leaves out keeps its default value,
    // and an empty dict yields the default candidate unchanged.
    blas::HeuristicEntry e;
    // Keys are applied in the dict's order. An unknown key raises ValueError part way through, and
    // the partly filled entry is dropped with the exception.
    for (auto item : d) {
        const std::string key = py::cast<std::string>(item.first);
        if (key == "state") e.state = static_cast<cublasStatus_t>(py::cast<int>(item.second));
        else if (key == "workspace") e.workspace = py::cast<size_t>(item.second);
        else if (key == "id") e.id = py::cast<int32_t>(item.second);
        else if (key == "tile") e.tile = py::cast<int32_t>(item.second);
        else if (key == "split") e.split = py::cast<int32_t>(item.second);
        else if (key == "reduction") e.reduction = py::cast<int32_t>(item.second);
        else throw py::value_error("unknown heuristic entry field: " + key);
    }
    return e;
}

}  // namespace

// Each binding turns Python ints into the library's enum types with a plain cast and forwards to
// gpu::host::blas, so these functions keep no state of their own.
PYBIND11_MODULE(gpu_host_blas, m) {
    m.doc() = "Controls of the cuBLAS / cuBLASLt stand-in of the host build.";
    m.def("reset", &blas::reset,
          "Forget injected failures, the heuristic script and the call record; default math mode for this "
          "thread's handle. Live cuBLASLt objects stay counted.");
    m.def(
        "fail_call",
        [](const std::string& function, int status, int skip) {
            // skip counts the successful calls of that function let through before the one that
            // fails. For example, skip=2 lets two calls succeed, fails the third, and the calls
            // after it succeed again.
            blas::fail_call(function, static_cast<cublasStatus_t>(status), skip);
        },
        py::arg("function"), py::arg("status"), py::arg("skip") = 0,
        "Make the call of this library function after the next `skip` successful ones return `status` (once).");
    m.def(
        "script_heuristic",
        [](const py::list& entries) {
            std::vector<blas::HeuristicEntry> script;
            // Every element must be a dict, or py::cast raises. The whole script is built before
            // script_heuristic is called, so a bad element leaves the previous script in force.
            for (auto entry : entries) script.push_back(entry_from(py::cast<py::dict>(entry)));
            blas::script_heuristic(script);
        },
        py::arg("entries"),
        "Answer every later heuristic query with these candidates (dicts of state, workspace, id, tile, split, "
        "reduction; missing keys take the default candidate's: success, 0, 21, 24, 1, 0).");
    m.def(
        "script_heuristic_status", [](int status) { blas::script_heuristic_status(static_cast<cublasStatus_t>(status)); },
        py::arg("status"), "Answer every later heuristic query with this status and no candidate.");
    m.def("math_mode", [] { return static_cast<int>(blas::math_mode()); }, "The math mode of this thread's handle.");
    m.def(
        "set_math_mode", [](int mode) { blas::set_math_mode(static_cast<cublasMath_t>(mode)); }, py::arg("mode"));
    m.def(
        "calls",
        [] {
            py::list out;
            for (const auto& record : blas::calls()) {
                py::dict arguments;
                for (const auto& [name, value] : record.arguments) {
                    // Each recorded argument value is a variant. std::visit casts whichever
                    // alternative it holds into the matching Python object, keyed by the
                    // argument's name.
                    arguments[py::str(name)] = std::visit([](auto v) { return py::cast(v); }, value);
                }
                // The status becomes a plain int, so tests can compare it with the numeric codes
                // that fail_call and script_heuristic_status take.
                out.append(py::make_tuple(record.function, static_cast<int>(record.status), arguments));
            }
            return out;
        },
        "Every library call since the last reset: (function, status, arguments by name).");
    m.def("live_objects", &blas::live_objects, "cuBLASLt objects alive, by kind: desc, layout, preference.");
}
