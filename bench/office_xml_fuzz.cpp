// libFuzzer target for the office XML reader (built only when clang is there; run by hand):
//   cmake --build build --target office_xml_fuzz
//   build/bench/office-xml-fuzz -max_total_time=600 CORPUS_DIR
// with the XML parts of the office tests' fixtures as the corpus (bench/office-fuzz-corpus.sh
// unpacks them). It checks what callers rely on: offsets rise and stay inside the input, every
// run ends, the end repeats, and attribute look-ups on every tag stay inside it.
#include "agent/office/xml_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using velmo::office::XmlEvent;
using velmo::office::XmlEventKind;

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  velmo::office::XmlReader reader(xml);
  std::size_t last_end = 0;
  for (std::size_t events = 0;; ++events) {
    check(events <= size + 1);
    XmlEvent event = reader.next();
    check(event.begin >= last_end && event.begin <= event.end && event.end <= size);
    if (event.kind == XmlEventKind::end_of_file || event.kind == XmlEventKind::error) {
      XmlEvent again = reader.next();
      check(again.kind == event.kind && again.begin == event.begin);
      break;
    }
    check(event.end > event.begin);
    last_end = event.end;
    if (event.kind == XmlEventKind::start_tag || event.kind == XmlEventKind::empty_element) {
      check(event.tag.data() == xml.data() + event.begin && event.tag.size() == event.end - event.begin);
      (void)velmo::office::xml_attribute(event.tag, "r:id");
      (void)velmo::office::xml_attribute(event.tag, "t");
    }
    if (event.kind == XmlEventKind::reference) (void)velmo::office::resolve_xml_reference(event.name);
    if (event.kind == XmlEventKind::text) (void)velmo::office::unescape_xml(event.text);
  }
  return 0;
}
