// No object without its engine. Python can make an instance of a bound class without running its
// constructor (Class.__new__(Class), or an __init__ that raised and kept the object), and
// pybind11 then hands a method of it freshly allocated, uninitialised memory in place of the C++
// object: its fields read as garbage. A module replaces the conversion of such a class with
// InitialisedOnly, which raises a TypeError before any method, property or buffer request
// reaches an object that was never constructed:
//
//     namespace pybind11::detail {
//     template <>
//     struct type_caster<Graph> : InitialisedOnly<Graph> {
//         type_caster() : InitialisedOnly("construct it as Graph(node_count, edges)") {}
//     };
//     }  // namespace pybind11::detail
//
// placed before the first use of the class's conversion (a bound function that takes it or
// returns it). Everything else about the conversion is pybind11's own.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "pybind11_internals.hpp"

template <class T>
class InitialisedOnly : public pybind11::detail::type_caster_base<T> {
    using Base = pybind11::detail::type_caster_base<T>;

public:
    // `remedy` ends the error message: how to get an object that is initialised.
    explicit InitialisedOnly(const char* remedy) : remedy_(remedy) {}

    bool load(pybind11::handle source, bool convert) {
        if (source && this->typeinfo != nullptr &&
            PyObject_TypeCheck(source.ptr(), this->typeinfo->type) && !initialised(source)) {
            throw pybind11::type_error(class_name() + " object is not initialised: " + remedy_);
        }
        return Base::load(source, convert);
    }

private:
    // pybind11 marks an instance's holder as constructed once the C++ object is in place, by a
    // constructor or by a conversion that hands the object over (its own is_holder_constructed
    // reads the same mark, of an instance's first class only); an instance that only refers to an
    // object owned elsewhere has a value and no holder of its own. The value pointer alone tells
    // nothing: pybind11 allocates one, uninitialised, the first time a method is asked for the
    // value of an instance that has none.
    bool initialised(pybind11::handle source) const {
        auto* object = reinterpret_cast<pybind11::detail::instance*>(source.ptr());
        const pybind11::detail::value_and_holder parts =
            object->get_value_and_holder(this->typeinfo, false);
        if (parts.inst == nullptr) return true;  // no part of T: pybind11's conversion decides
        return parts.value_ptr() != nullptr && (parts.holder_constructed() || !object->owned);
    }

    // The class's own name: tp_name is qualified by its module.
    std::string class_name() const {
        const std::string qualified = this->typeinfo->type->tp_name;
        return qualified.substr(qualified.rfind('.') + 1);
    }

    const char* remedy_;
};
