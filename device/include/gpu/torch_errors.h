// PyTorch's errors as Python sees them from PyTorch itself: the short message, as the Python type
// of the error's class. PyTorch translates these for its own bindings only; a module of ours
// registers the same translation for itself.
#pragma once

#include <c10/util/Exception.h>
#include <pybind11/pybind11.h>

#include <exception>

namespace gpu {

inline void translate_torch_errors(pybind11::module_&) {
    pybind11::register_local_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const c10::IndexError& e) {
            PyErr_SetString(PyExc_IndexError, e.what_without_backtrace());
        } catch (const c10::ValueError& e) {
            PyErr_SetString(PyExc_ValueError, e.what_without_backtrace());
        } catch (const c10::TypeError& e) {
            PyErr_SetString(PyExc_TypeError, e.what_without_backtrace());
        } catch (const c10::NotImplementedError& e) {
            PyErr_SetString(PyExc_NotImplementedError, e.what_without_backtrace());
        } catch (const c10::Error& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
        }
    });
}

}  // namespace gpu
