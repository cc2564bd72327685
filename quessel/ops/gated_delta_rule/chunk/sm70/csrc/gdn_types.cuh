// Runtime element types to template arguments: the one switch that every dispatch of the module
// goes through, so that each table of instances is a nesting of these calls.
#pragma once

#include <type_traits>
#include <utility>

#include <gpu/cuda.h>

#include "gdn_launch.h"

namespace quessel {

template <class T>
struct TypeTag {
    using type = T;
};

// Calls fn(TypeTag<T>{}) with T the element type of `dtype`: __half, __nv_bfloat16 or float.
template <class Fn>
void with_element_type(GdnDtype dtype, Fn&& fn) {
    switch (dtype) {
        case GdnDtype::kHalf:
            fn(TypeTag<__half>{});
            return;
        case GdnDtype::kBFloat16:
            fn(TypeTag<__nv_bfloat16>{});
            return;
        case GdnDtype::kFloat:
            fn(TypeTag<float>{});
            return;
    }
}

template <class Tag>
using Elem = typename Tag::type;

// The element type of a dtype known at compile time.
template <GdnDtype DTYPE>
struct ElementOf;
template <>
struct ElementOf<GdnDtype::kHalf> : TypeTag<__half> {};
template <>
struct ElementOf<GdnDtype::kBFloat16> : TypeTag<__nv_bfloat16> {};
template <>
struct ElementOf<GdnDtype::kFloat> : TypeTag<float> {};
template <GdnDtype DTYPE>
using ElementType = typename ElementOf<DTYPE>::type;

// Calls fn(TypeTag<T1>{}, TypeTag<T2>{}) for two element types.
template <class Fn>
void with_element_types(GdnDtype first, GdnDtype second, Fn&& fn) {
    with_element_type(first, [&](auto t1) { with_element_type(second, [&](auto t2) { fn(t1, t2); }); });
}

// Calls fn(TypeTag<TS>{}, std::bool_constant<flag>{}): the six kernels under one forward launch step.
template <class Fn>
void dispatch_state_and_flag(GdnDtype state_dtype, bool flag, Fn&& fn) {
    with_element_type(state_dtype, [&](auto state) {
        if (flag) {
            fn(state, std::true_type{});
        } else {
            fn(state, std::false_type{});
        }
    });
}

}  // namespace quessel
