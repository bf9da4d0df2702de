// module.cpp: the kelmor_arrays module: read(), its errors, the module definition and
// PyInit_kelmor_arrays.
#include <Python.h>

#include <cstdint>
#include <ctime>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "failure.hpp"
#include "objects.hpp"
#include "py_ref.hpp"
#include "reader.hpp"

namespace kelmor::arrays {
namespace {

ModuleState &state_of(PyObject *module) {
    return *static_cast<ModuleState *>(PyModule_GetState(module));
}

// Thrown by SignalCheck when a Python signal handler raised: its exception is the current
// exception of the calling thread's state, which it keeps while the lock is released.
struct SignalHandlerRaised {};

// Runs Python's signal handlers while the file is read, so that Ctrl-C or a handler that
// raises ends a read that waits (a FIFO without a writer) or takes long (a huge file), as it
// ends a plain open() or read(). The lock is taken back for that, only briefly: at once when a
// signal interrupted the open or a read, and as the file is read at most every `period_ns`.
// Only the main interpreter runs handlers, so a sub-interpreter's read never looks. (A thread
// other than the main one looks in vain, since the handlers run on the main thread; telling the
// threads apart would mean running Python code, which itself runs the handlers, and a look every
// tenth of a second costs at most the wait for a thread that holds the lock.)
class SignalCheck final : public Interruptions {
public:
    static constexpr std::int64_t period_ns = 100'000'000;

    // Made with the lock held, which release_lock() then releases.
    SignalCheck() noexcept
        : m_last(now_ns()), m_handlers_here(PyInterpreterState_Get() == PyInterpreterState_Main()) {
    }
    SignalCheck(const SignalCheck &) = delete;
    SignalCheck &operator=(const SignalCheck &) = delete;
    ~SignalCheck() = default;

    void release_lock() noexcept { m_saved = PyEval_SaveThread(); }
    // Not noexcept: see check().
    void take_lock() { PyEval_RestoreThread(m_saved); }

    void check(InterruptionPoint point) override {
        if (point == InterruptionPoint::progress) {
            if (!m_handlers_here) return;
            const std::int64_t now = now_ns();
            if (now - m_last < period_ns) return;
            m_last = now;
        }
        // A runtime that is shutting down ends this thread here (3.12 and 3.13 unwind it, later
        // versions hang it): nothing between here and the call holds a Python reference, and
        // nothing on the way is noexcept (see Interruptions).
        take_lock();
        const int status = PyErr_CheckSignals();
        release_lock();
        if (status < 0) throw SignalHandlerRaised{};
    }

private:
    static std::int64_t now_ns() noexcept {
        // The coarse clock is read without a system call, and its few milliseconds are enough.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    }

    PyThreadState *m_saved = nullptr;
    std::int64_t m_last; // when the handlers last ran, or the read began
    bool m_handlers_here;
};

// What the reader gave: the rows, or the failure that ended it.
struct Outcome {
    std::optional<PlotRows> rows;
    std::optional<Failure> failure;
    bool out_of_memory = false;
    bool signal_handler_raised = false; // its exception is set
};

// Reads without the interpreter lock: the reader touches no Python object, and other threads
// run meanwhile (several files are read at once on several cores). Not noexcept, and holding
// no Python reference: when the runtime is shutting down, taking the lock back ends a daemon
// thread by unwinding it, which must pass through to the thread's end.
Outcome read_without_lock(const std::string &path, std::uint32_t width) {
    Outcome outcome;
    SignalCheck signals;
    signals.release_lock();
    try {
        outcome.rows.emplace(read_plot_rows(path, width, &signals));
    } catch (Failure &failure) {
        outcome.failure.emplace(std::move(failure));
    } catch (const std::bad_alloc &) {
        outcome.out_of_memory = true;
    } catch (const SignalHandlerRaised &) {
        outcome.signal_handler_raised = true;
    }
    signals.take_lock();
    return outcome;
}

// Sets the exception for a failure of the reader: the system's errors as the matching OSError
// (its strerror the reader's message, which also describes the system's error), a path that
// cannot be handed to the system as ValueError, exhausted memory as MemoryError, and every
// fault of the file as PlotFileError, each with the message that kelmor gives.
void set_failure(const ModuleState &state, const Failure &failure, PyObject *path) {
    const std::string_view text = failure.message();
    PyRef message = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) return;
    switch (failure.kind()) {
    case FailureKind::os: {
        // OSError's constructor picks the subclass for the error number (FileNotFoundError,
        // PermissionError, IsADirectoryError, ...).
        PyRef error = PyRef::steal(
            PyObject_CallFunction(PyExc_OSError, "iOO", failure.os_error(), message.get(), path));
        if (error) PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get());
        return;
    }
    case FailureKind::path: PyErr_SetObject(PyExc_ValueError, message.get()); return;
    case FailureKind::memory: PyErr_SetObject(PyExc_MemoryError, message.get()); return;
    case FailureKind::file: PyErr_SetObject(state.plot_file_error, message.get()); return;
    case FailureKind::other: break;
    }
    PyErr_SetObject(PyExc_SystemError, message.get());
}

// file_path: str or os.PathLike giving str, as the file system encodes it (so a name that
// os.listdir gave back with escaped bytes names the same file).
PyObject *encode_path(PyObject *file_path) {
    PyRef path = PyRef::steal(PyOS_FSPath(file_path));
    if (!path) return nullptr;
    if (!PyUnicode_Check(path.get())) {
        PyErr_Format(PyExc_TypeError,
                     "read() argument 'file_path' must be str or os.PathLike of str, not %.200s",
                     Py_TYPE(path.get())->tp_name);
        return nullptr;
    }
    return PyUnicode_EncodeFSDefault(path.get());
}

// n_digits: an integer (anything with __index__) from 0 to 4294967295.
bool convert_width(PyObject *n_digits, std::uint32_t &width) {
    PyRef index = PyRef::steal(PyNumber_Index(n_digits));
    if (!index) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || value < 0 || value > 0xFFFF'FFFFLL) {
        PyErr_Format(PyExc_ValueError,
                     "read() argument 'n_digits' must be from 0 to 4294967295, not %S",
                     index.get());
        return false;
    }
    width = static_cast<std::uint32_t>(value);
    return true;
}

