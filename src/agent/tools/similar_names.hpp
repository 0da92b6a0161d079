// How alike two short texts are (by trigram sets), and the hint that ends a tool's message about
// a missing path: the nearest folder that exists, or look-alike names beside the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tools {

// Sorted distinct FNV-1a hashes (over 32-bit characters, not bytes) of the runs of three
// characters among the text's first 2000; one hash over all of a text of one or two characters;
// empty for the empty text. Bytes that are not UTF-8 count as U+FFFD.
std::vector<std::uint32_t> trigram_set(std::string_view text);

// 1 for two empty sets, 0 when only one is empty; else the Dice coefficient 2c / (|a| + |b|) of
// the c hashes the sets share, and when `lenient` the larger of that and 0.85 × c / |b| (how much
// of b is covered).
double trigram_score(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, bool lenient);

// A text to append to a message about the missing `path` of a project on this machine, possibly
// empty: " — папки {} нет; ближайшая существующая — {}" when the path's folder is missing and an
// ancestor exists, or " — рядом есть похожие: {}" with up to five look-alike names from the
// folder. Reads the file system: run it as a blocking job.
std::string missing_path_hint(const std::filesystem::path& path);

}  // namespace velmo::tools
