// Matrix Market coordinate files read into node names and edges: `MatrixMarketReader` is fed the
// file's bytes block by block, without the GIL, and finishes with an EdgeFile. A file at fault
// raises MatrixMarketError(line, message), a ValueError whose message the caller prefixes with
// the file's name.
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "engine_parts.hpp"
#include "files/matrix_market.hpp"
#include "initialised_only.hpp"

using orvi::EdgeFile;

namespace py = pybind11;

namespace {

// A reader that one thread at a time may use: a feed runs without the GIL, so a second thread
// could otherwise enter the reader half-way through a block.
struct MatrixMarketReader {
    explicit MatrixMarketReader(int threads) : reader(threads) {}
    orvi::matrix_market::Reader reader;
    std::atomic<bool> busy{false};
};

class Exclusive {
public:
    explicit Exclusive(MatrixMarketReader& owner) : owner_(owner) {
        if (owner_.busy.exchange(true))
            throw py::value_error("the MatrixMarketReader is in use by another thread");
    }
    ~Exclusive() { owner_.busy.store(false); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

private:
    MatrixMarketReader& owner_;
};

// The bytes of a bytes-like object, held for as long as this lives.
class Bytes {
public:
    explicit Bytes(const py::handle& data) {
        if (!PyObject_CheckBuffer(data.ptr()))
            throw py::type_error(std::string("feed() takes a bytes-like object, not '") +
                                 Py_TYPE(data.ptr())->tp_name + "'");
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0)
            throw py::error_already_set();
    }
    ~Bytes() { PyBuffer_Release(&view_); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;

    const char* data() const { return static_cast<const char*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

// Made once with the module and never released: it lives as long as the interpreter, and a
// static py::object would be released after the interpreter is gone.
PyObject* error_type = nullptr;

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<MatrixMarketReader> : InitialisedOnly<MatrixMarketReader> {
    type_caster() : InitialisedOnly("construct it as MatrixMarketReader(threads=...)") {}
};
}  // namespace pybind11::detail

void bind_matrix_market(py::module_& m) {
    error_type = PyErr_NewExceptionWithDoc(
        "orvi_core._engine.MatrixMarketError",
        "A Matrix Market file at fault: args are (line, message).", PyExc_ValueError, nullptr);
    if (error_type == nullptr) throw py::error_already_set();
    m.attr("MatrixMarketError") = py::handle(error_type);
    // pybind11 hands translators the exception by value.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    py::register_local_exception_translator([](std::exception_ptr fault) {
        try {
            if (fault) std::rethrow_exception(fault);
        } catch (const orvi::matrix_market::Error& error) {
            const py::tuple args = py::make_tuple(error.line(), std::string(error.what()));
            PyErr_SetObject(error_type, args.ptr());
        }
    });

    py::class_<MatrixMarketReader>(m, "MatrixMarketReader")
        .def(py::init([](int threads) {
                 if (threads < 1)
                     throw py::value_error("threads must be at least 1, got " +
                                           std::to_string(threads));
                 return std::make_unique<MatrixMarketReader>(threads);
             }),
             py::kw_only(), py::arg("threads") = 1,
             "A reader of one Matrix Market coordinate file, whose entry lines are parsed on "
             "`threads` threads.")
        .def(
            "feed",
            [](MatrixMarketReader& self, const py::object& data) {
                const Bytes bytes(data);
                const Exclusive exclusive(self);
                const py::gil_scoped_release release;
                self.reader.feed(bytes.data(), bytes.size());
            },
            py::arg("data"),
            "Reads the lines that the bytes-like `data` completes; the rest waits for the next "
            "block.")
        .def(
            "finish",
            [](MatrixMarketReader& self) {
                const Exclusive exclusive(self);
                const py::gil_scoped_release release;
                return std::make_shared<EdgeFile>(self.reader.finish());
            },
            "Reads the last line, checks the file's counts and returns its EdgeFile.")
        .def_property_readonly(
            "lines", [](const MatrixMarketReader& self) { return self.reader.lines(); },
            "The lines read so far.");
}
