/*
 * Gets a PDF's text by way of a second process, with both ends of the exchange kept here. The
 * parent side pipes the bytes into the child, then turns the way the run ended into text or an
 * error message. The child side limits its own address space, reads standard input to its end, and
 * writes the text out page by page. Besides the pipes, the two sides share only the refusal exit
 * code, which tells the parent that standard error holds a reason worth showing.
 */
#include "agent/office/pdf_text.hpp"

#include "common/utf8.hpp"
#include "runtime/process.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cerrno>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

namespace velmo::office {

namespace {

constexpr int k_refused_exit = 2;
constexpr rlim_t k_address_space_limit = rlim_t{2} * 1024 * 1024 * 1024;
constexpr std::size_t k_error_cap = 4096;

std::string trim_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// An interrupted read matches none of the branches and is simply tried again; only end of input
// counts as success.
bool read_all(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

// A pipe may take fewer bytes than offered, so the view shrinks by what was taken until nothing is
// left.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
}

void remember_error(const std::string& message, void* closure) { *static_cast<std::string*>(closure) = message; }

int refuse(std::string_view why) {
  write_all(STDERR_FILENO, why);
  write_all(STDERR_FILENO, "\n");
  return k_refused_exit;
}

int extract_to_stdout() {
  std::string input;
  if (!read_all(STDIN_FILENO, input)) return refuse("не удалось прочитать входные данные");
  std::string last_error;
  poppler::set_debug_error_function(remember_error, &last_error);
  // The document reads from `input` without copying it, so `input` is declared first and outlives
  // it.
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(input.data(), static_cast<int>(input.size())));
  if (!document) return refuse(last_error.empty() ? "документ не открылся" : last_error);
  if (document->is_locked()) return refuse("документ защищён паролем");
  const int pages = document->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (page) {
      poppler::byte_array text = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      write_all(STDOUT_FILENO, std::string_view(text.data(), text.size()));
    }
    // Written even for a page that could not be created: if the second of three fails, its place
    // stays as an empty line.
    write_all(STDOUT_FILENO, "\n");
  }
  return 0;
}

}  // namespace

PdfExtractor own_pdf_extractor() {
  return PdfExtractor{.command = {"/proc/self/exe", std::string(k_pdf_text_argument)}};
}

Result<std::string> extract_pdf_text(std::string_view bytes, const PdfExtractor& extractor, std::stop_token stop) {
  rt::ProcessOptions options{.argv = extractor.command,
                             .stdin_mode = rt::Stdio::pipe,
                             .stdout_mode = rt::Stdio::pipe,
                             .stderr_mode = rt::Stdio::pipe};
  rt::CollectOptions collect{.output_cap = extractor.output_cap,
                             .over_cap = rt::OverCap::end_run,
                             .time_limit = extractor.time_limit,
                             .input = std::string(bytes)};
  auto run = rt::run_collect(std::move(options), std::move(stop), std::move(collect));
  if (!run) return fail("PDF не разобрался");
  const rt::ExitStatus& status = run->status;
  // Comes before the status checks, because a run ended at the cap still yields usable text. The
  // cap may split a character: one byte of a two-byte letter left at the end is dropped.
  if (run->out_truncated) {
    run->out.resize(run->out.size() - utf8_unfinished_tail(run->out));
    return std::move(run->out);
  }
  if (status.kind == rt::ExitKind::exited && status.code == k_refused_exit) {
    // Trimming comes last and removes the line feed that `refuse` adds.
    std::string why = trim_line_ends(utf8_lossy(utf8_cut_bytes(run->err, k_error_cap)));
    return fail("PDF не читается: " + why);
  }
  if (!status.success()) return fail("PDF не разобрался");
  return std::move(run->out);
}

int pdf_text_main() {
  // Before the library touches the document: a crafted file then ends in a failed allocation
  // instead of taking the machine's memory.
  rlimit limit{k_address_space_limit, k_address_space_limit};
  ::setrlimit(RLIMIT_AS, &limit);
  try {
    return extract_to_stdout();
  } catch (...) {
    // Differs from `k_refused_exit`, so an exception such as a failed allocation gets the parent's
    // general message.
    return 3;
  }
}

}  // namespace velmo::office
