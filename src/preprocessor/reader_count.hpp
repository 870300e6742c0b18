// The number of rows of reader_table, which sizes the readers' state (state.hpp): made by
// `python tools/readers.py --write` from tools/readers_data.py; edit that file, not this one.
#pragma once

#include <cstddef>

namespace proc_conf {

constexpr std::size_t kReaderCount = 48;

}  // namespace proc_conf
