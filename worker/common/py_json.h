// SPDX-License-Identifier: MIT
// JSON text of Python values, as the worker writes it on standard output and
// into its files: keys in the mapping's order, pure ASCII, and no bare NaN or
// infinity (a number that is not finite is written as null, so every line and
// file stays valid JSON).
#pragma once

#include <string>

#include <pybind11/pytypes.h>

namespace worker {

// indent < 0: one line with ", " and ": " between members.
// indent >= 0: one member per line, indented by `indent` spaces per level,
// with "," and ": " (the standard library's indented layout).
// Raises TypeError for a value that is not None, bool, int, float, str, a list,
// a tuple or a dict, and ValueError for a circular reference.
std::string dump_json(pybind11::handle value, int indent = -1);

}  // namespace worker
