// Bounded repr: the text of repr(object) in at most a given number of characters, built piece by
// piece and given up once it is longer than that, so that the repr of an edge list of 10^8 pairs
// costs no more than the repr of a short one. Lists, tuples, dicts, sets, str and bytes are
// written here as CPython writes them; anything else is asked for its repr. Only Python's C API
// is used: nothing here depends on how pybind11 works inside.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace refusal {

class BoundedRepr {
public:
    explicit BoundedRepr(std::size_t limit) : limit_(limit) {}

    // The repr of `object`, or "<repr raised Error>" as pybind11 writes it when repr fails.
    std::string of(PyObject* object) {
        if (!add(object)) {
            PyErr_Clear();
            return "<repr raised Error>";
        }
        cut_ = full();
        return cut_to(text_, limit_);
    }

    // `text` (UTF-8) if it has at most `limit` characters, else its first `limit` - 3 and "...".
    static std::string cut_to(const std::string& text, std::size_t limit) {
        std::size_t seen = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
            if (seen == limit) return cut_at(text, limit - 3) + "...";
            ++seen;
        }
        return text;
    }

    bool was_cut() const { return cut_; }

private:
    bool full() const { return points_ > limit_; }

    // Appends UTF-8 text; keeps one character past the limit, so that a cut can be told apart.
    void write(const char* text, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
            if (starts_character && full()) return;
            points_ += starts_character;
            text_ += text[i];
        }
    }
    void write(const char* text) { write(text, std::strlen(text)); }

    static std::string cut_at(const std::string& text, std::size_t characters) {
        std::size_t seen = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == characters) {
                return text.substr(0, i);
            }
        }
        return text;
    }

    bool write_str(PyObject* text) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
        if (utf8 == nullptr) return false;
        write(utf8, static_cast<std::size_t>(size));
        return true;
    }

    // Writes repr(object); false with a Python error set when repr fails.
    bool add(PyObject* object) {
        if (full()) return true;
        if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) return add_sequence(object);
        if (PyDict_CheckExact(object)) return add_dict(object);
        if (PySet_CheckExact(object) || PyFrozenSet_CheckExact(object)) return add_set(object);
        if (PyUnicode_CheckExact(object) || PyBytes_CheckExact(object)) return add_prefix(object);
        return add_repr(object);
    }

    bool add_repr(PyObject* object) {
        PyObject* repr = PyObject_Repr(object);
        if (repr == nullptr) return false;
        const bool written = write_str(repr);
        Py_DECREF(repr);
        return written;
    }

    // A long str or bytes is cut anyway: only the repr of its first characters is built.
    bool add_prefix(PyObject* object) {
        const Py_ssize_t length =
            PyUnicode_Check(object) ? PyUnicode_GetLength(object) : PyBytes_GET_SIZE(object);
        const auto keep = static_cast<Py_ssize_t>(limit_);
        if (length <= keep) return add_repr(object);
        PyObject* prefix = PyUnicode_Check(object)
                               ? PyUnicode_Substring(object, 0, keep)
                               : PyBytes_FromStringAndSize(PyBytes_AS_STRING(object), keep);
        if (prefix == nullptr) return false;
        const bool written = add_repr(prefix);
        Py_DECREF(prefix);
        return written;
    }

    bool add_item(PyObject* item) {
        if (Py_EnterRecursiveCall(" while getting the repr of an object") != 0) return false;
        Py_INCREF(item);  // a repr may take it out of its container
        const bool written = add(item);
        Py_DECREF(item);
        Py_LeaveRecursiveCall();
        return written;
    }

    // list and tuple: "[a, b]", "(a,)", "()", and "[...]" for a list inside itself. The size is
    // read again after every item, since an item's repr may change the list.
    bool add_sequence(PyObject* sequence) {
        const bool is_list = PyList_CheckExact(sequence);
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
        if (size == 0) {
            write(is_list ? "[]" : "()");
            return true;
        }
        const int entered = Py_ReprEnter(sequence);
        if (entered != 0) {
            if (entered > 0) write(is_list ? "[...]" : "(...)");
            return entered > 0;
        }
        write(is_list ? "[" : "(");
        bool written = true;
        for (Py_ssize_t i = 0; written && !full() && i < PySequence_Fast_GET_SIZE(sequence); ++i) {
            if (i > 0) write(", ");
            written = add_item(PySequence_Fast_ITEMS(sequence)[i]);
        }
        if (!is_list && size == 1) write(",");
        write(is_list ? "]" : ")");
        Py_ReprLeave(sequence);
        return written;
    }

    bool add_dict(PyObject* dict) {
        if (PyDict_GET_SIZE(dict) == 0) {
            write("{}");
            return true;
        }
        const int entered = Py_ReprEnter(dict);
        if (entered != 0) {
            if (entered > 0) write("{...}");
            return entered > 0;
        }
        write("{");
        Py_ssize_t position = 0;
        PyObject *key = nullptr, *value = nullptr;
        bool written = true, first = true;
        while (written && !full() && PyDict_Next(dict, &position, &key, &value)) {
            if (!first) write(", ");
            first = false;
            Py_INCREF(value);  // the key's repr may remove the entry
            written = add_item(key);
            if (written) write(": ");
            written = written && add_item(value);
            Py_DECREF(value);
        }
        write("}");
        Py_ReprLeave(dict);
        return written;
    }

    // set and frozenset: "{a, b}", "frozenset({a, b})", "set()", "frozenset()"; CPython writes
    // the items as it writes a list of them.
    bool add_set(PyObject* set) {
        const char* name = PySet_CheckExact(set) ? "set" : "frozenset";
        const bool is_set = PySet_CheckExact(set);
        if (PySet_GET_SIZE(set) == 0) {
            write(name);
            write("()");
            return true;
        }
        const int entered = Py_ReprEnter(set);
        if (entered != 0) {
            if (entered > 0) {
                write(name);
                write("(...)");
            }
            return entered > 0;
        }
        PyObject* items = PySequence_List(set);
        bool written = items != nullptr;
        if (written) {
            write(is_set ? "{" : "frozenset({");
            for (Py_ssize_t i = 0; written && !full() && i < PyList_GET_SIZE(items); ++i) {
                if (i > 0) write(", ");
                written = add_item(PyList_GET_ITEM(items, i));
            }
            write(is_set ? "}" : "})");
            Py_DECREF(items);
        }
        Py_ReprLeave(set);
        return written;
    }

    std::size_t limit_;
    std::size_t points_ = 0;
    std::string text_;
    bool cut_ = false;
};

}  // namespace refusal
