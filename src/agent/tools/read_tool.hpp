// The Read tool: a project file shown to the model as numbered lines, a picture attached for the
// model, or a short diagnosis of a file that is not text. Reading a plain text file records its
// modification time for the read-before-write rule.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>

namespace velmo::tools {

struct ToolOutput;
class FileStamps;
class ProjectFiles;

// The largest file Read takes (text, document or picture), and the most a gzip file unpacks to.
inline constexpr std::uint64_t kReadMaxBytes = 20'971'520;
// The most text a Read result holds, in bytes; other tools that show a page or a document keep
// their results within it too.
inline constexpr std::size_t kReadResultMaxBytes = 60'000;

// What Read needs of the turn.
struct ReadContext {
  const ProjectFiles& files;
  FileStamps& stamps;
  bool pictures_to_model = false;  // the model sees pictures, or the turn runs on the service's provider
  std::filesystem::path attachments_dir;  // where a picture for the model is stored
};

// One Read call with the input {"file_path" (or "path"), "offset", "limit"}. Every failure is an
// error result. Blocks on the project's file operations and decodes a picture on the calling
// thread.
ToolOutput read_tool_call(const nlohmann::json& input, const ReadContext& context, std::stop_token stop);

}  // namespace velmo::tools
