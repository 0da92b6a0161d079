// agent_undo.
#include "agent/mod/agent_commands.hpp"

#include "agent/mod/undo.hpp"
#include "commands/record_fields.hpp"
#include "common/json_complaints.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

Result<UndoStep> undo_step_from_object(const nlohmann::json& value) {
  const RecordFields fields = TRY(RecordFields::of(value, "struct UndoStep"));
  UndoStep step;
  step.path = TRY(fields.text("path"));
  step.before = TRY(fields.optional_text("before"));
  step.afterHash = TRY(fields.text("afterHash"));
  return step;
}

struct UndoArgs {
  std::vector<UndoStep> steps;
};
VELMO_ARGS(UndoArgs, steps)

}  // namespace

Result<UndoStep> read_record(const nlohmann::json& value, std::type_identity<UndoStep>) {
  if (!value.is_array()) return undo_step_from_object(value);
  return undo_step_from_object(TRY(record_from_values(value, {"path", "before", "afterHash"}, "UndoStep")));
}

CommandList agent_commands() {
  return {
      async_command<UndoArgs>("agent_undo",
                              [](const CommandCall&, UndoArgs args) { return undo_agent_changes(args.steps); }),
  };
}

}  // namespace velmo
