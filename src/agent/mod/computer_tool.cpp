/*
 * Carries out one action of the model on the user's screen, mouse or keyboard and answers with
 * text and, unless it read the cursor or failed, a new screenshot. computer_tool_call takes the
 * program-wide lock, refuses once the user has moved the mouse, and hands over to a ComputerCall,
 * which waits, reads the cursor or plans and sends input. The turn's shared progress links the
 * calls: a stored screenshot sets the pixel size in which later coordinates are read, and finished
 * input leaves the pointer position for the next one. So input and cursor reading need an earlier
 * screenshot.
 */
#include "agent/mod/computer_tool.hpp"

#include "agent/mod/turn_context.hpp"
#include "agent/tools/computer_plan.hpp"
#include "agent/tools/picture.hpp"
#include "agent/tools/tool_result.hpp"
#include "common/unicode.hpp"
#include "localchats/attachments.hpp"
#include "runtime/cancellable_mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/wait.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

namespace velmo {

namespace {

using tools::ToolOutput;
using Meta = nlohmann::ordered_json;

constexpr std::string_view kNoComputer =
    "Управление компьютером недоступно: оно выключено в настройках (Агент → Управление компьютером) или модель не "
    "видит картинки.";
constexpr std::string_view kShotFirst = "Сначала сделай снимок экрана (action screenshot): координаты — в его пикселях.";

constexpr double kDefaultWaitSeconds = 1;
constexpr double kMaxWaitSeconds = 10;
// Programs get time to react to the input before the screenshot that shows the result.
constexpr std::chrono::milliseconds kSettleAfterInput{700};

// Only one Computer action at a time in the program, whatever the turn: two chats must not mix
// their mouse and keyboard input.
rt::CancellableMutex& computer_lock() {
  static rt::CancellableMutex lock;
  return lock;
}

std::string action_of(const nlohmann::json& input) {
  if (!input.is_object()) return {};
  auto found = input.find("action");
  // A missing or non-text action gives an empty string, which matches no name in run and so
  // reaches input_action and its planner.
  if (found == input.end() || !found->is_string()) return {};
  return std::string(trim_unicode(found->get_ref<const std::string&>()));
}

ToolOutput error_with_meta(std::string_view text, Meta meta) {
  ToolOutput output = tools::tool_error_result(text);
  output.meta = std::move(meta);
  return output;
}

ToolOutput cancelled_result() { return tools::tool_error_result(rt::Cancelled().what()); }

// One blocking job of the control run on this thread. Its own message is its failure; a job that
// did not complete (it threw) fails with `unfinished` filled with the reason.
template <class Value, class F>
Result<Value> run_computer_job(F&& job, std::stop_token stop, std::string_view unfinished) {
  auto outcome = rt::run_inline(std::forward<F>(job), stop);
  // A job that completed can still carry a failure inside its Result, as the screenshot job does
  // when the capture fails; that text passes through unchanged.
  if (outcome.ok()) return std::move(outcome).value();
  if (outcome.kind() == rt::OutcomeKind::failed)
    return fail(fmt::format(fmt::runtime(unfinished), outcome.error_text()));
  return fail(outcome.error_text());
}

// A whole number of shot pixels, halves away from zero.
std::int64_t shot_pixels(double value) { return static_cast<std::int64_t>(std::round(value)); }

// The seconds as a person writes them: 1, 2.5.
std::string seconds_text(double seconds) {
  if (std::nearbyint(seconds) == seconds) return fmt::format("{}", static_cast<long long>(seconds));
  return fmt::format("{}", seconds);
}

// A call that holds the program's computer lock.
class ComputerCall {
 public:
  ComputerCall(ComputerUseState& state, const TurnContext& context, std::string action, std::stop_token stop)
      : m_state(state), m_context(context), m_action(std::move(action)), m_stop(std::move(stop)) {
    m_meta["action"] = m_action;
  }

  ToolOutput run(const nlohmann::json& input) {
    if (m_action == "screenshot") return screenshot("");
    if (m_action == "wait") return wait(computer_wait_seconds(input));
    if (m_action == "cursor_position") return cursor_position();
    return input_action(input);
  }

 private:
  ToolOutput wait(double seconds) {
    const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    if (!rt::sleep_for(pause, m_stop)) return cancelled_result();
    return screenshot(fmt::format("Подождал {} с. ", seconds_text(seconds)));
  }

  ToolOutput cursor_position() {
    // A copy, so the progress lock is free again before the blocking work on the control.
    const ComputerUseProgress progress = *m_state.progress.lock();
    if (!progress.shot_known) return tools::tool_error_result(kShotFirst);
    platform::ComputerControl& control = *m_state.control;
    Result<platform::CursorPosition> cursor = run_computer_job<platform::CursorPosition>(
        [&]() { return control.read_cursor_position(); }, m_stop, "не получилось: {}");
    if (!cursor) return tools::tool_error_result(cursor.error());
    // The position goes through a fraction of the display: x 960 on a width of 1920 is 0.5, which
    // on a shot 1280 wide is pixel 640. The lower bound of 1 avoids a division by zero when a
    // display size is reported as 0.
    const double across = static_cast<double>(cursor->x) / std::max<std::uint32_t>(cursor->display_width, 1);
    const double down = static_cast<double>(cursor->y) / std::max<std::uint32_t>(cursor->display_height, 1);
    const std::int64_t x = shot_pixels(across * progress.shot_width);
    const std::int64_t y = shot_pixels(down * progress.shot_height);
    ToolOutput output = tools::tool_text_result(
        fmt::format("Курсор в точке [{}, {}] снимка {}×{}.", x, y, progress.shot_width, progress.shot_height));
    output.meta = std::move(m_meta);
    output.meta["x"] = x;
    output.meta["y"] = y;
    return output;
  }

