#pragma once
// Whole files as bytes, for fixtures and for checking what the code under test wrote.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zentill::testing {

// The bytes of `file`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` as the whole of `file`, making its folders first.
inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace zentill::testing
