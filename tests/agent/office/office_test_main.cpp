// The office tests' own entry point: it serves "--pdf-text" as the program does, so that the
// tests run the real PDF child as this executable started again.
#include "agent/office/pdf_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == velmo::office::k_pdf_text_argument)
    return velmo::office::pdf_text_main();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
