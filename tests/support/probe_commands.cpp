// The test-only probe commands.
#include "probe_commands.hpp"

#include <stdexcept>

namespace velmo::testing {

namespace {

using namespace args;

constexpr CommandSpec probes[] = {
    command("probe_string", sync, str("value")),
    command("probe_boolean", sync, boolean("value")),
    command("probe_u16", sync, u16("value")),
    command("probe_u32", sync, u32("value")),
    command("probe_whole", sync, whole("value")),
    command("probe_number", sync, number("value")),
    command("probe_strings", sync, strings("value")),
    command("probe_json", sync, json_value("value")),
    command("probe_record", sync, record("value", "ProbeRecord")),
    command("probe_optional", sync, optional(u16("value")), optional(json_value("note"))),
    command("probe_order", sync, str("first"), u16("second")),
    command("probe_window", sync),
    command("probe_throw", sync),
    raw_command("probe_raw", async),
    command("probe_async", async, str("value")),
    command("probe_reply", reply, optional(str("value")), channel("reply")),
    command("probe_stream", async, u32("count"), channel("onEvent")),
};

struct ProbeRecord {
  std::string name;
  std::uint32_t size = 0;
};

[[maybe_unused]] void from_json(const nlohmann::json& j, ProbeRecord& record) {
  j.at("name").get_to(record.name);
  j.at("size").get_to(record.size);
}

[[maybe_unused]] void to_json(nlohmann::json& j, const ProbeRecord& record) {
  j = {{"name", record.name}, {"size", record.size}};
}

} // namespace

std::span<const CommandSpec> probe_commands() { return probes; }

void define_probe_commands(CommandRegistry& registry, std::shared_ptr<ProbeLog> log) {
  auto echo = [log](const CommandContext&, auto value) {
    ++log->body_runs;
    return value;
  };
  registry.define("probe_string", [echo](const CommandContext& c, std::string v) { return echo(c, v); });
  registry.define("probe_boolean", [echo](const CommandContext& c, bool v) { return echo(c, v); });
  registry.define("probe_u16", [echo](const CommandContext& c, std::uint16_t v) { return echo(c, v); });
  registry.define("probe_u32", [echo](const CommandContext& c, std::uint32_t v) { return echo(c, v); });
  registry.define("probe_whole", [echo](const CommandContext& c, std::uint64_t v) { return echo(c, v); });
  registry.define("probe_number", [echo](const CommandContext& c, double v) { return echo(c, v); });
  registry.define("probe_strings", [echo](const CommandContext& c, std::vector<std::string> v) { return echo(c, v); });
  registry.define("probe_json", [echo](const CommandContext& c, nlohmann::json v) {
    return nlohmann::json{{"value", echo(c, v)}};
  });
  registry.define("probe_record", [echo](const CommandContext& c, ProbeRecord v) { return echo(c, v); });
  registry.define("probe_optional", [log](const CommandContext&, std::optional<std::uint16_t> value,
                                          std::optional<nlohmann::json> note) {
    ++log->body_runs;
    nlohmann::json out = {{"value", value ? nlohmann::json(*value) : nlohmann::json("absent")},
                          {"note", note ? *note : nlohmann::json("absent")}};
    return out;
  });
  registry.define("probe_order", [log](const CommandContext&, std::string first, std::uint16_t second) {
    ++log->body_runs;
    return nlohmann::json{first, second};
  });
  registry.define("probe_window", [log](const CommandContext& c) {
    ++log->body_runs;
    return c.window_label();
  });
  registry.define("probe_throw", [log](const CommandContext&) -> Status {
    ++log->body_runs;
    throw std::runtime_error("тело упало");
  });
  registry.define("probe_raw", [log](const CommandContext& c) -> Result<nlohmann::json> {
    ++log->body_runs;
    const auto* raw = c.payload().raw();
    if (!raw) return fail("ожидались байты файла");
    return nlohmann::json{{"size", raw->bytes.size()}, {"headers", raw->headers}};
  });
  registry.define("probe_async", [log](const CommandContext&, std::string value) -> Result<std::string> {
    ++log->body_runs;
    if (value == "fail") return fail("не вышло");
    return value;
  });
  registry.define("probe_reply", [log](const CommandContext&, std::optional<std::string> value) -> Result<nlohmann::json> {
    ++log->body_runs;
    if (!value) return nullptr;
    if (*value == "fail") return fail("не вышло: «probe»");
    return *value;
  });
  registry.define("probe_stream", [log](const CommandContext&, std::uint32_t count, desktop::Channel on_event) -> Status {
    ++log->body_runs;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!on_event.send(i)) return fail("страница закрыта");
    }
    return {};
  });
}

} // namespace velmo::testing
