// System-wide keyboard shortcuts that reach the program while another program has focus.
#pragma once

#include "common/result.hpp"
#include "desktop/accelerator.hpp"

#include <functional>

namespace desktop {

enum class ShortcutState { pressed, released };

class GlobalShortcut {
 public:
  using Handler = std::function<void(const Accelerator&, ShortcutState)>;

  virtual ~GlobalShortcut() = default;
  // Fails with the system's text, for instance when another program holds the combination.
  [[nodiscard]] virtual velmo::Status register_shortcut(const Accelerator& shortcut) = 0;
  [[nodiscard]] virtual velmo::Status unregister_shortcut(const Accelerator& shortcut) = 0;
  virtual bool is_registered(const Accelerator& shortcut) const = 0;
  // The one handler of every registered shortcut, called on the main thread for each press and
  // release.
  virtual void set_handler(Handler handler) = 0;
};

} // namespace desktop