// Binds the arguments of read(file_path, n_digits), positional or by keyword, as the
// interpreter binds those of a Python function (and with its messages).
bool bind_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject *(&slots)[2]) {
    static constexpr const char *names[] = {"file_path", "n_digits"};
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "read() takes at most 2 arguments (%zd given)",
                     nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0));
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int i = 0; i < 2 && slot < 0; ++i)
            if (PyUnicode_CompareWithASCIIString(name, names[i]) == 0) slot = i;
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "read() got an unexpected keyword argument '%U'", name);
            return false;
        }
        if (slots[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "read() got multiple values for argument '%s'",
                         names[slot]);
            return false;
        }
        slots[slot] = args[nargs + k];
    }
    for (int i = 0; i < 2; ++i) {
        if (slots[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "read() missing required argument '%s' (pos %d)",
                         names[i], i + 1);
            return false;
        }
    }
    return true;
}

// The message that every MemoryError of read() carries.
constexpr const char out_of_memory_message[] = "Out of memory while reading the plot file";

// The interpreter's own MemoryError (from PyErr_NoMemory, when building the result or
// converting an argument) has no message: give it the one that read() documents. Memory is
// short here, so the new error is made without allocating: its arguments were made when the
// module was, and MemoryError takes its instances from a list of freed ones, which the error
// that this drops has just joined.
PyObject *with_memory_message(const ModuleState &state, PyObject *result) {
    if (result != nullptr || !PyErr_ExceptionMatches(PyExc_MemoryError)) return result;
    PyObject *error = PyErr_GetRaisedException();
    PyRef args = PyRef::steal(PyException_GetArgs(error));
    if ((args && PyTuple_GET_SIZE(args.get()) != 0) ||
        Py_TYPE(error) != reinterpret_cast<PyTypeObject *>(PyExc_MemoryError)) {
        PyErr_SetRaisedException(error);
        return nullptr;
    }
    args = PyRef();
    Py_DECREF(error);
    PyObject *replacement = PyObject_Call(PyExc_MemoryError, state.memory_error_args, nullptr);
    if (replacement == nullptr) return nullptr; // its own MemoryError stands
    PyErr_SetRaisedException(replacement);
    return nullptr;
}

