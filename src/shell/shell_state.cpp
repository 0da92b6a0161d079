// The Shell state object.
#include "shell/shell_state.hpp"

namespace velmo {

ShellFlags shell_flags(Shell& shell) { return *shell.flags.lock(); }

}  // namespace velmo
