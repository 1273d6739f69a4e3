#pragma once
// Reads PDF bytes back with poppler-utils (pdftotext, pdfinfo, pdffonts, pdftoppm), as a person
// opening the document would see it: the words, where they sit, the fonts and the metadata.
//
// pdftotext writes a lam-alef ligature with its two letters swapped ("الإجمالي" reads
// "اإلجمالي"); compare words without lam-alef.
#include <filesystem>
#include <string>
#include <vector>

namespace zentill::testing {

struct PdfWord {
  std::string text;
  int page = 1;  // from 1
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // points, from the top left of the page
};

struct PdfPage {
  double width = 0, height = 0;
};

class PdfReader {
 public:
  explicit PdfReader(const std::string& pdf_bytes);
  ~PdfReader();
  PdfReader(const PdfReader&) = delete;
  PdfReader& operator=(const PdfReader&) = delete;

  // pdftotext of pages first..last (0: to the end).
  [[nodiscard]] std::string text(int first = 1, int last = 0) const;
  [[nodiscard]] std::vector<PdfWord> words() const;
  [[nodiscard]] std::vector<PdfPage> pages() const;
  // The pdfinfo line "Key: value" of `key`, its value trimmed; empty when missing.
  [[nodiscard]] std::string info(const std::string& key) const;
  // pdffonts as printed (one line per font after the two header lines).
  [[nodiscard]] std::vector<std::string> fonts() const;
  // Page 1 as a PNG file at `dpi` (for a look with an image viewer).
  void page_png(const std::filesystem::path& out_file, int dpi = 80) const;
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

// A program's standard output; throws std::runtime_error when it fails.
std::string run_program(const std::vector<std::string>& argv);

// Writes an image file of w x h pixels ("png" or "jpeg"), drawn by pdftoppm from a blank page.
void write_test_image(const std::filesystem::path& file, int w, int h, const std::string& format);

}  // namespace zentill::testing
