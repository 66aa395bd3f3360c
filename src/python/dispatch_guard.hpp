// Bounded refusal messages. pybind11 refuses a call whose arguments do not fit with a TypeError
// that repeats every argument's full repr: for an edge list of 10^8 pairs that text alone can
// exhaust memory. `bound_refusals` puts a guard in front of pybind11's dispatcher of a bound
// function (one overload, no *args or **kwargs). The guard matches and converts the arguments the
// way the dispatcher would, in the same order and with the same conversions, each exactly once:
//   - when the call is refused, it raises the dispatcher's TypeError itself, with the same text,
//     except that an argument whose repr is longer than `argument_repr_limit` characters is cut
//     and ends in "..." (its full repr is never built), and that a cut edge list names the edge
//     that was refused;
//   - otherwise it hands the dispatcher what it converted (a plain int in place of a number, the
//     edge list already read), so that the dispatcher's own conversions succeed and repeat
//     nothing a user could observe.
//
// The guard reads pybind11's function records and repeats its dispatcher's matching and message:
// pybind11_internals.hpp admits only the pybind11 releases this was checked against.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bounded_repr.hpp"
#include "edge_input.hpp"
#include "pybind11_internals.hpp"

namespace refusal {

namespace py = pybind11;
using py::detail::function_record;

// Longest repetition of one argument, in characters, "..." included.
constexpr std::size_t argument_repr_limit = 300;

// ---------------------------------------------------------------------------------------------
// Matching a call to the parameters of a function, as pybind11's dispatcher does for a function
// of one overload without *args and **kwargs.

struct BoundArgument {
    PyObject* value;      // the argument, or the parameter's default
    Py_ssize_t position;  // where the argument lies in the vectorcall array; -1 for a default
    bool convert;
};

// pybind11's lookup of a keyword: by identity with the interned name first, then by value.
inline Py_ssize_t keyword_index(PyObject* names, const char* name) {
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    py::object wanted = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
    if (!wanted) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(names, i) == wanted.ptr()) return i;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyUnicode_Compare(PyTuple_GET_ITEM(names, i), wanted.ptr()) == 0) return i;
    }
    return -1;
}

// The dispatcher's argument of every parameter in order (for a constructor, `self` first), or
// nothing when the call does not fit.
inline std::optional<std::vector<BoundArgument>> match(const function_record& func,
                                                       PyObject* const* args, std::size_t given,
                                                       PyObject* kwnames) {
    const std::size_t parameters = func.nargs, positional = func.nargs_pos;
    if (given > positional) return std::nullopt;
    if (given < positional && func.args.size() < positional) return std::nullopt;
    std::vector<BoundArgument> slots;
    std::size_t copied = 0;
    if (func.is_new_style_constructor) {
        slots.push_back({args[0], 0, false});
        ++copied;
    }
    for (; copied < std::min(positional, given); ++copied) {
        const auto* record = copied < func.args.size() ? &func.args[copied] : nullptr;
        if (kwnames != nullptr && record != nullptr && record->name != nullptr &&
            keyword_index(kwnames, record->name) >= 0) {
            return std::nullopt;
        }
        if (record != nullptr && !record->none && args[copied] == Py_None) return std::nullopt;
        slots.push_back({args[copied], static_cast<Py_ssize_t>(copied),
                         record != nullptr ? record->convert : true});
    }
    for (; copied < func.nargs_pos_only; ++copied) {
        const auto& record = func.args[copied];
        if (!record.value) return std::nullopt;
        slots.push_back({record.value.ptr(), -1, record.convert});
    }
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t keywords_used = 0;
    for (; copied < parameters; ++copied) {
        if (copied >= func.args.size()) return std::nullopt;
        const auto& record = func.args[copied];
        BoundArgument slot{record.value.ptr(), -1, record.convert};
        if (kwnames != nullptr && record.name != nullptr) {
            const Py_ssize_t i = keyword_index(kwnames, record.name);
            if (i >= 0) {
                slot.position = static_cast<Py_ssize_t>(given) + i;
                slot.value = args[slot.position];
                ++keywords_used;
            }
        }
        if (slot.value == nullptr) return std::nullopt;
        if (!record.none && slot.value == Py_None) return std::nullopt;
        slots.push_back(slot);
    }
    if (keywords_used < keywords) return std::nullopt;
    return slots;
}

// ---------------------------------------------------------------------------------------------
// The message, as the dispatcher writes it.

// The supported signature; for a constructor `(self: Class, arg0, ...) -> None` is written as
// `Class(arg0, ...)`.
inline std::string signature_line(const function_record& func) {
    std::string sig = func.signature;
    if (func.is_constructor) {
        const std::size_t start = sig.find('(') + 7;  // skip "(self: "
        if (start < sig.size()) {
            std::size_t end = sig.find(", "), next = end + 2;
            const std::size_t ret = sig.rfind(" -> ");
            if (end >= sig.size()) next = end = sig.find(')');
            if (start < end && next < sig.size()) {
                return sig.substr(start, end - start) + '(' + sig.substr(next, ret - next);
            }
        }
    }
    return sig;
}

