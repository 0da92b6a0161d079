// The anchor for opening a chat: the chat file read whole and every line parsed into simdjson's
// document tree, the number of records printed.
#include <simdjson.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: simdjson_read FILE\n");
    return 2;
  }
  auto text = simdjson::padded_string::load(argv[1]);
  if (text.error()) return 1;
  simdjson::dom::parser parser;
  simdjson::dom::document_stream records;
  if (parser.parse_many(text.value()).get(records)) return 1;
  std::size_t count = 0;
  for (auto record : records) {
    if (record.error()) return 1;
    ++count;
  }
  std::printf("%zu\n", count);
  return 0;
}
