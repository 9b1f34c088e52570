#include "python/services/quarn_buffer.hpp"

#include <cstdint>

namespace quarn::py {
namespace {

using serde::PooledBuffer;

// A valid address for an empty buffer's view.
std::uint8_t g_empty = 0;

int get_buffer(PyObject* self, Py_buffer* view, int flags) noexcept {
    if (view == nullptr) {
        PyErr_SetString(PyExc_BufferError, "View is null");
        return -1;
    }
    const auto& bytes = unbox<PooledBuffer>(self).bytes();
    void* data = bytes.empty() ? &g_empty : const_cast<std::uint8_t*>(bytes.data());
    // Read-only: a writable request fails here with the interpreter's own BufferError.
    return PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(bytes.size()), 1, flags);
}

// The view's reference to the object is all there is to give back.
void release_buffer(PyObject*, Py_buffer*) noexcept {}

PyObject* to_bytes(PyObject* self) {
    const auto& bytes = unbox<PooledBuffer>(self).bytes();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* to_memoryview(PyObject* self) {
    return PyMemoryView_FromObject(self);
}

PyMethodDef kMethods[] = {
    method_noargs<to_memoryview>("to_memoryview", "to_memoryview($self)\n--\n\n"),
    method_noargs<to_bytes>("to_bytes", "to_bytes($self)\n--\n\n"),
    kMethodsEnd,
};

// Built here rather than with create_type: the buffer protocol needs its own slots.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<PooledBuffer>)},
    {Py_tp_methods, kMethods},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&get_buffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(&release_buffer)},
    {0, nullptr},
};

PyType_Spec kTypeDef = {"quarn._quarn_engine.QuarnBuffer", sizeof(Box<PooledBuffer>), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* quarn_buffer_type() noexcept {
    if (g_type == nullptr) {
        // Kept for the life of the process, like the other classes' types.
        g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kTypeDef));
    }
    return g_type;
}

PyObject* new_quarn_buffer(PooledBuffer&& buffer) noexcept {
    PyTypeObject* type = quarn_buffer_type();
    if (type == nullptr) return nullptr;
    return box_new<PooledBuffer>(type, std::move(buffer));
}

}  // namespace quarn::py
