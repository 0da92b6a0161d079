/*
 * Runs the Read tool on real files and compares its text, its metadata, its error flag and the
 * stamp it leaves. The fixture keeps a project folder and an attachments folder side by side in
 * one temporary folder; its helpers put a file name into the JSON input and pass the shared stamps
 * and picture setting to read_tool_call. Text cases cover line ranges, size limits, zero bytes,
 * gzip and binary formats, and documents are tried by their extension. Picture cases make images
 * with outside programs and check the copy saved for the model, or that none was saved.
 */
#include "agent/tools/read_tool.hpp"

#include "agent/tools/file_stamps.hpp"
#include "agent/tools/office_kind.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/tool_result.hpp"
#include "agent/tools/write_tool.hpp"
#include "runtime/process.hpp"
#include "line_texts.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include <sys/resource.h>

namespace velmo::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;
using velmo::testing::run_program;
using velmo::tools::testing::line_texts;
using velmo::tools::testing::shown_line_texts;

// Each test gets its own folders and an empty set of stamps. Files go under root, while
// attachments lies outside it, so a saved picture does not mix with the project's files.
class ReadToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(attachments);
  }

  // The context is built anew for each call, so a test may change `pictures` beforehand. The empty
  // last argument is a stop token that no one can trigger.
  ToolOutput read_input(json input) {
    return read_tool_call(input, ReadContext{files, stamps, pictures, attachments}, {});
  }
  // `more` is taken by value because the path is added to it; the caller's JSON, such as a case in
  // a table, stays as it was.
  ToolOutput read(const std::string& name, json more = json::object()) {
    more["file_path"] = name;
    return read_input(more);
  }
  bool stamped(const std::string& name) const { return stamps.find(root / name).has_value(); }

  // The order of these members matters: root and attachments are built from dir, and files from
  // root, so each must come after the one it uses.
  TempDir dir;
  fs::path root = dir / "project";
  fs::path attachments = dir / "attachments";
  LocalProjectFiles files{root};
  FileStamps stamps;
  bool pictures = true;
};

TEST_F(ReadToolTest, OffsetAndLimitChooseTheLines) {
  write_file(root / "ten.txt", line_texts(1, 10));
  struct Case {
    json input;
    int from, to;
  } cases[] = {
      {json::object(), 1, 10},
      {{{"offset", 0}, {"limit", 0}}, 1, 10},
      {{{"offset", "5"}}, 5, 10},
      {{{"offset", 3}, {"limit", 2}}, 3, 4},
      {{{"offset", 10}, {"limit", 5}}, 10, 10},
  };
  for (const Case& c : cases) {
    ToolOutput output = read("ten.txt", c.input);
    std::string expected = shown_line_texts(c.from, c.to);
    if (c.to < 10) expected += fmt::format("… показаны строки {}–{} из 10; дальше — Read с offset {}\n", c.from, c.to, c.to + 1);
    EXPECT_FALSE(output.is_error);
    EXPECT_EQ(output.text, expected) << c.input;
    // The metadata is compared as dumped text, which fixes the order of the keys as well as their
    // values. Doubled braces are fmt's way to write a single one.
    EXPECT_EQ(output.meta.dump(), fmt::format(R"({{"path":"{}","lines":10,"from":{},"to":{},"document":null}})",
                                              (root / "ten.txt").string(), c.from, c.to));
  }
  EXPECT_TRUE(stamped("ten.txt"));
  // "path" works in place of "file_path", yet the message for a missing field names "path".
  EXPECT_EQ(read_input(json{{"path", "ten.txt"}, {"limit", 1}}).text, shown_line_texts(1, 1) + "… показаны строки 1–1 из 10; дальше — Read с offset 2\n");
  EXPECT_EQ(read_input(json::object()).text, "не задано поле «path»");
}

