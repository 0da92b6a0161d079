#include "agent/mod/todo_write.hpp"

#include "agent/mod/turn_host.hpp"
#include "agent/tools/tool_result.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace velmo {

namespace {
namespace todo_items {

using namespace std::string_view_literals;

constexpr std::array kStatuses = {"pending"sv, "in_progress"sv, "completed"sv};

std::string_view item_status(const nlohmann::json& item) {
  auto status = item.find("status");
  if (status == item.end() || !status->is_string()) return "pending";
  const auto& text = status->get_ref<const std::string&>();
  for (std::string_view known : kStatuses) {
    // Returns the constant, not the item's text, so the view doesn't depend on the item.
    if (text == known) return known;
  }
  return "pending";
}

}  // namespace todo_items
}  // namespace

nlohmann::json parse_todo_items(const nlohmann::json& items) {
  nlohmann::json clean = nlohmann::json::array();
  if (!items.is_array()) return clean;
  for (const nlohmann::json& item : items) {
    if (!item.is_object()) continue;
    auto content = item.find("content");
    if (content == item.end() || !content->is_string()) continue;
    const std::string_view trimmed = trim_unicode(content->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    auto active = item.find("activeForm");
    const bool active_given = active != item.end() && active->is_string();
    // {"content": " Build ", "status": "done"} becomes "Build", "pending", with "Build" as its
    // active form too.
    clean.push_back({{"content", trimmed},
                     {"status", todo_items::item_status(item)},
                     {"activeForm", active_given ? active->get<std::string>() : std::string(trimmed)}});
  }
  return clean;
}

tools::ToolOutput run_todo_write(TurnHost& host, const nlohmann::json& input) {
  auto todos = input.is_object() ? input.find("todos") : input.end();
  // The object test comes first because the iterator may be dereferenced only when a member was
  // found.
  if (!input.is_object() || todos == input.end() || !todos->is_array())
    return tools::tool_error_result("не задан список todos");
  nlohmann::json clean = parse_todo_items(*todos);
  // An empty list is passed on as well and reports 0 of 0.
  host.set_todos(clean);
  std::size_t done = 0;
  for (const nlohmann::json& item : clean) done += item["status"] == "completed";
  tools::ToolOutput output = tools::tool_text_result(
      fmt::format("Список задач обновлён: выполнено {} из {}. Продолжай по списку.", done, clean.size()));
  output.meta = nlohmann::ordered_json::object();
  // Moved last, after the count and the size have been read.
  output.meta["todos"] = std::move(clean);
  return output;
}

}  // namespace velmo
