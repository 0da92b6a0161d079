#include "agent/tools/office_kind.hpp"

#include "agent/office/office_text.hpp"
#include "agent/tools/project_files.hpp"
#include "runtime/task.hpp"

namespace velmo::tools {

std::optional<Result<std::string>> read_document_text(const std::filesystem::path& path, std::string bytes) {
  auto job = rt::spawn("read-document",
                       [path, bytes = std::move(bytes)] { return office::read_office_text(path, bytes); });
  Result<std::optional<Result<std::string>>> done = await_job(std::move(job));
  if (!done) return Result<std::string>(fail(done.error()));
  return std::move(*done);
}

}  // namespace velmo::tools