TEST_F(ReadToolTest, OffsetPastTheEndShowsTheLastLines) {
  write_file(root / "three.txt", line_texts(1, 3));
  ToolOutput three = read("three.txt", {{"offset", 10}});
  EXPECT_FALSE(three.is_error);
  EXPECT_EQ(three.text, "в файле 3 строки — строки 10 нет; последние строки файла:\n" + shown_line_texts(1, 3));
  EXPECT_EQ(three.meta["from"], 1);
  EXPECT_EQ(three.meta["to"], 3);

  write_file(root / "many.txt", line_texts(1, 21));
  ToolOutput many = read("many.txt", {{"offset", 30}});
  EXPECT_EQ(many.text, "в файле 21 строка — строки 30 нет; последние строки файла:\n" + shown_line_texts(2, 21));
  EXPECT_EQ(many.meta["from"], 2);
  EXPECT_EQ(many.meta["to"], 21);

  // The Russian word for "lines" changes with the number: 1 takes one form, 2 and 22 another, 5 a
  // third. 11, 12 and 111 take the third form although their last digit suggests otherwise.
  for (auto [count, word] : {std::pair{1, "строка"}, {2, "строки"}, {5, "строк"}, {11, "строк"}, {12, "строк"},
                             {22, "строки"}, {111, "строк"}}) {
    write_file(root / "n.txt", line_texts(1, count));
    EXPECT_TRUE(read("n.txt", {{"offset", 1000}}).text.starts_with(fmt::format("в файле {} {} — ", count, word)));
  }
}

TEST_F(ReadToolTest, LineEndsAndLongLines) {
  write_file(root / "a.txt", "one\r\ntwo");
  // A line break at the end closes the last line and does not open an empty third one, so both
  // files have two lines. The carriage returns are dropped from the output.
  write_file(root / "b.txt", "one\r\ntwo\n");
  for (const char* name : {"a.txt", "b.txt"}) {
    ToolOutput output = read(name);
    EXPECT_EQ(output.text, "     1\tone\n     2\ttwo\n");
    EXPECT_EQ(output.meta["lines"], 2);
  }
  write_file(root / "lf.txt", "\n");
  // A lone line break makes one empty line, which differs from the file of zero bytes tested
  // further down.
  EXPECT_EQ(read("lf.txt").text, "     1\t\n");
  write_file(root / "long.txt", "x\n" + std::string(5000, 'y') + "\nz\n");
  // The line is cut to 2000 characters plus an ellipsis; the lines after it keep their numbers.
  EXPECT_EQ(read("long.txt").text, "     1\tx\n     2\t" + std::string(2000, 'y') + "…\n     3\tz\n");
}

TEST_F(ReadToolTest, OutputStopsBeforeSixtyThousandBytes) {
  std::string line;
  // The letter takes two bytes in UTF-8, so 2000 of them reach but do not pass the line limit and
  // give 4000 bytes. With a six-wide number, a tab and a line break, each shown line is 4008
  // bytes: 14 lines make 56112, and a fifteenth would make 60120.
  for (int i = 0; i < 2000; ++i) line += "ж";
  std::string text;
  for (int i = 0; i < 31; ++i) text += line + "\n";
  write_file(root / "wide.txt", text);
  ToolOutput output = read("wide.txt");
  EXPECT_TRUE(output.text.ends_with("… показаны строки 1–14 из 31; дальше — Read с offset 15\n")) << output.text.size();
  // Fourteen shown lines and the closing note make fifteen line breaks, so no line was cut in the
  // middle.
  EXPECT_EQ(std::count(output.text.begin(), output.text.end(), '\n'), 15);
  EXPECT_EQ(output.meta["to"], 14);
  EXPECT_EQ(read("wide.txt", {{"offset", 15}}).meta["to"], 28);
}

TEST_F(ReadToolTest, EmptyFileIsStamped) {
  write_file(root / "empty.txt", "");
  ToolOutput output = read("empty.txt");
  EXPECT_FALSE(output.is_error);
  EXPECT_EQ(output.text, "(файл пуст)");
  // An empty file has neither "from" nor "to" in its metadata, as there is no line to point at.
  EXPECT_EQ(output.meta.dump(), fmt::format(R"({{"path":"{}","lines":0}})", (root / "empty.txt").string()));
  EXPECT_TRUE(stamped("empty.txt"));
}

