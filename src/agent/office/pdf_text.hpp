// The text of a PDF, taken by a child process: the PDF library never runs in the program's own
// process, so a crash or a hang inside it costs only the child. The program starts itself again
// with the first argument "--pdf-text" (pdf_text_main); the bytes go in on standard input and the
// text comes out on standard output.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::office {

// The first argument that makes the program serve pdf_text_main.
inline constexpr std::string_view k_pdf_text_argument = "--pdf-text";

// How to run the child: its command line and limits.
struct PdfExtractor {
  std::vector<std::string> command;
  // The whole run; past it the child's group is killed.
  std::chrono::milliseconds time_limit{30000};
  // The most text taken from the child; the rest is dropped.
  std::size_t output_cap = 64 * 1024 * 1024;
};

// This program as the child ("/proc/self/exe --pdf-text"), with a 30 s limit.
PdfExtractor own_pdf_extractor();

// The text of all pages of the PDF `bytes` (not yet squeezed), pages separated by line feeds.
// Fails with "PDF не читается: {}" and the child's standard error when the child exits with code
// 2 (the library refused the document), and with "PDF не разобрался" for any other end that is
// not success: a crash, a kill by the time limit or a stop, the memory limit, a start that failed.
[[nodiscard]] Result<std::string> extract_pdf_text(std::string_view bytes, const PdfExtractor& extractor,
                                                   std::stop_token stop = {});

// The child's whole work, for main(): sets its address-space limit to 2 GiB, reads a PDF from
// standard input and writes the text of its pages to standard output. Returns the exit code: 0,
// or 2 with the library's error on standard error.
int pdf_text_main();

}  // namespace velmo::office
