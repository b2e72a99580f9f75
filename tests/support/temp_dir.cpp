#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vesk::testing {

TempDir::TempDir() {
  // Under the build tree when known: /tmp may be mounted noexec, and tests run programs.
  std::string base;
  if (const char* b = std::getenv("VESK_BUILD_DIR"); b && *b) {
    base = std::string(b) + "/test-tmp";
  } else {
    base = std::filesystem::temp_directory_path().string();
  }
  std::filesystem::create_directories(base);
  std::string templ = base + "/vesk-XXXXXX";
  char* made = ::mkdtemp(templ.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

std::unique_ptr<Directory> OpenMadeFolder(const std::string& path) {
  std::filesystem::create_directories(path);
  auto opened = FileSystem::Default()->OpenDirectory(path);
  if (!opened) throw std::runtime_error(opened.error().message());
  return std::move(*opened);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p.string();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace vesk::testing
