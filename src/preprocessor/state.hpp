// The module's process-wide state outside fast/, in one structure: the module's record of the
// process, the readers' state and the storage of the function type. It belongs to the loaded
// file, not to an interpreter: the module is initialised once per process (module.cpp). The
// made-once constants are the constants' table (constants.hpp), which the units below the readers
// read without the fast paths' declarations; fast/'s own state is fast::State (fast/state.hpp).
// Each part is written by the unit named beside it alone.
#pragma once

#include "compat.hpp"
#include "fast/fast.hpp"
#include "reader_count.hpp"

#include <array>
#include <cstdint>
#include <type_traits>

namespace proc_conf {

// The interpreter that first imported the module, and the module object it made.
struct ProcessState {
    bool complete() const { return true; }

    int64_t interpreter_id = -1;
    Ref module;
};

// What one setting has at run time: the argument tuple of `get` for it, made once and kept for
// the life of the process, and what the fast paths last read and converted for it.
struct SettingState {
    PyObject* arguments = nullptr;
    fast::KeptAnswer kept_answer = {};
    fast::KeptNumber kept_number = {};
};
using SettingStates = std::array<SettingState, 4>;

// The kept lookups of the readers and each reader's settings, in table order.
struct ReadersState {
    fast::KeptGlobal kept_g_cfg;
    fast::KeptGlobal kept_data_type;
    std::array<SettingStates, kReaderCount> settings = {};
};

struct State {
    MadeOnce<ProcessState> process;          // module.cpp
    ReadersState readers;                    // readers.cpp
    compat::TypeStorage function_type = {};  // function.cpp: the type itself, where it is static
};
// Nothing in it is released at exit, when the interpreter is gone.
static_assert(std::is_trivially_destructible_v<State>);

inline State state;

}  // namespace proc_conf
