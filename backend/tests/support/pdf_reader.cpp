/*
 * Puts the PDF bytes in a temporary folder of their own and answers questions about them by
 * running a poppler program on that file and parsing what it prints. run_program is the one way to
 * those programs: it collects standard output and throws unless the exit code is zero, so a
 * missing tool fails the test instead of giving empty text. No answer is kept, so each call starts
 * a new process. The longest path is words(), which cuts the output into pages, turns spans into
 * boxes and joins Arabic letters into words. Test images take the same road from a small built-in
 * PDF.
 */
#include "support/pdf_reader.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace zentill::testing {

namespace fs = std::filesystem;

// The program is found on PATH and started without a shell, so blanks and quotes in an argument
// need no escaping. argv must hold at least the program's name. Standard error is not collected
// and goes where the test's own goes.
std::string run_program(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    // execvp wants a null-ended array of mutable char pointers. They point into the strings of
    // argv, which stay alive until the new program replaces this process.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The output is read to its end before the wait: a child that prints more than the pipe holds
  // blocks until someone reads, and waiting first would then hang both. The end is seen only
  // because the parent has closed its own writing side.
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal fails here as well as one with a non-zero code; 127 is what the
  // child returns when execvp could not start the program.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("program failed: " + argv[0]);
  return text;
}

PdfReader::PdfReader(const std::string& pdf_bytes) {
  std::random_device rd;
  // The process id and a random number keep test processes that run side by side out of each
  // other's folders.
  dir_ = fs::temp_directory_path() / ("zentill-pdf-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(dir_);
  file_ = dir_ / "document.pdf";
  std::ofstream(file_, std::ios::binary) << pdf_bytes;
}

PdfReader::~PdfReader() {
  // The overload with an error code is used because an exception leaving a destructor would end
  // the test program.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string PdfReader::text(int first, int last) const {
  std::vector<std::string> argv = {"pdftotext", "-enc", "UTF-8", "-f", std::to_string(first)};
  if (last > 0) {
    argv.push_back("-l");
    argv.push_back(std::to_string(last));
  }
  argv.push_back(file_.string());
  argv.push_back("-");
  // Without the embedding marks (U+202A..U+202E) that pdftotext puts around right-to-left runs.
  std::string text = run_program(argv);
  // Matched as UTF-8 bytes: E2 80, then one byte from AA to AE.
  static const std::regex marks("\xE2\x80[\xAA-\xAE]");
  return std::regex_replace(text, marks, "");
}

namespace {

std::string unescape_html(std::string s) {
  // The ampersand comes last: "&amp;lt;" must become the text "&lt;", and decoding "&amp;" first
  // would turn it into "<".
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    // The search goes on behind the replacement, so an ampersand just put in is not read again:
    // "&amp;amp;" gives "&amp;".
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::char_traits<char>::length(to))
      s.replace(at, std::char_traits<char>::length(from), to);
  }
  return s;
}

}  // namespace

namespace {

// In UTF-8 the lead bytes D8 to DB stand for U+0600 to U+06FF, and continuation bytes end at BF,
// so they cannot be mistaken for one. A single such letter makes the whole text count as Arabic.
bool is_arabic(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0xD8 && c <= 0xDB) return true;
  return false;
}

// pdftotext -bbox lists right-to-left text letter by letter (each glyph is a span of its own):
// letters that touch on one line are joined into the word they form, read from the right.
std::vector<PdfWord> join_letters(const std::vector<PdfWord>& boxes) {
  std::vector<PdfWord> out;
  std::vector<PdfWord> group;
  // Ends the word being gathered. The letters are sorted from the right, the box is widened to
  // cover them all, and page and height come from the rightmost letter. With no letters waiting it
  // does nothing.
  auto flush = [&] {
    if (group.empty()) return;
    std::sort(group.begin(), group.end(), [](const PdfWord& a, const PdfWord& b) { return a.x_min > b.x_min; });
    PdfWord word = group.front();
    word.text.clear();
    for (const auto& g : group) {
      word.text += g.text;
      word.x_min = std::min(word.x_min, g.x_min);
      word.x_max = std::max(word.x_max, g.x_max);
    }
    out.push_back(word);
    group.clear();
  };
  for (const auto& box : boxes) {
    // Other text ends the Arabic word before it and passes through unchanged, which keeps the
    // order of the output.
    if (!is_arabic(box.text)) {
      flush();
      out.push_back(box);
      continue;
    }
    if (!group.empty()) {
      const PdfWord& last = group.back();
      const bool same_line = last.page == box.page && std::abs(last.y_min - box.y_min) < 0.5;
      // The next letter may lie on either side of the last one. After a letter at 100 to 106, one
      // at 94.2 to 100.1 touches (0.1 apart) and joins; one ending at 97 is 3 points away and
      // starts a new word.
      const bool touching = std::abs(box.x_min - last.x_max) < 0.6 || std::abs(last.x_min - box.x_max) < 0.6;
      if (!same_line || !touching) flush();
    }
    group.push_back(box);
  }
  flush();
  return out;
}

}  // namespace

