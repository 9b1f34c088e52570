// One embedded interpreter for the whole test binary, with the module importable as
// `_quarn_engine`.

#include <gtest/gtest.h>

#include "python/binding/toolkit.hpp"

extern "C" PyObject* PyInit__quarn_engine();

namespace {

class Interpreter : public ::testing::Environment {
public:
    void SetUp() override {
        PyImport_AppendInittab("_quarn_engine", &PyInit__quarn_engine);
        Py_InitializeEx(0);
    }
    void TearDown() override { Py_FinalizeEx(); }
};

[[maybe_unused]] auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

}  // namespace