inline std::string keyword_name(PyObject* name) {
    py::object utf8 = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace"));
    if (!utf8) {
        PyErr_Clear();
        return "<repr raised Error>";
    }
    const std::string whole(PyBytes_AS_STRING(utf8.ptr()),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.ptr())));
    return BoundedRepr::cut_to(whole, argument_repr_limit);
}

// Raises the refusal. `refused_edges` is the edge list argument and the position of the pair
// that was refused in it, if one was.
inline PyObject* refuse(const function_record& func, PyObject* const* args, std::size_t given,
                        PyObject* kwnames,
                        std::optional<std::pair<PyObject*, std::size_t>> refused_edges) {
    std::string message = std::string(func.name) + "(): incompatible " +
                          (func.is_constructor ? "constructor" : "function") +
                          " arguments. The following argument types are supported:\n";
    message += "    1. " + signature_line(func) + "\n";
    message += "\nInvoked with: ";
    bool edges_cut = false;
    auto repeat = [&](PyObject* argument) {
        BoundedRepr repr(argument_repr_limit);
        message += repr.of(argument);
        if (refused_edges && argument == refused_edges->first && repr.was_cut()) edges_cut = true;
    };
    for (std::size_t i = func.is_constructor ? 1 : 0; i < given; ++i) {
        if (i > (func.is_constructor ? 1u : 0u)) message += ", ";
        repeat(args[i]);
    }
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (keywords > 0) {
        if (given > (func.is_constructor ? 1u : 0u)) message += "; ";
        message += "kwargs: ";
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            if (i > 0) message += ", ";
            message += keyword_name(PyTuple_GET_ITEM(kwnames, i)) + '=';
            repeat(args[given + static_cast<std::size_t>(i)]);
        }
    }
    if (edges_cut) {
        message += "\nedge " + std::to_string(refused_edges->second) +
                   " of the edge list is not a pair of two 32-bit integers";
    }
    if (message.find("std::") != std::string::npos) {
        message +=
            "\n\n"
            "Did you forget to `#include <pybind11/stl.h>`? Or <pybind11/complex.h>,\n"
            "<pybind11/functional.h>, <pybind11/chrono.h>, etc. Some automatic\n"
            "conversions are optional and require extra headers to be included\n"
            "when compiling your pybind11 module.";
    }
    if (PyErr_Occurred() != nullptr) {
        py::raise_from(PyExc_TypeError, message.c_str());
    } else {
        py::set_error(PyExc_TypeError, message.c_str());
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Converting one argument before the dispatcher does.

// A bound instance: loading it again in the dispatcher has no effect a user can see.
template <class T, class = void>
struct Argument {
    bool load(PyObject* object, bool convert) {
        py::detail::make_caster<T> caster;
        if (!caster.load(object, convert)) return false;
        try {
            (void)py::detail::cast_op<T>(caster);
        } catch (const py::reference_cast_error&) {
            return false;
        }
        return true;
    }
    PyObject* forwarded(PyObject* original) { return original; }
    std::optional<std::size_t> refused_pair() const { return std::nullopt; }
};

// A number goes on as a plain int of the value it converted to: __index__ and __int__ run once.
template <class T>
struct Argument<T, std::enable_if_t<std::is_integral_v<T>>> {
    bool load(PyObject* object, bool convert) {
        py::detail::make_caster<T> caster;
        if (!caster.load(object, convert)) return false;
        value = py::reinterpret_steal<py::object>(py::detail::make_caster<T>::cast(
            py::detail::cast_op<T>(caster), py::return_value_policy::copy, nullptr));
        if (!value) throw py::error_already_set();
        return true;
    }
    PyObject* forwarded(PyObject*) { return value.ptr(); }
    std::optional<std::size_t> refused_pair() const { return std::nullopt; }

    py::object value;
};

// The edge list goes on as the same object, and its caster takes what was read here.
template <>
struct Argument<EdgeInput> {
    using Caster = py::detail::type_caster<EdgeInput>;

    bool load(PyObject* object, bool convert) { return input.read(object, convert, &refused_at); }
    PyObject* forwarded(PyObject* original) {
        saved = Caster::handed_over();
        Caster::handed_over() = {original, &input};
        handed = true;
        return original;
    }
    std::optional<std::size_t> refused_pair() const { return refused_at; }

    Argument() = default;
    Argument(const Argument&) = delete;
    Argument& operator=(const Argument&) = delete;
    ~Argument() {
        if (handed) Caster::handed_over() = saved;
    }

    EdgeInput input;
    std::optional<std::size_t> refused_at;
    Caster::HandOver saved;
    bool handed = false;
};

// ---------------------------------------------------------------------------------------------
// The guard.

inline PyCFunction& dispatcher() {
    static PyCFunction original = nullptr;
    return original;
}

inline PyObject* dispatch(PyObject* self, PyObject* const* args, std::size_t given,
                          PyObject* kwnames) {
    using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    return reinterpret_cast<Fast>(reinterpret_cast<void (*)()>(dispatcher()))(
        self, args, static_cast<Py_ssize_t>(given), kwnames);
}

// Calls that the dispatcher answers before it converts anything (a constructor called without
// its own instance, or on one already initialised) go to it unchanged.
inline bool dispatcher_answers_alone(const function_record& func, PyObject* const* args,
                                     std::size_t given) {
    if (func.next != nullptr) return true;  // overloads: the guard's matching does not apply
    if (!func.is_constructor) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(func.scope.ptr());
    if (given == 0 || !PyObject_TypeCheck(args[0], type)) return true;
    auto* instance = reinterpret_cast<py::detail::instance*>(args[0]);
    return instance->get_value_and_holder(py::detail::get_type_info(type), true)
        .instance_registered();
}

template <class... Params>
class Guard {
public:
    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
        const auto given = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
        const function_record& func = *py::detail::function_record_ptr_from_PyObject(self);
        try {
            if (dispatcher_answers_alone(func, args, given)) {
                return dispatch(self, args, given, kwnames);
            }
            const auto slots = match(func, args, given, kwnames);
            if (!slots) return refuse(func, args, given, kwnames, std::nullopt);
            py::detail::loader_life_support temporaries;
            std::tuple<Argument<Params>...> converted;
            const std::size_t first = func.is_new_style_constructor ? 1 : 0;
            std::optional<std::pair<PyObject*, std::size_t>> refused_edges;
            if (!load_all(converted, *slots, first, refused_edges, Indices{})) {
                return refuse(func, args, given, kwnames, refused_edges);
            }
            const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
            std::vector<PyObject*> forwarded(args,
                                             args + given + static_cast<std::size_t>(keywords));
            forward_all(converted, *slots, first, forwarded, Indices{});
            return dispatch(self, forwarded.data(), given, kwnames);
        } catch (py::error_already_set& error) {
            error.restore();
        } catch (...) {
            py::detail::try_translate_exceptions();
        }
        return nullptr;
    }

    static constexpr std::size_t parameter_count = sizeof...(Params);

private:
    using Indices = std::index_sequence_for<Params...>;

    // Converts the arguments in order and stops at the first one refused, as the dispatcher does.
    template <std::size_t... I>
    static bool load_all(std::tuple<Argument<Params>...>& converted,
                         const std::vector<BoundArgument>& slots, std::size_t first,
                         std::optional<std::pair<PyObject*, std::size_t>>& refused_edges,
                         std::index_sequence<I...>) {
        bool loaded = true;
        auto load_one = [&](auto& argument, const BoundArgument& slot) {
            if (!loaded) return;
            loaded = argument.load(slot.value, slot.convert);
            if (!loaded && argument.refused_pair()) {
                refused_edges.emplace(slot.value, *argument.refused_pair());
            }
        };
        (load_one(std::get<I>(converted), slots[first + I]), ...);
        return loaded;
    }

    template <std::size_t... I>
    static void forward_all(std::tuple<Argument<Params>...>& converted,
                            const std::vector<BoundArgument>& slots, std::size_t first,
                            std::vector<PyObject*>& forwarded, std::index_sequence<I...>) {
        auto forward_one = [&](auto& argument, const BoundArgument& slot) {
            if (slot.position >= 0) {
                forwarded[static_cast<std::size_t>(slot.position)] =
                    argument.forwarded(forwarded[static_cast<std::size_t>(slot.position)]);
            }
        };
        (forward_one(std::get<I>(converted), slots[first + I]), ...);
    }
};

}  // namespace refusal

// Puts the guard in front of the dispatcher of `scope.name`. `Params` are the C++ types that the
// bound function converts its arguments to, in order: for a method its instance first (as
// `const Class*` for a member function), for a constructor without the instance.
template <class... Params>
void bound_refusals(pybind11::handle scope, const char* name) {
    namespace py = pybind11;
    py::handle function = py::detail::get_function(scope.attr(name));
    auto* record =
        py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()));
    const std::size_t own = record->is_new_style_constructor ? 1 : 0;
    if (record->next != nullptr || record->has_args || record->has_kwargs ||
        record->nargs != own + sizeof...(Params) || record->def == nullptr) {
        py::pybind11_fail(std::string("bound_refusals: unexpected parameters of ") + name);
    }
    PyCFunction& original = refusal::dispatcher();
    if (original == nullptr) original = record->def->ml_meth;
    if (record->def->ml_meth != original) {
        py::pybind11_fail(std::string("bound_refusals: not a pybind11 dispatcher: ") + name);
    }
    record->def->ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&refusal::Guard<Params...>::call));
}
