// SPDX-License-Identifier: MIT
// The page's open dialog: files or folders, one or several, with filters.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "util/json_read.h"

namespace shell {

// Options {directory?, multiple?, title?, filters?: [{name, extensions}]};
// `done` gets a path, an array of paths (multiple), or null when cancelled.
void open_dialog(GtkWindow* parent, const util::OrderedJson& options, std::function<void(util::OrderedJson)> done);

}  // namespace shell
