// objects.cpp: the Python types of kelmor_arrays: the result of a read, its values (exported
// through the buffer protocol) and its block header lines.
//
// Every object is immutable once made, and the buffers that the values and lines own are only
// read, so the objects need no lock of their own, with or without the interpreter lock.
#include <Python.h>

#include "objects.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <string_view>
#include <structmember.h>
#include <utility>

#include "py_ref.hpp"

namespace kelmor::arrays {
namespace {

// ---------------------------------------------------------------------------------------
// Values: blocks x parameters binary32 values in one mapping, row by row.

struct ValuesObject {
    PyObject_HEAD MappedBuffer buffer;
    Py_ssize_t shape[2];   // blocks, parameters
    Py_ssize_t strides[2]; // bytes from one block to the next, from one parameter to the next
};

// The address that an empty buffer shows: consumers may not take a null one.
float empty_values[1];

int values_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    auto *values = reinterpret_cast<ValuesObject *>(self);
    view->obj = nullptr;
    // The values are shared by every consumer and by the result: nobody may write them.
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "the values of a plot file are read-only");
        return -1;
    }
    // The rows lie in C order. That is Fortran order too only when at most one dimension is
    // longer than 1 (or there are no values): any other Fortran-ordered request is refused, as
    // NumPy and memoryview refuse what they cannot give. C-ordered and "any" requests are met.
    const bool fortran_order = values->shape[0] <= 1 || values->shape[1] <= 1;
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !fortran_order) {
        PyErr_SetString(PyExc_BufferError,
                        "the values of a plot file are in C order (one row per block), not "
                        "Fortran order");
        return -1;
    }
    void *data = values->buffer.data();
    view->buf = data != nullptr ? data : empty_values;
    view->len = values->shape[0] * values->shape[1] * static_cast<Py_ssize_t>(sizeof(float));
    view->readonly = 1;
    // A plain request (neither shape nor format) gets bytes.
    view->itemsize = (flags & (PyBUF_ND | PyBUF_FORMAT)) == 0 ? 1 : sizeof(float);
    // Without PyBUF_FORMAT the consumer takes unsigned bytes ("B"), which a null format means.
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char *>("f") : nullptr;
    // Without PyBUF_ND the consumer takes the bytes as one run (one dimension, as
    // PyBuffer_FillInfo gives it); without PyBUF_STRIDES it takes C order, which they are.
    view->ndim = (flags & PyBUF_ND) == PyBUF_ND ? 2 : 1;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? values->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? values->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    view->obj = Py_NewRef(self);
    return 0;
}

void values_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    reinterpret_cast<ValuesObject *>(self)->buffer.~MappedBuffer();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *values_shape(PyObject *self, void *) {
    auto *values = reinterpret_cast<ValuesObject *>(self);
    return Py_BuildValue("(nn)", values->shape[0], values->shape[1]);
}

PyObject *values_repr(PyObject *self) {
    auto *values = reinterpret_cast<ValuesObject *>(self);
    return PyUnicode_FromFormat("<kelmor_arrays.Values float32 %zd x %zd, read-only>",
                                values->shape[0], values->shape[1]);
}

