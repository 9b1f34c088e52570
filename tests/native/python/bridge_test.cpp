#include "python/asgi/bridge.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace quarn::py {
namespace {

std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

std::size_t loop_threads() {
    std::size_t n = 0;
    for (const auto& name : thread_names())
        n += name.starts_with("quarn-asyncio");
    return n;
}

TEST(EventLoopHandle, StartsNamedLoopsHandsThemOutInRotationAndStops) {
    auto handle = EventLoopHandle::start(4);
    ASSERT_TRUE(handle) << (PyErr_Print(), "start failed");
    EXPECT_TRUE(handle->running());
    ASSERT_EQ(handle->size(), 4u);
    // Names are cut to the 15 bytes a thread name can hold, keeping the index.
    const auto names = thread_names();
    for (const char* name :
         {"quarn-asyncio-0", "quarn-asyncio-1", "quarn-asyncio-2", "quarn-asyncio-3"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    EventLoopHandle copy = *handle;
    std::vector<std::size_t> picks;
    for (int i = 0; i < 8; ++i)
        picks.push_back(i % 2 ? copy.pick() : handle->pick());
    EXPECT_EQ(picks, (std::vector<std::size_t>{0, 1, 2, 3, 0, 1, 2, 3}));
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NE(handle->loop(i), handle->loop((i + 1) % 4));

    // A job queued from a native thread runs on the loop with the interpreter lock held.
    std::atomic<bool> ran{false};
    {
        GilRelease unlocked;
        std::thread([&] { handle->inbox(2).push([&] { ran = PyGILState_Check() == 1; }); }).join();
        for (int i = 0; i < 500 && !ran; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ran.load());

    handle->stop();
    handle->stop();  // twice is harmless
    {
        GilRelease unlocked;
        for (int i = 0; i < 500 && loop_threads() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(loop_threads(), 0u) << "stopped loops end their threads";
}

// Iterated plainly (yield from, __next__), a ready awaitable ends with StopIteration whose
// value is the very object given: a tuple or an exception is not taken for the arguments.
TEST(ReadyAwaitable, StopIterationCarriesTheValueAsIs) {
    PyRef key_error = PyRef::steal(PyObject_CallOneArg(PyExc_KeyError, Py_None));
    PyRef values[] = {PyRef::steal(PyLong_FromLong(42)), PyRef::steal(Py_BuildValue("(ii)", 1, 2)),
                      PyRef::steal(PyTuple_New(0)), key_error, PyRef::borrow(Py_None)};
    for (const PyRef& value : values) {
        ASSERT_TRUE(value);
        PyRef ready = PyRef::steal(ready_awaitable(value.get()));
        ASSERT_TRUE(ready);
        EXPECT_EQ(Py_TYPE(ready.get())->tp_iternext(ready.get()), nullptr);
        ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_StopIteration));
        PyObject *type, *exc, *tb;
        PyErr_Fetch(&type, &exc, &tb);
        PyErr_NormalizeException(&type, &exc, &tb);
        PyRef t = PyRef::steal(type), e = PyRef::steal(exc), trace = PyRef::steal(tb);
        PyRef got = PyRef::steal(PyObject_GetAttrString(e.get(), "value"));
        EXPECT_EQ(got.get(), value.get()) << PyUnicode_AsUTF8(PyObject_Repr(value.get()));
    }
}

}  // namespace
}  // namespace quarn::py
