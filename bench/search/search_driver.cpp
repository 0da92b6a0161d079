// One Glob or Grep call from the command line, for timing against other search tools (run.sh):
//   search_driver [--count | --all] glob|grep <project folder> '<JSON input>'
// prints the tool's text to standard output (exit 0) or its error text to standard error
// (exit 1). With --count it prints only the number of hits: for glob every file the pattern finds
// (before the listing's cut to 100 lines), for grep the matching files (meta "files"). With --all
// (glob only) it prints every hit's path, one a line, in the tool's order, where the tool's text
// stops at 100 lines: what a command-line finder prints, for timing against one.
#include "agent/tools/glob_tool.hpp"
#if VELMO_SEARCH_DRIVER_GREP
#include "agent/tools/grep_tool.hpp"
#endif
#include "agent/tools/tool_input.hpp"
#include "agent/tools/tool_paths.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using velmo::tools::ToolOutput;

int usage() {
  std::fputs("usage: search_driver [--count | --all] glob|grep <project folder> '<JSON input>'\n", stderr);
  return 2;
}

int print_output(const ToolOutput& output) {
  std::FILE* to = output.is_error ? stderr : stdout;
  std::fwrite(output.text.data(), 1, output.text.size(), to);
  if (!output.text.empty() && output.text.back() != '\n') std::fputc('\n', to);
  return output.is_error ? 1 : 0;
}

int fail_with(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  return 1;
}

enum class GlobReport { count, every_path };

// Every Glob hit, uncut, the folder resolved as the tool does it: their number or their paths.
int report_glob(const nlohmann::json& input, const fs::path& project, GlobReport report) {
  auto pattern = velmo::tools::json_required_str(input, "pattern");
  if (!pattern) return fail_with(pattern.error());
  fs::path folder = project;
  if (auto path = input.find("path"); path != input.end() && path->is_string()) {
    const std::string& text = path->get_ref<const std::string&>();
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) folder = velmo::tools::resolve_tool_path(project, text);
  }
  auto hits = velmo::tools::list_glob_hits(*pattern, folder, std::stop_token());
  if (!hits) return fail_with(hits.error());
  if (report == GlobReport::count) {
    std::printf("%zu\n", hits->size());
    return 0;
  }
  std::string lines;
  for (std::size_t i = 0; i < hits->size(); ++i) {
    lines += hits->folder_prefix();
    lines += hits->relative(i);
    lines += '\n';
    if (lines.size() < (1u << 16)) continue;
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    lines.clear();
  }
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

#if VELMO_SEARCH_DRIVER_GREP
int count_from_meta(const ToolOutput& output, const char* key) {
  if (output.is_error) return print_output(output);
  if (!output.meta.is_object() || !output.meta.contains(key) || !output.meta[key].is_number_integer() ||
      output.meta[key].get<std::int64_t>() < 0) {
    return fail_with(std::string("no \"") + key + "\" in the result's meta: " + output.meta.dump());
  }
  std::printf("%llu\n", static_cast<unsigned long long>(output.meta[key].get<std::uint64_t>()));
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  bool count = false, all = false;
  if (next < argc && std::string_view(argv[next]) == "--count") {
    count = true;
    ++next;
  } else if (next < argc && std::string_view(argv[next]) == "--all") {
    all = true;
    ++next;
  }
  if (argc - next != 3) return usage();
  const std::string_view tool = argv[next];
  fs::path project = fs::absolute(argv[next + 1]).lexically_normal();
  if (!project.has_filename() && project != project.root_path()) project = project.parent_path();
  nlohmann::json input = nlohmann::json::parse(argv[next + 2], nullptr, false);
  if (input.is_discarded() || !input.is_object()) return fail_with("the input is not a JSON object");

  if (tool == "glob") {
    if (count) return report_glob(input, project, GlobReport::count);
    if (all) return report_glob(input, project, GlobReport::every_path);
    return print_output(velmo::tools::glob_tool_call(input, project, std::stop_token()));
  }
  if (tool == "grep") {
    if (all) return usage();
#if VELMO_SEARCH_DRIVER_GREP
    ToolOutput output = velmo::tools::grep_tool_call(input, project, std::stop_token());
    return count ? count_from_meta(output, "files") : print_output(output);
#else
    return fail_with("search_driver was built without the Grep tool");
#endif
  }
  return usage();
}
