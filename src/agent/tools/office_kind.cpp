/*
 * Reads an office document's text in a spawned job: the short overload supplies the PDF extractor,
 * and the full one turns other paths away, starts the job and waits for it.
 */
#include "agent/tools/office_kind.hpp"

#include "agent/office/office_text.hpp"
#include "agent/tools/project_files.hpp"
#include "runtime/task.hpp"

namespace velmo::tools {

std::optional<Result<std::string>> read_document_text(const std::filesystem::path& path, std::string bytes,
                                                      std::stop_token stop) {
  return read_document_text(path, std::move(bytes), std::move(stop), office::own_pdf_extractor());
}

std::optional<Result<std::string>> read_document_text(const std::filesystem::path& path, std::string bytes,
                                                      std::stop_token stop, office::PdfExtractor pdf) {
  if (!office::office_kind(path)) return std::nullopt;
  // The job owns its copies, because after a stop it may outlive this call.
  auto read = [path, bytes = std::move(bytes), pdf = std::move(pdf)](std::stop_token job_stop) {
    return office::read_office_text(path, bytes, pdf, std::move(job_stop));
  };
  auto job = rt::spawn("read-document", std::move(read));
  Result<std::optional<Result<std::string>>> done = await_job(std::move(job), std::move(stop));
  // Returned as a failure, since nullopt means no document.
  if (!done) return Result<std::string>(fail(done.error()));
  return std::move(*done);
}

}  // namespace velmo::tools
