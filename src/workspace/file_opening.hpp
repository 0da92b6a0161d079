// Opening a file of the project with the user's default program, or showing it in the file
// manager, for a path the interface already has. A remote path is refused with its own text.
#pragma once

#include "common/result.hpp"

#include <string_view>

namespace desktop {
class Opener;
}

namespace velmo {

// Opens the path with the default program for its type. A file that could run as a program (an
// execute bit, or a script, desktop entry or executable by its name and first bytes) is only
// shown in the file manager. Fails with "файл на сервере — откройте его в терминале проекта" for
// a remote path, else with the opener's text.
[[nodiscard]] Status open_project_path(desktop::Opener& opener, std::string_view path);

// Shows the path, every link resolved, selected in the file manager. Fails with
// "папка на сервере — в файловом менеджере её не показать" for a remote path, with the system's
// text when the path cannot be resolved (a missing file), else with the opener's text.
[[nodiscard]] Status reveal_project_path(desktop::Opener& opener, std::string_view path);

}  // namespace velmo
