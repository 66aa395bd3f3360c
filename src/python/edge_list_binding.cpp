// Edge-list text read block by block into an EdgeFile (files/edge_list_reader.hpp): the caller
// opens, decompresses and feeds the file; each feed reads the lines it completes with the GIL
// released, on the reader's threads. A refused line raises EdgeListFormatError, a ValueError
// whose args are (kind, line, fields, text) for the caller to word.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_parts.hpp"
#include "files/edge_list_reader.hpp"
#include "files/header_rule.hpp"
#include "initialised_only.hpp"

using orvi::EdgeFile;

namespace py = pybind11;

namespace {

// The reader, one call at a time: another thread's feed waits (without the GIL) for the first.
struct EdgeListReaderObject {
    orvi::edge_list::EdgeListReader reader;
    std::mutex busy;

    EdgeListReaderObject(orvi::edge_list::Header header, int threads) : reader(header, threads) {}
};

}  // namespace

namespace pybind11::detail {
// The anonymous namespace is closed around this because a specialisation has to stand in a
// namespace that encloses its template.
template <>
struct type_caster<EdgeListReaderObject> : InitialisedOnly<EdgeListReaderObject> {
    type_caster() : InitialisedOnly("construct it as EdgeListReader(header, threads=...)") {}
};
}  // namespace pybind11::detail

namespace {

// Matches the exact spelling, so 'Auto' raises a ValueError. make_reader and takes_header both
// convert through here and so accept the same three words.
orvi::edge_list::Header header_choice(const std::string& header) {
    if (header == "auto") return orvi::edge_list::Header::automatic;
    if (header == "yes") return orvi::edge_list::Header::yes;
    if (header == "no") return orvi::edge_list::Header::no;
    throw py::value_error("header must be one of ('auto', 'yes', 'no'), not '" + header + "'");
}

// Hands back a pointer because the mutex makes the object impossible to copy or move. threads is
// checked first, so a call with both arguments wrong reports threads.
std::unique_ptr<EdgeListReaderObject> make_reader(const std::string& header, int threads) {
    if (threads < 1)
        throw py::value_error("threads must be at least 1, got " + std::to_string(threads));
    return std::make_unique<EdgeListReaderObject>(header_choice(header), threads);
}

// A contiguous view of any bytes-like object, released on every way out.
class BytesView {
public:
    explicit BytesView(const py::handle& data) {
        // A failed request leaves the Python error set, and error_already_set carries it on. The
        // destructor does not run for a constructor that throws, so a view that was never obtained
        // is not released.
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0)
            throw py::error_already_set();
    }
    BytesView(const BytesView&) = delete;
    BytesView& operator=(const BytesView&) = delete;
    ~BytesView() { PyBuffer_Release(&view_); }

    const char* data() const { return static_cast<const char*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

void feed(EdgeListReaderObject& reader, const py::handle& data) {
    // Declared before the GIL is released, so it is destroyed after the GIL is taken back: getting
    // and releasing a buffer both need it. The held view keeps the memory in place meanwhile; a
    // bytearray, for one, refuses to be resized.
    const BytesView bytes(data);
    const py::gil_scoped_release release;
    // Locked after the GIL is let go and unlocked before it is taken back. In the opposite order
    // this thread could hold busy while waiting for the GIL as a thread in lines holds the GIL
    // while waiting for busy, and neither would go on.
    const std::lock_guard<std::mutex> lock(reader.busy);
    reader.reader.feed(bytes.data(), bytes.size());
}

std::shared_ptr<EdgeFile> finish(EdgeListReaderObject& reader) {
    const py::gil_scoped_release release;
    const std::lock_guard<std::mutex> lock(reader.busy);
    return reader.reader.finish();
}

bool takes_header(const std::string& header, std::uint64_t lines_with_fields, bool later_integers,
                  const std::vector<std::string>& first) {
    return orvi::header_rule::takes_header(header_choice(header), lines_with_fields, later_integers,
                                           first);
}

}  // namespace

void bind_edge_list_files(py::module_& m) {
    // The translator below is passed as a plain function pointer and can capture nothing, so it
    // reaches the type through this static. The store never destroys its object, which avoids
    // releasing it after the interpreter has ended.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> format_error;
    format_error.call_once_and_store_result([&] {
        return py::exception<orvi::edge_list::FormatError>(m, "EdgeListFormatError",
                                                           PyExc_ValueError);
    });
    format_error.get_stored().attr("__doc__") =
        "A line that the edge-list reader refuses: args are (kind, line, fields, text).";
    // pybind11 takes a translator of std::exception_ptr by value.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    py::register_local_exception_translator([](std::exception_ptr raised) {
        try {
            // An exception of a type not caught here leaves the lambda, and pybind11 offers it to
            // the next translator.
            if (raised) std::rethrow_exception(raised);
        } catch (const orvi::edge_list::FormatError& error) {
            // text goes out as bytes because a refused line need not be valid UTF-8, which a str
            // would fail to decode. The tuple becomes the exception's args, so Python sees four
            // values.
            const py::tuple args =
                py::make_tuple(error.kind, error.line, error.fields, py::bytes(error.text));
            PyErr_SetObject(format_error.get_stored().ptr(), args.ptr());
        } catch (const orvi::edge_list::ReaderClosed& error) {
            // A RuntimeError is not a ValueError, so code that catches EdgeListFormatError or
            // ValueError for bad input does not swallow this one.
            PyErr_SetString(PyExc_RuntimeError, error.what());
        }
    });

    m.def("takes_header", &takes_header, py::arg("header"), py::arg("lines_with_fields"),
          py::arg("later_integers"), py::arg("first"),
          "Whether the first line with fields (its fields: first) is a header, for header "
          "'auto', 'yes' or 'no', of lines_with_fields lines with fields, every line after the "
          "first naming two integers when later_integers.");
    m.def("looks_like_header", &orvi::header_rule::looks_like_header, py::arg("names"),
          "Whether a first line read as an edge, its two names, looks like a header's (neither "
          "name an integer; the caller checks they occur on no other line).");
    py::class_<EdgeListReaderObject>(m, "EdgeListReader")
        .def(py::init(&make_reader), py::arg("header") = "auto", py::kw_only(),
             py::arg("threads") = 1, "A reader of edge-list text; header is 'auto', 'yes' or 'no'.")
        .def("feed", &feed, py::arg("data"),
             "Reads every line that these bytes complete; the text after the last newline waits "
             "for the next feed.")
        .def("finish", &finish,
             "Reads the last line and returns the EdgeFile; the reader takes nothing more.")
        .def_property_readonly("lines", [](EdgeListReaderObject& reader) {
            // The lock makes this count one taken between feeds, not in the middle of a block.
            const std::lock_guard<std::mutex> lock(reader.busy);
            return reader.reader.lines();
        });
}
