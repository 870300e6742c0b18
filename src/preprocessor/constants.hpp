// The constants' table: every made-once constant of the units outside fast/, each unit's part
// declared here and its values made by the constructor that unit defines, all of them in one
// object, made part by part in the order below at the module's execution (module.cpp, then
// readers.cpp) and kept for the life of the process. fast/ keeps its own in fast::State
// (fast/state.hpp).
#pragma once

#include "names.hpp"

#include <array>

namespace proc_conf {

// Each part is made once the parts above it are, and kept once made: an import that fails leaves
// those made to the next. A part may read the parts above it. `complete()` tells whether it was
// made.

// module.cpp: the values of DataType's members.
struct FrameConstants {
    FrameConstants();
    bool complete() const { return !PyErr_Occurred(); }

    Ref value_0;
    Ref value_1;
    Ref value_2;
};

// readers.cpp: what every reader shares.
struct ReaderConstants {
    ReaderConstants();
    bool complete() const { return !PyErr_Occurred(); }

    std::array<PyObject*, 3> members;  // the names of DataType's members, in Names
    Ref component_text;
};

// loader.cpp; the rest of the loader's texts are names.
struct LoaderConstants {
    LoaderConstants();
    bool complete() const { return !PyErr_Occurred(); }

    Ref encoding_keyword;
    Ref config_suffix;
};

// lookup.cpp: the interpreter's own builtins module, whose dictionary its name lookups end in.
struct LookupConstants {
    LookupConstants();
    bool complete() const { return bool(builtins); }

    Ref builtins;
};

// function.cpp: the callable type of every exported function.
struct FunctionConstants {
    FunctionConstants();
    bool complete() const { return bool(type); }

    Ref type;
};

// entry.cpp: the code every traceback entry's code is renamed from, and what its names start with;
// below 3.11, where the codes are made from their fields, the file name they share.
struct EntryTemplate {
    EntryTemplate();
    bool complete() const { return !PyErr_Occurred(); }

#if PY_VERSION_HEX < 0x030B0000
    Ref filename;
#else
    Ref flags;
    Ref name_changes;
    Ref signature_changes;
#endif
    Ref code;
    Ref prefix;
};

struct Constants {
    MadeOnce<Names> names;
    MadeOnce<FrameConstants> frame;
    MadeOnce<ReaderConstants> readers;
    MadeOnce<LoaderConstants> loader;
    MadeOnce<LookupConstants> lookup;
    MadeOnce<FunctionConstants> function;
    MadeOnce<EntryTemplate> entry;

    // The parts the import needs before the readers' settings are made (module.cpp).
    bool make_first() { return names.make() && frame.make(); }
    // Every part, in the order above, once the settings are made (readers.cpp); false with an
    // error set. Made earlier, before the settings, the function type met on 3.13 an allocation
    // failure that its creation survives badly (the sweep of tests/test_import.py crashed).
    bool make() {
        return make_first() && readers.make() && loader.make() && lookup.make() &&
               function.make() && entry.make();
    }
};

// The table's one object: made at the module's execution, before any unit reads its parts.
inline Constants constants_table;

// A unit's part of the table as the unit reads it: `constants->member`.
template <auto part>
struct PartOf {
    const auto* operator->() const noexcept { return (constants_table.*part).operator->(); }
};

inline constexpr PartOf<&Constants::names> names{};

}  // namespace proc_conf