std::vector<PdfWord> PdfReader::words() const {
  const std::string html = run_program({"pdftotext", "-enc", "UTF-8", "-bbox", file_.string(), "-"});
  static const std::regex word_re(
      R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  std::vector<PdfWord> boxes;
  // The text before the first page tag is the chunk of page 0, so the words of the first page are
  // numbered 1.
  int page = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t next_page = html.find("<page ", pos);
    const std::size_t end = next_page == std::string::npos ? html.size() : next_page;
    const std::string chunk = html.substr(pos, end - pos);
    for (std::sregex_iterator it(chunk.begin(), chunk.end(), word_re), stop; it != stop; ++it) {
      const auto& m = *it;
      boxes.push_back(PdfWord{unescape_html(m[5]), page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]),
                              std::stod(m[4])});
    }
    if (next_page == std::string::npos) break;
    ++page;
    // One past the tag's start, or the next search would find the same tag for ever.
    pos = next_page + 1;
  }
  return join_letters(boxes);
}

std::vector<PdfPage> PdfReader::pages() const {
  const std::string html = run_program({"pdftotext", "-bbox", file_.string(), "-"});
  static const std::regex page_re(R"re(<page width="([0-9.]+)" height="([0-9.]+)">)re");
  std::vector<PdfPage> out;
  for (std::sregex_iterator it(html.begin(), html.end(), page_re), stop; it != stop; ++it)
    out.push_back(PdfPage{std::stod((*it)[1]), std::stod((*it)[2])});
  return out;
}

std::string PdfReader::info(const std::string& key) const {
  std::istringstream lines(run_program({"pdfinfo", file_.string()}));
  for (std::string line; std::getline(lines, line);) {
    // The colon belongs to the match, so "Page" does not pick up the line "Pages: 3", while
    // "Pages" gives "3".
    if (line.rfind(key + ":", 0) == 0) {
      std::string value = line.substr(key.size() + 1);
      const auto first = value.find_first_not_of(' ');
      return first == std::string::npos ? std::string() : value.substr(first);
    }
  }
  return {};
}

std::vector<std::string> PdfReader::fonts() const {
  std::istringstream lines(run_program({"pdffonts", file_.string()}));
  std::vector<std::string> out;
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n)
    if (n >= 2 && !line.empty()) out.push_back(line);
  return out;
}

void PdfReader::page_png(const fs::path& out_file, int dpi) const {
  // pdftoppm adds ".png" itself, so "look.png" is passed as "look"; -singlefile keeps a page
  // number out of the name.
  fs::path stem = out_file;
  stem.replace_extension();
  run_program({"pdftoppm", "-png", "-r", std::to_string(dpi), "-f", "1", "-l", "1", "-singlefile", file_.string(),
               stem.string()});
}

void write_test_image(const fs::path& file, int w, int h, const std::string& format) {
  // A one-page PDF with a filled square, drawn by pdftoppm at exactly w x h pixels.
  static const std::string blank =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]/Contents 4 0 R>>endobj\n"
      "4 0 obj<</Length 25>>stream\n0 0 1 rg 10 10 80 80 re f\nendstream endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  const fs::path dir = file.parent_path();
  fs::create_directories(dir);
  // Named after the image, so that images with different stems can share a folder.
  const fs::path source = dir / (file.stem().string() + "-source.pdf");
  std::ofstream(source, std::ios::binary) << blank;
  fs::path stem = file;
  stem.replace_extension();
  // Both scales are given, so the square page is stretched to w x h rather than keeping its shape.
  run_program({"pdftoppm", "-" + format, "-singlefile", "-scale-to-x", std::to_string(w), "-scale-to-y",
               std::to_string(h), source.string(), stem.string()});
  // pdftoppm ends JPEG names in ".jpg": a wanted "a.jpeg" is produced as "a.jpg" and then renamed.
  const fs::path produced = stem.string() + (format == "png" ? ".png" : ".jpg");
  if (produced != file) fs::rename(produced, file);
  fs::remove(source);
}

}  // namespace zentill::testing
