# Compiler flags of the fuzzing build: every library gets coverage instrumentation and the
# sanitizers, so a target sees into the code it drives.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUARN_FUZZ needs clang (libFuzzer); configure with CMAKE_CXX_COMPILER=clang++-16")
endif()
# Quicker to build than -O2 -g and enough for symbolized reports; assertions stay on, as
# they catch misuse of the libraries early.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 hides <expected> unless the compiler claims C++20 concepts in full; clang 16
# implements what <expected> uses (conditionally trivial special members) but still
# announces an older value.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
# Warnings stay on but do not fail this build: clang warns about things g++ does not.
target_compile_options(quarn_warnings INTERFACE -Wno-error)