PyGetSetDef values_getset[] = {
    {"shape", values_shape, nullptr, PyDoc_STR("(blocks, parameters): one row per timestep block."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot values_slots[] = {
    {Py_tp_doc, const_cast<char *>(PyDoc_STR(
                    "The values of a plot file: a read-only, C-contiguous 2-D float32 buffer of\n"
                    "shape (blocks, parameters), exported through the buffer protocol:\n"
                    "numpy.asarray(values) and memoryview(values) share it without a copy."))},
    {Py_tp_dealloc, reinterpret_cast<void *>(values_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(values_repr)},
    {Py_tp_getset, values_getset},
    {Py_bf_getbuffer, reinterpret_cast<void *>(values_getbuffer)},
    {0, nullptr},
};

PyType_Spec values_spec = {
    "kelmor_arrays.Values",
    sizeof(ValuesObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    values_slots,
};

// ---------------------------------------------------------------------------------------
// Lines: the block header lines, kept as the reader keeps them (one text and the end of each
// line), each made a str only when asked for: a file of a million blocks would otherwise make
// a million str objects, which cost more time and memory than its values.

struct LinesObject {
    PyObject_HEAD MappedBuffer text;
    MappedBuffer ends;
    Py_ssize_t count;
};

// The bytes of line `index` (in range).
std::string_view line_bytes(const LinesObject *lines, Py_ssize_t index) noexcept {
    const auto *ends = static_cast<const std::uint64_t *>(lines->ends.data());
    const std::uint64_t begin = index == 0 ? 0 : ends[index - 1];
    return std::string_view(static_cast<const char *>(lines->text.data()) + begin,
                            static_cast<std::size_t>(ends[index] - begin));
}

PyObject *line_at(const LinesObject *lines, Py_ssize_t index) {
    const std::string_view bytes = line_bytes(lines, index);
    // The reader checked every line as UTF-8.
    return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
}

Py_ssize_t lines_length(PyObject *self) {
    return reinterpret_cast<LinesObject *>(self)->count;
}

PyObject *lines_item(PyObject *self, Py_ssize_t index) {
    auto *lines = reinterpret_cast<LinesObject *>(self);
    if (index < 0 || index >= lines->count) {
        PyErr_SetString(PyExc_IndexError, "Lines index out of range");
        return nullptr;
    }
    return line_at(lines, index);
}

PyObject *lines_subscript(PyObject *self, PyObject *key) {
    auto *lines = reinterpret_cast<LinesObject *>(self);
    if (PySlice_Check(key)) {
        Py_ssize_t start = 0, stop = 0, step = 0;
        if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        const Py_ssize_t length = PySlice_AdjustIndices(lines->count, &start, &stop, step);
        PyRef list = PyRef::steal(PyList_New(length));
        if (!list) return nullptr;
        // start + i * step lies between start and the last index taken, both in range, so it
        // cannot overflow (adding step once more after the last one could).
        for (Py_ssize_t i = 0; i < length; ++i) {
            PyObject *line = line_at(lines, start + i * step);
            if (line == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), i, line);
        }
        return list.release();
    }
    Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    if (index < 0) index += lines->count;
    return lines_item(self, index);
}

void lines_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    auto *lines = reinterpret_cast<LinesObject *>(self);
    lines->text.~MappedBuffer();
    lines->ends.~MappedBuffer();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *lines_repr(PyObject *self) {
    return PyUnicode_FromFormat("<kelmor_arrays.Lines of %zd block headers>",
                                reinterpret_cast<LinesObject *>(self)->count);
}

// Finds `value` among the lines [start, stop): its index, -1 when it is not there, -2 with an
// exception set on error. Equality as a tuple's: identity or ==. A str is compared as UTF-8
// bytes, without making a str of each line; anything else against each line made a str,
// since its == may hold for a str.
Py_ssize_t find_line(const LinesObject *lines, PyObject *value, Py_ssize_t start, Py_ssize_t stop) {
    stop = std::min(stop, lines->count);
    if (PyUnicode_CheckExact(value)) {
        Py_ssize_t size = 0;
        const char *bytes = PyUnicode_AsUTF8AndSize(value, &size);
        if (bytes == nullptr) {
            // A lone surrogate has no UTF-8 form, and no line, being UTF-8, holds one.
            PyErr_Clear();
            return -1;
        }
        const std::string_view wanted(bytes, static_cast<std::size_t>(size));
        for (Py_ssize_t i = start; i < stop; ++i)
            if (line_bytes(lines, i) == wanted) return i;
        return -1;
    }
    for (Py_ssize_t i = start; i < stop; ++i) {
        PyRef line = PyRef::steal(line_at(lines, i));
        if (!line) return -2;
        const int equal = PyObject_RichCompareBool(line.get(), value, Py_EQ);
        if (equal < 0) return -2;
        if (equal > 0) return i;
    }
    return -1;
}

int lines_contains(PyObject *self, PyObject *value) {
    const Py_ssize_t found =
        find_line(reinterpret_cast<LinesObject *>(self), value, 0, PY_SSIZE_T_MAX);
    return found == -2 ? -1 : found >= 0 ? 1 : 0;
}

// A bound of index(): any integer, clamped to the indices (negative ones count from the end),
// as tuple.index takes it.
bool line_bound(PyObject *argument, Py_ssize_t count, Py_ssize_t &bound) {
    bound = PyNumber_AsSsize_t(argument, nullptr);
    if (bound == -1 && PyErr_Occurred()) return false;
    if (bound < 0) bound = std::max<Py_ssize_t>(bound + count, 0);
    return true;
}

PyObject *lines_index(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    auto *lines = reinterpret_cast<LinesObject *>(self);
    if (nargs < 1 || nargs > 3) {
        // tuple.index's words.
        PyErr_Format(PyExc_TypeError,
                     nargs < 1 ? "index expected at least 1 argument, got %zd"
                               : "index expected at most 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    Py_ssize_t start = 0, stop = PY_SSIZE_T_MAX;
    if (nargs > 1 && !line_bound(args[1], lines->count, start)) return nullptr;
    if (nargs > 2 && !line_bound(args[2], lines->count, stop)) return nullptr;
    const Py_ssize_t found = find_line(lines, args[0], start, stop);
    if (found == -2) return nullptr;
    if (found < 0) {
        PyErr_SetString(PyExc_ValueError, "Lines.index(x): x not in Lines");
        return nullptr;
    }
    return PyLong_FromSsize_t(found);
}

PyObject *lines_count(PyObject *self, PyObject *value) {
    auto *lines = reinterpret_cast<LinesObject *>(self);
    Py_ssize_t count = 0;
    for (Py_ssize_t start = 0;;) {
        const Py_ssize_t found = find_line(lines, value, start, PY_SSIZE_T_MAX);
        if (found == -2) return nullptr;
        if (found < 0) return PyLong_FromSsize_t(count);
        ++count;
        start = found + 1;
    }
}

PyObject *new_lines_iterator(PyObject *lines, Py_ssize_t first, Py_ssize_t step);

PyObject *lines_iter(PyObject *self) {
    return new_lines_iterator(self, 0, 1);
}

PyObject *lines_reversed(PyObject *self, PyObject *) {
    return new_lines_iterator(self, reinterpret_cast<LinesObject *>(self)->count - 1, -1);
}

PyMethodDef lines_methods[] = {
    {"index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lines_index)),
     METH_FASTCALL,
     PyDoc_STR("index($self, value, start=0, stop=sys.maxsize, /)\n--\n\n"
               "The index of the first line equal to value; ValueError when there is none.")},
    {"count", lines_count, METH_O,
     PyDoc_STR("count($self, value, /)\n--\n\nThe number of lines equal to value.")},
    {"__reversed__", lines_reversed, METH_NOARGS,
     PyDoc_STR("__reversed__($self, /)\n--\n\nThe lines from the last to the first.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot lines_slots[] = {
    {Py_tp_doc, const_cast<char *>(PyDoc_STR(
                    "The header line of each timestep block, without its line end: an immutable\n"
                    "sequence of str (a collections.abc.Sequence), each made when it is asked for\n"
                    "(list(lines) makes all)."))},
    {Py_tp_dealloc, reinterpret_cast<void *>(lines_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(lines_repr)},
    {Py_tp_iter, reinterpret_cast<void *>(lines_iter)},
    {Py_tp_methods, lines_methods},
    {Py_sq_length, reinterpret_cast<void *>(lines_length)},
    {Py_sq_item, reinterpret_cast<void *>(lines_item)},
    {Py_sq_contains, reinterpret_cast<void *>(lines_contains)},
    {Py_mp_length, reinterpret_cast<void *>(lines_length)},
    {Py_mp_subscript, reinterpret_cast<void *>(lines_subscript)},
    {0, nullptr},
};

PyType_Spec lines_spec = {
    "kelmor_arrays.Lines",
    sizeof(LinesObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_SEQUENCE,
    lines_slots,
};

// ---------------------------------------------------------------------------------------
// LinesIterator: iter(lines) and reversed(lines). The position is atomic, so that threads
// that share an iterator (without the global lock) each take lines of their own.

struct LinesIteratorObject {
    PyObject_HEAD PyObject *lines; // Lines
    std::atomic<Py_ssize_t> next;  // the index of the next line (out of range: exhausted)
    Py_ssize_t step;               // 1 or -1
};

PyObject *lines_iterator_next(PyObject *self) {
    auto *iterator = reinterpret_cast<LinesIteratorObject *>(self);
    const auto *lines = reinterpret_cast<const LinesObject *>(iterator->lines);
    const Py_ssize_t index = iterator->next.load(std::memory_order_relaxed);
    // An exhausted iterator stays where it is, so that its position never wraps round.
    if (index < 0 || index >= lines->count) return nullptr;
    const Py_ssize_t taken = iterator->next.fetch_add(iterator->step, std::memory_order_relaxed);
    if (taken < 0 || taken >= lines->count) return nullptr;
    return line_at(lines, taken);
}

PyObject *lines_iterator_length_hint(PyObject *self, PyObject *) {
    auto *iterator = reinterpret_cast<LinesIteratorObject *>(self);
    const Py_ssize_t count = reinterpret_cast<const LinesObject *>(iterator->lines)->count;
    const Py_ssize_t index = iterator->next.load(std::memory_order_relaxed);
    if (index < 0 || index >= count) return PyLong_FromLong(0);
    return PyLong_FromSsize_t(iterator->step > 0 ? count - index : index + 1);
}

void lines_iterator_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<LinesIteratorObject *>(self)->lines);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef lines_iterator_methods[] = {
    {"__length_hint__", lines_iterator_length_hint, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot lines_iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(lines_iterator_dealloc)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(lines_iterator_next)},
    {Py_tp_methods, lines_iterator_methods},
    {0, nullptr},
};

PyType_Spec lines_iterator_spec = {
    "kelmor_arrays.LinesIterator",
    sizeof(LinesIteratorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    lines_iterator_slots,
};

PyObject *new_lines_iterator(PyObject *lines, Py_ssize_t first, Py_ssize_t step) {
    auto *state = static_cast<ModuleState *>(PyType_GetModuleState(Py_TYPE(lines)));
    if (state == nullptr) return nullptr;
    PyObject *self = state->lines_iterator->tp_alloc(state->lines_iterator, 0);
    if (self == nullptr) return nullptr;
    auto *iterator = reinterpret_cast<LinesIteratorObject *>(self);
    iterator->lines = Py_NewRef(lines);
    new (&iterator->next) std::atomic<Py_ssize_t>(first);
    iterator->step = step;
    return self;
}

// ---------------------------------------------------------------------------------------
// PlotData: what read() gives.

struct PlotDataObject {
    PyObject_HEAD PyObject *names; // tuple of str
    PyObject *block_headers;       // Lines
    PyObject *values;              // Values
};

int plot_data_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *data = reinterpret_cast<PlotDataObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(data->names);
    Py_VISIT(data->block_headers);
    Py_VISIT(data->values);
    return 0;
}

int plot_data_clear(PyObject *self) {
    auto *data = reinterpret_cast<PlotDataObject *>(self);
    Py_CLEAR(data->names);
    Py_CLEAR(data->block_headers);
    Py_CLEAR(data->values);
    return 0;
}

void plot_data_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    plot_data_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *plot_data_repr(PyObject *self) {
    auto *data = reinterpret_cast<PlotDataObject *>(self);
    return PyUnicode_FromFormat("<kelmor_arrays.PlotData: %zd parameters, %zd blocks>",
                                PyTuple_GET_SIZE(data->names),
                                reinterpret_cast<LinesObject *>(data->block_headers)->count);
}

PyMemberDef plot_data_members[] = {
    {"names", Py_T_OBJECT_EX, offsetof(PlotDataObject, names), Py_READONLY,
     PyDoc_STR("The parameter names (a tuple of str), each the last word of its name line, in\n"
               "file order.")},
    {"block_headers", Py_T_OBJECT_EX, offsetof(PlotDataObject, block_headers), Py_READONLY,
     PyDoc_STR("The header line of each timestep block, without its line end.")},
    {"values", Py_T_OBJECT_EX, offsetof(PlotDataObject, values), Py_READONLY,
     PyDoc_STR("The values: float32, shape (blocks, parameters), read-only.")},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot plot_data_slots[] = {
    {Py_tp_doc, const_cast<char *>(PyDoc_STR(
                    "A plot file read by kelmor_arrays.read: names, block_headers and values."))},
    {Py_tp_dealloc, reinterpret_cast<void *>(plot_data_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(plot_data_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(plot_data_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(plot_data_repr)},
    {Py_tp_members, plot_data_members},
    {0, nullptr},
};

PyType_Spec plot_data_spec = {
    "kelmor_arrays.PlotData",
    sizeof(PlotDataObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    plot_data_slots,
};

// A type of the module; `visible`: also an attribute of the module.
PyTypeObject *add_type(PyObject *module, PyType_Spec *spec, bool visible = true) {
    PyObject *type = PyType_FromModuleAndSpec(module, spec, nullptr);
    if (type == nullptr) return nullptr;
    if (!visible) return reinterpret_cast<PyTypeObject *>(type);
    PyRef name = PyRef::steal(PyType_GetName(reinterpret_cast<PyTypeObject *>(type)));
    if (!name || PyObject_SetAttr(module, name.get(), type) < 0) {
        Py_DECREF(type);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(type);
}

PyObject *new_names(const Names &names) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject *name = PyUnicode_DecodeUTF8(names[i].data(),
                                              static_cast<Py_ssize_t>(names[i].size()), "strict");
        if (name == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), name);
    }
    return tuple.release();
}

} // namespace

int add_object(PyObject *module, const char *name, PyObject *value) {
    PyRef key = PyRef::steal(PyUnicode_FromString(name));
    if (!key) return -1;
    return PyObject_SetAttr(module, key.get(), value);
}

int add_types(PyObject *module, ModuleState &state) {
    state.values = add_type(module, &values_spec);
    if (state.values == nullptr) return -1;
    state.lines = add_type(module, &lines_spec);
    if (state.lines == nullptr) return -1;
    state.lines_iterator = add_type(module, &lines_iterator_spec, false);
    if (state.lines_iterator == nullptr) return -1;
    // Lines is a Sequence for isinstance() and for anyone who types against the ABC. The ABCs
    // live in _collections_abc, which collections.abc re-exports and which the interpreter
    // imports at start-up (site imports os, which needs it): as a rule nothing is imported here.
    PyRef abc = PyRef::steal(PyImport_ImportModule("_collections_abc"));
    PyRef sequence = abc ? PyRef::steal(PyObject_GetAttrString(abc.get(), "Sequence")) : PyRef();
    PyRef registered =
        sequence ? PyRef::steal(PyObject_CallMethod(sequence.get(), "register", "O", state.lines))
                 : PyRef();
    if (!registered) return -1;
    state.plot_data = add_type(module, &plot_data_spec);
    if (state.plot_data == nullptr) return -1;
    return 0;
}

PyObject *new_plot_data(const ModuleState &state, PlotRows &rows) {
    PyRef names = PyRef::steal(new_names(rows.names));
    if (!names) return nullptr;

    PyRef values = PyRef::steal(state.values->tp_alloc(state.values, 0));
    if (!values) return nullptr;
    auto *values_object = reinterpret_cast<ValuesObject *>(values.get());
    new (&values_object->buffer) MappedBuffer(std::move(rows.values));
    const auto count = static_cast<Py_ssize_t>(rows.names.size());
    values_object->shape[0] = static_cast<Py_ssize_t>(rows.blocks);
    values_object->shape[1] = count;
    values_object->strides[0] = count * static_cast<Py_ssize_t>(sizeof(float));
    values_object->strides[1] = sizeof(float);

    PyRef lines = PyRef::steal(state.lines->tp_alloc(state.lines, 0));
    if (!lines) return nullptr;
    auto *lines_object = reinterpret_cast<LinesObject *>(lines.get());
    new (&lines_object->text) MappedBuffer(std::move(rows.header_text));
    new (&lines_object->ends) MappedBuffer(std::move(rows.header_ends));
    lines_object->count = static_cast<Py_ssize_t>(rows.blocks);

    PyRef data = PyRef::steal(state.plot_data->tp_alloc(state.plot_data, 0));
    if (!data) return nullptr;
    auto *data_object = reinterpret_cast<PlotDataObject *>(data.get());
    data_object->names = names.release();
    data_object->block_headers = lines.release();
    data_object->values = values.release();
    return data.release();
}

} // namespace kelmor::arrays