PyObject *read_file(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *slots[2] = {nullptr, nullptr};
    if (!bind_arguments(args, nargs, kwnames, slots)) return nullptr;
    PyObject *const file_path = slots[0];
    PyObject *const n_digits = slots[1];
    std::string path;
    {
        PyRef encoded = PyRef::steal(encode_path(file_path));
        if (!encoded) return nullptr;
        try {
            path.assign(PyBytes_AS_STRING(encoded.get()),
                        static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
        } catch (const std::bad_alloc &) {
            return PyErr_NoMemory();
        }
    }
    std::uint32_t width = 0;
    if (!convert_width(n_digits, width)) return nullptr;

    // A thread's first exception may make the C++ runtime allocate its per-thread state; that
    // happens here, not in a failure that exhausted memory caused.
    (void)std::uncaught_exceptions();
    const ModuleState &state = state_of(module);
    Outcome outcome = read_without_lock(path, width);
    if (outcome.signal_handler_raised) return nullptr;
    if (outcome.failure) {
        set_failure(state, *outcome.failure, file_path);
        return nullptr;
    }
    if (outcome.out_of_memory) return PyErr_NoMemory();
    return new_plot_data(state, *outcome.rows);
}

PyObject *read(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return with_memory_message(state_of(module), read_file(module, args, nargs, kwnames));
}

constexpr const char read_doc[] =
    "read(file_path, n_digits)\n"
    "--\n"
    "\n"
    "Reads a VALDRUM plot file into one float32 array.\n"
    "\n"
    "file_path is a str or os.PathLike; n_digits is the width in bytes of a data field (12 for\n"
    "files written with 6 significant digits, 15 for 9). Gives a PlotData whose values are a\n"
    "read-only, C-contiguous float32 buffer of shape (blocks, parameters), one row per\n"
    "timestep block as in the file, bit for bit the values that kelmor.rust_read_valdrum\n"
    "gives; names holds the parameter names (a tuple) and block_headers each block's header\n"
    "line (a Lines, an immutable sequence of str).\n"
    "\n"
    "Raises OSError (FileNotFoundError, PermissionError, IsADirectoryError, ...) when the file\n"
    "cannot be opened or read, PlotFileError for every fault of the file, MemoryError when\n"
    "memory runs out; the message is the one kelmor gives. The interpreter lock is released\n"
    "while the file is read, and nothing is written to standard output or error. A signal\n"
    "handler that raises (Ctrl-C) ends the read with its exception.";

PyMethodDef module_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read)),
     METH_FASTCALL | METH_KEYWORDS, read_doc},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject *module) {
    ModuleState &state = state_of(module);
    state.plot_file_error = PyErr_NewExceptionWithDoc(
        "kelmor_arrays.PlotFileError",
        "A plot file breaks the format: its message says where and how, as kelmor's does.",
        PyExc_ValueError, nullptr);
    if (state.plot_file_error == nullptr) return -1;
    if (add_object(module, "PlotFileError", state.plot_file_error) < 0) return -1;
    if (add_types(module, state) < 0) return -1;
    state.memory_error_args = Py_BuildValue("(s)", out_of_memory_message);
    if (state.memory_error_args == nullptr) return -1;
    PyRef all = PyRef::steal(
        Py_BuildValue("[sssss]", "Lines", "PlotData", "PlotFileError", "Values", "read"));
    if (!all || add_object(module, "__all__", all.get()) < 0) return -1;
    return 0;
}

int traverse_module(PyObject *module, visitproc visit, void *arg) {
    ModuleState *state = static_cast<ModuleState *>(PyModule_GetState(module));
    if (state == nullptr) return 0;
    Py_VISIT(state->plot_file_error);
    Py_VISIT(state->plot_data);
    Py_VISIT(state->values);
    Py_VISIT(state->lines);
    Py_VISIT(state->lines_iterator);
    Py_VISIT(state->memory_error_args);
    return 0;
}

int clear_module(PyObject *module) {
    ModuleState *state = static_cast<ModuleState *>(PyModule_GetState(module));
    if (state == nullptr) return 0;
    Py_CLEAR(state->plot_file_error);
    Py_CLEAR(state->plot_data);
    Py_CLEAR(state->values);
    Py_CLEAR(state->lines);
    Py_CLEAR(state->lines_iterator);
    Py_CLEAR(state->memory_error_args);
    return 0;
}

void free_module(void *module) {
    clear_module(static_cast<PyObject *>(module));
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    // Everything lives in the module's state, so each interpreter gets its own.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#ifdef Py_mod_gil
    // Safe without the global lock: read() shares nothing between calls, and its results are
    // immutable.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kelmor_arrays",
    "Reads VALDRUM plot files into one float32 array (with the names and block headers):\n"
    "kelmor's reader without a Python float per value.",
    sizeof(ModuleState),
    module_methods,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

} // namespace
} // namespace kelmor::arrays

PyMODINIT_FUNC PyInit_kelmor_arrays(void) {
    return PyModuleDef_Init(&kelmor::arrays::module_definition);
}
