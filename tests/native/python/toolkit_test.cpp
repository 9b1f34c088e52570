/*
 * Tests helpers of the Python binding toolkit. It covers the dedicated internal-failure exception
 * type and how guarded() turns C++ exceptions into Python errors. It checks a type made without a
 * constructor that can still be filled natively through box_new and unbox. It also checks to_int's
 * range and type checks and its error messages. After each expected failure, take_error reads back
 * the pending error and clears it.
 */
#include "python/binding/toolkit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quarn::py {
namespace {

// The pending Python error as (type, message); clears it.
std::pair<PyObject*, std::string> take_error() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    // PyErr_Fetch moves the error out and clears it. Normalizing turns a deferred value into the
    // exception instance, so that str() gives the message.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
    std::string message;
    if (v) {
        PyRef text = PyRef::steal(PyObject_Str(v.get()));
        message = PyUnicode_AsUTF8(text.get());
    }
    return {t.get(), message};
}

TEST(Toolkit, InternalFailureIsOneBaseExceptionType) {
    PyObject* type = internal_failure_type();
    ASSERT_NE(type, nullptr);
    // A second call returns the same object, so the type is created once and then reused.
    EXPECT_EQ(internal_failure_type(), type);
    EXPECT_TRUE(PyObject_IsSubclass(type, PyExc_BaseException));
    // Because the type derives from BaseException but not from Exception, a Python `except
    // Exception` clause does not catch it.
    EXPECT_FALSE(PyObject_IsSubclass(type, PyExc_Exception));

    // When the callable throws a runtime_error, guarded returns null and sets the internal-failure
    // error with what() as its message. A bad_alloc maps to MemoryError instead.
    EXPECT_EQ(guarded([]() -> PyObject* { throw std::runtime_error("dict changed size"); }),
              nullptr);
    auto [raised, message] = take_error();
    EXPECT_EQ(raised, type);
    EXPECT_EQ(message, "dict changed size");

    EXPECT_EQ(guarded([]() -> PyObject* { throw std::bad_alloc(); }), nullptr);
    EXPECT_EQ(take_error().first, PyExc_MemoryError);
}

TEST(Toolkit, ClassWithoutConstructor) {
    static PyTypeObject* type = nullptr;
    // create_type fills the static pointer. A null tp_new leaves the type without a constructor.
    ASSERT_NE(create_type(type, {.name = "Opaque",
                                 .doc = nullptr,
                                 .basicsize = sizeof(Box<int>),
                                 .tp_new = nullptr,
                                 .dealloc = &box_dealloc<int>}),
              nullptr);
    // Calling the type from Python raises a TypeError that names the type.
    PyRef instance = PyRef::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(type)));
    EXPECT_FALSE(instance);
    auto [raised, message] = take_error();
    EXPECT_EQ(raised, PyExc_TypeError);
    EXPECT_EQ(message, "No constructor defined for Opaque");

    // Natively made instances still work and are freed.
    PyRef boxed = PyRef::steal(box_new<int>(type, 42));
    ASSERT_TRUE(boxed);
    EXPECT_EQ(unbox<int>(boxed.get()), 42);
}

TEST(Toolkit, IntegerConversionBounds) {
    struct Case {
        const char* expr;
        bool ok;
        PyObject* error;
    };
    // Converting to uint16_t accepts 0..65535 and bool, since True is an int subclass.
    // Out-of-range or negative values give OverflowError, and non-int types such as float or str
    // give TypeError. Every message begins with the argument name.
    const Case cases[] = {
        {"65535", true, nullptr},
        {"65536", false, PyExc_OverflowError},
        {"-1", false, PyExc_OverflowError},
        {"True", true, nullptr},
        {"1.0", false, PyExc_TypeError},
        {"'1'", false, PyExc_TypeError},
        {"2**200", false, PyExc_OverflowError},
    };
    PyRef globals = PyRef::steal(PyDict_New());
    for (const auto& c : cases) {
        PyRef value =
            PyRef::steal(PyRun_String(c.expr, Py_eval_input, globals.get(), globals.get()));
        ASSERT_TRUE(value) << c.expr;
        std::uint16_t out = 0;
        EXPECT_EQ(to_int(value.get(), "status", out), c.ok) << c.expr;
        if (!c.ok) {
            auto [raised, message] = take_error();
            EXPECT_EQ(raised, c.error) << c.expr;
            EXPECT_TRUE(message.starts_with("argument 'status': ")) << message;
        }
    }
    // Signed targets accept their minimum, here -128 for int8_t.
    std::int8_t small = 0;
    PyRef minus = PyRef::steal(PyLong_FromLong(-128));
    EXPECT_TRUE(to_int(minus.get(), "x", small));
    EXPECT_EQ(small, -128);
}

}  // namespace
}  // namespace quarn::py
