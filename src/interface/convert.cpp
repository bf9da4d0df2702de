// convert.cpp: the result's lists, which hold the reader's columns while the file is read.
#include <Python.h>

#include "convert.hpp"

#include <cstring>
#include <utility>

#include "pending_error.hpp"
#include "room.hpp"

namespace kelmor {

namespace {

// A new list of `length` items (NULL at first); none, with the interpreter's error set, when it
// cannot be had.
PyRef try_new_list(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        return PyRef();
    }
    return PyRef::steal(PyList_New(static_cast<Py_ssize_t>(length)));
}

// A new list of `length` items (NULL at first), or the failure of the null-result rule.
PyRef new_list(std::uint64_t length) {
    PyRef list = try_new_list(length);
    if (!list) raise_null_result();
    return list;
}

} // namespace

ListColumns::RawList::RawList(RawList &&other) noexcept
    : m_list(std::move(other.m_list)), m_capacity(std::exchange(other.m_capacity, 0)),
      m_references(std::exchange(other.m_references, 0)) {}

ListColumns::RawList &ListColumns::RawList::operator=(RawList &&other) noexcept {
    drop();
    m_list = std::move(other.m_list);
    m_capacity = std::exchange(other.m_capacity, 0);
    m_references = std::exchange(other.m_references, 0);
    return *this;
}

ListColumns::RawList::~RawList() {
    drop();
}

void ListColumns::RawList::drop() noexcept {
    if (!m_list) return;
    // Only the leading references are the list's: the rest of its items are values, which
    // it must not release.
    Py_SET_SIZE(m_list.get(), static_cast<Py_ssize_t>(m_references));
    m_list = PyRef();
    m_capacity = m_references = 0;
}

ListColumns::RawList ListColumns::RawList::make(std::uint64_t capacity) {
    RawList raw;
    raw.m_list = try_new_list(capacity);
    if (!raw.m_list) return raw;
    // Its items become values, which the collector must not take for references; PyList_New's
    // zeroed room costs no page that the values and then the floats would not touch anyway.
    PyObject_GC_UnTrack(raw.m_list.get());
    raw.m_capacity = capacity;
    return raw;
}

float *ListColumns::RawList::values() const noexcept {
    return reinterpret_cast<float *>(PySequence_Fast_ITEMS(m_list.get())) + m_capacity;
}

PyRef ListColumns::RawList::into_list(std::uint64_t blocks) {
    if (!m_list) return new_list(0);
    PyObject **items = PySequence_Fast_ITEMS(m_list.get());
    const float *values = this->values();
    // The count of references is kept in a register while the floats are made (the calls
    // would otherwise make the compiler store and reload it for each), and stored before a
    // failure leaves, so that drop() releases exactly the floats made.
    std::uint64_t made = m_references;
    for (; made < blocks; ++made) {
        // Widening binary32 to binary64 is exact.
        PyObject *value = PyFloat_FromDouble(static_cast<double>(values[made]));
        if (value == nullptr) {
            m_references = made;
            raise_null_result();
        }
        items[made] = value;
    }
    m_references = made;
    if (m_capacity - blocks > blocks / 8 + 8) {
        // Room reserved from an estimate that the file did not bear out (its first blocks were
        // shorter than the rest, or its size was unknown): the floats move to a list of their
        // own size, so that the result does not keep the room.
        PyRef exact = new_list(blocks);
        std::memcpy(PySequence_Fast_ITEMS(exact.get()), items, blocks * sizeof(PyObject *));
        m_references = 0;
        drop();
        return exact;
    }
    // The room past the floats, which held the values, is the list's spare room now, which a
    // list never reads.
    Py_SET_SIZE(m_list.get(), static_cast<Py_ssize_t>(blocks));
    PyObject_GC_Track(m_list.get());
    m_capacity = m_references = 0;
    return std::move(m_list);
}

void ListColumns::start(std::uint32_t count) {
    m_columns.resize(count);
}

bool ListColumns::grow(std::uint64_t capacity, std::uint64_t size) {
    for (RawList &column : m_columns) {
        if (column && column.capacity() >= capacity) continue;
        RawList grown = RawList::make(capacity);
        if (!grown) return false;
        if (size != 0) std::memcpy(grown.values(), column.values(), size * sizeof(float));
        column = std::move(grown);
    }
    return true;
}

std::uint64_t ListColumns::reserve(std::uint64_t wanted, std::uint64_t least, std::uint64_t size) {
    // When the room of the estimate cannot be had, the least room will do; when not even that
    // can be had, the result is out of memory, with the interpreter's MemoryError.
    return detail::reserve_room(wanted, least, [&](std::uint64_t capacity, bool last) {
        if (grow(capacity, size)) return true;
        if (last) raise_null_result();
        PyErr_Clear();
        return false;
    });
}

PyRef ListColumns::finish(std::uint64_t blocks) {
    PyRef outer = new_list(m_columns.size());
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        PyRef inner = m_columns[i].into_list(blocks);
        PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(i), inner.release());
    }
    std::vector<RawList>().swap(m_columns);
    return outer;
}

} // namespace kelmor