  ToolOutput input_action(const nlohmann::json& input) {
    const ComputerUseProgress progress = *m_state.progress.lock();
    if (!progress.shot_known) return tools::tool_error_result(kShotFirst);
    Result<tools::PlannedStep> plan =
        tools::plan_computer_action(m_action, input, progress.shot_width, progress.shot_height);
    // A refused plan returns here, before any input is sent.
    if (!plan) return error_with_meta(plan.error(), std::move(m_meta));

    platform::ComputerControl& control = *m_state.control;
    Result<platform::DisplayPoint> pointer = run_computer_job<platform::DisplayPoint>(
        [&](std::stop_token stop) {
          // The pointer the last input left goes in as a guard, and the one this input leaves
          // comes back for the next.
          return control.run_input_steps(plan->step, progress.shot_width, progress.shot_height, progress.pointer, stop);
        },
        m_stop, "не получилось: {}");
    if (!pointer) {
      // The failure is recognised by its text, so this must stay the same constant the control
      // reports. The flag makes computer_tool_call refuse later calls that share this state.
      if (pointer.error() == platform::kUserMovedMouseText) m_state.progress.lock()->stopped = true;
      return error_with_meta(pointer.error(), std::move(m_meta));
    }
    // Stored before the pause, so a stop while the programs settle does not leave the next call
    // with an outdated position.
    m_state.progress.lock()->pointer = platform::PointerGuard{true, pointer->x, pointer->y};
    if (!rt::sleep_for(kSettleAfterInput, m_stop)) return cancelled_result();
    return screenshot(plan->description + " ");
  }

  // A fresh screenshot for the model, stored with the chat's attachments; from now on the
  // coordinates of the turn's calls are its pixels.
  ToolOutput screenshot(std::string_view prefix) {
    platform::ComputerControl& control = *m_state.control;
    Result<tools::CompressedPicture> picture = run_computer_job<tools::CompressedPicture>(
        [&]() -> Result<tools::CompressedPicture> {
          // Capture and compression share one job, so a throw in either gets the same message. The
          // sizes used later are the compressed picture's, not the screen's.
          RgbImage image = TRY(control.take_screenshot());
          return tools::compress_screenshot(image);
        },
        m_stop, "снимок экрана не получился: {}");
    if (!picture) return error_with_meta(fmt::format("{}{}", prefix, picture.error()), std::move(m_meta));
    Result<Attachment> stored =
        store_attachment_checked(m_context.attachments_dir, "screen.jpg", "image/jpeg", picture->jpeg);
    if (!stored) return error_with_meta(fmt::format("{}{}", prefix, stored.error()), std::move(m_meta));
    {
      // Updated once the picture is stored: if storing fails the model gets no new picture, and
      // its coordinates still refer to the previous size.
      auto progress = m_state.progress.lock();
      progress->shot_known = true;
      progress->shot_width = picture->width;
      progress->shot_height = picture->height;
    }
    ToolOutput output =
        tools::tool_text_result(fmt::format("{}Снимок экрана {}×{} приложен ниже: координаты действий "
                                            "— в его пикселях.",
                                            prefix, picture->width, picture->height));
    output.meta = std::move(m_meta);
    output.meta["width"] = picture->width;
    output.meta["height"] = picture->height;
    output.image = std::move(*stored);
    return output;
  }

  ComputerUseState& m_state;
  const TurnContext& m_context;
  std::string m_action;
  std::stop_token m_stop;
  Meta m_meta = Meta::object();
};

}  // namespace

double computer_wait_seconds(const nlohmann::json& input) {
  if (!input.is_object()) return kDefaultWaitSeconds;
  auto found = input.find("duration");
  if (found == input.end() || !found->is_number()) return kDefaultWaitSeconds;
  // A number is clamped and anything else gives the default: -3 becomes 0, 60 becomes 10, and the
  // text "5" gives 1.
  return std::clamp(found->get<double>(), 0.0, kMaxWaitSeconds);
}

tools::ToolOutput computer_tool_call(TurnContext& context, const nlohmann::json& input, std::stop_token stop) {
  if (!context.computer) return tools::tool_error_result(kNoComputer);
  ComputerUseState& state = *context.computer;
  std::string action = action_of(input);
  // Waiting for the lock ends with no guard when `stop` is requested. The guard lives to the end
  // of the function, so the pause after the input and the screenshot also run under it.
  std::optional<rt::CancellableMutex::Guard> held = computer_lock().lock(stop);
  if (!held) return cancelled_result();
  // Checked after the lock is taken, because the call that held it before may have set the flag
  // while this one waited.
  if (state.progress.lock()->stopped) return tools::tool_error_result(platform::kUserMovedMouseText);
  return ComputerCall(state, context, std::move(action), std::move(stop)).run(input);
}

}  // namespace velmo
