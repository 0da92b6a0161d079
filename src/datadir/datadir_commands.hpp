// The data directory's command for the interface.
#pragma once

#include "commands/command_list.hpp"
#include "common/result.hpp"
#include "datadir/data_dir.hpp"

namespace desktop {
class Opener;
}

namespace velmo {

// Creates the data directory when missing, then hands it to the system's default program for
// folders. Fails with the system's text when it cannot be created, or with the opener's text.
[[nodiscard]] Status open_data_dir(const VelmoHome& home, desktop::Opener& opener);

// open_data_dir; it reads the registered VelmoHome and the desktop's opener.
CommandList datadir_commands();

}  // namespace velmo