TEST_F(ReadToolTest, Utf16TextIsShownWithoutItsZeroBytes) {
  std::string ascii;
  for (int i = 1; i <= 200; ++i) ascii += fmt::format("row {} of the log\n", i);
  // UTF-16LE stores an ASCII character as its byte followed by a zero, so the size doubles and
  // there are as many zero bytes as characters. Naming the byte order makes iconv leave out the
  // byte order mark.
  std::string utf16 = run_program({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, ascii);
  ASSERT_EQ(utf16.size(), 2 * ascii.size());
  write_file(root / "log.txt", utf16);
  ToolOutput output = read("log.txt", {{"limit", 1}});
  EXPECT_FALSE(output.is_error) << output.text;
  // Each row has 16 fixed bytes, 3200 for the 200 rows, and the numbers 1 to 200 add 492 digits.
  // That gives the 3692 in the message, which counts the whole file although one line is shown.
  ASSERT_EQ(ascii.size(), 3692u);
  EXPECT_EQ(output.text, "     1\trow 1 of the log\n… показаны строки 1–1 из 200; дальше — Read с offset 2\n"
                         "(в файле 3692 нулевых байта — пропущены: так бывает, когда в один файл пишут два процесса)\n");
  // What was shown is not what the file holds byte for byte, so the read leaves no stamp.
  EXPECT_FALSE(stamped("log.txt"));

  // The length 5 is needed: without it the string would end at the zero byte and hold just "ab".
  write_file(root / "one.txt", std::string("ab\0c\n", 5));
  EXPECT_TRUE(read("one.txt").text.ends_with("(в файле 1 нулевой байт — пропущены: так бывает, когда в один файл пишут "
                                             "два процесса)\n"));
}

TEST_F(ReadToolTest, GzipTextIsShownUnpackedAndNotStamped) {
  write_file(root / "notes.txt.gz", run_program({"gzip", "-c"}, line_texts(1, 3)));
  ToolOutput output = read("notes.txt.gz");
  EXPECT_FALSE(output.is_error) << output.text;
  EXPECT_EQ(output.text, shown_line_texts(1, 3) + "(файл сжат gzip — показан распакованный текст; Edit и Write его не меняют)\n");
  EXPECT_FALSE(stamped("notes.txt.gz"));
  // The file has just been read with success, and the write is still refused: reading a gzip file
  // does not open the way to overwriting it.
  auto write = write_tool_call({{"file_path", "notes.txt.gz"}, {"content", "x"}}, files, stamps);
  EXPECT_TRUE(write.is_error);
}

TEST_F(ReadToolTest, BinaryFilesGetAHintByTheirFirstBytes) {
  // A fixed seed gives the same noise in every run, so the compressed file does not vary between
  // runs.
  std::mt19937 random(7);
  std::string noise(20000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // The zeros and control bytes after the head keep the content from passing as text, so the head
  // decides the hint alone. A head that itself holds a zero needs an explicit length, as the
  // SQLite one with its 16 bytes. "ELF" stands as a separate literal because its E would otherwise
  // be read as part of the hex escape.
  auto with_zeros = [](std::string head) { return head + std::string(64, '\0') + "\x01\x02\x03"; };
  struct Case {
    std::string name, bytes, hint;
  } cases[] = {
      {"noise.gz", run_program({"gzip", "-c"}, noise), " (сжатый gzip, внутри не текст: распакуйте командой gunzip -c)"},
      {"a.zip", with_zeros("PK\x03\x04"),
       " (архив ZIP: список файлов — unzip -l, один файл из него — unzip -p архив путь)"},
      {"db", with_zeros(std::string("SQLite format 3\0", 16)), " (база SQLite: sqlite3 файл .tables)"},
      {"prog", with_zeros("\x7F" "ELF"), " (программа — её не читают как текст)"},
      {"prog.exe", with_zeros("MZ"), " (программа — её не читают как текст)"},
      {"mach", with_zeros("\xCF\xFA\xED\xFE"), " (программа — её не читают как текст)"},
      {"model.glb", with_zeros("glTF"), " (3D-модель GLB)"},
      {"scan.tif", with_zeros("II*"), " (двоичный: что это — команда file, начало — xxd файл | head)"},
      {"blank.bin", std::string(100, '\0'), " (двоичный: что это — команда file, начало — xxd файл | head)"},
  };
  // The hint follows the bytes, not the name: "db", "prog" and "mach" have no extension at all. A
  // file of nothing but zeros is refused, while the UTF-16 log above was shown once its zeros were
  // left out.
  for (const Case& c : cases) {
    write_file(root / c.name, c.bytes);
    ToolOutput output = read(c.name);
    EXPECT_TRUE(output.is_error) << c.name;
    EXPECT_EQ(output.text, fmt::format("{} — не текстовый файл{}", (root / c.name).string(), c.hint));
    EXPECT_FALSE(stamped(c.name));
  }
}

TEST_F(ReadToolTest, PathsThatAreNoReadableText) {
  fs::create_directories(root / "src");
  write_file(root / "src/main.cpp", "int main() {}\n");
  EXPECT_EQ(read("src").text, fmt::format("{} — это папка; список файлов даёт Glob или команда ls", (root / "src").string()));
  // The two letters are swapped on purpose: the error for a missing file must go on to mention the
  // similar name that does exist.
  ToolOutput missing = read("src/mian.cpp");
  EXPECT_TRUE(missing.is_error);
  EXPECT_TRUE(missing.text.starts_with(fmt::format("файла нет: {} — ", (root / "src/mian.cpp").string()))) << missing.text;
  EXPECT_NE(missing.text.find("main.cpp"), std::string::npos) << missing.text;

  fs::path big = root / "big.log";
  write_file(big, "");
  // Growing the file this way fills it with zeros without writing 20 MB by hand. One byte over the
  // limit is refused for its size; at exactly the limit the size check passes and the zeros are
  // refused as no text.
  fs::resize_file(big, kReadMaxBytes + 1);
  EXPECT_EQ(read("big.log").text,
            fmt::format("{} больше 20 МБ — прочитайте нужную часть командой (head, tail, sed -n)", big.string()));
  fs::resize_file(big, kReadMaxBytes);
  EXPECT_TRUE(read("big.log").text.starts_with(big.string() + " — не текстовый файл"));

  // A document is read by its kind, and a broken one gives the reader's failure as the error.
  for (const char* name : {"report.docx", "table.XLSX", "slides.pptx", "paper.pdf"}) {
    // All four get the same ZIP signature and nothing more, so the differing messages come from
    // the extension, in either letter case.
    write_file(root / name, "PK\x03\x04");
    ToolOutput output = read(name);
    EXPECT_TRUE(output.is_error);
    std::string_view reason =
        std::string_view(name).ends_with(".pdf") ? "это не PDF" : "файл повреждён или это не документ Office";
    EXPECT_EQ(output.text, fmt::format("{}: {}", (root / name).string(), reason));
    EXPECT_FALSE(stamped(name));
  }
}

TEST(OfficeKind, ByExtensionInSmallLetters) {
  struct Case {
    const char* path;
    std::optional<OfficeKind> kind;
  } cases[] = {{"a.docx", OfficeKind::docx}, {"A.DOCX", OfficeKind::docx}, {"b.xlsx", OfficeKind::xlsx},
               {"b.xlsm", OfficeKind::xlsx}, {"c.pptx", OfficeKind::pptx}, {"d.Pdf", OfficeKind::pdf},
               {"e.doc", std::nullopt},      {"docx", std::nullopt},       {"f.txt", std::nullopt},
               {"g.\xFF", std::nullopt}};
  // Letter case is ignored and "xlsm" counts as xlsx. A name without a dot has no extension even
  // when it spells "docx", and a byte outside ASCII gives no kind.
  for (const Case& c : cases) EXPECT_EQ(office_kind(c.path), c.kind) << c.path;
}

// Pictures made by ImageMagick; what the model gets is checked by identify.
class ReadPictureTest : public ReadToolTest {
 protected:
  // convert chooses the format by the extension of the output name, so one helper makes PNG, JPEG
  // and GIF files.
  void picture(const std::string& name, const std::string& size) {
    run_program({"convert", "-size", size, "gradient:red-blue", (root / name).string()});
  }
};

TEST_F(ReadPictureTest, LargePictureIsAttachedScaledDown) {
  picture("x.png", "3000x2000");
  ToolOutput output = read("x.png");
  ASSERT_FALSE(output.is_error) << output.text;
  // Both sides shrink by the same factor, 0.4, so 3000×2000 becomes 1200×800. The text gives both
  // sizes, while the metadata keeps those of the original.
  EXPECT_EQ(output.text, "Картинка x.png 3000×2000 приложена ниже (модели — уменьшенной до 1200×800).");
  EXPECT_EQ(output.meta.dump(),
            fmt::format(R"({{"path":"{}","picture":true,"width":3000,"height":2000}})", (root / "x.png").string()));
  ASSERT_TRUE(output.image);
  EXPECT_EQ(output.image->mime, "image/jpeg");
  EXPECT_EQ(output.image->name, "x.jpg");
  EXPECT_EQ(fs::path(output.image->path).parent_path(), attachments);
  // identify reads the saved copy itself, so the format and size are checked on the file and not
  // on what the tool says about it.
  EXPECT_EQ(run_program({"identify", "-format", "%m %wx%h", output.image->path}), "JPEG 1200x800");
  EXPECT_FALSE(stamped("x.png"));
}

TEST_F(ReadPictureTest, SmallPictureKeepsItsSizeAndUpperCaseExtensionsCount) {
  picture("PHOTO.JPG", "640x480");
  ToolOutput output = read("PHOTO.JPG");
  ASSERT_FALSE(output.is_error) << output.text;
  EXPECT_EQ(output.text, "Картинка PHOTO.JPG 640×480 приложена ниже.");
  ASSERT_TRUE(output.image);
  EXPECT_EQ(output.image->name, "PHOTO.jpg");
  EXPECT_EQ(run_program({"identify", "-format", "%m %wx%h", output.image->path}), "JPEG 640x480");
}

TEST_F(ReadPictureTest, WithoutPicturesForTheModelOnlyTheSizeIsTold) {
  // Must come before the read, which takes the flag into its context at the call.
  pictures = false;
  picture("wide.png", "2000x100");
  ToolOutput output = read("wide.png");
  EXPECT_FALSE(output.is_error);
  EXPECT_EQ(output.text,
            "wide.png — картинка 2000×100. Эта модель не видит изображения: чтобы посмотреть картинку, выберите модель с "
            "картинками на входе.");
  EXPECT_FALSE(output.image);
  EXPECT_TRUE(fs::is_empty(attachments));
}

TEST_F(ReadPictureTest, PicturesThatDoNotOpen) {
  picture("anim.gif", "10x10");
  // The first eight bytes are a correct PNG signature, so the file looks like a picture by its
  // name and its start and fails when its contents are read. The GIF is the opposite case: a sound
  // picture in a format that Read does not show.
  write_file(root / "broken.png", "\x89PNG\r\n\x1A\nnot really");
  for (const char* name : {"anim.gif", "broken.png"})
    EXPECT_EQ(read(name).text, fmt::format("{} — картинка не открылась: Read показывает PNG и JPEG; другой формат "
                                           "переведите командой (например: convert «{}» копия.png)",
                                           name, name));
  EXPECT_EQ(read("none.png").text, fmt::format("файла нет: {}", (root / "none.png").string()));
  fs::path big = root / "big.png";
  write_file(big, "");
  fs::resize_file(big, kReadMaxBytes + 1);
  // A picture over the limit gets other advice than a long text: to scale it down, since a part of
  // a picture is of no use.
  EXPECT_EQ(read("big.png").text, fmt::format("{} больше 20 МБ — уменьшите картинку командой (например: convert файл "
                                              "-resize 2000x2000 копия.jpg)",
                                              big.string()));
  EXPECT_TRUE(fs::is_empty(attachments));
}

// A PNG whose header declares 50000 × 50000 pixels: some ten gigabytes once decoded.
TEST_F(ReadPictureTest, HugeDeclaredSizeIsRefusedWithoutDecoding) {
  // Width and height are four bytes each with the highest first: 0xC350 is 50000. The lengths 13
  // and 4 are spelled out because the literals contain zeros, and the chunk's length field counts
  // the 13 data bytes without the type "IHDR".
  std::string ihdr = std::string("IHDR") + std::string("\x00\x00\xC3\x50\x00\x00\xC3\x50\x08\x02\x00\x00\x00", 13);
  std::string png = std::string("\x89PNG\r\n\x1A\n") + std::string("\x00\x00\x00\x0D", 4) + ihdr;
  // A PNG checksum covers the chunk's type and data but not its length, which is why ihdr starts
  // with the type. With a correct checksum the header is well formed, so the declared size is what
  // remains to object to.
  std::string crc = run_program({"python3", "-c", "import sys,zlib; sys.stdout.buffer.write(zlib.crc32(sys.stdin.buffer.read()).to_bytes(4,'big'))"}, ihdr);
  png += crc;
  png += run_program({"python3", "-c",
              "import sys,zlib; d=zlib.compress(bytes(2000000)); "
              "sys.stdout.buffer.write(len(d).to_bytes(4,'big')+b'IDAT'+d+zlib.crc32(b'IDAT'+d).to_bytes(4,'big'))"});
  write_file(root / "bomb.png", png);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  ToolOutput output = read("bomb.png");
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(output.is_error);
  EXPECT_TRUE(output.text.starts_with("bomb.png — картинка не открылась")) << output.text;
  // ru_maxrss is the highest memory use of the process so far, so the difference shows how far
  // this read pushed it up. Decoding the declared pixels would exceed the 100 MB allowed here many
  // times over.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 * 1024);  // kilobytes
}

}  // namespace
}  // namespace velmo::tools
