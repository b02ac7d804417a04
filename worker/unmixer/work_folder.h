// SPDX-License-Identifier: MIT
// Removing the driver's work folder, which lies inside the user's job
// folder, without ever leaving its file system: every folder is walked
// through descriptors relative to its parent, symbolic links are removed
// themselves and never followed, and a mount point met on the way (another
// device, or a bind mount of a folder of the same one) is neither entered
// nor removed; the folders that hold it stay. The steps are the
// application's own (util/folder_fd.h).
#pragma once

#include <string>
#include <system_error>

namespace unmixer {

// Removes `path` with everything in it, going on past failures. The first
// failure, EXDEV for a mount point that stayed; none when the path is
// already gone.
std::error_code remove_work_folder(const std::string& path);

// Removes the folder held open as `folder`, named `name` in the open folder
// `parent`: its contents through that descriptor, wherever the folder is by
// now, then the folder itself only while the name still leads to it. A
// folder put under the name in its place is never touched.
std::error_code remove_held_folder(int parent, const std::string& name, int folder);

}  // namespace unmixer
